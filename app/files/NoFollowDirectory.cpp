/*
 * Opens directories so that a symbolic link in the last place of a path, or anywhere among the
 * components below a base, is refused, and lists the names in an open one. openNoFollowChain
 * checks its arguments, opens the base through openDirectoryNoFollow, then goes down one component
 * at a time from the descriptor of the folder above, so renaming a folder already passed cannot
 * redirect the rest. Descriptors that are returned belong to the caller.
 */
#include "files/NoFollowDirectory.h"

#include "platform/FileDescriptor.h"
#include "platform/PathForms.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>

namespace quillmere {

namespace {

constexpr int directoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr qsizetype maximumComponents = 32;
constexpr qsizetype maximumComponentBytes = 255;

bool isAcceptableComponent(const QString &component)
{
    if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
        return false;
    // A slash would turn one openat step into several, where O_NOFOLLOW guards just the last; a
    // NUL would cut the name short at the system call.
    if (component.contains(QLatin1Char('/')) || component.contains(QChar(u'\0')))
        return false;
    // The limit counts UTF-8 bytes, not characters: 127 times "é" is 254 bytes and passes, 128
    // times is 256 and is refused.
    return component.toUtf8().size() <= maximumComponentBytes;
}

[[nodiscard]] std::expected<int, PosixError> openComponent(int parent, const QByteArray &name,
                                                           const std::filesystem::path &path)
{
    int fd = -1;
    do {
        fd = ::openat(parent, name.constData(), directoryFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(PosixError::current(path));
    return fd;
}

} // namespace

std::expected<std::vector<std::string>, PosixError>
listDirectoryNames(int dir, std::size_t stopAt, const std::function<bool(const char *name)> &skip)
{
    // Opening "." afresh gives a read position of its own, which a dup would share with dir.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(PosixError::current());
    DIR *folder = ::fdopendir(fd);
    if (!folder) {
        // close may overwrite errno, so the reason is saved first; after a failed fdopendir the
        // descriptor is still ours to close.
        const int failed = errno;
        ::close(fd);
        return std::unexpected(PosixError::fromErrno(failed));
    }
    struct Closer {
        DIR *folder;
        ~Closer() { ::closedir(folder); }
    } closer{folder};
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent *entry = ::readdir(folder);
        if (!entry) {
            if (errno != 0)
                return std::unexpected(PosixError::current());
            return names;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || (skip && skip(name)))
            continue;
        names.emplace_back(name);
        // With stopAt 3, two kept names are returned and a third gives EFBIG; skipped names do not
        // count.
        if (names.size() >= stopAt)
            return std::unexpected(PosixError::fromErrno(EFBIG));
    }
}

std::filesystem::path canonicalDirectoryPath(const std::filesystem::path &path)
{
    return standardizedPath(path);
}

std::expected<int, PosixError> openDirectoryNoFollow(const std::filesystem::path &path)
{
    FileDescriptor fd;
    do {
        fd.reset(::open(path.c_str(), directoryFlags));
    } while (!fd && errno == EINTR);
    if (!fd)
        return std::unexpected(PosixError::current(path));
    // lstat looks at the path again after the open: device and inode must both match, or the
    // folder was exchanged meanwhile. A failed look gives ESTALE as well, not its own errno.
    struct stat opened {};
    struct stat atPath {};
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &atPath) != 0 || !S_ISDIR(opened.st_mode)
        || !S_ISDIR(atPath.st_mode) || opened.st_dev != atPath.st_dev || opened.st_ino != atPath.st_ino)
        return std::unexpected(PosixError::fromErrno(ESTALE, path));
    return fd.release();
}

std::expected<void, PosixError> requireSameDirectory(int a, int b)
{
    struct stat first {};
    struct stat second {};
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0 || !S_ISDIR(first.st_mode) || !S_ISDIR(second.st_mode)
        || first.st_dev != second.st_dev || first.st_ino != second.st_ino)
        return std::unexpected(PosixError::fromErrno(ESTALE));
    return {};
}

std::expected<int, PosixError> openNoFollowChain(const std::filesystem::path &base, const QStringList &components,
                                                 bool createBase, bool createComponents)
{
    if (base.empty() || !base.is_absolute() || base.native().find('\0') != std::string::npos
        || components.size() > maximumComponents)
        return std::unexpected(PosixError::fromErrno(EINVAL, base));
    // Every component is checked before the first folder is created, so a bad third name leaves
    // nothing half made.
    for (const auto &component : components)
        if (!isAcceptableComponent(component))
            return std::unexpected(PosixError::fromErrno(EINVAL, base / component.toStdString()));

    const std::filesystem::path canonicalBase = canonicalDirectoryPath(base);
    if (createBase) {
        std::error_code ec;
        std::filesystem::create_directories(canonicalBase, ec);
        if (ec)
            return std::unexpected(PosixError::fromErrno(ec.value(), canonicalBase));
    }

    auto opened = openDirectoryNoFollow(canonicalBase);
    if (!opened)
        return opened;
    FileDescriptor current(*opened);
    std::filesystem::path reached = canonicalBase;
    for (const auto &component : components) {
        const QByteArray name = component.toUtf8();
        reached /= name.toStdString();
        auto next = openComponent(current.get(), name, reached);
        if (!next && next.error().code == ENOENT && createComponents) {
            // EEXIST is accepted because another process may create the folder between the two
            // calls; the second openComponent then decides whether what stands there is a folder
            // and not a link.
            if (::mkdirat(current.get(), name.constData(), 0700) != 0 && errno != EEXIST)
                return std::unexpected(PosixError::current(reached));
            next = openComponent(current.get(), name, reached);
        }
        if (!next)
            return std::unexpected(next.error());
        current.reset(*next);
    }
    return current.release();
}

} // namespace quillmere
