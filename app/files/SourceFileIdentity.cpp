#include "files/SourceFileIdentity.h"

#include "platform/StatCompare.h"

#include "platform/FileIO.h"

#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "platform/FileDescriptor.h"
#include "platform/PosixError.h"
#include "platform/Sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace quillmere {

FileTime fileTimeFromStat(const struct stat &st)
{
    return FileTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

FileTime fileTimeFromDateTime(const QDateTime &dateTime)
{
    return FileTime(std::chrono::milliseconds(dateTime.toMSecsSinceEpoch()));
}

QDateTime dateTimeFromFileTime(FileTime time)
{
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

bool SourceFileIdentity::matches(std::optional<qint64> storedSize, std::optional<FileTime> storedModifiedAt,
                                 const std::optional<QString> &storedHashShort) const
{
    if (storedSize && *storedSize >= 1) {
        if (*storedSize != size)
            return false;
        if (storedModifiedAt) {
            const auto difference =
                modifiedAt > *storedModifiedAt ? modifiedAt - *storedModifiedAt : *storedModifiedAt - modifiedAt;
            if (difference > std::chrono::milliseconds(1))
                return false;
        }
    }
    if (storedHashShort && !storedHashShort->isEmpty() && *storedHashShort != hashShort)
        return false;
    return true;
}

bool SourceFileIdentity::matches(std::optional<qint64> storedSize, const std::optional<QDateTime> &storedModifiedAt,
                                 const std::optional<QString> &storedHashShort) const
{
    std::optional<FileTime> stored;
    if (storedModifiedAt && storedModifiedAt->isValid())
        stored = fileTimeFromDateTime(*storedModifiedAt);
    return matches(storedSize, stored, storedHashShort);
}

QString FileReadError::message() const
{
    switch (code) {
    case Code::fileReadInvalidFileName:
        return QStringLiteral("The file couldn’t be opened because it is not a regular file: ") + displayPath(path);
    case Code::fileReadUnknown:
        return QStringLiteral("The file couldn’t be opened because it changed while it was being read: ")
            + displayPath(path);
    }
    return {};
}

namespace {

template <class Text>
Text rootRelative(const Text &path, Text root)
{
    if (!root.isEmpty() && root.back() == '/')
        root.chop(1);
    Text prefix = root;
    prefix += '/';
    if (path.startsWith(prefix))
        return path.mid(prefix.size());
    if (path == root)
        return Text();
    return path;
}

} // namespace

QString rootRelativePath(const QString &path, const QString &rootPath)
{
    return rootRelative<QString>(path, rootPath);
}

std::string rootRelativePath(const std::string &path, const std::string &rootPath)
{
    std::string root = rootPath;
    if (!root.empty() && root.back() == '/')
        root.pop_back();
    const std::string prefix = root + '/';
    if (path.starts_with(prefix))
        return path.substr(prefix.size());
    if (path == root)
        return {};
    return path;
}

namespace {

constexpr qint64 sampleSize = 65536;

// The same value as shortHash of the sampled buffer (the size text, "|" and
// the samples): the first 32 hex digits of SHA-256. SHA-256 reads its input
// in order, so the pieces are hashed as they are read and the buffer is never
// assembled. The digest and the read buffer are kept for the thread: a walk
// fingerprints thousands of files, and allocating both for each shows.
class SampleHasher {
public:
    static SampleHasher &forThisThread()
    {
        thread_local SampleHasher hasher;
        return hasher;
    }

    char *buffer() { return m_buffer.data(); }

    // Starts a fingerprint; withQt says libcrypto is not to be used.
    void begin(bool withQt) { m_hash.begin(withQt); }
    void add(const char *data, std::size_t size) { m_hash.add(data, size); }

    // The fingerprint, or nothing when libcrypto failed part way (begin again
    // with Qt then).
    std::optional<QString> finish()
    {
        const auto digest = m_hash.finish();
        if (!digest)
            return std::nullopt;
        return QString::fromLatin1(digest->first(16).toHex());
    }

private:
    SampleHasher() : m_buffer(sampleSize) {}

    Sha256 m_hash;
    std::vector<char> m_buffer;
};

// The system error of errno for path; errno is read before the path is made.
PosixError currentError(std::string_view path)
{
    const int code = errno;
    std::filesystem::path made(path);
    errno = code;
    return PosixError::current(made);
}

// Reads up to sampleSize bytes from offset, but not past the size the file
// had when it was opened (a file that grows meanwhile fails the second look
// anyway), into the hasher. A short read goes on; the end of the file stops.
// The bytes read stay in the hasher's buffer until the next sample.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, PosixError>
hashSample(int fd, qint64 offset, qint64 size, SampleHasher &hasher, std::string_view path)
{
    const qint64 wanted = std::clamp<qint64>(size - offset, 0, sampleSize);
    char *const buffer = hasher.buffer();
    const auto got = preadFull(fd, buffer, static_cast<std::size_t>(wanted), static_cast<std::uint64_t>(offset));
    if (!got) {
        errno = got.error();
        return std::unexpected(currentError(path));
    }
    hasher.add(buffer, *got);
    return std::span(reinterpret_cast<const std::uint8_t *>(buffer), *got);
}

} // namespace

std::expected<SourceFileIdentity, SourceIdentityError>
sourceIdentityAt(int dirfd, const char *name, std::string_view file,
                 const std::function<std::expected<void, SourceIdentityError>()> &afterSamples, bool listedRegular,
                 const std::function<void(std::span<const std::uint8_t>, qint64)> &head)
{
    // The path is made only for an error: a walk fingerprints thousands of
    // files that have none.
    const auto changed = [&] {
        return std::unexpected(FileReadError{FileReadError::Code::fileReadUnknown, std::filesystem::path(file)});
    };
    const auto invalid = [&] {
        return std::unexpected(
            FileReadError{FileReadError::Code::fileReadInvalidFileName, std::filesystem::path(file)});
    };
    const auto systemError = [&] { return std::unexpected(currentError(file)); };

    // Classify by the entry first so that nothing but a regular file is ever
    // opened (opening a device or a pipe can block or act on hardware).
    struct stat before {};
    if (!listedRegular) {
        if (::fstatat(dirfd, name, &before, AT_SYMLINK_NOFOLLOW) != 0)
            return systemError();
        if (!S_ISREG(before.st_mode))
            return invalid();
    }

    FileDescriptor fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return systemError();
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return systemError();
    if (listedRegular) {
        if (!S_ISREG(opened.st_mode))
            return invalid();
        before = opened;
    }
    if (!S_ISREG(opened.st_mode) || !sameFile(opened, before) || opened.st_size != before.st_size
        || !sameModificationTime(opened, before))
        return changed();

    const qint64 size = static_cast<qint64>(before.st_size);
    SampleHasher &hasher = SampleHasher::forThisThread();
    std::optional<QString> hashShort;
    for (const bool withQt : {false, true}) {
        hasher.begin(withQt);
        char sizeText[24];
        const int sizeLength = std::snprintf(sizeText, sizeof sizeText, "%lld|", static_cast<long long>(size));
        hasher.add(sizeText, static_cast<std::size_t>(sizeLength));
        auto first = hashSample(fd.get(), 0, size, hasher, file);
        if (!first)
            return std::unexpected(first.error());
        if (head)
            head(*first, size);
        if (size > sampleSize) {
            if (auto read = hashSample(fd.get(), size / 2 - sampleSize / 2, size, hasher, file); !read)
                return std::unexpected(read.error());
            if (auto read = hashSample(fd.get(), size - sampleSize, size, hasher, file); !read)
                return std::unexpected(read.error());
        }
        if ((hashShort = hasher.finish()))
            break;
    }

    if (afterSamples) {
        if (auto ok = afterSamples(); !ok)
            return std::unexpected(ok.error());
    }

    // The name must still lead to the file that was read, unchanged. Once it
    // is the same inode, its status is also that of the open file.
    struct stat after {};
    if (::fstatat(dirfd, name, &after, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError();
    if (!S_ISREG(after.st_mode) || !sameFile(after, opened) || after.st_size != before.st_size
        || !sameModificationTime(after, before))
        return changed();

    return SourceFileIdentity{size, fileTimeFromStat(before), std::move(*hashShort)};
}

std::expected<SourceFileIdentity, SourceIdentityError> readSourceIdentity(const std::filesystem::path &file,
                                                                          const std::filesystem::path &root,
                                                                          const std::function<void()> &betweenLooks)
{
    if (auto guarded = ProjectPaths::pathGuard(file, root); !guarded)
        return std::unexpected(guarded.error());
    return sourceIdentityAt(AT_FDCWD, file.c_str(), file.native(), [&]() -> std::expected<void, SourceIdentityError> {
        if (betweenLooks)
            betweenLooks();
        if (auto guarded = ProjectPaths::pathGuard(file, root); !guarded)
            return std::unexpected(guarded.error());
        return {};
    });
}

std::expected<SourceFileIdentity, SourceIdentityError>
readSourceIdentity(const ShootRoot &root, const std::filesystem::path &file, const std::function<void()> &betweenLooks)
{
    const std::filesystem::path named = file.is_absolute() ? file : root.path() / file;
    if (auto guarded = ProjectPaths::pathGuard(named, root.path()); !guarded)
        return std::unexpected(guarded.error());
    // The samples and both looks are of the entry in its folder as found
    // beneath the held root, whatever the paths lead to meanwhile.
    auto parent = root.openParent(file);
    if (!parent)
        return std::unexpected(parent.error());
    return sourceIdentityAt(parent->folder.get(), parent->name.c_str(), named.native(),
                            [&]() -> std::expected<void, SourceIdentityError> {
                                if (betweenLooks)
                                    betweenLooks();
                                if (auto guarded = ProjectPaths::pathGuard(named, root.path()); !guarded)
                                    return std::unexpected(guarded.error());
                                return {};
                            });
}

} // namespace quillmere
