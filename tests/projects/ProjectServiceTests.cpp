/*
 * Opens real shoot folders in temporary directories through ProjectService::open and checks the
 * result, the error text and what is left on disk. A typical test builds a scanned shoot, closes
 * it, changes the folder or the SQLite file behind the service's back, then opens it again.
 * Refusals are checked by comparing text dumps of the catalogue taken before and after, so a
 * single written row shows up. An opened database holds the project lease, so a test has to close
 * it before the same folder can be opened again.
 */
#include "projects/ProjectService.h"

#include "catalogue/RatingRecord.h"
#include "catalogue/Timestamp.h"
#include "files/ProjectAccessLock.h"
#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"
#include "storage/ProjectStorageRegistry.h"

#include "fixtures/TempDir.h"
#include "projects/ShootFixture.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;
using namespace quillmere::testing;

using OpenResult = std::expected<ProjectService::OpenedProject, ProjectService::OpenError>;

// Reads the native bytes as UTF-8, which is what QString::fromStdString expects.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.native());
}

// The token is local and is never cancelled, so tests about cancellation call ProjectService::open
// themselves with a token they keep.
OpenResult openWith(const fs::path &folder, const std::optional<StoredProject> &remembered = std::nullopt,
                    const ProjectService::OpenProgress &progress = {})
{
    CancelToken cancel;
    return ProjectService::open(folder, remembered, progress, cancel);
}

// Gives null both for a successful open and for an error of another type, so callers need only one
// check. The pointer refers into the result, which must outlive it.
template <class E>
const E *errorAs(const OpenResult &result)
{
    return result ? nullptr : std::get_if<E>(&result.error());
}

// The type of the code picks the overload: the two error types have separate Code enums, and each
// overload looks only at its own alternative. A successful open, or an error of the other type,
// counts as no match rather than as a crash.
bool failsWith(const OpenResult &result, ProjectServiceError::Code code)
{
    const auto *e = errorAs<ProjectServiceError>(result);
    return e && e->code == code;
}

bool failsWith(const OpenResult &result, StorageManagerError::Code code)
{
    const auto *e = errorAs<StorageManagerError>(result);
    return e && e->code == code;
}

// Accepts a successful result too, because the assertions stream it whichever way the open went,
// and calling error() on a success is undefined.
std::string messageOf(const OpenResult &result)
{
    return result ? std::string("(opened)") : errorMessage(result.error()).toStdString();
}

// Every value of every row of a table, for before-and-after comparisons.
std::string dumpTable(const fs::path &catalogue, const std::string &table)
{
    // Read-only, so taking a dump can neither create a missing catalogue nor alter the rows being
    // compared.
    SQLite::Database db(catalogue.string(), SQLite::OPEN_READONLY);
    // The table name is joined into the text because SQLite cannot bind identifiers. Ordering by
    // rowid keeps two dumps of the same rows equal as strings.
    SQLite::Statement query(db, "SELECT * FROM " + table + " ORDER BY rowid");
    std::string out;
    while (query.executeStep()) {
        // NULL is written out as a word so that it differs from an empty string: a row of 1, NULL
        // and '' becomes "1|NULL||". Some tests depend on a path going from empty to NULL.
        for (int i = 0; i < query.getColumnCount(); ++i)
            out += (query.getColumn(i).isNull() ? std::string("NULL") : query.getColumn(i).getString()) + "|";
        out += "\n";
    }
    return out;
}

// Only these six tables are compared. A change to another one, such as ai_cull_runs, would go
// unnoticed by the tests that rely on this dump, so a new table that must survive a refusal has to
// be added here.
std::string dumpCatalogue(const fs::path &catalogue)
{
    std::string out;
    for (const char *table : {"projects", "images", "previews", "ratings", "focus_metadata", "ai_cull_decisions"})
        out += std::string(table) + ":\n" + dumpTable(catalogue, table);
    return out;
}

// Bypasses the service and its lock to plant states for a later open to find. The file must exist
// already: without the create flag SQLite refuses to make one, and the exception fails the test.
void rawSQL(const fs::path &catalogue, const std::string &sql)
{
    SQLite::Database db(catalogue.string(), SQLite::OPEN_READWRITE);
    db.exec(sql);
}

// What a refusal caused by a working folder that is a link goes on to say,
// after naming the folder.
const std::string linkRemedy = " is a symbolic link, which Quillmere does not follow: replace it with a real folder, "
                               "such as the one it links to, or remove it so Quillmere creates an empty one.";

// Probes by taking the lock for real. The result goes out of scope on return, so the folder can be
// opened again right after the check.
bool lockIsFree(const fs::path &root)
{
    auto lock = ProjectAccessLock::create(root);
    return lock.has_value();
}

// A shoot with a RAW+JPEG pair and a JPEG of its own, scanned into its
// catalogue, then closed again.
struct ScannedShoot {
    // Declared before root because root is computed from it.
    TempDir dir{"open-shoot"};
    fs::path root;
    std::string projectID;
    std::vector<ImageRecord> rows;

    // The RAW and JPEG named A share one image row and B.jpg has its own, so the plain shoot has
    // two rows. Each extra RAW adds one: 300 extras give 302.
    explicit ScannedShoot(int extraRaws = 0)
    {
        // Resolved up front because the service stores the folder with its links resolved. Where
        // the temporary directory is itself reached through a link, comparing the unresolved path
        // as text would fail.
        root = resolvingSymlinksInPath(dir / "Shoot 1");
        writeFile(root / "day1" / "A.CR2", "raw A");
        writeFile(root / "day1" / "A.JPG", "jpeg A");
        writeFile(root / "B.jpg", "jpeg B");
        for (int i = 0; i < extraRaws; ++i)
            writeFile(root / "many" / ("IMG_" + std::to_string(i) + ".NEF"), "raw " + std::to_string(i));
        // Opened and scanned once so that the tests start from a catalogue the application code
        // wrote, not from handmade rows. It is closed below because a lease still held would make
        // the next open fail as busy.
        auto opened = openShoot(root);
        projectID = opened.project.id;
        rows = recordScan(opened);
        EXPECT_TRUE(opened.database->close().has_value());
    }
    fs::path catalogue() const { return root / ".Quillmere" / "project.sqlite"; }
    // An image's identifier is a hash of the project identifier and the path relative to the root.
    // It therefore survives moving the whole shoot, but no longer fits once the relative path is
    // edited.
    std::string idOf(const std::string &relativePath) const
    {
        return pairHash(QString::fromStdString(projectID), QString::fromStdString(relativePath)).toStdString();
    }
};

TEST(ProjectOpenTest, ANewFolderGetsItsWorkingFolderCatalogueAndOneDefaultProjectRow)
{
    TempDir dir("open-new");
    const fs::path shoot = resolvingSymlinksInPath(dir / "shoot");
    writeFile(shoot / "A.CR2", "raw");

    std::vector<ProjectOpenUpdate> updates;
    CancelToken cancel;
    auto opened = ProjectService::open(
        shoot, std::nullopt, [&](const ProjectOpenUpdate &u) { updates.push_back(u); }, cancel);
    ASSERT_TRUE(opened) << messageOf(opened);
    // A new catalogue has no images to verify and no preview references to repair, so no progress
    // is reported.
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(opened->root, shoot);

    // symlink_status does not follow links, so a link to a directory would fail here where a plain
    // is_directory would accept it.
    for (auto folder : ProjectPaths::workingFolders)
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(shoot / folder))) << folder;
    // This folder is not among those made on opening, although the catalogue may hold paths into
    // it.
    EXPECT_FALSE(fs::exists(shoot / ".Quillmere/previews/ai"));
    struct stat lockStat {};
    // lstat looks at the lock file itself instead of following a link. The file must be readable
    // and writable by its owner alone and stay empty: the lock is held on the file, not written
    // into it.
    ASSERT_EQ(::lstat((shoot / ".Quillmere/session.lock").c_str(), &lockStat), 0);
    EXPECT_EQ(lockStat.st_mode & 0777, 0600u);
    EXPECT_EQ(lockStat.st_size, 0);

    const ProjectRecord &p = opened->project;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(QString::fromStdString(p.id))
                    .hasMatch())
        << p.id;
    EXPECT_EQ(p.rootPath, shoot.native());
    EXPECT_EQ(p.createdAt, p.updatedAt);
    EXPECT_EQ(p.appVersion, std::optional<std::string>("0.1.0-mvp"));
    EXPECT_EQ(p.previewFullLongEdge, 3840);
    EXPECT_EQ(p.previewCompareLongEdge, 1920);
    EXPECT_EQ(p.previewNativeLongEdge, 0);
    EXPECT_EQ(p.previewQuality, 88);
    // Shows two things at once: there is exactly one project row, and the record handed back
    // equals the stored one, times included.
    EXPECT_EQ(allRows<ProjectRecord>(*opened->database), std::vector<ProjectRecord>{p});

    // Held open: a second opener is refused and leaves the first intact.
    auto second = openWith(shoot);
    EXPECT_TRUE(failsWith(second, StorageManagerError::Code::projectBusy)) << messageOf(second);
    EXPECT_EQ(messageOf(second), "This project is open in another Quillmere instance. Close it there, then retry.");
    EXPECT_TRUE(opened->database->projectLease()->isHeld());

    ASSERT_TRUE(opened->database->close());
    // The lock is free although the opened project is still in scope: closing the database
    // releases it, not the end of the object's life.
    EXPECT_TRUE(lockIsFree(shoot));
}

TEST(ProjectOpenTest, ReopeningAnUnmovedShootVerifiesImagesAndRepairsOnlyStrayPreviewReferences)
{
    ScannedShoot shoot;
    const fs::path full = shoot.root / ".Quillmere/previews/full";
    const std::string a = shoot.idOf("day1/A.CR2");
    const std::string b = shoot.idOf("B.jpg");
    {
        auto opened = openShoot(shoot.root);
        // Image A mixes a good reference, one outside its folder and a failure without a path.
        // Image B has every tier ready with a path in that tier's own folder, so nothing of B may
        // change. The two decisions do the same for the AI path: empty for A, inside previews/ai
        // for B. None of these files is created, so the repair must judge by path alone.
        execute(*opened.database,
                {"UPDATE previews SET full_status = 'ready', full_preview_path = " + sqlText((full / "a.jpg").native())
                     + ", full_generated_at = '2024-01-01 00:00:00.000', compare_status = 'ready', "
                       "compare_preview_path = "
                     + sqlText((shoot.root / "elsewhere.jpg").native())
                     + ", compare_generated_at = '2024-01-01 00:00:00.000', focus_status = 'failed' "
                       "WHERE image_id = "
                     + sqlText(a),
                 "UPDATE previews SET full_status = 'ready', full_preview_path = " + sqlText((full / "b.jpg").native())
                     + ", compare_status = 'ready', compare_preview_path = "
                     + sqlText((shoot.root / ".Quillmere/previews/compare/b.jpg").native())
                     + ", native_status = 'ready', native_preview_path = "
                     + sqlText((shoot.root / ".Quillmere/previews/native/b.jpg").native())
                     + ", focus_status = 'ready', focus_crop_path = "
                     + sqlText((shoot.root / ".Quillmere/previews/focus-crops/b.jpg").native())
                     + " WHERE image_id = " + sqlText(b),
                 "INSERT INTO ai_cull_runs (id, project_id, backend_job_id, status, started_at) VALUES ('run', "
                     + sqlText(shoot.projectID) + ", 'job', 'done', '2024-01-01 00:00:00.000')",
                 "INSERT INTO ai_cull_decisions (run_id, image_id, role, preview_path, prior_rating, prior_flag, "
                 "proposed_rating, proposed_flag) VALUES ('run', "
                     + sqlText(a) + ", 'keep', '', 0, 'none', 0, 'none')",
                 "INSERT INTO ai_cull_decisions (run_id, image_id, role, preview_path, prior_rating, prior_flag, "
                 "proposed_rating, proposed_flag) VALUES ('run', "
                     + sqlText(b) + ", 'keep', " + sqlText((shoot.root / ".Quillmere/previews/ai/b.jpg").native())
                     + ", 0, 'none', 0, 'none')"});
        ASSERT_TRUE(opened.database->close());
    }
    // Dumped only after the edits above are closed, so the later comparison isolates what the
    // reopening itself writes: the images table must stay the same while the project row gets a
    // new update time.
    const std::string imagesBefore = dumpTable(shoot.catalogue(), "images");
    const std::string projectBefore = dumpTable(shoot.catalogue(), "projects");
    // The stored times count milliseconds: once the clock has moved past the
    // one read now, the opening's update time cannot be the old one.
    const Timestamp dumpedAt = catalogueNow();
    while (catalogueNow() <= dumpedAt)
        std::this_thread::yield();

    // Guards the list in case progress is reported from another thread than this one.
    std::mutex lock;
    std::vector<ProjectOpenUpdate> updates;
    auto opened = openWith(shoot.root, std::nullopt, [&](const ProjectOpenUpdate &u) {
        std::lock_guard guard(lock);
        updates.push_back(u);
    });
    ASSERT_TRUE(opened) << messageOf(opened);

    EXPECT_EQ(opened->project.id, shoot.projectID);
    EXPECT_EQ(opened->project.rootPath, shoot.root.native());
    EXPECT_EQ(opened->project.appVersion, std::optional<std::string>("0.1.0-mvp"));
    auto stored = allRows<ProjectRecord>(*opened->database);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], opened->project);
    ASSERT_TRUE(opened->database->close());
    EXPECT_EQ(dumpTable(shoot.catalogue(), "images"), imagesBefore);    // no image row written
    EXPECT_NE(dumpTable(shoot.catalogue(), "projects"), projectBefore); // a new update time

    // A: full stays (its file need not exist), compare pointed outside its
    // folder, focus failed without a path: both become pending.
    SQLite::Database db(shoot.catalogue().string(), SQLite::OPEN_READONLY);
    // The columns are read by position below. For the compare tier the path and the generation
    // time must be cleared together with the status, or a pending tier would still carry the old
    // reference.
    SQLite::Statement rowA(db,
                           "SELECT full_status, full_preview_path, compare_status, compare_preview_path, "
                           "compare_generated_at, focus_status FROM previews WHERE image_id = ?");
    rowA.bind(1, a);
    ASSERT_TRUE(rowA.executeStep());
    EXPECT_EQ(rowA.getColumn(0).getString(), "ready");
    EXPECT_EQ(rowA.getColumn(1).getString(), (full / "a.jpg").native());
    EXPECT_EQ(rowA.getColumn(2).getString(), "pending");
    EXPECT_TRUE(rowA.getColumn(3).isNull());
    EXPECT_TRUE(rowA.getColumn(4).isNull());
    EXPECT_EQ(rowA.getColumn(5).getString(), "pending");
    SQLite::Statement rowB(db,
                           "SELECT full_status, compare_status, native_status, focus_status FROM previews "
                           "WHERE image_id = ?");
    rowB.bind(1, b);
    ASSERT_TRUE(rowB.executeStep());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rowB.getColumn(i).getString(), "ready");
    // The comparison in ORDER BY yields 0 or 1, and 0 sorts first. With B bound, A's decision is
    // the first row and B's the second, whatever their identifiers are.
    SQLite::Statement ai(db, "SELECT image_id, preview_path FROM ai_cull_decisions ORDER BY image_id = ?");
    ai.bind(1, b);
    ASSERT_TRUE(ai.executeStep());
    EXPECT_TRUE(ai.getColumn(1).isNull()); // the empty one, for A
    ASSERT_TRUE(ai.executeStep());
    EXPECT_EQ(ai.getColumn(1).getString(), (shoot.root / ".Quillmere/previews/ai/b.jpg").native());

    // Re-verification first, then the repair of preview references.
    ASSERT_GE(updates.size(), 6u);
    EXPECT_EQ(updates[0], (ProjectOpenUpdate{ProjectOpenStage::catalogue, 0, 2, QString()}));
    EXPECT_EQ(updates[2].stage, ProjectOpenStage::catalogue);
    EXPECT_EQ(updates[2].completed, 2);
    EXPECT_EQ(updates[3], (ProjectOpenUpdate{ProjectOpenStage::paths, 0, 2, QString()}));
    EXPECT_EQ(updates.back().stage, ProjectOpenStage::paths);
    EXPECT_EQ(updates.back().completed, 2);
}

TEST(ProjectOpenTest, AShootMovedWithMvIsRebasedAndItsDerivedDataReset)
{
    ScannedShoot shoot;
    const std::string a = shoot.idOf("day1/A.CR2");
    {
        auto opened = openShoot(shoot.root);
        // The previews update has no WHERE clause, so every image starts with a ready and a failed
        // tier. A also gets focus data, a rating and a decision with a path into the old location,
        // so that what is reset can be told from what is kept.
        execute(*opened.database,
                {"UPDATE previews SET full_status = 'ready', full_preview_path = "
                     + sqlText((shoot.root / ".Quillmere/previews/full/a.jpg").native())
                     + ", full_generated_at = '2024-01-01 00:00:00.000', compare_status = 'failed', "
                       "error_message = 'old'",
                 "INSERT INTO focus_metadata (image_id, available) VALUES (" + sqlText(a) + ", 1)",
                 "INSERT INTO ratings (image_id, rating, flag, sync_status) VALUES (" + sqlText(a)
                     + ", 4, 'pick', 'dirty')",
                 "INSERT INTO ai_cull_runs (id, project_id, backend_job_id, status, started_at) VALUES ('run', "
                     + sqlText(shoot.projectID) + ", 'job', 'done', '2024-01-01 00:00:00.000')",
                 "INSERT INTO ai_cull_decisions (run_id, image_id, role, preview_path, prior_rating, prior_flag, "
                 "proposed_rating, proposed_flag) VALUES ('run', "
                     + sqlText(a) + ", 'keep', " + sqlText((shoot.root / ".Quillmere/previews/ai/a.jpg").native())
                     + ", 0, 'none', 0, 'none')"});
        ASSERT_TRUE(opened.database->close());
    }
    const std::string ratingsBefore = dumpTable(shoot.catalogue(), "ratings");

    const fs::path moved = resolvingSymlinksInPath(shoot.dir / "Moved Shoot");
    // The paths contain a space, so the SQL quoting is reused as shell quoting. That works because
    // both use single quotes, and only as long as the paths contain none themselves.
    ASSERT_EQ(std::system(("mv " + sqlText(shoot.root.native()) + " " + sqlText(moved.native())).c_str()), 0);

    std::vector<ProjectOpenUpdate> updates;
    std::mutex lock;
    auto opened = openWith(moved, std::nullopt, [&](const ProjectOpenUpdate &u) {
        std::lock_guard guard(lock);
        updates.push_back(u);
    });
    ASSERT_TRUE(opened) << messageOf(opened);
    EXPECT_EQ(opened->root, moved);
    EXPECT_EQ(opened->project.id, shoot.projectID);
    EXPECT_EQ(opened->project.rootPath, moved.native());

    // Every source path is rebuilt from the new root and the unchanged relative path. The
    // companion found by the earlier scan is forgotten as well, even though A.JPG moved along, and
    // the status goes back to the one before a scan.
    for (const ImageRecord &image : allRows<ImageRecord>(*opened->database)) {
        EXPECT_EQ(image.sourcePath, (moved / image.relativePath).native());
        EXPECT_EQ(image.status, "discovered");
        EXPECT_FALSE(image.hasJpegCompanion);
        EXPECT_FALSE(image.jpegCompanionPath);
        EXPECT_FALSE(image.errorMessage);
    }
    for (const PreviewRecord &preview : allRows<PreviewRecord>(*opened->database)) {
        // A record with nothing but its identifier set stands for a fully reset row, so comparing
        // whole records also covers every tier, path, time and error message.
        PreviewRecord pending;
        pending.imageID = preview.imageID;
        EXPECT_EQ(preview, pending);
    }
    EXPECT_TRUE(allRows<FocusMetadataRecord>(*opened->database).empty());
    ASSERT_TRUE(opened->database->close());
    // The ratings are the user's own work and not derived from the files, so they must come
    // through byte for byte. They still belong to the right images because the identifiers do not
    // depend on the root.
    EXPECT_EQ(dumpTable(moved / ".Quillmere/project.sqlite", "ratings"), ratingsBefore);
    // Searches the whole dump, so a decision that kept its path into the working folder, old or
    // new, would be found.
    EXPECT_EQ(dumpTable(moved / ".Quillmere/project.sqlite", "ai_cull_decisions").find(".Quillmere"),
              std::string::npos);
    for (const auto &u : updates)
        EXPECT_EQ(u.stage, ProjectOpenStage::catalogue); // a relocation repairs no paths
}

// One way to damage a catalogue, with the exact error it must cause.
struct TamperCase {
    const char *name;
    std::string sql; // %ID% and %PROJECT% are replaced
    ProjectServiceError::Code code;
    std::string message;
};

class TamperedCatalogueTest : public ::testing::TestWithParam<TamperCase> {};

TEST_P(TamperedCatalogueTest, IsRefusedWithoutChangingARow)
{
    const TamperCase &c = GetParam();
    ScannedShoot shoot;
    std::string sql = c.sql;
    // Each placeholder is replaced until none is left. This ends only because the values, a hash
    // and a project identifier, never contain the placeholders.
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"%ID%", shoot.idOf("day1/A.CR2")}, {"%PROJECT%", shoot.projectID}})
        for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key))
            sql.replace(at, key.size(), value);
    rawSQL(shoot.catalogue(), sql);
    // Taken after the tampering: the refusal has to leave the damaged rows as they are, not put
    // them right.
    const std::string before = dumpCatalogue(shoot.catalogue());

    // Also when moved: the refusal comes before any reset is written.
    for (bool move : {false, true}) {
        // The second pass moves the same folder that was just refused. Its stored root no longer
        // matches the place it is opened from, so the opening has a relocation to do, and the bad
        // row must stop it before that. It also depends on the first refusal having let go of the
        // lock.
        fs::path root = shoot.root;
        if (move) {
            root = shoot.dir / "moved";
            fs::rename(shoot.root, root);
        }
        auto opened = openWith(root);
        EXPECT_TRUE(failsWith(opened, c.code)) << messageOf(opened);
        EXPECT_EQ(messageOf(opened), c.message);
        EXPECT_EQ(dumpCatalogue(root / ".Quillmere/project.sqlite"), before);
        EXPECT_TRUE(lockIsFree(root)); // the catalogue was closed again
    }
}

// The three bad paths keep the old identifier, which no longer fits them either, yet the path
// error is expected: the path is checked before the identifier. RenamedWithoutNewID uses an
// acceptable path, so only the identifier can fail. The first two bad paths keep a RAW extension,
// which leaves their shape as the one reason to refuse, while notes.txt is refused for its type.
INSTANTIATE_TEST_SUITE_P(
    Cases, TamperedCatalogueTest,
    ::testing::Values(
        TamperCase{"ChangedImageID", "UPDATE images SET id = 'deadbeef' WHERE id = '%ID%'",
                   ProjectServiceError::Code::invalidImageIdentifier,
                   "The Quillmere catalogue contains an invalid image identifier for: day1/A.CR2"},
        TamperCase{"DotDotPath", "UPDATE images SET relative_path = '../escape.CR2' WHERE id = '%ID%'",
                   ProjectServiceError::Code::invalidRelativePath,
                   "The Quillmere catalogue contains an unsafe relative image path: ../escape.CR2"},
        TamperCase{"AbsolutePath", "UPDATE images SET relative_path = '/etc/passwd.CR2' WHERE id = '%ID%'",
                   ProjectServiceError::Code::invalidRelativePath,
                   "The Quillmere catalogue contains an unsafe relative image path: /etc/passwd.CR2"},
        TamperCase{"TextFile", "UPDATE images SET relative_path = 'day1/notes.txt' WHERE id = '%ID%'",
                   ProjectServiceError::Code::invalidRelativePath,
                   "The Quillmere catalogue contains an unsafe relative image path: day1/notes.txt"},
        TamperCase{"RenamedWithoutNewID", "UPDATE images SET relative_path = 'day1/C.CR2' WHERE id = '%ID%'",
                   ProjectServiceError::Code::invalidImageIdentifier,
                   "The Quillmere catalogue contains an invalid image identifier for: day1/C.CR2"},
        TamperCase{"TwoProjectRows",
                   "INSERT INTO projects SELECT 'SECOND', root_path, created_at, updated_at, app_version, "
                   "preview_full_long_edge, preview_compare_long_edge, preview_native_long_edge, preview_quality "
                   "FROM projects",
                   ProjectServiceError::Code::multipleProjects,
                   "The Quillmere catalogue contains more than one project record and cannot be opened safely."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProjectOpenTest, ALinkAtTheWorkingFolderIsRefusedAndNothingIsWrittenThrough)
{
    struct Case {
        bool targetInsideShoot;
        std::string message;
    };
    // A target inside the shoot still lies within the root once resolved, so a containment check
    // alone would let it pass. It is refused for being a link, with a different opening sentence
    // from the target outside.
    for (bool inside : {false, true}) {
        TempDir dir("open-link");
        const fs::path shoot = resolvingSymlinksInPath(dir / "shoot");
        const fs::path target = inside ? shoot / "decoy" : resolvingSymlinksInPath(dir / "decoy");
        fs::create_directories(shoot);
        fs::create_directories(target);
        fs::create_directory_symlink(target, shoot / ".Quillmere");

        auto opened = openWith(shoot);
        const std::string refusal = inside ? "Refused unsafe Quillmere storage path: "
                                           : "Refused to access a path outside the selected project: ";
        const std::string expected = refusal + (shoot / ".Quillmere").native() + ". It" + linkRemedy;
        EXPECT_EQ(messageOf(opened), expected);
        // The target stays empty: the refusal comes before any folder, lock file or catalogue is
        // created through the link.
        EXPECT_TRUE(fs::is_empty(target));
    }
}

// Each folder of the working folder moved elsewhere and a link left in its
// place, as a user making room on a disk might do. The link is never followed:
// the opening, anew or of the remembered shoot, is refused with the folder to
// fix, and opens again once the folder is back.
TEST(ProjectOpenTest, AWorkingFolderSwappedForALinkIsRefusedUntilItIsARealFolderAgain)
{
    struct Case {
        std::string linked;        // the folder that becomes a link
        std::string refusedAnew;   // the path the refusal names when opened anew
        std::string refusedRecent; // the same when opened as the remembered shoot
    };
    // Two rows name a path other than the link. A remembered shoot must already have a catalogue,
    // so the refusal for a linked .Quillmere names project.sqlite. A linked backups folder is
    // noticed through xmp-before-sync, the folder below it.
    const Case cases[] = {
        {".Quillmere", ".Quillmere", ".Quillmere/project.sqlite"},
        {".Quillmere/previews", ".Quillmere/previews", ".Quillmere/previews"},
        {".Quillmere/previews/full", ".Quillmere/previews/full", ".Quillmere/previews/full"},
        {".Quillmere/previews/compare", ".Quillmere/previews/compare", ".Quillmere/previews/compare"},
        {".Quillmere/previews/focus-crops", ".Quillmere/previews/focus-crops", ".Quillmere/previews/focus-crops"},
        {".Quillmere/previews/native", ".Quillmere/previews/native", ".Quillmere/previews/native"},
        {".Quillmere/logs", ".Quillmere/logs", ".Quillmere/logs"},
        {".Quillmere/backups", ".Quillmere/backups/xmp-before-sync", ".Quillmere/backups/xmp-before-sync"},
        {".Quillmere/backups/xmp-before-sync", ".Quillmere/backups/xmp-before-sync",
         ".Quillmere/backups/xmp-before-sync"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.linked);
        ScannedShoot shoot;
        // Made while the shoot is still whole, as an entry saved from an earlier session would be.
        auto entry = StoredProject::init(QString::fromStdString(shoot.projectID), q(shoot.root), true);
        ASSERT_TRUE(entry);
        const fs::path linked = shoot.root / c.linked;
        writeFile(linked / "kept.txt", "kept");
        // A separate temporary directory puts the link's target outside the shoot. Renaming into
        // it works only while both lie on the same file system.
        TempDir elsewhere("open-elsewhere");
        const fs::path moved = resolvingSymlinksInPath(elsewhere.path()) / "moved";
        fs::rename(linked, moved);
        fs::create_directory_symlink(moved, linked);
        const std::string untouched = folderSnapshot(elsewhere.path());
        // When .Quillmere itself is the link, the catalogue's path leads through it into the other
        // directory. The dump is skipped then, and the snapshot of that directory covers the
        // catalogue instead.
        const bool catalogueInPlace = c.linked != ".Quillmere";
        const std::string catalogueBefore = catalogueInPlace ? dumpCatalogue(shoot.catalogue()) : "";

        // The message starts with the path that was refused and then names the link. If they are
        // the same it says "It"; if .Quillmere/backups is linked and xmp-before-sync is refused,
        // it says "The folder", followed by the full path of backups.
        const auto expected = [&](const std::string &refused) {
            const std::string subject = refused == c.linked ? "It" : "The folder " + linked.native();
            return "Refused to access a path outside the selected project: " + (shoot.root / refused).native() + ". "
                + subject + linkRemedy;
        };
        auto anew = openWith(shoot.root);
        EXPECT_TRUE(failsWith(anew, ProjectServiceError::Code::pathOutsideProject)) << messageOf(anew);
        EXPECT_EQ(messageOf(anew), expected(c.refusedAnew));
        auto recent = openWith(shoot.root, *entry);
        EXPECT_TRUE(failsWith(recent, ProjectServiceError::Code::pathOutsideProject)) << messageOf(recent);
        EXPECT_EQ(messageOf(recent), expected(c.refusedRecent));

        // Neither attempt may write through the link, so the target's contents must match the
        // snapshot, and the link itself must still be there.
        EXPECT_EQ(folderSnapshot(elsewhere.path()), untouched);
        EXPECT_TRUE(fs::is_symlink(linked));
        if (catalogueInPlace)
            EXPECT_EQ(dumpCatalogue(shoot.catalogue()), catalogueBefore);

        // The folder it links to put back in its place.
        fs::remove(linked);
        // The link has to be removed first, since a directory cannot be renamed onto it. Removing
        // it leaves its target alone, and kept.txt below shows that the original folder came back.
        fs::rename(moved, linked);
        auto reopened = openWith(shoot.root, *entry);
        ASSERT_TRUE(reopened) << messageOf(reopened);
        EXPECT_EQ(reopened->project.id, shoot.projectID);
        EXPECT_EQ(testing::readFile(linked / "kept.txt"), "kept");
        ASSERT_TRUE(reopened->database->close());
    }
}

TEST(ProjectOpenTest, ASecondOpenerInAnotherProcessIsRefusedUntilItLetsGo)
{
    ScannedShoot shoot;
    // The child writes one byte once it holds the lock. Without that signal the parent could try
    // to open the shoot before the lock is taken.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never leave this block: returning would run the rest of the test, and the
    // clean-up of the shared temporary folder, a second time. So it ends with _exit on failure and
    // otherwise sleeps until it is killed.
    if (child == 0) {
        // Opened without the create flag: the lock file is already there from the scan.
        const int fd = ::open((shoot.root / ".Quillmere/session.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            ::_exit(2);
        (void)!::write(ready[1], "x", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end, so if the child exits without the lock, read
    // returns 0 and the test fails instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const std::string before = dumpCatalogue(shoot.catalogue());
    auto refused = openWith(shoot.root);
    EXPECT_TRUE(failsWith(refused, StorageManagerError::Code::projectBusy));
    EXPECT_EQ(messageOf(refused), "This project is open in another Quillmere instance. Close it there, then retry.");
    EXPECT_EQ(dumpCatalogue(shoot.catalogue()), before);

    ::kill(child, SIGKILL);
    // The lock goes away when the killed process is gone, so the parent waits for its end before
    // opening the shoot again.
    int status = 0;
    ::waitpid(child, &status, 0);

    auto opened = openWith(shoot.root);
    ASSERT_TRUE(opened) << messageOf(opened);
    ASSERT_TRUE(opened->database->close());
}

TEST(ProjectOpenTest, ADamagedRegistryIsReportedAndLeftAloneWhileTheShootStillOpens)
{
    TempDir dir("open-registry");
    const fs::path registryFile = dir / "data" / "Quillmere" / "projects.json";
    // The JSON breaks off in the middle of a value, so it cannot be parsed. Its bytes are kept to
    // show later that nothing replaced them.
    writeFile(registryFile, "{\"version\": 1, \"projects\": [ {\"id\": ");
    const std::string damaged = testing::readFile(registryFile);
    ProjectStorageRegistry registry(q(registryFile));

    auto recent = registry.recentProjects(10);
    ASSERT_FALSE(recent);
    EXPECT_EQ(errorMessage(recent.error()).toStdString(),
              "The saved project list could not be read or saved safely. It has not been replaced.");

    const fs::path shoot = resolvingSymlinksInPath(dir / "shoot");
    writeFile(shoot / "A.CR2", "raw");
    // Opening does not go through the registry, so a damaged list must not keep the user from a
    // shoot.
    auto opened = openWith(shoot);
    ASSERT_TRUE(opened) << messageOf(opened);

    // Remembering the opened shoot fails the same way and keeps the file.
    auto entry = StoredProject::init(QString::fromStdString(opened->project.id), q(opened->root), true);
    ASSERT_TRUE(entry);
    // The callback alone would succeed. The error has to come from reading the damaged document,
    // and it must prevent an empty list with this one entry from being saved over it.
    auto remembered = registry.withLockedDocument(
        true, [&](ProjectStorageRegistry::Document &d) -> std::expected<void, ProjectRegistryError> {
            ProjectStorageRegistry::upsert(d, *entry);
            return {};
        });
    ASSERT_FALSE(remembered);
    EXPECT_TRUE(std::holds_alternative<StorageManagerError>(remembered.error()));
    EXPECT_EQ(testing::readFile(registryFile), damaged);
    ASSERT_TRUE(opened->database->close());
}

// Each test gets a freshly scanned shoot of its own, so it may damage or move it freely.
class RememberedShootTest : public ::testing::Test {
protected:
    ScannedShoot shoot;

    // Builds the entry from the folder as it is at the moment of the call. Tests that remove or
    // replace something therefore take the entry first and change the disk afterwards.
    StoredProject remembered()
    {
        auto entry = StoredProject::init(QString::fromStdString(shoot.projectID), q(shoot.root), true);
        EXPECT_TRUE(entry);
        return *entry;
    }
};

TEST_F(RememberedShootTest, ReopensTheSameProject)
{
    auto opened = openWith(shoot.root, remembered());
    ASSERT_TRUE(opened) << messageOf(opened);
    EXPECT_EQ(opened->project.id, shoot.projectID);
    // Kept separately from the database so that it can still be asked after the close whether it
    // was released.
    auto lease = opened->database->projectLease();
    ASSERT_TRUE(lease && lease->isHeld());
    ASSERT_TRUE(opened->database->close());
    EXPECT_FALSE(lease->isHeld());
}

TEST_F(RememberedShootTest, IsRefusedWhenItNoLongerMatches)
{
    const std::string recentChanged =
        "This location no longer matches the saved shoot. Use Storage Manager → Locate for a moved project, or "
        "Open a shoot… to choose the exact folder. No replacement project was created.";

    // Reached through a link: the path differs from the remembered one.
    const fs::path alias = shoot.dir / "alias";
    // The link leads to the right folder with the right project, but a remembered shoot must be
    // opened at its stored path. Opening the same kind of link without an entry is allowed and
    // resolves to the target.
    fs::create_directory_symlink(shoot.root, alias);
    auto throughLink = openWith(alias, remembered());
    EXPECT_TRUE(failsWith(throughLink, ProjectServiceError::Code::recentProjectChanged));
    EXPECT_EQ(messageOf(throughLink), recentChanged);

    // The folder now holds another project.
    StoredProject other = remembered();
    // The path and the folder are right here; only the project identifier differs from the one in
    // the catalogue.
    other.projectID = QStringLiteral("00000000-0000-0000-0000-000000000000");
    auto otherProject = openWith(shoot.root, other);
    EXPECT_EQ(messageOf(otherProject), recentChanged);

    // The catalogue lost its project row: never given a new one.
    const StoredProject entry = remembered();
    rawSQL(shoot.catalogue(), "DELETE FROM projects");
    // Without an entry, a folder that has no project gets a default row. With one, the missing row
    // means the shoot has changed, and creating a row would hide that behind a new identifier.
    auto noRow = openWith(shoot.root, entry);
    EXPECT_EQ(messageOf(noRow), recentChanged);
    EXPECT_EQ(dumpTable(shoot.catalogue(), "projects"), "");
    EXPECT_TRUE(lockIsFree(shoot.root));
}

TEST_F(RememberedShootTest, AMissingCatalogueIsUnavailable)
{
    const StoredProject entry = remembered();
    fs::remove(shoot.catalogue());
    auto opened = openWith(shoot.root, entry);
    EXPECT_TRUE(failsWith(opened, StorageManagerError::Code::unavailable)) << messageOf(opened);
    EXPECT_EQ(messageOf(opened), "Folder or catalogue unavailable. Reconnect the drive or locate the moved project.");
    // The failed open must not leave an empty catalogue behind, which the next attempt would take
    // for a real one.
    EXPECT_FALSE(fs::exists(shoot.catalogue()));
}

TEST_F(RememberedShootTest, AFolderReplacedAtTheSamePathAsksToChooseAgain)
{
    const StoredProject entry = remembered();
    // The old folder is kept under another name, so the new one is certainly a different directory
    // even though its path is the same.
    fs::rename(shoot.root, shoot.dir / "old");
    fs::create_directories(shoot.root);
    auto opened = openWith(shoot.root, entry);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::holds_alternative<FolderBookmark::Failure>(opened.error())) << messageOf(opened);
    // The mismatch is found before anything is set up, so the unrelated folder gets no working
    // folder.
    EXPECT_FALSE(fs::exists(shoot.root / ".Quillmere"));
}

TEST(ProjectOpenTest, AFileInsteadOfAFolderIsUnavailable)
{
    TempDir dir("open-file");
    writeFile(dir / "photo.CR2", "raw");
    auto opened = openWith(dir / "photo.CR2");
    EXPECT_TRUE(failsWith(opened, StorageManagerError::Code::unavailable)) << messageOf(opened);
    // A path that does not exist gives the same error as a file, and opening must not create the
    // folder.
    auto missing = openWith(dir / "gone");
    EXPECT_TRUE(failsWith(missing, StorageManagerError::Code::unavailable)) << messageOf(missing);
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(ProjectOpenTest, AFolderReachedThroughALinkIsStoredAtItsTarget)
{
    TempDir dir("open-alias");
    const fs::path real = resolvingSymlinksInPath(dir / "real");
    writeFile(real / "A.CR2", "raw");
    fs::create_directory_symlink(real, dir / "alias");
    auto opened = openWith(dir / "alias");
    ASSERT_TRUE(opened) << messageOf(opened);
    EXPECT_EQ(opened->root, real);
    EXPECT_EQ(opened->project.rootPath, real.native());
    // The working folder is a real directory at the target. Later openings through the link or
    // directly therefore find the same catalogue and the same stored root.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(real / ".Quillmere")));
    ASSERT_TRUE(opened->database->close());
}

TEST(ProjectOpenTest, CancellingWhileAMovedShootIsRebasedChangesNothing)
{
    // Many images make sure that the count of 150 is reached about halfway through the 302 rows,
    // well before the rebase is complete.
    ScannedShoot shoot(300);
    const fs::path moved = shoot.dir / "moved";
    fs::rename(shoot.root, moved);
    const std::string before = dumpCatalogue(moved / ".Quillmere/project.sqlite");

    CancelToken cancel;
    auto opened = ProjectService::open(
        moved, std::nullopt,
        [&](const ProjectOpenUpdate &u) {
            // Cancels from inside the progress callback, while the opening is running. About half
            // of the images have been handled by then, so the unchanged dump below shows that the
            // rebase is saved as a whole or not at all.
            if (u.completed == 150)
                cancel.cancel();
        },
        cancel);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::holds_alternative<OperationCancelled>(opened.error())) << messageOf(opened);
    EXPECT_EQ(dumpCatalogue(moved / ".Quillmere/project.sqlite"), before);
    EXPECT_TRUE(lockIsFree(moved));

    // Cancelled before it starts: nothing is created.
    TempDir fresh("open-cancel-early");
    CancelToken early;
    early.cancel();
    // The token is checked before the first folder is made. An empty progress callback is allowed,
    // as in openWith.
    auto never = ProjectService::open(fresh.path(), std::nullopt, {}, early);
    EXPECT_TRUE(!never && std::holds_alternative<OperationCancelled>(never.error()));
    EXPECT_FALSE(fs::exists(fresh / ".Quillmere"));
}

TEST(ProjectOpenTest, ARenamedFileNameIsWrittenBackWithoutAReset)
{
    ScannedShoot shoot;
    const std::string a = shoot.idOf("day1/A.CR2");
    // The relative path is left alone, so the identifier still fits and the row passes
    // verification. Only the two columns that follow from the path are stale: day1/A.CR2 must give
    // back the name A.CR2 and the extension in lower case, cr2.
    rawSQL(shoot.catalogue(), "UPDATE images SET filename = 'stale.CR2', extension = 'CR2' WHERE id = '" + a + "'");
    rawSQL(shoot.catalogue(), "UPDATE previews SET full_status = 'failed'");
    auto opened = openWith(shoot.root);
    ASSERT_TRUE(opened) << messageOf(opened);
    for (const ImageRecord &image : allRows<ImageRecord>(*opened->database)) {
        if (image.id == a) {
            EXPECT_EQ(image.filename, "A.CR2");
            EXPECT_EQ(image.fileExtension, "cr2");
            EXPECT_EQ(image.status, "metadata_ready"); // no reset
            EXPECT_TRUE(image.hasJpegCompanion);
        }
    }
    // The repair still ran: a failed tier without a path is pending again.
    for (const PreviewRecord &preview : allRows<PreviewRecord>(*opened->database))
        EXPECT_EQ(preview.fullStatus, "pending");
    ASSERT_TRUE(opened->database->close());
}

} // namespace
} // namespace quillmere
