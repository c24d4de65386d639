/*
 * Runs the SQL that reads, resets and clears preview state, scoping it to a project through the
 * `images` table because the other tables are reached by image identifier. Plain record reads go
 * through RecordStore and writes through the connection's execute, both of which hand back errors
 * as values. The two queries that step a SQLite statement themselves turn its exceptions into the
 * same error type. Resetting changes rows only; no preview file is touched here.
 */
#include "catalogue/PreviewQueries.h"

#include "catalogue/RecordStore.h"
#include "catalogue/ValueSets.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <span>

namespace quillmere::PreviewQueries {

std::expected<std::vector<PreviewRecord>, AppDatabaseError> fetchForProject(CatalogueConnection &db,
                                                                            const std::string &projectID)
{
    // The span below only points at this value, so it needs a name and must outlive the call.
    const DatabaseValue projectKey = projectID;
    // Selecting p.* matters because `images` has an error_message column too, and the record is
    // read by column name. The inner join leaves out photographs that have no preview row.
    return RecordStore::fetch<PreviewRecord>(
        db, "SELECT p.* FROM previews p JOIN images i ON i.id = p.image_id WHERE i.project_id = ?",
        std::span(&projectKey, 1));
}

std::expected<std::vector<PreviewRecord>, AppDatabaseError> fetchProcessing(CatalogueConnection &db,
                                                                            const std::string &projectID)
{
    const DatabaseValue project = projectID;
    // The parentheses keep the project condition in force for all three statuses. AND binds
    // tighter than OR, so without them a row of another project would match on its compare or
    // native status alone.
    return RecordStore::fetch<PreviewRecord>(
        db,
        "SELECT p.* FROM previews p JOIN images i ON i.id = p.image_id WHERE i.project_id = ?1 AND "
        "(p.full_status = 'processing' OR p.compare_status = 'processing' OR p.native_status = 'processing')",
        std::span(&project, 1));
}

std::expected<std::vector<PreviewSourceGroup>, AppDatabaseError> fetchSourceGroups(CatalogueConnection &db,
                                                                                   const std::string &projectID)
{
    try {
        // Three "JPG" and two "jpeg" photographs of 6000 by 4000 plus one raw file of that size
        // give two groups, with counts 5 and 1. GROUP BY treats NULLs as equal, so photographs
        // without recorded dimensions are counted together instead of being lost.
        SQLite::Statement statement(db.sqlite(),
                                    "SELECT width, height, (lower(extension) IN ('jpg', 'jpeg')) AS is_jpeg, "
                                    "COUNT(*) AS count FROM images WHERE project_id = ?1 AND status != ?2 "
                                    "GROUP BY width, height, is_jpeg");
        statement.bind(1, projectID);
        statement.bind(2, std::string("missing"));
        std::vector<PreviewSourceGroup> groups;
        while (statement.executeStep()) {
            PreviewSourceGroup group;
            // A NULL dimension has to stay empty, since getInt64 would turn it into 0 and make an
            // unknown size look like a measured one.
            if (!statement.getColumn("width").isNull())
                group.width = statement.getColumn("width").getInt64();
            if (!statement.getColumn("height").isNull())
                group.height = statement.getColumn("height").getInt64();
            const SQLite::Column count = statement.getColumn("count");
            const SQLite::Column isJPEG = statement.getColumn("is_jpeg");
            // A value of the wrong type fails the whole read, and groups already collected are
            // dropped. A NULL extension would end up here through is_jpeg, because the IN test on
            // NULL yields NULL.
            if (!count.isInteger())
                return std::unexpected(AppDatabaseError::decodingError("images.count", "not an integer"));
            if (!isJPEG.isInteger())
                return std::unexpected(AppDatabaseError::decodingError("images.is_jpeg", "not an integer"));
            group.count = count.getInt64();
            group.isJPEG = isJPEG.getInt64() != 0;
            groups.push_back(group);
        }
        return groups;
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "Grouping the photographs for the storage estimate"));
    }
}

std::expected<void, AppDatabaseError> forgetAfterRelocation(CatalogueConnection &db, const std::string &projectID)
{
    const DatabaseValue projectKey = projectID;
    // Shared by the three statements below, each on a table with an image_id column. It holds one
    // placeholder and is appended last, so the project identifier must be the last value bound.
    const std::string scope = " WHERE image_id IN (SELECT id FROM images WHERE project_id = ?)";
    const std::string pending(PreviewTierStatus::pending);
    // Unnumbered placeholders bind in order of appearance: four statuses for the SET list, then
    // the project for the scope.
    const std::array<DatabaseValue, 5> previewValues{pending, pending, pending, pending, projectID};
    // The statements run one after another and the first error returns at once. No transaction is
    // opened in this function, so a caller that needs all or nothing has to hold one around the
    // call.
    auto previews =
        db.execute("UPDATE previews SET full_preview_path = NULL, compare_preview_path = NULL, focus_crop_path = NULL, "
                   "native_preview_path = NULL, full_generated_at = NULL, compare_generated_at = NULL, "
                   "focus_generated_at = NULL, native_generated_at = NULL, error_message = NULL, full_status = ?, "
                   "compare_status = ?, focus_status = ?, native_status = ?"
                       + scope,
                   previewValues);
    if (!previews)
        return std::unexpected(previews.error());
    if (auto focus = db.execute("DELETE FROM focus_metadata" + scope, std::span(&projectKey, 1)); !focus)
        return std::unexpected(focus.error());
    // Only the path is cleared; the decision rows themselves stay.
    if (auto ai = db.execute("UPDATE ai_cull_decisions SET preview_path = NULL" + scope, std::span(&projectKey, 1));
        !ai)
        return std::unexpected(ai.error());
    return {};
}

std::expected<int, AppDatabaseError> resetAllTiers(CatalogueConnection &db, const std::string &projectID)
{
    const std::string pending(PreviewTierStatus::pending);
    const DatabaseValue previewValues[] = {pending, pending, pending, pending, projectID};
    // Writes the same columns as forgetAfterRelocation but leaves focus metadata and AI decisions
    // alone. The numbers follow this statement's own order, with native as ?3 and focus as ?4, so
    // the values must be kept in step with it.
    return db.execute("UPDATE previews SET full_preview_path = NULL, compare_preview_path = NULL, "
                      "native_preview_path = NULL, focus_crop_path = NULL, full_status = ?1, "
                      "compare_status = ?2, native_status = ?3, focus_status = ?4, "
                      "full_generated_at = NULL, compare_generated_at = NULL, native_generated_at = NULL, "
                      "focus_generated_at = NULL, error_message = NULL "
                      "WHERE image_id IN (SELECT id FROM images WHERE project_id = ?5)",
                      previewValues);
}

std::expected<int, AppDatabaseError> clearNativeTier(CatalogueConnection &db, const std::string &projectID)
{
    const std::array<DatabaseValue, 2> values{std::string(PreviewTierStatus::pending), projectID};
    // The other tiers and error_message keep their values, as an error is stored once per row and
    // not per tier.
    return db.execute("UPDATE previews SET native_preview_path = NULL, native_status = ?1, "
                      "native_generated_at = NULL WHERE image_id IN (SELECT id FROM images WHERE "
                      "project_id = ?2)",
                      values);
}

std::expected<int, AppDatabaseError> clearFocusTier(CatalogueConnection &db, const std::string &projectID)
{
    const std::array<DatabaseValue, 2> values{std::string(PreviewTierStatus::pending), projectID};
    // Resets the crop columns in `previews` only; rows in `focus_metadata` are removed separately
    // by deleteFocusMetadata.
    return db.execute("UPDATE previews SET focus_crop_path = NULL, focus_status = ?1, "
                      "focus_generated_at = NULL WHERE image_id IN (SELECT id FROM images WHERE "
                      "project_id = ?2)",
                      values);
}

std::expected<int, AppDatabaseError> deleteFocusMetadata(CatalogueConnection &db, const std::string &imageID)
{
    const DatabaseValue key = imageID;
    // A photograph without focus metadata matches no row, which SQLite does not treat as an error.
    return db.execute("DELETE FROM focus_metadata WHERE image_id = ?1", std::span(&key, 1));
}

std::expected<std::vector<AIPreviewReference>, AppDatabaseError> fetchAIPreviewReferences(CatalogueConnection &db,
                                                                                          const std::string &projectID)
{
    std::vector<AIPreviewReference> references;
    try {
        // The join supplies the project, and the NULL test guarantees that each reference has a
        // path to read. The columns are fetched by index below, so their order must match the
        // fields of AIPreviewReference.
        SQLite::Statement query(db.sqlite(),
                                "SELECT d.run_id, d.image_id, d.preview_path FROM ai_cull_decisions d "
                                "JOIN images i ON i.id = d.image_id "
                                "WHERE i.project_id = ? AND d.preview_path IS NOT NULL");
        query.bind(1, projectID);
        while (query.executeStep())
            references.push_back(
                {query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading AI preview references"));
    }
    return references;
}

std::expected<int, AppDatabaseError> clearAIPreviewPath(CatalogueConnection &db, const std::string &runID,
                                                        const std::string &imageID)
{
    // Run and photograph together pick the decision, so the same photograph's decisions in other
    // runs keep their paths. Both values come straight from an AIPreviewReference.
    const std::array<DatabaseValue, 2> key{runID, imageID};
    return db.execute("UPDATE ai_cull_decisions SET preview_path = NULL WHERE run_id = ? AND image_id = ?", key);
}

} // namespace quillmere::PreviewQueries
