/*
 * Reads a file's size, modification time and up to three samples, and hands them out only when
 * three looks agree: by name before the open, on the open descriptor, and by name again after the
 * reads. The first step that fails ends the take with its error. The samples gather in one buffer,
 * which equality compares directly and which is hashed only when an identity is asked for.
 */
#include "scanning/SampledIdentity.h"

#include "platform/StatCompare.h"

#include "platform/FileIO.h"

#include "catalogue/Digest.h"
#include "files/ProjectPaths.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillmere {

namespace {

constexpr qint64 sampleBytes = 65536;

using IdentityError = SourceIdentityError;

// Appends up to sampleBytes from the offset, fewer where the file ends; on a failed read the
// buffer returns to its former length.
[[nodiscard]] std::expected<void, PosixError> appendSample(int fd, qint64 offset, QByteArray &buffer,
                                                           const std::filesystem::path &path)
{
    const qsizetype start = buffer.size();
    buffer.resize(start + sampleBytes);
    const auto got =
        preadFull(fd, buffer.data() + start, static_cast<std::size_t>(sampleBytes), static_cast<std::uint64_t>(offset));
    if (!got) {
        buffer.resize(start);
        return std::unexpected(PosixError::fromErrno(got.error(), path));
    }
    // Cut to what was really read: a 10-byte file adds 10 bytes. Leftover unread bytes would make
    // two looks at one file differ.
    buffer.resize(start + static_cast<qsizetype>(*got));
    return {};
}

} // namespace

std::expected<SampledIdentity, IdentityError> SampledIdentity::take(const std::filesystem::path &given,
                                                                    const ShootRoot &root)
{
    const std::filesystem::path file = given.is_absolute() ? given : root.path() / given;
    const auto changed = [&] { return std::unexpected(FileReadError{FileReadError::Code::fileReadUnknown, file}); };
    // Named as a look by the path would name them, whichever step failed.
    const auto systemError = [&](int code) { return std::unexpected(PosixError::fromErrno(code, file)); };

    if (auto guarded = ProjectPaths::pathGuard(file, root.path()); !guarded)
        return std::unexpected(guarded.error());

    // Nothing but a regular file is ever opened: opening a device or a pipe
    // can block or act on hardware. The look and the open are made in the
    // one folder found beneath the root.
    auto parent = root.openParent(file);
    if (!parent)
        return systemError(parent.error().code);
    struct stat before {};
    if (::fstatat(parent->folder.get(), parent->name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError(errno);
    if (!S_ISREG(before.st_mode))
        return std::unexpected(FileReadError{FileReadError::Code::fileReadInvalidFileName, file});

    // O_NOFOLLOW refuses a link put at the name since the look, and O_NONBLOCK keeps the open from
    // waiting on a pipe that took its place.
    FileDescriptor fd(::openat(parent->folder.get(), parent->name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return systemError(errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return systemError(errno);
    // Ties the descriptor to the file seen by name, so the size from that first look can set the
    // sample offsets below.
    if (!S_ISREG(opened.st_mode) || !sameFile(opened, before) || opened.st_size != before.st_size
        || !sameModificationTime(opened, before))
        return changed();

    SampledIdentity sampled;
    sampled.size = static_cast<qint64>(before.st_size);
    sampled.modifiedAt = fileTimeFromStat(before);
    QByteArray &buffer = sampled.samples;
    // Room for three full samples and the prefix, at most 19 digits and the bar, so the appends
    // need no reallocation.
    buffer.reserve(3 * sampleBytes + 24);
    buffer += QByteArray::number(sampled.size) + '|';
    if (auto read = appendSample(fd.get(), 0, buffer, file); !read)
        return std::unexpected(read.error());
    // Up to 65536 bytes the first sample holds the whole file. At 100000 bytes the others start at
    // 17232 and 34464 and overlap; being larger than one sample keeps both offsets from going
    // negative.
    if (sampled.size > sampleBytes) {
        if (auto read = appendSample(fd.get(), sampled.size / 2 - sampleBytes / 2, buffer, file); !read)
            return std::unexpected(read.error());
        if (auto read = appendSample(fd.get(), sampled.size - sampleBytes, buffer, file); !read)
            return std::unexpected(read.error());
    }

    if (auto guarded = ProjectPaths::pathGuard(file, root.path()); !guarded)
        return std::unexpected(guarded.error());
    // The name must still lead to the file that was read, unchanged: found
    // beneath the root again, not in the folder held since the first look.
    auto again = root.openParent(file);
    if (!again)
        return systemError(again.error().code);
    struct stat after {};
    if (::fstatat(again->folder.get(), again->name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError(errno);
    // A file replaced under this name, or one whose size or time moved during the reads, discards
    // the samples.
    if (!S_ISREG(after.st_mode) || !sameFile(after, opened) || after.st_size != before.st_size
        || !sameModificationTime(after, before))
        return changed();
    return sampled;
}

// Hashes the samples anew on each call. The size prefix is part of them, so files of different
// length with equal pieces still give different input.
SourceFileIdentity SampledIdentity::identity() const
{
    return SourceFileIdentity{size, modifiedAt, shortHash(samples)};
}

} // namespace quillmere
