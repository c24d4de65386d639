/*
 * Brings a catalogue's schema up to date by running, in list order, the steps whose identifiers
 * its bookkeeping table lacks. The SQL texts feed the list in standard, migrate compares that list
 * with appliedIdentifiers, and apply runs one step and records it in the same transaction. A
 * recorded step is not run again, so editing its SQL changes new catalogues but not existing ones;
 * a change meant for both needs a new entry at the end of the list. The first failure stops
 * migrate and is returned as an AppDatabaseError.
 */
#include "catalogue/CatalogueMigrations.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>

namespace quillmere {

namespace {

// SQLite lets a TEXT primary key hold NULL unless told otherwise, hence NOT NULL beside PRIMARY
// KEY here and in the tables below.
constexpr std::string_view v1Projects = R"sql(
CREATE TABLE projects (
    id TEXT NOT NULL PRIMARY KEY,
    root_path TEXT NOT NULL,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    app_version TEXT,
    preview_full_long_edge INTEGER NOT NULL DEFAULT 3840,
    preview_compare_long_edge INTEGER NOT NULL DEFAULT 1920,
    preview_quality INTEGER NOT NULL DEFAULT 88
))sql";

// Deleting a project deletes its images, and through them their previews, ratings and focus
// metadata, as long as foreign keys are enforced on the connection. The unique index in standard
// keeps a relative_path from appearing twice within one project.
constexpr std::string_view v1Images = R"sql(
CREATE TABLE images (
    id TEXT NOT NULL PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    source_path TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    filename TEXT NOT NULL,
    extension TEXT NOT NULL,
    file_size INTEGER,
    modified_at DATETIME,
    capture_time DATETIME,
    camera_make TEXT,
    camera_model TEXT,
    lens_model TEXT,
    width INTEGER,
    height INTEGER,
    orientation INTEGER,
    hash_short TEXT,
    status TEXT NOT NULL DEFAULT 'discovered',
    error_message TEXT,
    has_existing_xmp BOOLEAN NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL
))sql";

constexpr std::string_view v1Previews = R"sql(
CREATE TABLE previews (
    image_id TEXT NOT NULL PRIMARY KEY REFERENCES images(id) ON DELETE CASCADE,
    full_preview_path TEXT,
    compare_preview_path TEXT,
    focus_crop_path TEXT,
    full_status TEXT NOT NULL DEFAULT 'pending',
    compare_status TEXT NOT NULL DEFAULT 'pending',
    focus_status TEXT NOT NULL DEFAULT 'pending',
    full_generated_at DATETIME,
    compare_generated_at DATETIME,
    focus_generated_at DATETIME,
    error_message TEXT
))sql";

constexpr std::string_view v1Ratings = R"sql(
CREATE TABLE ratings (
    image_id TEXT NOT NULL PRIMARY KEY REFERENCES images(id) ON DELETE CASCADE,
    rating INTEGER NOT NULL DEFAULT 0,
    flag TEXT NOT NULL DEFAULT 'none',
    color_label TEXT,
    keywords TEXT,
    rated_at DATETIME,
    synced_at DATETIME,
    sync_status TEXT NOT NULL DEFAULT 'not_synced'
))sql";

constexpr std::string_view v1FocusMetadata = R"sql(
CREATE TABLE focus_metadata (
    image_id TEXT NOT NULL PRIMARY KEY REFERENCES images(id) ON DELETE CASCADE,
    available BOOLEAN NOT NULL DEFAULT 0,
    confidence TEXT NOT NULL DEFAULT 'unavailable',
    source TEXT NOT NULL DEFAULT 'fallback',
    af_mode TEXT,
    focus_x DOUBLE,
    focus_y DOUBLE,
    focus_width DOUBLE,
    focus_height DOUBLE,
    coordinate_space TEXT,
    raw_json TEXT,
    parsed_at DATETIME
))sql";

// Uses SET NULL where the other image tables cascade, so a log entry outlives its image with
// image_id NULL; that is why the column lacks NOT NULL.
constexpr std::string_view v1SyncLog = R"sql(
CREATE TABLE sync_log (
    id TEXT NOT NULL PRIMARY KEY,
    image_id TEXT REFERENCES images(id) ON DELETE SET NULL,
    xmp_path TEXT,
    action TEXT NOT NULL,
    before_backup_path TEXT,
    message TEXT,
    created_at DATETIME NOT NULL
))sql";

constexpr std::string_view v4Runs = R"sql(
CREATE TABLE ai_cull_runs (
    id TEXT NOT NULL PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    backend_job_id TEXT NOT NULL UNIQUE,
    provider TEXT,
    backend_version TEXT,
    status TEXT NOT NULL,
    summary_json TEXT,
    warnings_json TEXT,
    error_message TEXT,
    started_at DATETIME NOT NULL,
    completed_at DATETIME,
    applied_at DATETIME,
    reverted_at DATETIME
))sql";

// The compound key allows one decision per image in a run, while other runs may hold their own
// decision on the same image.
constexpr std::string_view v4Decisions = R"sql(
CREATE TABLE ai_cull_decisions (
    run_id TEXT NOT NULL REFERENCES ai_cull_runs(id) ON DELETE CASCADE,
    image_id TEXT NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    cluster_id TEXT,
    reason TEXT,
    preview_path TEXT,
    prior_rating INTEGER NOT NULL,
    prior_flag TEXT NOT NULL,
    prior_color_label TEXT,
    proposed_rating INTEGER NOT NULL,
    proposed_flag TEXT NOT NULL,
    proposed_color_label TEXT,
    disposition TEXT NOT NULL DEFAULT 'proposed',
    applied_at DATETIME,
    PRIMARY KEY (run_id, image_id)
))sql";

// Rows written before the guards existed are repaired in place, every value
// computed from the row as it was. A legacy rating of -1 was the old way of
// storing a reject: it becomes flag "reject" with no stars and keeps its sync
// status, since the value a sidecar carries stays -1. Any other repair changes
// that value, so the row is marked for the next sync.
constexpr std::string_view v6Normalise = R"sql(
UPDATE ratings SET
    sync_status = CASE
        WHEN rating < -1 OR rating > 5
          OR flag NOT IN ('none', 'pick', 'reject')
          OR sync_status NOT IN ('not_synced', 'dirty', 'synced', 'failed')
        THEN 'dirty' ELSE sync_status END,
    flag = CASE
        WHEN rating = -1 THEN 'reject'
        WHEN flag IN ('none', 'pick', 'reject') THEN flag
        ELSE 'none' END,
    rating = CASE WHEN rating < 0 THEN 0 WHEN rating > 5 THEN 5 ELSE rating END
WHERE rating NOT BETWEEN 0 AND 5
   OR flag NOT IN ('none', 'pick', 'reject')
   OR sync_status NOT IN ('not_synced', 'dirty', 'synced', 'failed'))sql";

// By the time this guard exists, v6Normalise has repaired the stored rows: rating -1, 'pick',
// 'synced' became 0, 'reject', 'synced', while rating 7, 'none', 'synced' became 5, 'none',
// 'dirty'. A lone NULL makes these tests NULL rather than true, so it passes the trigger and is
// left to the columns' NOT NULL.
constexpr std::string_view v6InsertGuard = R"sql(
CREATE TRIGGER ratings_validate_insert BEFORE INSERT ON ratings
WHEN NEW.rating NOT BETWEEN 0 AND 5
  OR NEW.flag NOT IN ('none', 'pick', 'reject')
  OR NEW.sync_status NOT IN ('not_synced', 'dirty', 'synced', 'failed')
BEGIN
    SELECT RAISE(ABORT, 'invalid rating record');
END)sql";

// Runs only for updates that name one of the three columns, so a change of keywords alone skips
// it. It tests the whole new row: without the repair first, setting sync_status on a row still
// holding rating 7 would abort.
constexpr std::string_view v6UpdateGuard = R"sql(
CREATE TRIGGER ratings_validate_update BEFORE UPDATE OF rating, flag, sync_status ON ratings
WHEN NEW.rating NOT BETWEEN 0 AND 5
  OR NEW.flag NOT IN ('none', 'pick', 'reject')
  OR NEW.sync_status NOT IN ('not_synced', 'dirty', 'synced', 'failed')
BEGIN
    SELECT RAISE(ABORT, 'invalid rating record');
END)sql";

} // namespace

CatalogueMigrator::CatalogueMigrator(std::vector<CatalogueMigration> migrations) : m_migrations(std::move(migrations))
{
}

CatalogueMigrator CatalogueMigrator::standard()
{
    // Order matters: later entries alter or reference tables made by earlier ones. SQLite adds a
    // NOT NULL column only with a non-null default, which rows already present then read, so old
    // previews start with native_status 'pending'. The index on ai_cull_decisions(image_id) serves
    // the cascade from a deleted image, which the primary key, led by run_id, does not help to
    // find.
    return CatalogueMigrator({
        {"v1_initial",
         {v1Projects, v1Images, "CREATE INDEX images_on_project_id ON images(project_id)",
          "CREATE UNIQUE INDEX idx_images_project_relpath ON images(project_id, relative_path)",
          "CREATE INDEX idx_images_capture_time ON images(capture_time)",
          "CREATE INDEX idx_images_status ON images(status)", v1Previews, v1Ratings,
          "CREATE INDEX idx_ratings_rating ON ratings(rating)", "CREATE INDEX idx_ratings_flag ON ratings(flag)",
          v1FocusMetadata, v1SyncLog, "CREATE INDEX sync_log_on_image_id ON sync_log(image_id)"}},
        {"v2_jpeg_companion",
         {"ALTER TABLE images ADD COLUMN has_jpeg_companion BOOLEAN NOT NULL DEFAULT 0",
          "ALTER TABLE images ADD COLUMN jpeg_companion_path TEXT"}},
        {"v3_native_preview",
         {"ALTER TABLE previews ADD COLUMN native_preview_path TEXT",
          "ALTER TABLE previews ADD COLUMN native_status TEXT NOT NULL DEFAULT 'pending'",
          "ALTER TABLE previews ADD COLUMN native_generated_at DATETIME",
          "ALTER TABLE projects ADD COLUMN preview_native_long_edge INTEGER NOT NULL DEFAULT 0"}},
        {"v4_ai_culling",
         {v4Runs, "CREATE INDEX ai_cull_runs_on_project_id ON ai_cull_runs(project_id)", v4Decisions,
          "CREATE INDEX ai_cull_decisions_on_image_id ON ai_cull_decisions(image_id)",
          "CREATE INDEX idx_ai_decisions_run_disposition ON ai_cull_decisions(run_id, disposition)"}},
        {"v5_ai_source_snapshot",
         {"ALTER TABLE ai_cull_decisions ADD COLUMN source_file_size INTEGER",
          "ALTER TABLE ai_cull_decisions ADD COLUMN source_modified_at DATETIME"}},
        {"v6_rating_value_guards", {v6Normalise, v6InsertGuard, v6UpdateGuard}},
        {"v7_ai_source_hash", {"ALTER TABLE ai_cull_decisions ADD COLUMN source_hash_short TEXT"}},
    });
}

std::expected<std::vector<std::string>, AppDatabaseError> CatalogueMigrator::appliedIdentifiers(CatalogueConnection &db)
{
    try {
        std::vector<std::string> identifiers;
        // A catalogue without the table has recorded nothing, so it gives an empty list rather
        // than an error.
        if (!db.sqlite().tableExists(std::string(bookkeepingTable)))
            return identifiers;
        // rowid follows the order of insertion; sorting by identifier would place a v10 before
        // v2_jpeg_companion.
        SQLite::Statement statement(db.sqlite(),
                                    "SELECT identifier FROM " + std::string(bookkeepingTable) + " ORDER BY rowid");
        while (statement.executeStep())
            identifiers.push_back(statement.getColumn(0).getString());
        return identifiers;
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading the applied migrations"));
    }
}

std::expected<void, AppDatabaseError> CatalogueMigrator::migrate(CatalogueConnection &db,
                                                                 std::optional<std::string_view> target) const
{
    // Checked before anything is written, so an unknown target leaves even the bookkeeping table
    // uncreated.
    if (target && std::none_of(m_migrations.begin(), m_migrations.end(), [&](const CatalogueMigration &m) {
            return m.identifier == *target;
        }))
        return std::unexpected(AppDatabaseError::databaseError(SQLITE_MISUSE, "no such migration",
                                                               "migrating to " + std::string(*target)));
    if (auto created = db.execute("CREATE TABLE IF NOT EXISTS " + std::string(bookkeepingTable)
                                  + " (identifier TEXT NOT NULL PRIMARY KEY)");
        !created)
        return std::unexpected(created.error());

    auto recorded = appliedIdentifiers(db);
    if (!recorded)
        return std::unexpected(recorded.error());
    const std::set<std::string, std::less<>> applied(recorded->begin(), recorded->end());

    for (const CatalogueMigration &migration : m_migrations) {
        // Each entry is tested by itself, not against the latest one recorded: with v1 and v3
        // recorded, v2 still runs, then v4 onwards.
        if (!applied.contains(migration.identifier)) {
            if (auto result = apply(db, migration); !result)
                return result;
        }
        // Outside the test above so that an already recorded target stops the loop too; otherwise
        // asking for v3 on such a catalogue would run v4 to v7.
        if (target && migration.identifier == *target)
            break;
    }
    return {};
}

std::expected<void, AppDatabaseError> CatalogueMigrator::apply(CatalogueConnection &db,
                                                               const CatalogueMigration &migration) const
{
    const std::string context = "applying migration " + std::string(migration.identifier);
    SQLite::Database &sqlite = db.sqlite();
    // The foreign-key switch has no effect inside a transaction, so it is
    // flipped around it; the statements are finalised before the schema changes.
    db.finalizeCachedStatements();
    std::expected<void, AppDatabaseError> result;
    bool enforcedBefore = true;
    try {
        enforcedBefore = sqlite.execAndGet("PRAGMA foreign_keys").getInt() != 0;
        sqlite.exec("PRAGMA foreign_keys = OFF");
        // Takes the write lock at once, so a catalogue busy with another writer fails here, before
        // any statement of the migration has run.
        sqlite.exec("BEGIN IMMEDIATE");
        try {
            for (std::string_view statement : migration.statements)
                sqlite.exec(std::string(statement));
            // Gives one row per dangling reference, with the child table in column 0 and the
            // parent table in column 2; the first row is enough to refuse the step. With
            // enforcement off, nothing else would notice such a row.
            SQLite::Statement check(sqlite, "PRAGMA foreign_key_check");
            if (check.executeStep()) {
                const std::string table = check.getColumn(0).getString();
                const std::string parent = check.getColumn(2).getString();
                throw AppDatabaseError::databaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                                                      "FOREIGN KEY constraint failed (" + table
                                                          + " references a missing row of " + parent + ")",
                                                      context);
            }
            // Within the same transaction, so a step and its record are committed together or not
            // at all.
            SQLite::Statement record(sqlite,
                                     "INSERT INTO " + std::string(bookkeepingTable) + " (identifier) VALUES (?1)");
            record.bind(1, std::string(migration.identifier));
            record.exec();
            sqlite.exec("COMMIT");
        } catch (...) {
            // Some errors, such as a full disk, can make SQLite roll back by itself; autocommit is
            // then on again and a ROLLBACK would fail. The C call throws nothing, so the original
            // error is the one rethrown.
            if (!sqlite3_get_autocommit(sqlite.getHandle()))
                sqlite3_exec(sqlite.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const SQLite::Exception &e) {
        result = std::unexpected(AppDatabaseError::fromSQLite(e, context));
    } catch (const AppDatabaseError &e) {
        result = std::unexpected(e);
    }
    // Done after failures too, so tableColumns reads the columns afresh rather than from its kept
    // names.
    db.schemaChanged();
    // A connection that had enforcement off keeps it off. The C call cannot throw over a result
    // already set.
    if (enforcedBefore)
        sqlite3_exec(sqlite.getHandle(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    return result;
}

} // namespace quillmere
