#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/RatingRecord.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The reads of the project's ratings and of the sidecar log that records what
// their sync did.
namespace SyncStateQueries {

// Every rating row of the project's photographs.
[[nodiscard]] std::expected<std::vector<RatingRecord>, AppDatabaseError> fetchRatings(CatalogueConnection &db,
                                                                                      const std::string &projectID);
// Those with a rating or a flag.
[[nodiscard]] std::expected<std::vector<RatingRecord>, AppDatabaseError>
fetchRatedRatings(CatalogueConnection &db, const std::string &projectID);
// Those whose sync status is one of the two given.
[[nodiscard]] std::expected<std::vector<RatingRecord>, AppDatabaseError>
fetchWithSyncStatus(CatalogueConnection &db, const std::string &projectID, std::string_view status,
                    std::string_view otherStatus);

// The latest log entry of a photograph whose sync failed or still waits, and
// the photograph's relative path.
struct RecordedIssue {
    SyncLogRecord entry;
    std::string imageRelativePath;
};
// The project's recorded issues, newest first.
[[nodiscard]] std::expected<std::vector<RecordedIssue>, AppDatabaseError>
fetchRecordedIssues(CatalogueConnection &db, const std::string &projectID);

} // namespace SyncStateQueries

} // namespace quillmere
