#include "scanning/FileScanner.h"

#include "catalogue/Digest.h"
#include "platform/FileDescriptor.h"
#include "projects/ProjectPaths.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quillmere {

const QSet<QString> &supportedRAWExtensions()
{
    static const QSet<QString> extensions{
        QStringLiteral("arw"), QStringLiteral("cr2"), QStringLiteral("cr3"), QStringLiteral("nef"),
        QStringLiteral("nrw"), QStringLiteral("raf"), QStringLiteral("orf"), QStringLiteral("rw2"),
        QStringLiteral("dng"), QStringLiteral("pef"), QStringLiteral("srw"), QStringLiteral("3fr"),
        QStringLiteral("iiq"), QStringLiteral("erf"), QStringLiteral("mef"), QStringLiteral("mrw"),
        QStringLiteral("rwl"), QStringLiteral("x3f"), QStringLiteral("kdc"), QStringLiteral("k25"),
        QStringLiteral("dcr"), QStringLiteral("crw"),
    };
    return extensions;
}

const QSet<QString> &supportedJPEGExtensions()
{
    static const QSet<QString> extensions{QStringLiteral("jpg"), QStringLiteral("jpeg")};
    return extensions;
}

namespace {

constexpr qint64 kSampleSize = 65536;

// Appends up to count bytes from offset; fewer only at the end of the file.
std::expected<void, PosixError> appendSample(int fd, qint64 offset, QByteArray &buffer,
                                             const std::filesystem::path &path)
{
    const qsizetype start = buffer.size();
    buffer.resize(start + kSampleSize);
    qint64 done = 0;
    while (done < kSampleSize) {
        const ssize_t n = ::pread(fd, buffer.data() + start + done, static_cast<size_t>(kSampleSize - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            buffer.resize(start + done);
            return std::unexpected(PosixError::current(path));
        }
        if (n == 0)
            break;
        done += n;
    }
    buffer.resize(start + done);
    return {};
}

bool sameTime(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::expected<SourceFileIdentity, FileScanner::IdentityError>
FileScanner::sourceIdentity(const std::filesystem::path &file, const std::filesystem::path &root)
{
    return sourceIdentity(file, root, {});
}

std::expected<SourceFileIdentity, FileScanner::IdentityError>
FileScanner::sourceIdentity(const std::filesystem::path &file, const std::filesystem::path &root,
                            const std::function<void()> &betweenLooks)
{
    const auto changed = [&] { return std::unexpected(FileReadError{FileReadError::Code::fileReadUnknown, file}); };

    if (auto guarded = ProjectService::pathGuard(file, root); !guarded)
        return std::unexpected(guarded.error());

    // Classify by the path first so that nothing but a regular file is ever
    // opened (opening a device or a pipe can block or act on hardware).
    struct stat before {};
    if (::lstat(file.c_str(), &before) != 0)
        return std::unexpected(PosixError::current(file));
    if (!S_ISREG(before.st_mode))
        return std::unexpected(FileReadError{FileReadError::Code::fileReadInvalidFileName, file});

    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::unexpected(PosixError::current(file));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(PosixError::current(file));
    if (!S_ISREG(opened.st_mode) || !sameFile(opened, before) || opened.st_size != before.st_size
        || !sameTime(opened, before))
        return changed();

    const qint64 size = static_cast<qint64>(before.st_size);
    QByteArray buffer = QByteArray::number(size) + '|';
    if (auto read = appendSample(fd.get(), 0, buffer, file); !read)
        return std::unexpected(read.error());
    if (size > kSampleSize) {
        if (auto read = appendSample(fd.get(), size / 2 - kSampleSize / 2, buffer, file); !read)
            return std::unexpected(read.error());
        if (auto read = appendSample(fd.get(), size - kSampleSize, buffer, file); !read)
            return std::unexpected(read.error());
    }

    if (betweenLooks)
        betweenLooks();

    if (auto guarded = ProjectService::pathGuard(file, root); !guarded)
        return std::unexpected(guarded.error());
    struct stat after {};
    if (::lstat(file.c_str(), &after) != 0)
        return std::unexpected(PosixError::current(file));
    struct stat openedAfter {};
    if (::fstat(fd.get(), &openedAfter) != 0)
        return std::unexpected(PosixError::current(file));
    if (!S_ISREG(after.st_mode) || !sameFile(after, opened) || after.st_size != before.st_size
        || !sameTime(after, before) || openedAfter.st_size != before.st_size || !sameTime(openedAfter, before))
        return changed();

    return SourceFileIdentity{size, fileTimeFromStat(before), shortHash(buffer)};
}

} // namespace quillmere
