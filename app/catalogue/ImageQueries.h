#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/ImageRecord.h"

#include <QSet>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Statement;
}

namespace quillmere {

// The reads and writes of the `images` table that are not a whole record's
// own save.
namespace ImageQueries {

// Every photograph of the project, in the table's order.
[[nodiscard]] std::expected<std::vector<ImageRecord>, AppDatabaseError> fetchForProject(CatalogueConnection &db,
                                                                                        const std::string &projectID);
// The same, by relative path.
[[nodiscard]] std::expected<std::vector<ImageRecord>, AppDatabaseError>
fetchForProjectByPath(CatalogueConnection &db, const std::string &projectID);
// At most two photographs whose identifier begins with prefix: a restore
// needs to know whether the prefix names one.
[[nodiscard]] std::expected<std::vector<ImageRecord>, AppDatabaseError> fetchByIDPrefix(CatalogueConnection &db,
                                                                                        const std::string &prefix);
// The photographs of the project whose rating waits for its sidecar: its
// sync status is one of the two given.
[[nodiscard]] std::expected<std::vector<ImageRecord>, AppDatabaseError>
fetchWithSyncStatus(CatalogueConnection &db, const std::string &projectID, std::string_view status,
                    std::string_view otherStatus);

// The project's photographs with their identity columns alone (the others
// at their defaults), for a re-scan to compare with what it found.
[[nodiscard]] std::expected<std::vector<ImageRecord>, AppDatabaseError> fetchIdentities(CatalogueConnection &db,
                                                                                        const std::string &projectID);

// The number of the project's photographs.
[[nodiscard]] std::expected<std::optional<std::int64_t>, AppDatabaseError>
countForProject(CatalogueConnection &db, const std::string &projectID);
// 1 when the catalogue holds any photograph, 0 when none.
[[nodiscard]] std::expected<std::optional<std::int64_t>, AppDatabaseError> anyStored(CatalogueConnection &db);
// Whether the catalogue holds a row of another project.
[[nodiscard]] std::expected<bool, AppDatabaseError> holdsOtherProjects(CatalogueConnection &db,
                                                                       const std::string &projectID);

// The relative paths of the project's JPEG photographs.
[[nodiscard]] std::expected<QSet<QString>, AppDatabaseError> jpegRelativePaths(CatalogueConnection &db,
                                                                               const std::string &projectID);

// Sets updated_at of every photograph of the project.
[[nodiscard]] std::expected<int, AppDatabaseError> touchProject(CatalogueConnection &db, const std::string &projectID,
                                                                Timestamp now);

// Sets updated_at of one photograph at a time through one kept statement,
// for a pass that writes nothing else of many rows.
class TimeTouch {
public:
    explicit TimeTouch(CatalogueConnection &db) : m_db(db) {}
    // Fails with recordNotFound when no row has the identifier.
    [[nodiscard]] std::expected<void, AppDatabaseError> operator()(const std::string &id, Timestamp time);

private:
    CatalogueConnection &m_db;
    SQLite::Statement *m_statement = nullptr;
};

// Statuses back to "discovered" where they said a preview was made, queued
// or failed, and no error left, at time now.
[[nodiscard]] std::expected<int, AppDatabaseError> resetPreviewStatuses(CatalogueConnection &db,
                                                                        const std::string &projectID, Timestamp now);

} // namespace ImageQueries

} // namespace quillmere
