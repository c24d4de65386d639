/*
 * Opens image files for reading, by plain path or beneath a shoot's root, and moves whole buffers
 * through descriptors. A whole-file read measures the file, splits it into ranges that are read
 * side by side, and then checks that nothing was added. Each range names its own offset, so the
 * parts can share one descriptor.
 */
#include "imaging/ImageFileIO.h"

#include "platform/FileIO.h"
#include "platform/WorkPool.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::ImageFileIO {

FileDescriptor openForReading(const std::filesystem::path &path, bool noFollow)
{
    // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (noFollow)
        flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

std::expected<FileDescriptor, PosixError> openForReading(const ShootRoot &root, const std::filesystem::path &file)
{
    auto fd = root.openFile(file, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::unexpected(fd.error());
    return std::move(*fd);
}

bool readExactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out)
{
    const auto got = preadFull(fd, out.data(), out.size(), offset);
    return got && *got == out.size();
}

std::optional<FileBytes> readWhole(int fd, std::uint64_t cap)
{
    struct stat st {};
    // Only a regular file's st_size says how many bytes there are to read, so pipes and devices
    // are refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return std::nullopt;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > cap)
        return std::nullopt;
    std::optional<FileBytes> bytes(std::in_place, static_cast<std::size_t>(size));
    // A file of zero bytes still asks for a buffer of one, so it is not what this test is about.
    if (bytes->empty())
        return std::nullopt;
    // Copying megabytes out of the page cache is work a core does: a big
    // file is read in parts of at least a few megabytes each, side by side.
    constexpr std::uint64_t shortestPart = std::uint64_t{2} << 20;
    // 9 MiB makes four parts of 2.25 MiB, if workPieces() allows as many; below 4 MiB there is one
    // part.
    const int parts = static_cast<int>(std::clamp<std::uint64_t>(size / shortestPart, 1, workPieces()));
    // char rather than bool: vector<bool> packs its elements into shared words, which parts
    // writing at the same time would race on.
    std::vector<char> read(static_cast<std::size_t>(parts), 0);
    runSideBySide(parts, [&](int part) {
        // Each part ends where the next begins, and the last ends at `size`, so rounding leaves no
        // gap.
        const std::uint64_t from = size * static_cast<std::uint64_t>(part) / static_cast<std::uint64_t>(parts);
        const std::uint64_t to = size * static_cast<std::uint64_t>(part + 1) / static_cast<std::uint64_t>(parts);
        read[static_cast<std::size_t>(part)] = readExactly(
            fd, from, bytes->span().subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    });
    // A file that shrank shows up here, as a part that ended early.
    if (std::find(read.begin(), read.end(), 0) != read.end())
        return std::nullopt;
    // A file that grew while it was read is not the file that was measured.
    std::uint8_t extra;
    const auto more = preadFull(fd, &extra, 1, size);
    if (!more || *more != 0)
        return std::nullopt;
    return bytes;
}

int writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    return quillmere::writeAll(fd, bytes.data(), bytes.size());
}

} // namespace quillmere::ImageFileIO
