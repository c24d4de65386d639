/*
 * Turns a folder path into a record that can recognise the folder later, and checks such a record
 * against the disk. Two facts identify a folder: its number within its filesystem and, where udev
 * lists one, the UUID of that filesystem. init reads both from the resolved path, and verify runs
 * init again on the stored path and compares them. The time functions shift between Unix time and
 * the registry's reference date.
 */
#include "storage/StoredProject.h"

#include "catalogue/Timestamp.h"
#include "platform/FolderBookmark.h"
#include "platform/PathConversion.h"
#include "platform/PathForms.h"

#include <QFile>
#include <QTimeZone>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

ReferenceTime referenceTimeNow()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - static_cast<double>(referenceDateUnixSeconds);
}

QDateTime dateTimeFromReferenceTime(ReferenceTime time)
{
    // Works in whole milliseconds: 1.5 becomes 1500 ms after the reference date, and anything
    // finer is cut off by the cast.
    return QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>((time + static_cast<double>(referenceDateUnixSeconds)) * 1000.0), Qt::UTC);
}

ReferenceTime referenceTimeFromDateTime(const QDateTime &dateTime)
{
    return static_cast<double>(dateTime.toMSecsSinceEpoch()) / 1000.0 - static_cast<double>(referenceDateUnixSeconds);
}

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// The UUID of the filesystem on the block device `device`, as udev lists it;
// none for filesystems without one (tmpfs, network and virtual ones).
std::optional<QString> volumeUUID(dev_t device)
{
    static const char *const folder = "/dev/disk/by-uuid";
    // The deleter closes the directory on each way out; a null pointer from a failed opendir is
    // not passed to it.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder), ::closedir);
    if (!dir)
        return std::nullopt;
    while (const dirent *entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat st {};
        const std::string link = std::string(folder) + "/" + entry->d_name;
        // stat follows the link to the device node, so st_rdev is the number of the device itself.
        // That is what a folder's st_dev holds when its filesystem lies on that device.
        if (::stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device)
            return QString::fromUtf8(entry->d_name);
    }
    return std::nullopt;
}

} // namespace

QString StoredProject::idText() const
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::expected<StoredProject, ProjectRegistryError> StoredProject::init(const QString &projectID,
                                                                       const QString &folderPath, bool includeBookmark)
{
    std::filesystem::path given = fsPath(folderPath);
    if (!given.is_absolute())
        given = std::filesystem::current_path() / given;
    const QString resolved = qPath(resolvingSymlinksInPath(standardizedPath(given)));
    struct stat st {};
    if (::stat(encoded(resolved).constData(), &st) != 0) {
        // errno is copied first, because the calls that build the error may change it.
        const int error = errno;
        // A folder that is gone (or a path through a file) is an unavailable
        // project; anything else is the file system's own answer.
        if (error == ENOENT || error == ENOTDIR)
            return std::unexpected(StorageManagerError::unavailable());
        return std::unexpected(PosixError::fromErrno(error, encoded(resolved).toStdString()));
    }
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(StorageManagerError::unavailable());

    StoredProject entry;
    // Each call makes a new id, so two records of one folder are matched by volume and folder
    // number and not by id.
    entry.id = QUuid::createUuid();
    entry.projectID = projectID;
    entry.rootPath = resolved;
    entry.volumeID = volumeUUID(st.st_dev);
    // An inode number is unique only within one filesystem, which is why the volume is kept beside
    // it.
    entry.folderID = static_cast<std::uint64_t>(st.st_ino);
    entry.lastOpenedAt = referenceTimeNow();
    if (includeBookmark) {
        auto bookmark = FolderBookmark::create(fsPath(folderPath));
        if (!bookmark)
            return std::unexpected(bookmark.error());
        entry.folderBookmark = std::move(*bookmark);
    }
    return entry;
}

std::expected<void, ProjectRegistryError> StoredProject::verify() const
{
    // Only a canonical path can be compared with the folder found there.
    const std::filesystem::path stored = fsPath(rootPath);
    // A path with ".." or with a symbolic link in it is refused here, before the folder's numbers
    // are looked at.
    if (!rootPath.startsWith(QLatin1Char('/')) || standardizedPath(stored) != stored
        || resolvingSymlinksInPath(stored) != stored)
        return std::unexpected(StorageManagerError::projectChanged());

    struct stat st {};
    if (::lstat(encoded(rootPath).constData(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return std::unexpected(StorageManagerError::unavailable());
        return std::unexpected(PosixError::fromErrno(error, encoded(rootPath).toStdString()));
    }

    // The fresh record serves only for comparison; its new id and opening time are dropped, and no
    // bookmark is needed.
    auto fresh = init(projectID, rootPath, false);
    if (!fresh)
        return std::unexpected(fresh.error());
    // Two absent volume UUIDs compare equal, so on a filesystem without one the folder number
    // alone decides.
    if (fresh->volumeID != volumeID || fresh->folderID != folderID)
        return std::unexpected(StorageManagerError::projectChanged());
    return {};
}

} // namespace quillmere
