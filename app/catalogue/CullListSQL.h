#pragma once

// The statements of the culling list's read.

#include "catalogue/CatalogueConnection.h"
#include "catalogue/CullSortOrder.h"
#include "catalogue/ValueSets.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::CullListDetail {

// The listed photographs' columns, filtered, and in SQL's order when an
// ORDER BY is given.
std::string listSQL(std::string_view columns, const RatingFilter &filter, const std::optional<QString> &folderFilter,
                    const char *orderBy);

// Every column of the rows of `images` whose row identifier lies between the
// two bound, after the row identifier.
inline constexpr const char *imagesInRangeSQL = "SELECT rowid, * FROM images WHERE rowid BETWEEN ? AND ?";
// The identifier, rating and flag of every `ratings` row.
inline constexpr const char *ratingCountsSQL = "SELECT image_id, rating, flag FROM ratings";
// The largest row identifier of a table.
std::string lastRowIDSQL(std::string_view table);
// A statement stepped only to take the catalogue's shared lock.
inline constexpr const char *sharedLockSQL = "SELECT 1 FROM sqlite_master LIMIT 1";
inline constexpr const char *journalModeSQL = "PRAGMA journal_mode";
// The second connection's read transaction.
inline constexpr const char *beginReadSQL = "BEGIN DEFERRED TRANSACTION";
inline constexpr const char *commitSQL = "COMMIT TRANSACTION";

// The project's top-level folders as SQL finds them.
std::vector<QString> foldersBySQL(CatalogueConnection &db, const std::string &projectID);

} // namespace quillmere::CullListDetail
