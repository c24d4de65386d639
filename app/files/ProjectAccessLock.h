#pragma once

#include "files/ProjectServiceError.h"
#include "files/ShootRoot.h"
#include "files/StorageManagerError.h"
#include "platform/PosixError.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <variant>

namespace quillmere {

// The session lock of a shoot: an exclusive advisory lock (flock) on
// <root>/.Quillmere/session.lock, held from creation until the first release or
// destruction. A second holder, in this process or another, is refused with
// projectBusy. The file stays empty and is left in place on release.
class ProjectAccessLock {
public:
    using Error = std::variant<ProjectServiceError, PosixError, StorageManagerError>;

    // Takes the lock. The working folder must exist already.
    // Errors: the path guard's refusals; unsafeStoragePath when the lock file is
    // not a regular file with one link; the system's error when the file cannot
    // be opened or the lock cannot be taken for another reason than a holder;
    // StorageManagerError::projectBusy when someone else holds it.
    // The shoot folder is opened here (its last component never a link) and
    // the lock file is opened and created through it, as create(shoot) does.
    [[nodiscard]] static std::expected<std::unique_ptr<ProjectAccessLock>, Error>
    create(const std::filesystem::path &root);

    // The lock of the shoot held open by `shoot`: the lock file is opened and
    // created beneath its descriptor, never through a link, so a shoot folder
    // exchanged for a link to a look-alike after it was opened can never have
    // the look-alike's lock file opened or created.
    [[nodiscard]] static std::expected<std::unique_ptr<ProjectAccessLock>, Error> create(const ShootRoot &shoot);

    ~ProjectAccessLock();
    ProjectAccessLock(const ProjectAccessLock &) = delete;
    ProjectAccessLock &operator=(const ProjectAccessLock &) = delete;

    // Unlocks and closes the lock file once; later calls do nothing. Safe from any thread.
    void release();
    bool isHeld() const;

private:
    explicit ProjectAccessLock(int descriptor) : m_descriptor(descriptor) {}

    mutable std::mutex m_lock;
    int m_descriptor = -1;
};

} // namespace quillmere
