#include "projects/UnusedWorkingFolder.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/ImageQueries.h"
#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "platform/FileDescriptor.h"

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::ProjectService {

namespace {

struct Entry {
    std::string name;
    bool isFolder = false;
};

// The entries of an open folder, without following links; nothing when it
// cannot be read.
std::expected<std::vector<Entry>, PosixError> entriesOf(int folder, const std::filesystem::path &shown)
{
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::unexpected(PosixError::current(shown));
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        const int code = errno;
        ::close(copy);
        return std::unexpected(PosixError::fromErrno(code, shown));
    }
    // The copy shares its position with the folder's descriptor, which an
    // earlier listing may have left at the end.
    ::rewinddir(dir);
    std::vector<Entry> entries;
    while (const dirent *found = ::readdir(dir)) {
        const std::string_view name = found->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        if (::fstatat(folder, found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int code = errno;
            ::closedir(dir);
            return std::unexpected(PosixError::fromErrno(code, shown / found->d_name));
        }
        // Only plain files and folders can be ours; a link or anything else
        // is not.
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            ::closedir(dir);
            return std::unexpected(PosixError::fromErrno(EEXIST, shown / found->d_name));
        }
        entries.push_back({std::string(name), S_ISDIR(status.st_mode)});
    }
    ::closedir(dir);
    return entries;
}

bool isLayoutFolder(std::string_view relative)
{
    for (std::string_view folder : ProjectPaths::workingFolders)
        if (folder == relative)
            return true;
    return false;
}

// Whether an entry of the folder at `relative` (below the shoot) is one an
// empty project leaves.
bool isOurs(const std::string &relative, const Entry &entry)
{
    const std::string child = relative + "/" + entry.name;
    if (entry.isFolder)
        return isLayoutFolder(child) || child == ".Quillmere/backups";
    const std::string catalogue(ProjectPaths::catalogueFileName);
    if (relative == ProjectPaths::workingFolderName)
        return entry.name == catalogue || entry.name == catalogue + "-wal" || entry.name == catalogue + "-shm"
            || entry.name == catalogue + "-journal" || entry.name == ProjectPaths::sessionLockFileName;
    return relative == ".Quillmere/logs" && entry.name.ends_with(".jsonl");
}

// Checks (remove false) that the folder holds only what an empty project
// leaves, or (remove true) removes what it holds of that kind through its
// own descriptor, deepest first. Each pass lists the folder afresh, so an
// entry that came meanwhile is never removed and keeps its folder.
bool walk(int folder, const std::string &relative, const std::filesystem::path &shown, bool remove)
{
    auto entries = entriesOf(folder, shown);
    if (!entries)
        return false;
    bool all = true;
    for (const Entry &entry : *entries) {
        if (!isOurs(relative, entry)) {
            all = false;
            if (!remove)
                return false;
            continue;
        }
        if (entry.isFolder) {
            FileDescriptor inner(::openat(folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const bool innerOurs = inner && walk(inner.get(), relative + "/" + entry.name, shown / entry.name, remove);
            if (!innerOurs || (remove && ::unlinkat(folder, entry.name.c_str(), AT_REMOVEDIR) != 0)) {
                all = false;
                if (!remove)
                    return false;
            }
        } else if (remove && ::unlinkat(folder, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
            all = false;
        }
    }
    return all;
}

} // namespace

std::expected<bool, AppDatabaseError> holdsNoPhotographs(AppDatabase &database)
{
    auto any = database.dbWriter().read([](CatalogueConnection &db) { return ImageQueries::anyStored(db); });
    if (!any)
        return std::unexpected(any.error());
    return any->value_or(1) == 0;
}

std::expected<bool, PosixError> removeUnusedWorkingFolder(const std::filesystem::path &root)
{
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return std::unexpected(shoot.error());
    const std::string working(ProjectPaths::workingFolderName);
    FileDescriptor folder(::openat(shoot->fd(), working.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        return errno == ENOENT ? std::expected<bool, PosixError>(false)
                               : std::unexpected(PosixError::current(root / working));
    if (!walk(folder.get(), working, root / working, false))
        return false;
    if (!walk(folder.get(), working, root / working, true))
        return false;
    folder = FileDescriptor();
    if (::unlinkat(shoot->fd(), working.c_str(), AT_REMOVEDIR) != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? std::expected<bool, PosixError>(false)
                                                     : std::unexpected(PosixError::current(root / working));
    return true;
}

bool closeCatalogue(AppDatabase &database, const std::filesystem::path *root)
{
    const auto empty = holdsNoPhotographs(database);
    (void)database.close(); // a failure does not keep the project open
    if (!empty || !*empty || !root)
        return false;
    const auto removed = removeUnusedWorkingFolder(*root);
    return removed && *removed;
}

} // namespace quillmere::ProjectService
