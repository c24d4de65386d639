/*
 * Reads and writes whole byte ranges through POSIX descriptors that close themselves. A caller
 * opens a file, then passes the raw descriptor to the read helpers, which use absolute offsets and
 * so leave the file position alone. Failures come back as return values: an empty result, false or
 * an errno number.
 */
#include "scanning/ImageFileIO.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::imagefile {

UniqueFd::~UniqueFd()
{
    close();
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    // Without this check, a self-move would close the descriptor and keep -1.
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

// Hands ownership to the caller; the destructor then finds -1 and closes nothing.
int UniqueFd::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

int UniqueFd::close()
{
    if (m_fd < 0)
        return 0;
    int rc = ::close(m_fd);
    m_fd = -1;
    // close(2) must not be retried on Linux, even after EINTR.
    return rc == 0 ? 0 : errno;
}

UniqueFd openForReading(const std::filesystem::path &path, bool noFollow)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; readWhole later rejects
    // anything but a regular file.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (noFollow)
        flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

std::expected<UniqueFd, PosixError> openForReading(const ShootRoot &root, const std::filesystem::path &file)
{
    auto fd = root.openFile(file, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::unexpected(fd.error());
    return UniqueFd(fd->release());
}

bool readExactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                            static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // End of file before the span is full counts as failure, though part of `out` may already
        // be overwritten.
        if (n == 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> readWhole(int fd, std::uint64_t cap)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return std::nullopt;
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked before allocating, so the file's size cannot demand more than `cap` bytes.
    if (size > cap)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!readExactly(fd, 0, bytes))
        return std::nullopt;
    // A file that grew while it was read is not the file that was measured.
    std::uint8_t extra;
    ssize_t n;
    do {
        // For a 100-byte file, offsets 0 to 99 are already read, so a read at 100 must return 0.
        n = ::pread(fd, &extra, 1, static_cast<off_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n != 0)
        return std::nullopt;
    return bytes;
}

// Writes from the current file position and returns 0 or errno; after an error, earlier bytes may
// already be written.
int writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace quillmere::imagefile
