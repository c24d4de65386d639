/*
 * Checks the catalogue's schema and the migrations that build it, by running them on real SQLite
 * files and asking SQLite what came out. Some tests take a fully migrated file and probe its
 * tables, foreign keys and triggers. Others stop at an earlier migration, insert rows as they
 * could stand at that stage, then migrate to the end and look at what became of them. The last
 * ones append failing migrations to the first standard one, to show that a failure undoes itself
 * alone.
 */
#include "CatalogueTestSupport.h"

#include <sqlite3.h>

#include <map>
#include <tuple>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// In the order in which they are applied. The legacy test takes the first five as the state after
// "v5_ai_source_snapshot", so the positions matter as well as the names.
const std::vector<std::string> allMigrations = {"v1_initial",       "v2_jpeg_companion",     "v3_native_preview",
                                                "v4_ai_culling",    "v5_ai_source_snapshot", "v6_rating_value_guards",
                                                "v7_ai_source_hash"};

// Without a target all migrations are applied; with one, they run up to and including it. Those
// already recorded are not run again.
std::expected<void, AppDatabaseError> migrate(DatabaseWriter &writer,
                                              std::optional<std::string_view> target = std::nullopt)
{
    return writer.withoutTransaction(
        [&](CatalogueConnection &db) { return CatalogueMigrator::standard().migrate(db, target); });
}

// A failed read is reported here and then yields an empty list, so the caller's comparison fails
// too and does not read a missing value.
std::vector<std::string> recorded(DatabaseWriter &writer)
{
    auto ids = writer.read([](CatalogueConnection &db) { return CatalogueMigrator::appliedIdentifiers(db); });
    EXPECT_TRUE(ids.has_value());
    return ids.value_or(std::vector<std::string>{});
}

// One column as SQLite describes it. defaultValue is the SQL text of the default, so a text
// default keeps its quotes, as in "'none'", and no default is "". primaryKey is the position in
// the key counted from 1, or 0 outside it.
struct ColumnShape {
    std::string name;
    std::string type;
    bool notNull;
    std::string defaultValue;
    int primaryKey;
    friend bool operator==(const ColumnShape &, const ColumnShape &) = default;
};

std::vector<ColumnShape> shapeOf(WriterFixture &f, const std::string &table)
{
    auto rows = f.writer->read([&](CatalogueConnection &db) {
        std::vector<ColumnShape> out;
        SQLite::Statement statement(db.sqlite(),
                                    "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
        statement.bind(1, table);
        while (statement.executeStep())
            out.push_back({statement.getColumn(0).getString(), statement.getColumn(1).getString(),
                           statement.getColumn(2).getInt() != 0,
                           statement.getColumn(3).isNull() ? "" : statement.getColumn(3).getString(),
                           statement.getColumn(4).getInt()});
        return out;
    });
    return rows.value_or(std::vector<ColumnShape>{});
}

// A trigger's refusal shares the primary code SQLITE_CONSTRAINT with unique and foreign key
// failures, so the message text is what tells them apart. The ASSERT leaves only this helper; the
// calling test goes on.
void expectInvalidRatingRecord(const std::expected<void, AppDatabaseError> &result)
{
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, AppDatabaseError::Code::database);
    EXPECT_EQ(result.error().primarySQLiteCode(), SQLITE_CONSTRAINT);
    EXPECT_NE(result.error().detail.find("invalid rating record"), std::string::npos) << result.error().detail;
}

} // namespace

TEST(Migrations, NewCatalogueGetsEveryTableIndexTriggerAndIdentifierInOrder)
{
    WriterFixture f;
    EXPECT_EQ(recorded(*f.writer), allMigrations);
    EXPECT_EQ(f.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"ai_cull_decisions", "ai_cull_runs", "focus_metadata", "images", "previews",
                                        "projects", "ratings", "schema_migrations", "sync_log"}));
    // Leaves out the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints, so
    // that only those created by name are listed.
    EXPECT_EQ(f.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' "
                       "ORDER BY name"),
              (std::vector<std::string>{"ai_cull_decisions_on_image_id", "ai_cull_runs_on_project_id",
                                        "idx_ai_decisions_run_disposition", "idx_images_capture_time",
                                        "idx_images_project_relpath", "idx_images_status", "idx_ratings_flag",
                                        "idx_ratings_rating", "images_on_project_id", "sync_log_on_image_id"}));
    EXPECT_EQ(f.column("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              (std::vector<std::string>{"ratings_validate_insert", "ratings_validate_update"}));
    // A unique index on project and path is what refuses the same file twice in one project; the
    // constraint test below relies on it.
    EXPECT_EQ(f.column("SELECT \"unique\" FROM pragma_index_list('images') WHERE name = 'idx_images_project_relpath'"),
              std::vector<std::string>{"1"});
    // Ordered by seqno because the column order of an index decides which queries it serves: with
    // run_id first it can find the rows of one run.
    EXPECT_EQ(f.column("SELECT name FROM pragma_index_info('idx_ai_decisions_run_disposition') ORDER BY seqno"),
              (std::vector<std::string>{"run_id", "disposition"}));
    // Rowid tables throughout: none is WITHOUT ROWID or STRICT.
    EXPECT_EQ(f.column("SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND (wr OR strict)"),
              std::vector<std::string>{"0"});
}

TEST(Migrations, ColumnsHaveTheirTypesDefaultsAndOrder)
{
    WriterFixture f;
    // The key's notNull is a real check: in an ordinary SQLite table a TEXT primary key accepts
    // NULL unless NOT NULL is declared as well.
    EXPECT_EQ(shapeOf(f, "projects"),
              (std::vector<ColumnShape>{{"id", "TEXT", true, "", 1},
                                        {"root_path", "TEXT", true, "", 0},
                                        {"created_at", "DATETIME", true, "", 0},
                                        {"updated_at", "DATETIME", true, "", 0},
                                        {"app_version", "TEXT", false, "", 0},
                                        {"preview_full_long_edge", "INTEGER", true, "3840", 0},
                                        {"preview_compare_long_edge", "INTEGER", true, "1920", 0},
                                        {"preview_quality", "INTEGER", true, "88", 0},
                                        {"preview_native_long_edge", "INTEGER", true, "0", 0}}));
    EXPECT_EQ(shapeOf(f, "ratings"),
              (std::vector<ColumnShape>{{"image_id", "TEXT", true, "", 1},
                                        {"rating", "INTEGER", true, "0", 0},
                                        {"flag", "TEXT", true, "'none'", 0},
                                        {"color_label", "TEXT", false, "", 0},
                                        {"keywords", "TEXT", false, "", 0},
                                        {"rated_at", "DATETIME", false, "", 0},
                                        {"synced_at", "DATETIME", false, "", 0},
                                        {"sync_status", "TEXT", true, "'not_synced'", 0}}));
    const auto images = shapeOf(f, "images");
    // ASSERT on the size first, since the lines below index into the list. Columns are found by
    // position, so one added before them would shift them: 21 and 22 are the last two of 23.
    ASSERT_EQ(images.size(), 23u);
    EXPECT_EQ(images[16], (ColumnShape{"status", "TEXT", true, "'discovered'", 0}));
    EXPECT_EQ(images[18], (ColumnShape{"has_existing_xmp", "BOOLEAN", true, "0", 0}));
    EXPECT_EQ(images[21], (ColumnShape{"has_jpeg_companion", "BOOLEAN", true, "0", 0}));
    EXPECT_EQ(images[22], (ColumnShape{"jpeg_companion_path", "TEXT", false, "", 0}));
    const auto previews = shapeOf(f, "previews");
    ASSERT_EQ(previews.size(), 14u);
    EXPECT_EQ(previews[12], (ColumnShape{"native_status", "TEXT", true, "'pending'", 0}));
    const auto focus = shapeOf(f, "focus_metadata");
    ASSERT_EQ(focus.size(), 12u);
    EXPECT_EQ(focus[5], (ColumnShape{"focus_x", "DOUBLE", false, "", 0}));
    const auto decisions = shapeOf(f, "ai_cull_decisions");
    ASSERT_EQ(decisions.size(), 17u);
    // The key is made of the first two columns together, in this order, so neither alone has to be
    // unique.
    EXPECT_EQ(decisions[0].primaryKey, 1);
    EXPECT_EQ(decisions[1].primaryKey, 2);
    EXPECT_EQ(decisions[16], (ColumnShape{"source_hash_short", "TEXT", false, "", 0}));
    EXPECT_EQ(shapeOf(f, "ai_cull_runs")[5], (ColumnShape{"status", "TEXT", true, "", 0}));
}

TEST(Migrations, ForeignKeysCascadeExceptTheSyncLogWhichIsDetached)
{
    WriterFixture f;
    // table, referenced table, ON DELETE action
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"images", "projects", "CASCADE"},          {"previews", "images", "CASCADE"},
        {"ratings", "images", "CASCADE"},           {"focus_metadata", "images", "CASCADE"},
        {"sync_log", "images", "SET NULL"},         {"ai_cull_runs", "projects", "CASCADE"},
        {"ai_cull_decisions", "images", "CASCADE"}, {"ai_cull_decisions", "ai_cull_runs", "CASCADE"},
    };
    // The query is narrowed to the parent because ai_cull_decisions has two foreign keys.
    // Comparing with a list of one also proves that there is just one key to that parent. The text
    // reads "CASCADE/NO ACTION": what happens on delete, then on update.
    for (const auto &[table, parent, action] : expected) {
        EXPECT_EQ(f.column("SELECT on_delete || '/' || on_update FROM pragma_foreign_key_list('" + table
                           + "') WHERE \"table\" = '" + parent + "'"),
                  std::vector<std::string>{action + "/NO ACTION"})
            << table << " -> " << parent;
    }

    // Only the first image gets dependent rows. The second is there to survive the first deletion,
    // so that the project's own cascade has an image left to remove.
    f.addProjectWithImages(2);
    const std::string a = WriterFixture::imageID(0);
    const std::string b = WriterFixture::imageID(1);
    f.exec("INSERT INTO previews (image_id) VALUES ('" + a + "')");
    f.exec("INSERT INTO ratings (image_id, rating) VALUES ('" + a + "', 3)");
    f.exec("INSERT INTO focus_metadata (image_id) VALUES ('" + a + "')");
    f.exec("INSERT INTO sync_log (id, image_id, action, created_at) VALUES ('L1', '" + a
           + "', 'created', '2024-01-01 00:00:00.000')");
    // The run must exist before the decision that follows, because foreign keys are enforced here.
    f.exec("INSERT INTO ai_cull_runs (id, project_id, backend_job_id, status, started_at) VALUES ('R1', '"
           + sampleProjectID + "', 'job-1', 'done', '2024-01-01 00:00:00.000')");
    f.exec("INSERT INTO ai_cull_decisions (run_id, image_id, role, prior_rating, prior_flag, proposed_rating, "
           "proposed_flag) VALUES ('R1', '"
           + a + "', 'keeper', 0, 'none', 4, 'pick')");

    f.exec("DELETE FROM images WHERE id = '" + a + "'");
    for (const std::string table : {"previews", "ratings", "focus_metadata", "ai_cull_decisions"})
        EXPECT_EQ(f.column("SELECT count(*) FROM " + table), std::vector<std::string>{"0"}) << table;
    // The log row outlives its image and only loses the reference, which column shows as "NULL".
    EXPECT_EQ(f.column("SELECT image_id FROM sync_log"), std::vector<std::string>{"NULL"});

    // Deleting the project takes its images and runs with it.
    f.exec("DELETE FROM projects");
    // The second image was still there until now, and so was the run, since deleting an image
    // removes its decisions but not the run. Both zeros therefore come from deleting the project.
    EXPECT_EQ(f.column("SELECT count(*) FROM images"), std::vector<std::string>{"0"});
    EXPECT_EQ(f.column("SELECT count(*) FROM ai_cull_runs"), std::vector<std::string>{"0"});
    (void)b;
}

TEST(Migrations, ConstraintsRefuseOrphansAndDuplicates)
{
    WriterFixture f;
    f.addProjectWithImages(1);
    struct Case {
        std::string sql;
        int extendedCode;
    };
    // Each statement breaks one rule. The last one uses a new id and an existing project, so only
    // its path clashes: "day1/img-0.ARW" is the path addProjectWithImages gave to image 0.
    const std::vector<Case> cases = {
        {"INSERT INTO ratings (image_id) VALUES ('no-such-image')", SQLITE_CONSTRAINT_FOREIGNKEY},
        {"INSERT INTO previews (image_id) VALUES ('no-such-image')", SQLITE_CONSTRAINT_FOREIGNKEY},
        {"INSERT INTO focus_metadata (image_id) VALUES ('no-such-image')", SQLITE_CONSTRAINT_FOREIGNKEY},
        {"INSERT INTO images (id, project_id, source_path, relative_path, filename, extension, created_at, "
         "updated_at) VALUES ('x', 'no-such-project', '/a', 'a.ARW', 'a.ARW', 'ARW', 't', 't')",
         SQLITE_CONSTRAINT_FOREIGNKEY},
        {"INSERT INTO images (id, project_id, source_path, relative_path, filename, extension, created_at, "
         "updated_at) VALUES ('x', '"
             + sampleProjectID + "', '/a', 'day1/img-0.ARW', 'a', 'ARW', 't', 't')",
         SQLITE_CONSTRAINT_UNIQUE},
    };
    for (const Case &c : cases) {
        auto result = f.writer->write([&](CatalogueConnection &db) { return execSQL(db, c.sql); });
        ASSERT_FALSE(result.has_value()) << c.sql;
        // sqliteCode holds the extended code, which separates a foreign key failure from a unique
        // one; the primary code is the same for both.
        EXPECT_EQ(result.error().sqliteCode, c.extendedCode) << c.sql << ": " << result.error().detail;
    }
    // The first run goes in normally. The second below has another id but the same project and
    // job, so it is the repeated 'job-1' that is refused.
    f.exec("INSERT INTO ai_cull_runs (id, project_id, backend_job_id, status, started_at) VALUES ('R1', '"
           + sampleProjectID + "', 'job-1', 'done', 't')");
    auto duplicateJob = f.writer->write([&](CatalogueConnection &db) {
        return execSQL(
            db,
            "INSERT INTO ai_cull_runs (id, project_id, backend_job_id, status, started_at) VALUES ('R2', ?1, "
            "'job-1', 'done', 't')",
            std::vector<DatabaseValue>{sampleProjectID});
    });
    ASSERT_FALSE(duplicateJob.has_value());
    EXPECT_EQ(duplicateJob.error().sqliteCode, SQLITE_CONSTRAINT_UNIQUE);
}

TEST(Migrations, TriggersRefuseValuesOutsideTheSets)
{
    WriterFixture f;
    f.addProjectWithImages(1);
    const std::string id = WriterFixture::imageID(0);
    // Each row has a single bad value. 6 and -1 lie just outside the range of 0 to 5, "Reject" and
    // " pick" show that case and spaces count, and the last row that an empty status is no status.
    const std::vector<std::tuple<std::int64_t, std::string, std::string>> invalid = {
        {6, "none", "not_synced"},  {-1, "none", "not_synced"}, {3, "Reject", "not_synced"},
        {3, " pick", "not_synced"}, {3, "none", "Dirty"},       {3, "none", ""},
    };
    for (const auto &[rating, flag, status] : invalid) {
        expectInvalidRatingRecord(f.writer->write([&](CatalogueConnection &db) {
            return execSQL(db, "INSERT INTO ratings (image_id, rating, flag, sync_status) VALUES (?1, ?2, ?3, ?4)",
                           std::vector<DatabaseValue>{id, rating, flag, status});
        }));
    }
    // The image exists, so no foreign key was in the way: the guard refused all six, and none left
    // a row behind.
    EXPECT_EQ(f.column("SELECT count(*) FROM ratings"), std::vector<std::string>{"0"});

    // A valid row at the upper limit. The insert guard has to let it in, and the updates below
    // then try to spoil one column at a time.
    f.exec("INSERT INTO ratings (image_id, rating, flag, sync_status) VALUES ('" + id + "', 5, 'reject', 'failed')");
    for (const std::string set : {"rating = 6", "rating = -1", "flag = 'maybe'", "sync_status = 'pending'"}) {
        expectInvalidRatingRecord(
            f.writer->write([&](CatalogueConnection &db) { return execSQL(db, "UPDATE ratings SET " + set); }));
    }
    // The three columns run together as "5" + "reject" + "failed", so one comparison shows that no
    // refused update changed anything.
    EXPECT_EQ(f.column("SELECT rating || flag || sync_status FROM ratings"), std::vector<std::string>{"5rejectfailed"});
}

TEST(Migrations, UpdateTriggerFiresOnlyForTheGuardedColumns)
{
    WriterFixture f;
    f.addProjectWithImages(1);
    const std::string id = WriterFixture::imageID(0);
    // Sneak a bad row past the insert guard, so only the update guard decides.
    f.exec("DROP TRIGGER ratings_validate_insert");
    f.exec("INSERT INTO ratings (image_id, rating) VALUES ('" + id + "', 9)");
    // The row's rating of 9 is invalid, yet this passes, because the guard fires only when a
    // guarded column is named in the SET list and does not look at unrelated edits.
    f.exec("UPDATE ratings SET color_label = 'red'");
    EXPECT_EQ(f.column("SELECT color_label FROM ratings"), std::vector<std::string>{"red"});
    // rating = rating changes no value but names the column, which is enough to fire the trigger;
    // it then finds the 9.
    expectInvalidRatingRecord(f.writer->write(
        [&](CatalogueConnection &db) { return execSQL(db, "UPDATE ratings SET keywords = 'k', rating = rating"); }));
    // The refusal undoes the whole statement, so keywords, set in the same UPDATE, is still NULL.
    EXPECT_EQ(f.column("SELECT coalesce(keywords, 'NULL') FROM ratings"), std::vector<std::string>{"NULL"});
}

TEST(Migrations, LegacyCatalogueReceivesOnlyTheMissingMigrationsAndRepairsRatings)
{
    WriterFixture f(false);
    // Stops before the rating guards exist, which is the only way to get the invalid rows below in
    // without dropping a trigger; the check for zero triggers confirms it.
    ASSERT_TRUE(migrate(*f.writer, "v5_ai_source_snapshot").has_value());
    ASSERT_EQ(recorded(*f.writer), std::vector<std::string>(allMigrations.begin(), allMigrations.begin() + 5));
    EXPECT_EQ(f.column("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), std::vector<std::string>{"0"});

    struct Case {
        std::int64_t rating;
        std::string flag;
        std::string status;
        std::int64_t expectedRating;
        std::string expectedFlag;
        std::string expectedStatus;
    };
    // A rating of -1 stands for a rejected image: it becomes 0 with the flag "reject" and keeps a
    // valid status, so -1/pick/synced turns into 0/reject/synced. Other ratings are clamped to 0
    // to 5, so 7 becomes 5 and -4 becomes 0, and an unknown flag becomes "none"; such repairs set
    // the status to "dirty". An unknown status also becomes "dirty". In -1/odd/synced the -1
    // decides the flag, but the unknown flag still makes the row dirty. Valid rows stay as they
    // are.
    const std::vector<Case> cases = {
        {-1, "pick", "synced", 0, "reject", "synced"},      {-1, "none", "not_synced", 0, "reject", "not_synced"},
        {7, "none", "synced", 5, "none", "dirty"},          {3, "Maybe", "synced", 3, "none", "dirty"},
        {-4, "none", "synced", 0, "none", "dirty"},         {2, "pick", "queued", 2, "pick", "dirty"},
        {-1, "odd", "synced", 0, "reject", "dirty"},        {4, "reject", "failed", 4, "reject", "failed"},
        {0, "none", "not_synced", 0, "none", "not_synced"},
    };
    // One image for each case, since a rating needs an existing image and image_id is its primary
    // key.
    f.addProjectWithImages(int(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto inserted = f.writer->write([&](CatalogueConnection &db) {
            return execSQL(
                db,
                "INSERT INTO ratings (image_id, rating, flag, sync_status, rated_at) VALUES (?1, ?2, ?3, ?4, "
                "'2023-05-01 10:00:00.000')",
                std::vector<DatabaseValue>{WriterFixture::imageID(int(i)), cases[i].rating, cases[i].flag,
                                           cases[i].status});
        });
        ASSERT_TRUE(inserted.has_value());
    }

    ASSERT_TRUE(migrate(*f.writer).has_value());
    EXPECT_EQ(recorded(*f.writer), allMigrations);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // rated_at is part of the comparison, so a repair that stamped a new time would fail as
        // well.
        const auto row = f.column("SELECT rating || '|' || flag || '|' || sync_status || '|' || rated_at FROM ratings "
                                  "WHERE image_id = '"
                                  + WriterFixture::imageID(int(i)) + "'");
        EXPECT_EQ(row,
                  std::vector<std::string>{std::to_string(cases[i].expectedRating) + "|" + cases[i].expectedFlag + "|"
                                           + cases[i].expectedStatus + "|2023-05-01 10:00:00.000"})
            << "case " << i;
    }
    // Exactly 1: the column added after the starting point is there, and the migration adding it
    // ran once.
    EXPECT_EQ(f.column("SELECT count(*) FROM pragma_table_info('ai_cull_decisions') WHERE name = 'source_hash_short'"),
              std::vector<std::string>{"1"});
}

TEST(Migrations, ProjectsFromBeforeNativePreviewsReadNativeOff)
{
    WriterFixture f(false);
    ASSERT_TRUE(migrate(*f.writer, "v2_jpeg_companion").has_value());
    // Plain SQL that names only columns present at this stage. The values checked after the
    // migration therefore come from the schema's defaults and not from the insert.
    f.exec("INSERT INTO projects (id, root_path, created_at, updated_at) VALUES ('P', '/r', "
           "'2023-01-01 00:00:00.000', '2023-01-01 00:00:00.000')");
    f.exec("INSERT INTO images (id, project_id, source_path, relative_path, filename, extension, created_at, "
           "updated_at) VALUES ('I', 'P', '/r/a.ARW', 'a.ARW', 'a.ARW', 'ARW', '2023-01-01 00:00:00.000', "
           "'2023-01-01 00:00:00.000')");
    f.exec("INSERT INTO previews (image_id, full_status) VALUES ('I', 'ready')");
    ASSERT_TRUE(migrate(*f.writer).has_value());

    auto project = f.writer->read([](CatalogueConnection &db) { return RecordStore::fetchAll<ProjectRecord>(db); });
    ASSERT_TRUE(project.has_value());
    ASSERT_EQ(project->size(), 1u);
    // 0 means that native previews are off. Rows that existed before the column read this default,
    // so migrating does not switch them on for an old project.
    EXPECT_EQ(project->front().previewNativeLongEdge, 0);
    EXPECT_EQ(project->front().previewFullLongEdge, 3840);
    EXPECT_EQ(project->front().previewQuality, 88);
    // The full preview was already ready, but the native one starts as "pending": its status is
    // kept separately.
    EXPECT_EQ(f.column("SELECT native_status FROM previews"), std::vector<std::string>{"pending"});
}

TEST(Migrations, UnknownIdentifiersAreKeptAndIgnored)
{
    WriterFixture f;
    f.exec("INSERT INTO schema_migrations (identifier) VALUES ('v8_from_a_newer_build')");
    // The catalogue is already up to date, so this run has nothing to apply. It must succeed
    // without removing or stumbling over the identifier it does not know.
    ASSERT_TRUE(migrate(*f.writer).has_value());
    auto ids = recorded(*f.writer);
    // The seven known identifiers and the foreign one, which is still last.
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(ids.back(), "v8_from_a_newer_build");
}

TEST(Migrations, FailingMigrationLeavesNoTraceAndKeepsEarlierOnes)
{
    WriterFixture f(false);
    auto standard = CatalogueMigrator::standard().migrations();
    // Only the first standard migration is kept, as the earlier success that the failure must not
    // undo.
    std::vector<CatalogueMigration> list(standard.begin(), standard.begin() + 1);
    // The first statement succeeds and the second fails for want of its table, so the table half
    // exists for a moment and has to be rolled back. The migration after it must not be started.
    list.push_back({"x_half_done", {"CREATE TABLE half (a)", "INSERT INTO no_such_table VALUES (1)"}});
    list.push_back({"x_never", {"CREATE TABLE never (a)"}});
    auto result =
        f.writer->withoutTransaction([&](CatalogueConnection &db) { return CatalogueMigrator(list).migrate(db); });
    ASSERT_FALSE(result.has_value());
    // The error names the migration that failed, which SQLite's own message could not do.
    EXPECT_NE(result.error().message().toStdString().find("x_half_done"), std::string::npos);
    EXPECT_EQ(recorded(*f.writer), std::vector<std::string>{"v1_initial"});
    EXPECT_EQ(f.column("SELECT count(*) FROM sqlite_master WHERE name IN ('half', 'never')"),
              std::vector<std::string>{"0"});
    // Enforcement is back on after the failure.
    EXPECT_EQ(f.column("PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST(Migrations, ForeignKeyViolationLeftByAMigrationFailsIt)
{
    WriterFixture f(false);
    auto standard = CatalogueMigrator::standard().migrations();
    std::vector<CatalogueMigration> list(standard.begin(), standard.begin() + 1);
    // Enforcement is off while a migration runs, so only the check before the
    // commit can catch this orphan.
    list.push_back({"x_orphan", {"INSERT INTO ratings (image_id) VALUES ('nobody')"}});
    auto result =
        f.writer->withoutTransaction([&](CatalogueConnection &db) { return CatalogueMigrator(list).migrate(db); });
    ASSERT_FALSE(result.has_value());
    // The check reports the same extended code as a refused insert, so callers can treat both
    // alike.
    EXPECT_EQ(result.error().sqliteCode, SQLITE_CONSTRAINT_FOREIGNKEY);
    // The orphan went with the rollback and its migration is not recorded, so the catalogue stands
    // as the first migration left it.
    EXPECT_EQ(f.column("SELECT count(*) FROM ratings"), std::vector<std::string>{"0"});
    EXPECT_EQ(recorded(*f.writer), std::vector<std::string>{"v1_initial"});
}
