#pragma once

#include "catalogue/AppDatabaseError.h"
#include "platform/PosixError.h"
#include "projects/ProjectServiceError.h"
#include "projects/StorageManagerError.h"

#include <QString>

#include <expected>
#include <filesystem>
#include <variant>

namespace quillmere {

// Storage management of every known shoot, open or not.
class StorageManagerService {
public:
    static constexpr int identityProbeBusyTimeoutMs = 1000;

    using IdentityError = std::variant<ProjectServiceError, PosixError, StorageManagerError, AppDatabaseError>;

    // Which project the catalogue in this shoot folder belongs to: the id of
    // its single project row. Reads the catalogue read-only, with no session
    // lock and no migration, waiting at most a second for a writer, and
    // leaves nothing open or changed. Blocks; run it in a background job.
    // Errors: the catalogue-file checks' refusals; unavailable when there is
    // no catalogue; projectChanged for no row, two rows or an empty id;
    // SQLite's error otherwise.
    static std::expected<QString, IdentityError> readProjectIdentity(const std::filesystem::path &projectFolder);
};

} // namespace quillmere
