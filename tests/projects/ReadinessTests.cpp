/*
 * Checks at which step a shoot resumes when it is opened: scan when the folder and the catalogue
 * disagree or cannot be compared, generate when previews are unusable, cull when both are in
 * order. The fixture writes real files, records a scan and then registers intact previews, in that
 * order, because preview names are built from the ids in the scanned rows. A test then alters the
 * disk or the database, runs the readiness call and compares the step and the full message text.
 * Other tests collect the progress reports to check their order, or use the callback to cancel in
 * the middle of a run.
 */
#include "projects/ProjectService.h"

#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"

#include "fixtures/DescriptorLimit.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"
#include "projects/ShootFixture.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;
using namespace quillmere::testing;

using Readiness = std::expected<ProjectReadiness, ProjectService::ReadinessError>;

// Written out in full, so one expected message does not depend on since(); since(1, 0, 0) builds
// the same text.
const QString oneNewText =
    QStringLiteral("Since your last scan: 1 new, 0 changed and 0 missing photographs. Re-scan to "
                   "update the catalogue; your saved ratings are preserved.");

// Builds the expected scan message. Each arg() fills the lowest-numbered marker still left, so the
// calls must follow the order new, changed, missing: since(2, 1, 1) reads "2 new, 1 changed and 1
// missing".
QString since(int added, int changed, int missing)
{
    return QStringLiteral("Since your last scan: %1 new, %2 changed and %3 missing photographs. Re-scan to update the "
                          "catalogue; your saved ratings are preserved.")
        .arg(added)
        .arg(changed)
        .arg(missing);
}

// Builds the expected generate message, with noun and verb changing together: needing(1) gives "1
// photograph needs previews" and needing(2) gives "2 photographs need previews".
QString needing(int count)
{
    return QStringLiteral("Your catalogue is up to date. ")
        + (count == 1 ? QStringLiteral("1 photograph needs") : QStringLiteral("%1 photographs need").arg(count))
        + QStringLiteral(" previews generated or repaired. Existing ratings and finished previews are preserved.");
}

// Turns either outcome into text for failure output, so a test can print a result without first
// knowing whether it holds a value. A readiness without a message shows as "(none)".
std::string describe(const Readiness &r)
{
    if (!r)
        return "error: " + errorMessage(r.error()).toStdString();
    return toString(r->step).toStdString() + " / " + r->message.value_or(QStringLiteral("(none)")).toStdString();
}

// Sets access and modification time to the same instant, to the nanosecond, which the
// one-millisecond cases depend on. A symbolic link would get the time itself rather than its
// target. A failed ASSERT returns from this helper only; the calling test goes on with the failure
// recorded.
void setModifiedTime(const fs::path &file, std::int64_t seconds, long nanoseconds)
{
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// An open shoot whose catalogue matches its files: A.CR2 with its companion
// A.JPG, C.NEF and B.jpg, each with intact screen and compare previews.
class ReadyShoot : public ::testing::Test {
public:
    // Declared first because root is initialised from it, and therefore destroyed last, after the
    // opened project that lives inside it.
    TempDir dir{"ready"};
    // Links in the temporary path are resolved up front, because tests compare stored source paths
    // and message text with paths built from root.
    fs::path root = resolvingSymlinksInPath(dir / "shoot");
    // Holds a value while there is a database for TearDown to close. Tests that close the database
    // themselves must reset this or put a newly opened project in it.
    std::optional<ProjectService::OpenedProject> opened;
    // The records as they were after the scan in SetUp. Later SQL changes are not reflected here;
    // tests use them mainly to look up ids.
    std::vector<ImageRecord> rows;

    // The order matters: the files and the exact time of A.CR2 must be in place before the scan
    // records them, and the previews need the row ids that the scan returns.
    void SetUp() override
    {
        writeFile(root / "A.CR2", "raw A");
        writeFile(root / "A.JPG", "jpeg A");
        writeFile(root / "sub" / "C.NEF", "raw C");
        writeFile(root / "B.jpg", "jpeg B");
        // Exact milliseconds, so stored and real times can be set apart precisely.
        setModifiedTime(root / "A.CR2", 1'700'000'000, 250'000'000);
        opened.emplace(openShoot(root));
        rows = recordScan(*opened);
        // Four files give three rows, because A.JPG is the companion of A.CR2 and not a photograph
        // of its own.
        ASSERT_EQ(rows.size(), 3u);
        for (const auto &row : rows) {
            for (const char *tier : {"full", "compare"}) {
                // A preview file is named after the first eight characters of the image id, in a
                // folder for its tier. The same rule is repeated in previewPath().
                const fs::path preview = root / ".Quillmere/previews" / tier / (row.id.substr(0, 8) + ".jpg");
                writeTestJPEG(preview, TestJPEG{});
                setPreview(row.id, tier, "ready", preview.native());
            }
        }
    }
    void TearDown() override
    {
        if (opened)
            (void)opened->database->close();
    }

    AppDatabase &database() { return *opened->database; }
    // Finds a scanned record by its path relative to root. An unknown path fails the test but
    // still returns the first row, so that there is something to refer to; this relies on SetUp
    // having checked that rows is not empty.
    const ImageRecord &row(const std::string &relativePath)
    {
        for (const auto &r : rows)
            if (r.relativePath == relativePath)
                return r;
        ADD_FAILURE() << relativePath;
        return rows.front();
    }
    // Points one tier of one image at a file and sets its status. The tier becomes part of the
    // column name, and a tier other than "full" or "compare" selects the native path column. A
    // missing path is stored as NULL, while an empty string is stored as an empty string; both are
    // tested. Being an UPDATE, it does nothing for an image without a previews row.
    void setPreview(const std::string &imageID, const std::string &tier, const std::string &status,
                    const std::optional<std::string> &path)
    {
        const std::string column = tier == "full" ? "full_preview_path"
            : tier == "compare"                   ? "compare_preview_path"
                                                  : "native_preview_path";
        execute(database(),
                {"UPDATE previews SET " + tier + "_status = " + sqlText(status) + ", " + column + " = "
                 + (path ? sqlText(*path) : std::string("NULL")) + " WHERE image_id = " + sqlText(imageID)});
    }
    std::string previewPath(const std::string &relativePath, const std::string &tier)
    {
        return (root / ".Quillmere/previews" / tier / (row(relativePath).id.substr(0, 8) + ".jpg")).native();
    }
    void sql(const std::string &statement) { execute(database(), {statement}); }

    // Runs readiness with a token that is never cancelled. The project record is a parameter, so a
    // test can vary a setting in a copy without writing it to the database.
    Readiness check(const ProjectRecord &project)
    {
        CancelToken cancel;
        return ProjectService::readiness(root, project, database(), cancel);
    }
    Readiness check() { return check(opened->project); }
};

// Takes the contents of three tables as text before and after the call and expects them to be
// identical, besides checking the result and the main progress reports.
TEST_F(ReadyShoot, EverythingInPlaceResumesAtCullingAndWritesNothing)
{
    const std::string before = [&] {
        // A separate read-only connection, closed when the lambda returns and so before the
        // readiness call starts. NULL is written as a word to keep it apart from an empty value.
        SQLite::Database db((root / ".Quillmere/project.sqlite").string(), SQLite::OPEN_READONLY);
        std::string out;
        for (const char *table : {"projects", "images", "previews"}) {
            SQLite::Statement q(db, std::string("SELECT * FROM ") + table);
            while (q.executeStep())
                for (int i = 0; i < q.getColumnCount(); ++i)
                    out += q.getColumn(i).isNull() ? "NULL|" : q.getColumn(i).getString() + "|";
        }
        return out;
    }();

    std::mutex lock;
    std::vector<ProjectOpenUpdate> updates;
    CancelToken cancel;
    auto result = ProjectService::readinessWithProgress(
        root, opened->project, database(),
        [&](const ProjectOpenUpdate &u) {
            std::lock_guard guard(lock);
            updates.push_back(u);
        },
        cancel);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(*result, (ProjectReadiness{WorkflowStep::cull, std::nullopt}));

    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front(), (ProjectOpenUpdate{ProjectOpenStage::sources, 0, std::nullopt, QString()}));
    // Searched for anywhere in the list, since only the presence of this report is checked here;
    // the exact order has its own test below.
    EXPECT_TRUE(std::find(updates.begin(), updates.end(),
                          ProjectOpenUpdate{ProjectOpenStage::sources, 1, std::nullopt, QStringLiteral("sub")})
                != updates.end());
    EXPECT_TRUE(
        std::find(updates.begin(), updates.end(), ProjectOpenUpdate{ProjectOpenStage::previews, 0, 3, QString()})
        != updates.end());
    // The last report must say that 3 of 3 photographs were checked, so the count reaches its
    // total.
    EXPECT_EQ(updates.back().stage, ProjectOpenStage::previews);
    EXPECT_EQ(updates.back().completed, 3);
    EXPECT_EQ(updates.back().total, std::optional<qint64>(3));

    // Nothing in the catalogue or the folder changed.
    (void)opened->database->close();
    SQLite::Database db((root / ".Quillmere/project.sqlite").string(), SQLite::OPEN_READONLY);
    std::string after;
    for (const char *table : {"projects", "images", "previews"}) {
        SQLite::Statement q(db, std::string("SELECT * FROM ") + table);
        while (q.executeStep())
            for (int i = 0; i < q.getColumnCount(); ++i)
                after += q.getColumn(i).isNull() ? "NULL|" : q.getColumn(i).getString() + "|";
    }
    EXPECT_EQ(after, before);
    // The database was closed above; emptying this keeps TearDown from closing it a second time.
    opened.reset();
}

// The catalogue is read while the folder is walked; the reports still come in
// the order of a read followed by the walk: the start, then what the walk
// found, in its order, then the previews.
TEST(ReadinessTest, ReportsTheWalkInItsOrderAfterTheStart)
{
    TempDir dir("ready-order");
    const fs::path root = resolvingSymlinksInPath(dir / "shoot");
    for (int folder = 0; folder < 3; ++folder) {
        for (int i = 0; i < 40; ++i) {
            const std::string base = "card" + std::to_string(folder) + "/IMG_" + std::to_string(100 + i);
            writeFile(root / (base + ".NEF"), "raw " + base);
            if (i % 4 == 0)
                writeFile(root / (base + ".JPG"), "jpeg " + base);
        }
        // No RAW file shares this name, so it counts as a photograph of its own. Each folder then
        // holds 40 RAW files and this one, and the 10 JPG companions add nothing: 3 × 41 = 123.
        writeFile(root / ("card" + std::to_string(folder)) / "solo.jpeg", "solo");
    }
    auto opened = openShoot(root);
    const std::vector<ImageRecord> rows = recordScan(opened);
    ASSERT_EQ(rows.size(), 123u);

    std::vector<ProjectOpenUpdate> expected{{ProjectOpenStage::sources, 0, std::nullopt, QString()}};
    // A direct scan of the same folder supplies the expected order and counts, so the test does
    // not have to assume how the walk orders its entries.
    ASSERT_TRUE(FileScanner::scan(opened.root, {}, [&](const QString &name, qint64 found) {
        expected.push_back(ProjectOpenUpdate{ProjectOpenStage::sources, found, std::nullopt, name});
    }));
    expected.push_back(ProjectOpenUpdate{ProjectOpenStage::previews, 0, 123, QString()});

    // Repeated because the catalogue is read while the walk goes on: a single run could show the
    // right order by lucky timing.
    for (int run = 0; run < 3; ++run) {
        std::vector<ProjectOpenUpdate> updates;
        CancelToken cancel;
        auto result = ProjectService::readinessWithProgress(
            opened.root, opened.project, *opened.database, [&](const ProjectOpenUpdate &u) { updates.push_back(u); },
            cancel);
        ASSERT_TRUE(result) << describe(result);
        EXPECT_EQ(*result, (ProjectReadiness{WorkflowStep::generate, needing(123)}));
        // After the expected start, walk and "0 of 123" reports there must be exactly one more
        // report for each photograph.
        ASSERT_EQ(updates.size(), expected.size() + 123);
        EXPECT_EQ(std::vector<ProjectOpenUpdate>(updates.begin(), updates.begin() + expected.size()), expected);
        for (std::size_t i = expected.size(); i < updates.size(); ++i) {
            EXPECT_EQ(updates[i].stage, ProjectOpenStage::previews);
            // The first report after the expected ones must say 1 and the last 123, without gaps
            // or repeats.
            EXPECT_EQ(updates[i].completed, qint64(i - expected.size() + 1));
        }
    }
    ASSERT_TRUE(opened.database->close());
}

// A.CR2 is on disk, but no scan has been recorded, so the catalogue has no images to compare. The
// answer is the scan step without a message, and the empty update list shows that no walk was
// reported.
TEST(ReadinessTest, AShootWithoutImagesStartsAtTheScanWithoutScanning)
{
    TempDir dir("ready-empty");
    writeFile(dir / "A.CR2", "raw");
    auto opened = openShoot(dir.path());
    std::vector<ProjectOpenUpdate> updates;
    CancelToken cancel;
    auto result = ProjectService::readinessWithProgress(
        opened.root, opened.project, *opened.database, [&](const ProjectOpenUpdate &u) { updates.push_back(u); },
        cancel);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (ProjectReadiness{WorkflowStep::scan, std::nullopt}));
    EXPECT_TRUE(updates.empty());
    ASSERT_TRUE(opened.database->close());
}

// One change to a fresh ReadyShoot and the readiness expected afterwards. The name becomes part of
// the test name.
struct SourceCase {
    const char *name;
    std::function<void(ReadyShoot &)> change;
    ProjectReadiness expected;
};

// The clause begins with a space because it is appended directly to an UPDATE statement.
std::string whereRow(ReadyShoot &s, const std::string &relativePath)
{
    return " WHERE id = " + sqlText(s.row(relativePath).id);
}

const ProjectReadiness cullReadiness{WorkflowStep::cull, std::nullopt};

// Must stay below oneNewText and cullReadiness, which it copies while globals are initialised in
// order of definition. Missing stored values, or a stored status of missing or changed, count as a
// change even though the file is untouched. A companion that comes or goes changes its RAW
// photograph and is not counted as new or missing. A.CR2 was scanned at 250 ms: 249 and 251 ms
// still match, while 248.9 and 251.1 ms do not, so a difference of exactly one millisecond is
// tolerated.
const SourceCase sourceCases[] = {
    {"NewFile", [](ReadyShoot &s) { writeFile(s.root / "D.ARW", "raw D"); }, {WorkflowStep::scan, oneNewText}},
    {"MissingFile", [](ReadyShoot &s) { fs::remove(s.root / "sub/C.NEF"); }, {WorkflowStep::scan, since(0, 0, 1)}},
    {"MissingAgain",
     [](ReadyShoot &s) {
         // The catalogue already says missing and the file is indeed gone, yet it is still
         // reported: the counts describe the present state, not only what is new since the status
         // was stored.
         fs::remove(s.root / "sub/C.NEF");
         s.sql("UPDATE images SET status = 'missing'" + whereRow(s, "sub/C.NEF"));
     },
     {WorkflowStep::scan, since(0, 0, 1)}},
    {"ContentChanged",
     [](ReadyShoot &s) { writeFile(s.root / "B.jpg", "other B"); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"NoStoredSize",
     [](ReadyShoot &s) { s.sql("UPDATE images SET file_size = NULL" + whereRow(s, "B.jpg")); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"NoStoredTime",
     [](ReadyShoot &s) { s.sql("UPDATE images SET modified_at = NULL" + whereRow(s, "B.jpg")); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"NoStoredFingerprint",
     [](ReadyShoot &s) { s.sql("UPDATE images SET hash_short = NULL" + whereRow(s, "B.jpg")); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"BackAfterMissing",
     [](ReadyShoot &s) { s.sql("UPDATE images SET status = 'missing'" + whereRow(s, "A.CR2")); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"StillChanged",
     [](ReadyShoot &s) { s.sql("UPDATE images SET status = 'changed'" + whereRow(s, "A.CR2")); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"CompanionGone", [](ReadyShoot &s) { fs::remove(s.root / "A.JPG"); }, {WorkflowStep::scan, since(0, 1, 0)}},
    {"CompanionArrived",
     [](ReadyShoot &s) { writeFile(s.root / "sub/C.jpg", "jpeg C"); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"CompanionPathDiffers",
     [](ReadyShoot &s) { s.sql("UPDATE images SET jpeg_companion_path = '/elsewhere/A.JPG'" + whereRow(s, "A.CR2")); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"StrayCompanionPath",
     [](ReadyShoot &s) { s.sql("UPDATE images SET jpeg_companion_path = '/x/C.jpg'" + whereRow(s, "sub/C.NEF")); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    // A catalogued JPEG of its own is never taken as a new RAW file's companion.
    {"RawBesideCataloguedJpeg",
     [](ReadyShoot &s) { writeFile(s.root / "B.NEF", "raw B"); },
     {WorkflowStep::scan, oneNewText}},
    {"TimeOneMillisecondLater", [](ReadyShoot &s) { setModifiedTime(s.root / "A.CR2", 1'700'000'000, 251'000'000); },
     cullReadiness},
    {"TimeOneMillisecondEarlier", [](ReadyShoot &s) { setModifiedTime(s.root / "A.CR2", 1'700'000'000, 249'000'000); },
     cullReadiness},
    {"TimeJustOverLater",
     [](ReadyShoot &s) { setModifiedTime(s.root / "A.CR2", 1'700'000'000, 251'100'000); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"TimeJustOverEarlier",
     [](ReadyShoot &s) { setModifiedTime(s.root / "A.CR2", 1'700'000'000, 248'900'000); },
     {WorkflowStep::scan, since(0, 1, 0)}},
    {"AllThreeKinds",
     [](ReadyShoot &s) {
         // Two new files, one of them with an upper-case extension, one changed and one removed
         // give since(2, 1, 1), so the three counts are kept apart.
         writeFile(s.root / "new1.dng", "n1");
         writeFile(s.root / "new2.JPEG", "n2");
         writeFile(s.root / "B.jpg", "B changed");
         fs::remove(s.root / "sub/C.NEF");
     },
     {WorkflowStep::scan, since(2, 1, 1)}},
    {"HiddenAndUnsupportedFilesDoNotCount",
     [](ReadyShoot &s) {
         // The CR2 is ignored because its folder is hidden, and the sidecar beside A.CR2 is
         // neither a photograph nor a change to one.
         writeFile(s.root / ".trash/X.CR2", "x");
         writeFile(s.root / "notes.txt", "x");
         writeFile(s.root / "A.xmp", "<x/>");
     },
     cullReadiness},
};

// The parameter is an index into sourceCases. Each case runs with its own SetUp, so a change never
// reaches the next one.
class SourcesTest : public ReadyShoot, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SourcesTest, ComparesTheFolderWithTheCatalogue)
{
    const SourceCase &c = sourceCases[GetParam()];
    c.change(*this);
    auto result = check();
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(*result, c.expected) << describe(result);
}

// The range follows the size of the table, so a new row is run without further changes. GoogleTest
// requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SourcesTest, ::testing::Range<std::size_t>(0, std::size(sourceCases)),
                         [](const auto &info) { return std::string(sourceCases[info.param].name); });

// Breaks one preview at a time and expects the generate step with the number of photographs
// affected, not the number of broken files.
TEST_F(ReadyShoot, DamagedOrStrayPreviewsNeedGenerating)
{
    TempDir other("ready-other");
    // An intact JPEG in another shoot's preview folder, so its location is the only reason to
    // reject it.
    const fs::path foreign = other / ".Quillmere/previews/full/x.jpg";
    writeTestJPEG(foreign, TestJPEG{});
    const std::string aFull = previewPath("A.CR2", "full");
    const std::string bCompare = previewPath("B.jpg", "compare");

    struct Case {
        const char *name;
        std::function<void()> change;
        int needing;
    };
    // The order is part of the test. TwoPhotographs relies on NoPreviewsRow having just removed
    // the row of C: B and C then make two.
    const Case cases[] = {
        {"NotReady", [&] { setPreview(row("A.CR2").id, "full", "processing", aFull); }, 1},
        {"NoPath", [&] { setPreview(row("A.CR2").id, "full", "ready", std::nullopt); }, 1},
        {"EmptyPath", [&] { setPreview(row("A.CR2").id, "full", "ready", std::string()); }, 1},
        {"AnotherShootsFolder", [&] { setPreview(row("A.CR2").id, "full", "ready", foreign.native()); }, 1},
        {"WrongTierFolder", [&] { setPreview(row("A.CR2").id, "full", "ready", bCompare); }, 1},
        {"FileMissing", [&] { fs::remove(aFull); }, 1},
        {"Truncated",
         [&] {
             // The shortened copy is written to a second file and renamed over the original,
             // because the original is the source being read.
             writeTruncatedCopy(bCompare, bCompare + ".part", 200);
             fs::rename(bCompare + ".part", bCompare);
         },
         1},
        {"PNGUnderAJPEGName", [&] { writeFile(aFull, makePNG(16, 16, true)); }, 1},
        {"LinkToAGoodPreview",
         [&] {
             // The old file has to go first, since a symbolic link cannot be created over an
             // existing path. The link leads to an intact JPEG and is still not accepted.
             fs::remove(aFull);
             fs::create_symlink(bCompare, aFull);
         },
         1},
        {"NoPreviewsRow", [&] { sql("DELETE FROM previews WHERE image_id = " + sqlText(row("sub/C.NEF").id)); }, 1},
        // Both tiers of B broken, and C still without a row: two photographs.
        {"TwoPhotographs",
         [&] {
             fs::remove(previewPath("B.jpg", "full"));
             fs::remove(bCompare);
         },
         2},
    };
    // The single cases are put right after each; the last two build up.
    for (const Case &c : cases) {
        c.change();
        auto result = check();
        ASSERT_TRUE(result) << c.name << ": " << describe(result);
        EXPECT_EQ(*result, (ProjectReadiness{WorkflowStep::generate, needing(c.needing)}))
            << c.name << ": " << describe(result);
        // NoPreviewsRow is left as it is, because setPreview() only updates existing rows and
        // could not bring the deleted one back.
        if (c.needing == 1 && std::string_view(c.name) != "NoPreviewsRow") {
            // Put things right again for the next single case.
            for (const auto &r : rows)
                for (const char *tier : {"full", "compare"}) {
                    const fs::path p = previewPath(r.relativePath, tier);
                    // Removing first matters after the link case: the new JPEG then becomes a
                    // regular file and cannot be written through the link into B's compare
                    // preview. A file that is already gone is no error here.
                    fs::remove(p);
                    writeTestJPEG(p, TestJPEG{});
                    setPreview(r.id, tier, "ready", p.native());
                }
            // Shows that the repair worked, so a failure in the next case belongs to that case
            // alone.
            auto repaired = check();
            ASSERT_TRUE(repaired && *repaired == cullReadiness) << c.name << ": " << describe(repaired);
        }
    }
}

TEST_F(ReadyShoot, NativePreviewsAreCheckedOnlyForRawFilesWhenTheProjectMakesThem)
{
    ProjectRecord withNative = opened->project;
    // Only this copy asks for native previews; opened->project stays as it was and is used for the
    // last check.
    withNative.previewNativeLongEdge = 1;
    auto result = check(withNative);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (ProjectReadiness{WorkflowStep::generate, needing(2)})); // A.CR2 and C.NEF, never B.jpg

    for (const char *relative : {"A.CR2", "sub/C.NEF"}) {
        const fs::path p = previewPath(relative, "native");
        writeTestJPEG(p, TestJPEG{});
        setPreview(row(relative).id, "native", "ready", p.native());
    }
    EXPECT_EQ(check(withNative).value_or(ProjectReadiness{}), cullReadiness);
    // Off, even a broken native reference is not looked at.
    setPreview(row("A.CR2").id, "native", "failed", std::nullopt);
    EXPECT_EQ(check().value_or(ProjectReadiness{}), cullReadiness);
}

TEST_F(ReadyShoot, AFolderThatCannotBeScannedKeepsTheWorkAndAsksForARescan)
{
    const fs::path away = dir / "away";
    fs::rename(root, away);
    auto result = check();
    // Moved back before the assertions, since a failing ASSERT would leave the test with the
    // folder still under its other name.
    fs::rename(away, root);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(*result,
              (ProjectReadiness{WorkflowStep::scan,
                                QStringLiteral("Your saved work is intact, but this folder could not be "
                                               "verified: Folder does not exist: ")
                                    + QString::fromStdString(root.native())
                                    + QStringLiteral(". Re-scan when the folder is available.")}));
}

TEST_F(ReadyShoot, FoldersThatCannotBeReadLeadBackToTheScanPage)
{
    // The nesting makes the walk need more open folders than the limit below allows. The file at
    // the bottom is not in the catalogue, yet the expected message gives no counts, because an
    // incomplete walk cannot supply them.
    writeFile(root / "d1/d2/d3/d4/d5/d6/d7/d8/deep.CR2", "deep");
    Readiness result;
    {
        // Limited to this block, so that the assertions and TearDown run without it.
        DescriptorLimit limit(4);
        result = check();
    }
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(*result,
              (ProjectReadiness{WorkflowStep::scan,
                                QStringLiteral("Some folders could not be checked. Re-scan to review the "
                                               "issues before continuing. Your saved ratings have not "
                                               "changed.")}));
}

// Such a name is never catalogued, so asking for a re-scan would ask for ever.
TEST_F(ReadyShoot, ItemsSkippedForTheirNamesDoNotAskForARescan)
{
    // These bytes are not valid UTF-8. The first name is bad in the file itself, the second in its
    // folder, where even a well-named D.CR2 is passed over.
    writeFile(root / "bad\xff.CR2", "raw");
    writeFile(root / "bad\xfe" / "D.CR2", "raw D");
    auto result = check();
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(*result, (ProjectReadiness{WorkflowStep::cull, std::nullopt}));
}

TEST_F(ReadyShoot, CancellingDuringTheDiscoveryScanIsACancellationNotANotice)
{
    // Gives the walk plenty left to find when the callback cancels at the second photograph. The
    // result must then be the cancellation error and not a message about folders that could not be
    // checked.
    for (int i = 0; i < 20; ++i)
        writeFile(root / "more" / ("X" + std::to_string(i) + ".CR2"), "x");
    CancelToken cancel;
    auto result = ProjectService::readinessWithProgress(
        root, opened->project, database(),
        [&](const ProjectOpenUpdate &u) {
            if (u.stage == ProjectOpenStage::sources && u.completed >= 2)
                cancel.cancel();
        },
        cancel);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<OperationCancelled>(result.error())) << describe(result);
}

TEST_F(ReadyShoot, CancellingWhilePreviewsAreCheckedIsACancellation)
{
    CancelToken cancel;
    auto result = ProjectService::readinessWithProgress(
        root, opened->project, database(),
        [&](const ProjectOpenUpdate &u) {
            // Cancels after the first of three photographs, when the comparison with the folder is
            // already done.
            if (u.stage == ProjectOpenStage::previews && u.completed == 1)
                cancel.cancel();
        },
        cancel);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<OperationCancelled>(result.error()));
}

// A catalogued folder moved away and linked back: nothing is read through the
// link, the project opens again, the photographs under it count as missing
// and the message names the link and why it is not followed.
TEST_F(ReadyShoot, AFolderTurnedIntoALinkLeavesItsPhotographsMissingAndTheProjectOpens)
{
    TempDir outside("moved-card");
    // A rename works only within one file system, so both temporary folders have to be on the same
    // one.
    fs::rename(root / "sub", outside / "sub");
    fs::create_directory_symlink(outside / "sub", root / "sub");
    const ProjectRecord project = opened->project;
    ASSERT_TRUE(opened->database->close());
    opened.reset();

    CancelToken cancel;
    auto reopened = ProjectService::open(root, std::nullopt, {}, cancel);
    ASSERT_TRUE(reopened) << errorMessage(reopened.error()).toStdString();
    // Puts the reopened project back into the fixture, so that database(), check() and TearDown
    // use the new connection.
    opened.emplace(std::move(*reopened));
    // Opening must not replace stored paths with the place the link leads to: C.NEF stays recorded
    // under root/sub.
    for (const ImageRecord &image : allRows<ImageRecord>(database()))
        EXPECT_EQ(image.sourcePath, (root / image.relativePath).native()) << "paths kept as catalogued";

    auto result = check();
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(
        *result,
        (ProjectReadiness{WorkflowStep::scan,
                          QStringLiteral("Since your last scan: 0 new, 0 changed and 1 missing photographs. Re-scan to "
                                         "update the catalogue; your saved ratings are preserved. “sub” is a symbolic "
                                         "link, and Quillmere never follows a link out of the project folder, so the "
                                         "photographs under it count as missing. Move the folder back into the "
                                         "project to use them.")}))
        << describe(result);
}

// A card of many photographs, in folders of its own, moved away and linked
// back, and a second folder likewise: each link is named once, in the order
// the catalogue lists their photographs, however many are missing under it.
TEST(ReadinessTest, FoldersTurnedIntoLinksAreEachNamedOnceHoweverManyPhotographsTheyHold)
{
    TempDir dir("ready-links");
    TempDir outside("moved-cards");
    const fs::path root = resolvingSymlinksInPath(dir / "shoot");
    writeFile(root / "A.CR2", "raw A");
    for (int i = 0; i < 6; ++i) {
        writeFile(root / "card" / ("IMG_" + std::to_string(i) + ".CR2"), "raw card " + std::to_string(i));
        // The nested folder is reached through the link at "card", so the message must name only
        // "card" and not "day2".
        writeFile(root / "card" / "day2" / ("IMG_" + std::to_string(i) + ".NEF"), "raw day2 " + std::to_string(i));
    }
    writeFile(root / "second" / "B.CR2", "raw B");
    writeFile(root / "second" / "C.CR2", "raw C");
    auto opened = openShoot(root);
    // One photograph at the top, twelve under card and two under second make 15. Once both folders
    // are links, only A.CR2 is still found, which leaves 14 missing.
    ASSERT_EQ(recordScan(opened).size(), 15u);
    const ProjectRecord project = opened.project;
    ASSERT_TRUE(opened.database->close());

    for (const char *folder : {"card", "second"}) {
        fs::rename(root / folder, outside / folder);
        fs::create_directory_symlink(outside / folder, root / folder);
    }
    CancelToken cancel;
    auto reopened = ProjectService::open(root, std::nullopt, {}, cancel);
    ASSERT_TRUE(reopened) << errorMessage(reopened.error()).toStdString();
    auto result = ProjectService::readiness(root, project, *reopened->database, cancel);
    (void)reopened->database->close();
    ASSERT_TRUE(result) << describe(result);
    // With two links the added text switches to the plural and lists both names in one sentence.
    EXPECT_EQ(*result,
              (ProjectReadiness{WorkflowStep::scan,
                                since(0, 0, 14)
                                    + QStringLiteral(" “card”, “second” are symbolic links, and Quillmere never "
                                                     "follows a link out of the project folder, so the photographs "
                                                     "under them count as missing. Move the folders back into the "
                                                     "project to use them.")}))
        << describe(result);
}

} // namespace
} // namespace quillmere
