/*
 * Moves whole buffers through POSIX reads and writes that may each transfer only part. Both
 * readers share one loop and supply just the system call as a step, while writing has its own
 * loop. Errors come back as errno values.
 */
#include "platform/FileIO.h"

#include <unistd.h>

#include <cerrno>

namespace quillmere {

namespace {

// Reads with `step(buffer, wanted, done)` until `size` bytes are in or a
// step reads nothing (the end of the file), retrying EINTR.
template <class Step>
std::expected<std::size_t, int> readLoop(void *data, std::size_t size, Step step)
{
    auto *bytes = static_cast<char *>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = step(bytes + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Bytes already read are not reported on failure; the caller gets only the errno.
            return std::unexpected(errno);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

std::expected<std::size_t, int> preadFull(int fd, void *data, std::size_t size, std::uint64_t offset)
{
    return readLoop(
        data, size,
        [fd, offset](char *into, std::size_t wanted, std::size_t done) {
            // Adding the bytes done moves the offset along, as pread leaves the descriptor's own
            // position unchanged.
            return ::pread(fd, into, wanted, static_cast<off_t>(offset + done));
        });
}

std::expected<std::size_t, int> readFull(int fd, void *data, std::size_t size)
{
    return readLoop(
        data, size, [fd](char *into, std::size_t wanted, std::size_t) { return ::read(fd, into, wanted); });
}

int writeAll(int fd, const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Without this exit a write that keeps returning zero would loop forever.
        if (n == 0)
            return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace quillmere
