/*
 * Runs the per-project reads over ratings, images and sync_log. The rating reads hand their SQL
 * and bound values to RecordStore::fetch, which prepares, decodes and turns SQLite and decoding
 * failures into AppDatabaseError. The issue read steps its own statement, because its rows carry a
 * joined path beside the log entry, so it maps both kinds of failure itself. A project with no
 * matching rows gives an empty vector, not an error.
 */
#include "catalogue/SyncStateQueries.h"

#include "catalogue/RecordStore.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <span>

namespace quillmere::SyncStateQueries {

namespace {

// The subquery picks one log row per photograph before the outer WHERE filters it: the newest
// created_at, with the higher rowid winning a tie. So a dirty rating whose log reads failed, then
// updated, is left out unless the later message holds the pending phrase; the older failure does
// not resurface. A photograph without log entries drops out of the join. The LIKE depends on the
// wording of the stored message, so the two must change together.
const char *const recordedIssuesSQL = "SELECT l.*, i.relative_path AS image_relative_path\n"
                                      "FROM images i JOIN ratings r ON r.image_id = i.id\n"
                                      "JOIN sync_log l ON l.rowid = (\n"
                                      "    SELECT rowid FROM sync_log WHERE image_id = i.id\n"
                                      "    ORDER BY created_at DESC, rowid DESC LIMIT 1\n"
                                      ")\n"
                                      "WHERE i.project_id = ? AND r.sync_status IN ('failed', 'dirty')\n"
                                      "  AND (l.action = 'failed' OR r.sync_status = 'failed'\n"
                                      "       OR l.message LIKE '%newer change remains pending%')\n"
                                      "ORDER BY l.created_at DESC, i.relative_path, l.id";

} // namespace

std::expected<std::vector<RatingRecord>, AppDatabaseError> fetchRatings(CatalogueConnection &db,
                                                                        const std::string &projectID)
{
    // Needs a name because the span only points at it, and fetch reads it while binding.
    const DatabaseValue project = projectID;
    return RecordStore::fetch<RatingRecord>(db,
                                            "SELECT r.* FROM ratings r JOIN images i ON i.id = r.image_id\n"
                                            "WHERE i.project_id = ?",
                                            std::span(&project, 1));
}

std::expected<std::vector<RatingRecord>, AppDatabaseError> fetchRatedRatings(CatalogueConnection &db,
                                                                             const std::string &projectID)
{
    const std::vector<DatabaseValue> project = {projectID};
    // Either condition is enough: rating 0 with flag 'pick' is returned, rating 0 with 'none' is
    // not.
    return RecordStore::fetch<RatingRecord>(db,
                                            "SELECT r.* FROM ratings r\nJOIN images i ON i.id = r.image_id\n"
                                            "WHERE i.project_id = ? AND (r.rating != 0 OR r.flag != 'none')",
                                            project);
}

std::expected<std::vector<RatingRecord>, AppDatabaseError> fetchWithSyncStatus(CatalogueConnection &db,
                                                                               const std::string &projectID,
                                                                               std::string_view status,
                                                                               std::string_view otherStatus)
{
    // The order follows the question marks in the SQL: project, then the two statuses.
    const std::vector<DatabaseValue> pending = {projectID, std::string(status), std::string(otherStatus)};
    return RecordStore::fetch<RatingRecord>(db,
                                            "SELECT r.* FROM ratings r\nJOIN images i ON i.id = r.image_id\n"
                                            "WHERE i.project_id = ? AND r.sync_status IN (?, ?)",
                                            pending);
}

std::expected<std::vector<RecordedIssue>, AppDatabaseError> fetchRecordedIssues(CatalogueConnection &db,
                                                                                const std::string &projectID)
{
    try {
        SQLite::Statement statement(db.sqlite(), recordedIssuesSQL);
        statement.bind(1, projectID);
        std::vector<RecordedIssue> issues;
        std::optional<RowLayout> layout;
        while (statement.executeStep()) {
            // The layout is built once, from the first row, and reused for the rows after it.
            if (!layout)
                layout.emplace(statement);
            const Row row(statement, *layout);
            issues.push_back({SyncLogRecord::fromRow(row), row.text("image_relative_path")});
        }
        return issues;
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e));
    } catch (const RowDecodingFailure &failure) {
        // The column is reported without a table name, unlike in collectRows, which puts the
        // record's table before it.
        return std::unexpected(AppDatabaseError::decodingError(failure.column, failure.detail));
    }
}

} // namespace quillmere::SyncStateQueries
