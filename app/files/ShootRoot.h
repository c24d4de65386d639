#pragma once

#include "platform/FileDescriptor.h"
#include "platform/PosixError.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace quillmere {

// A shoot folder held open for one operation (a scan, a preview run, a sync).
//
// Path checks alone cannot keep work inside the shoot: between a check and the
// call that acts on the same path, another program can exchange the folder, or
// one of its sub-folders, for a symbolic link. Everything done through this
// handle is resolved relative to the descriptor opened once at the start, never
// through a symbolic link and never above the root, so a swap made mid-run can
// only make an operation fail, not land outside the shoot.
//
// Relative paths are plain: no leading "/", no "." or ".." component, no empty
// component. Absolute paths below the root are accepted and made relative by
// byte-exact prefix (see relativePath). Failures are PosixError with the full
// path; ELOOP for a link met on the way, EXDEV for a path that leaves the root,
// EINVAL for a malformed one.
class ShootRoot {
public:
    // Opens root, whose last component must not be a link.
    [[nodiscard]] static std::expected<ShootRoot, PosixError> open(const std::filesystem::path &root);

    ShootRoot(ShootRoot &&) noexcept = default;
    ShootRoot &operator=(ShootRoot &&) noexcept = default;

    int fd() const { return m_fd.get(); }
    // The root as given at open, for messages and for the path checks in front.
    const std::filesystem::path &path() const { return m_path; }

    // The part of `file` below the root: `file` may be relative already or
    // absolute with the root as its byte-exact prefix. EXDEV for anything else.
    [[nodiscard]] std::expected<std::filesystem::path, PosixError>
    relativePath(const std::filesystem::path &file) const;

    // open(2) of a file or folder below the root, never following a link in
    // any component. `flags` gain O_CLOEXEC|O_NOFOLLOW|O_NOCTTY; an empty
    // relative path opens the root itself.
    [[nodiscard]] std::expected<FileDescriptor, PosixError> openFile(const std::filesystem::path &file, int flags,
                                                                     mode_t mode = 0) const;

    // The folder holding `file`, opened as openFile does, with the name of
    // `file` in it; for the *at calls that create, rename and unlink.
    struct Parent {
        FileDescriptor folder;
        std::string name;
    };
    [[nodiscard]] std::expected<Parent, PosixError> openParent(const std::filesystem::path &file) const;

    // lstat(2) of a file or folder below the root, reached as openParent
    // reaches its folder: a link on the way is an error, never followed,
    // and the last component is looked at, not what it may point to.
    [[nodiscard]] std::expected<struct stat, PosixError> status(const std::filesystem::path &file) const;

    // Makes the missing folders of a folder path below the root, one at a
    // time in its parent as found beneath the root; a link or a file on the
    // way is an error, never followed or replaced.
    [[nodiscard]] std::expected<void, PosixError> makeFolders(const std::filesystem::path &folder,
                                                              mode_t mode = 0777) const;

    // unlinkat of a file (never a folder) below the root.
    [[nodiscard]] std::expected<void, PosixError> removeFile(const std::filesystem::path &file) const;

    // Removes a file, a link (never what it points to) or a folder with
    // everything in it, below the root. Each folder is opened from its
    // parent without following a link and checked to be the one looked at,
    // so a folder swapped for a link mid-removal stops it rather than lead it
    // elsewhere. ENOENT when nothing is there; the first other failure ends
    // the removal, with what came before it already gone.
    [[nodiscard]] std::expected<void, PosixError> removeTree(const std::filesystem::path &item) const;

    // renameat2 between two names below the root (flags as renameat2 takes).
    [[nodiscard]] std::expected<void, PosixError> rename(const std::filesystem::path &from,
                                                         const std::filesystem::path &to, unsigned flags = 0) const;

    // How paths are resolved below the root. openat2 with RESOLVE_BENEATH and
    // RESOLVE_NO_SYMLINKS where the kernel has it, otherwise a walk that opens
    // one component at a time with O_NOFOLLOW. Tests force the walk to check it
    // keeps the same promises.
    enum class Resolution { automatic, componentWalk };
    static void setResolutionForTesting(Resolution resolution);

private:
    ShootRoot(FileDescriptor fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}

    FileDescriptor m_fd;
    std::filesystem::path m_path;
};

} // namespace quillmere
