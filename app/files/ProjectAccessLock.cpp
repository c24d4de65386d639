#include "files/ProjectAccessLock.h"

#include "files/ProjectPaths.h"
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace quillmere {

std::expected<std::unique_ptr<ProjectAccessLock>, ProjectAccessLock::Error>
ProjectAccessLock::create(const std::filesystem::path &root)
{
    // The check in front gives its own messages; the descriptor is what holds.
    if (auto guarded = ProjectPaths::pathGuard(ProjectPaths::sessionLockPath(root), root); !guarded)
        return std::unexpected(guarded.error());
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return std::unexpected(shoot.error());
    return create(*shoot);
}

std::expected<std::unique_ptr<ProjectAccessLock>, ProjectAccessLock::Error>
ProjectAccessLock::create(const ShootRoot &shoot)
{
    const std::filesystem::path lockPath = ProjectPaths::sessionLockPath(shoot.path());
    if (auto guarded = ProjectPaths::pathGuard(lockPath, shoot.path()); !guarded)
        return std::unexpected(guarded.error());

    const std::filesystem::path relative =
        std::filesystem::path(ProjectPaths::workingFolderName) / ProjectPaths::sessionLockFileName;
    auto opened = shoot.openFile(relative, O_RDWR | O_CREAT, 0600);
    if (!opened)
        return std::unexpected(PosixError{opened.error().code, lockPath});
    FileDescriptor descriptor = std::move(*opened);

    // Judged on the file actually opened, not on a second look at the path.
    struct stat st {};
    if (::fstat(descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return std::unexpected(ProjectServiceError::unsafeStoragePath(lockPath));

    int result = 0;
    do {
        result = ::flock(descriptor.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Only a real holder is reported as another instance; a file system that
        // cannot lock says so instead.
        if (errno == EWOULDBLOCK)
            return std::unexpected(StorageManagerError::projectBusy());
        return std::unexpected(PosixError::current(lockPath));
    }
    return std::unique_ptr<ProjectAccessLock>(new ProjectAccessLock(descriptor.release()));
}

ProjectAccessLock::~ProjectAccessLock()
{
    release();
}

void ProjectAccessLock::release()
{
    std::lock_guard guard(m_lock);
    if (m_descriptor >= 0) {
        ::flock(m_descriptor, LOCK_UN);
        ::close(m_descriptor);
        m_descriptor = -1;
    }
}

bool ProjectAccessLock::isHeld() const
{
    std::lock_guard guard(m_lock);
    return m_descriptor >= 0;
}

} // namespace quillmere
