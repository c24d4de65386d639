#include "storage/StorageManagerService.h"

#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"
#include "projects/ProjectPaths.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

std::expected<QString, StorageManagerService::IdentityError>
StorageManagerService::readProjectIdentity(const std::filesystem::path &projectFolder)
{
    // Every path below is built from the resolved folder, never from the one
    // passed in, so a link swapped in afterwards cannot redirect the read.
    const std::filesystem::path root = resolvingSymlinksInPath(standardizedPath(projectFolder));
    const std::filesystem::path catalogue = ProjectService::catalogueURL(root);

    if (auto checked = ProjectService::checkDatabaseFiles(catalogue, root); !checked)
        return std::unexpected(widenError<IdentityError>(std::move(checked).error()));

    struct stat st {};
    if (::lstat(catalogue.c_str(), &st) != 0)
        return std::unexpected(StorageManagerError::unavailable());

    std::vector<std::string> ids;
    try {
        // Closed when it goes out of scope; SQLiteCpp ignores a failed close.
        SQLite::Database db(catalogue.string(), SQLite::OPEN_READONLY, identityProbeBusyTimeoutMs);
        SQLite::Statement query(db, "SELECT id FROM projects LIMIT 2");
        while (query.executeStep()) {
            const SQLite::Column column = query.getColumn(0);
            ids.push_back(column.isNull() ? std::string() : column.getString());
        }
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading the project identity"));
    }

    if (ids.size() != 1 || ids.front().empty())
        return std::unexpected(StorageManagerError::projectChanged());
    return QString::fromStdString(ids.front());
}

} // namespace quillmere
