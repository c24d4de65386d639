#include "files/ShootRoot.h"

#include "files/NoFollowWalk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

namespace quillmere {

namespace {

std::atomic<bool> g_forceWalk{false};
// Set once the kernel has said it has no openat2, so later opens skip it.
std::atomic<bool> g_noOpenat2{false};

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Splits a relative path into its components; EINVAL for an empty, ".",
// "..", absolute or doubled-slash component. An empty path has none.
[[nodiscard]] std::expected<std::vector<std::string_view>, int> components(const std::string &relative)
{
    std::vector<std::string_view> parts;
    if (relative.empty())
        return parts;
    if (relative.front() == '/')
        return std::unexpected(EXDEV);
    std::string_view rest(relative);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == ".")
            return std::unexpected(EINVAL);
        if (part == "..")
            return std::unexpected(EXDEV);
        if (part.find('\0') != std::string_view::npos)
            return std::unexpected(EINVAL);
        parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

int retryOnInterrupt(auto &&call)
{
    int rc;
    do
        rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

// A folder open with O_NOFOLLOW answers ENOTDIR for a link; say ELOOP, as
// every other refused link does, so callers can tell a link from a file.
int openFolderAt(int at, const char *name)
{
    const int fd = retryOnInterrupt([&] { return ::openat(at, name, folderFlags); });
    if (fd < 0 && errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
}

// One component at a time, each opened without following a link, so nothing
// above or beside the root can be reached whatever is renamed meanwhile.
int walkOpen(int rootFd, const std::vector<std::string_view> &parts, int flags, mode_t mode)
{
    if (parts.empty())
        return retryOnInterrupt([&] { return ::openat(rootFd, ".", flags); });
    FileDescriptor current;
    int at = rootFd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        const int next = openFolderAt(at, name.c_str());
        if (next < 0)
            return -1;
        current.reset(next);
        at = current.get();
    }
    const std::string leaf(parts.back());
    return retryOnInterrupt([&] { return ::openat(at, leaf.c_str(), flags, mode); });
}

int beneathOpen(int rootFd, const std::string &relative, const std::vector<std::string_view> &parts, int flags,
                mode_t mode)
{
    if (!g_forceWalk.load(std::memory_order_relaxed) && !g_noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = std::uint64_t(unsigned(flags));
        how.mode = (flags & (O_CREAT | __O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const char *name = relative.empty() ? "." : relative.c_str();
        // The kernel answers EAGAIN when a rename raced the lookup; a few
        // tries settle it, and the walk below is as safe when they do not.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const long fd = ::syscall(SYS_openat2, rootFd, name, &how, sizeof how);
            if (fd >= 0)
                return int(fd);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == ENOSYS) {
                g_noOpenat2.store(true, std::memory_order_relaxed);
                break;
            }
            return -1;
        }
    }
    return walkOpen(rootFd, parts, flags, mode);
}

// Removes `name` in the folder open at `parentFd`; `path` names it in errors.
std::expected<void, PosixError> removeEntryAt(int parentFd, const std::string &name, const std::string &path)
{
    struct stat seen {};
    if (::fstatat(parentFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(PosixError::current(path));
    if (!S_ISDIR(seen.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0)
            return std::unexpected(PosixError::current(path));
        return {};
    }
    const int fd = openFolderAt(parentFd, name.c_str());
    if (fd < 0)
        return std::unexpected(PosixError::current(path));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        ::close(fd);
        return std::unexpected(PosixError::fromErrno(ESTALE, path));
    }
    {
        auto listed = ListedFolder::list(fd, path);
        if (!listed)
            return std::unexpected(listed.error());
        for (const FolderEntry &entry : listed->entries())
            if (auto removed = removeEntryAt(listed->fd(), entry.name, joinPath(path, entry.name)); !removed)
                return removed;
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(PosixError::current(path));
    return {};
}

} // namespace

void ShootRoot::setResolutionForTesting(Resolution resolution)
{
    g_forceWalk.store(resolution == Resolution::componentWalk, std::memory_order_relaxed);
}

std::expected<ShootRoot, PosixError> ShootRoot::open(const std::filesystem::path &root)
{
    if (root.empty() || !root.is_absolute())
        return std::unexpected(PosixError::fromErrno(EINVAL, root));
    const int fd = openFolderAt(AT_FDCWD, root.c_str());
    if (fd < 0)
        return std::unexpected(PosixError::current(root));
    return ShootRoot(FileDescriptor(fd), root);
}

std::expected<std::filesystem::path, PosixError> ShootRoot::relativePath(const std::filesystem::path &file) const
{
    const std::string &given = file.native();
    std::string relative;
    if (!given.empty() && given.front() == '/') {
        std::string prefix = m_path.native();
        while (prefix.size() > 1 && prefix.back() == '/')
            prefix.pop_back();
        if (given == prefix)
            return std::filesystem::path();
        if (prefix != "/")
            prefix += '/';
        if (given.size() <= prefix.size() || given.compare(0, prefix.size(), prefix) != 0)
            return std::unexpected(PosixError::fromErrno(EXDEV, file));
        relative = given.substr(prefix.size());
    } else {
        relative = given;
    }
    if (auto parts = components(relative); !parts)
        return std::unexpected(PosixError::fromErrno(parts.error(), file));
    return std::filesystem::path(std::move(relative));
}

std::expected<FileDescriptor, PosixError> ShootRoot::openFile(const std::filesystem::path &file, int flags,
                                                              mode_t mode) const
{
    auto relative = relativePath(file);
    if (!relative)
        return std::unexpected(relative.error());
    const auto parts = components(relative->native());
    const int fd = beneathOpen(m_fd.get(), relative->native(), *parts, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd < 0) {
        PosixError error = PosixError::current(m_path / *relative);
        // A folder open with O_NOFOLLOW answers ENOTDIR for a link in the last
        // component; it is refused as every other link is.
        if (error.code == ENOTDIR && (flags & O_DIRECTORY) && !parts->empty()) {
            auto parent = openParent(*relative);
            struct stat st {};
            if (parent && ::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISLNK(st.st_mode))
                error.code = ELOOP;
        }
        return std::unexpected(error);
    }
    return FileDescriptor(fd);
}

std::expected<ShootRoot::Parent, PosixError> ShootRoot::openParent(const std::filesystem::path &file) const
{
    auto relative = relativePath(file);
    if (!relative)
        return std::unexpected(relative.error());
    if (relative->empty())
        return std::unexpected(PosixError::fromErrno(EINVAL, m_path));
    const std::string &text = relative->native();
    const auto slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : text.substr(0, slash);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    const auto parts = components(folder);
    const int fd = beneathOpen(m_fd.get(), folder, *parts, folderFlags, 0);
    if (fd < 0)
        return std::unexpected(PosixError::current(folder.empty() ? m_path : m_path / folder));
    return Parent{FileDescriptor(fd), name};
}

std::expected<struct stat, PosixError> ShootRoot::status(const std::filesystem::path &file) const
{
    auto parent = openParent(file);
    if (!parent)
        return std::unexpected(parent.error());
    struct stat st {};
    if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(PosixError::current(m_path / *relativePath(file)));
    return st;
}

std::expected<void, PosixError> ShootRoot::makeFolders(const std::filesystem::path &folder, mode_t mode) const
{
    auto relative = relativePath(folder);
    if (!relative)
        return std::unexpected(relative.error());
    std::filesystem::path prefix;
    for (const std::filesystem::path &part : *relative) {
        prefix /= part;
        auto existing = openFile(prefix, O_RDONLY | O_DIRECTORY);
        if (existing)
            continue;
        if (existing.error().code != ENOENT)
            return std::unexpected(existing.error());
        auto parent = openParent(prefix);
        if (!parent)
            return std::unexpected(parent.error());
        if (::mkdirat(parent->folder.get(), parent->name.c_str(), mode) != 0 && errno != EEXIST)
            return std::unexpected(PosixError::current(m_path / prefix));
        if (auto made = openFile(prefix, O_RDONLY | O_DIRECTORY); !made)
            return std::unexpected(made.error());
    }
    return {};
}

std::expected<void, PosixError> ShootRoot::removeFile(const std::filesystem::path &file) const
{
    auto parent = openParent(file);
    if (!parent)
        return std::unexpected(parent.error());
    if (::unlinkat(parent->folder.get(), parent->name.c_str(), 0) != 0)
        return std::unexpected(PosixError::current(m_path / *relativePath(file)));
    return {};
}

std::expected<void, PosixError> ShootRoot::removeTree(const std::filesystem::path &item) const
{
    auto parent = openParent(item);
    if (!parent)
        return std::unexpected(parent.error());
    return removeEntryAt(parent->folder.get(), parent->name, (m_path / *relativePath(item)).native());
}

std::expected<void, PosixError> ShootRoot::rename(const std::filesystem::path &from, const std::filesystem::path &to,
                                                  unsigned flags) const
{
    auto source = openParent(from);
    if (!source)
        return std::unexpected(source.error());
    auto destination = openParent(to);
    if (!destination)
        return std::unexpected(destination.error());
    if (::renameat2(source->folder.get(), source->name.c_str(), destination->folder.get(), destination->name.c_str(),
                    flags)
        != 0)
        return std::unexpected(PosixError::current(m_path / *relativePath(to)));
    return {};
}

} // namespace quillmere
