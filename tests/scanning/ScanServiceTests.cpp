#include "scanning/ScanService.h"

#include "ScanTestSupport.h"
#include "catalogue/PreviewRecord.h"
#include "scanning/ProgressReporter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <latch>
#include <sys/stat.h>

#include <algorithm>
#include <future>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::OpenedShoot;
using testing::TempDir;
using testing::writeFile;

class ScanServiceTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scanTestApplication(); }
};

// The shoot most tests scan: pairs, JPEG-only photographs, sidecars in each
// naming, hidden and linked items, a sidecar just over the cap, a text file.
void writeRichShoot(const fs::path &root)
{
    testing::writeDNG(root / "a" / "IMG_0001.DNG", 1);
    testing::writeJPEG(root / "a" / "IMG_0001.JPG", std::nullopt, 1);
    testing::writeSidecar(root / "a" / "IMG_0001.xmp", 4);
    testing::writeDNG(root / "a" / "IMG_0002.DNG", 2);
    testing::writeSidecar(root / "a" / "IMG_0002.DNG.xmp", -1);
    testing::writeDNG(root / "b" / "IMG_0003.dng", 3);
    testing::writeFile(root / "b" / "IMG_0003.XMP", XMPPacket::newSidecar(0).toStdString());
    testing::writeJPEG(root / "b" / "solo.jpg", "3", 2);
    testing::writeJPEG(root / "c" / "plain.jpeg", std::nullopt, 3);
    testing::writeDNG(root / "big" / "IMG_0005.DNG", 5);
    testing::writePaddedSidecar(root / "big" / "IMG_0005.xmp", 2, 1'048'577);
    testing::writeDNG(root / ".hidden" / "IMG_0009.DNG", 9);
    testing::writeDNG(root / ".outside" / "IMG_0010.DNG", 10);
    fs::create_directory_symlink(root / ".outside", root / "linked-folder");
    fs::create_symlink(root / "a" / "IMG_0002.DNG", root / "link.DNG");
    writeFile(root / "notes.txt", "not a photograph");
}

constexpr const char *bigSidecarWarning = "Rating was not imported: Could not parse XMP: Rating sidecar exceeds 1 MB";

TEST_F(ScanServiceTest, AFirstScanCataloguesEveryPhotographAndImportsTheRatingsOtherProgramsStored)
{
    TempDir dir("scan-first");
    writeRichShoot(dir.path());
    OpenedShoot shoot(dir.path());

    const ScanProgress &progress = shoot.scan();
    EXPECT_TRUE(progress.didFinish);
    EXPECT_FALSE(progress.isRunning);
    EXPECT_FALSE(shoot.service().isRunning());
    EXPECT_EQ(progress.error, std::nullopt);
    EXPECT_EQ(progress.totalFound, 6);
    EXPECT_EQ(progress.processed, 6);
    EXPECT_EQ(progress.jpegCount, 2);
    EXPECT_EQ(progress.jpegCompanionCount, 1);
    EXPECT_EQ(progress.existingXMPCount, 4);
    EXPECT_EQ(progress.importedRatingCount, 3);
    EXPECT_EQ(progress.unsupportedCount, 1);
    EXPECT_EQ(progress.foldersScanned, 4);
    EXPECT_EQ(progress.changedSinceLastScanCount, 0);
    EXPECT_EQ(progress.missingSinceLastScanCount, 0);
    ASSERT_EQ(progress.warnings.size(), 1u);
    EXPECT_EQ(progress.warnings[0].path.toStdString(), (dir / "big" / "IMG_0005.DNG").string());
    EXPECT_EQ(progress.warnings[0].message.toStdString(), bigSidecarWarning);
    EXPECT_EQ(progress.warnings[0].kind, ScanIssue::Kind::ratingImport);

    const auto images = testing::allRows<ImageRecord>(shoot.database());
    ASSERT_EQ(images.size(), 6u);
    auto pair = shoot.row<ImageRecord>("a/IMG_0001.DNG");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->status, "discovered");
    EXPECT_TRUE(pair->hasExistingXMP);
    EXPECT_TRUE(pair->hasJpegCompanion);
    EXPECT_EQ(pair->jpegCompanionPath, (dir / "a" / "IMG_0001.JPG").string());
    EXPECT_EQ(pair->fileExtension, "dng");
    EXPECT_EQ(pair->sourcePath, (dir / "a" / "IMG_0001.DNG").string());
    EXPECT_EQ(pair->captureTime, std::nullopt);
    EXPECT_EQ(pair->createdAt, pair->updatedAt);
    EXPECT_FALSE(shoot.row<ImageRecord>("a/IMG_0001.JPG"));  // a companion, not a photograph
    EXPECT_TRUE(shoot.row<ImageRecord>("big/IMG_0005.DNG")); // catalogued despite its warning
    EXPECT_FALSE(shoot.row<ImageRecord>("link.DNG"));

    struct Expected {
        const char *path;
        std::int64_t rating;
        const char *flag;
        const char *syncStatus;
        bool synced;
    };
    for (const Expected &e :
         {Expected{"a/IMG_0001.DNG", 4, "none", "synced", true},
          Expected{"a/IMG_0002.DNG", 0, "reject", "synced", true},
          Expected{"b/IMG_0003.dng", 0, "none", "synced", true}, Expected{"b/solo.jpg", 3, "none", "dirty", false}}) {
        SCOPED_TRACE(e.path);
        auto rating = shoot.row<RatingRecord>(e.path);
        ASSERT_TRUE(rating);
        EXPECT_EQ(rating->rating, e.rating);
        EXPECT_EQ(rating->flag, e.flag);
        EXPECT_EQ(rating->syncStatus, e.syncStatus);
        EXPECT_EQ(rating->syncedAt.has_value(), e.synced);
        EXPECT_EQ(rating->ratedAt, pair->createdAt); // the run's one timestamp
    }
    EXPECT_FALSE(shoot.row<RatingRecord>("c/plain.jpeg"));
    EXPECT_FALSE(shoot.row<RatingRecord>("big/IMG_0005.DNG"));
}

TEST_F(ScanServiceTest, ARescanFindsWhatChangedWhatWentMissingAndKeepsWhatTheCatalogueKnows)
{
    TempDir dir("scan-rescan");
    writeRichShoot(dir.path());
    OpenedShoot shoot(dir.path());
    ASSERT_TRUE(shoot.scan().didFinish);

    // Facts a later step recorded, a rating given in the application, a
    // ready preview and focus data of the photograph about to change.
    const std::string changedID = shoot.idOf("a/IMG_0002.DNG");
    const std::string keptID = shoot.idOf("a/IMG_0001.DNG");
    testing::execute(
        shoot.database(),
        {"UPDATE images SET camera_make = 'Kept', width = 6000, status = 'preview_ready' WHERE id = '" + keptID + "'",
         "UPDATE images SET camera_make = 'Dropped' WHERE id = '" + changedID + "'",
         "INSERT INTO previews (image_id, full_status, full_preview_path, full_generated_at, "
         "compare_status, native_status, focus_status, error_message) VALUES ('"
             + changedID
             + "', 'ready', '/x.jpg', '2026-01-01 00:00:00.000', 'ready', 'failed', "
               "'processing', 'old')",
         "INSERT INTO focus_metadata (image_id, available, confidence, source) VALUES ('" + changedID
             + "', 1, 'precise', 'exiftool')"});
    auto rated = shoot.database().setRating(shoot.idOf("b/solo.jpg"), 1);
    rated.waitForFinished();
    ASSERT_TRUE(rated.result().has_value());

    // The same size, a new fingerprint, the modification time put back.
    const fs::path changedFile = dir / "a" / "IMG_0002.DNG";
    struct stat before {};
    ASSERT_EQ(::stat(changedFile.c_str(), &before), 0);
    {
        std::string bytes = testing::readFile(changedFile);
        bytes[bytes.size() - 10] ^= 0x5A;
        writeFile(changedFile, bytes);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, changedFile.c_str(), times, 0), 0);
    ImageRecord changedRecord;
    changedRecord.relativePath = "a/IMG_0002.DNG";
    changedRecord.filename = "IMG_0002.DNG";
    const fs::path crop = ScanService::focusCropPath(dir.path(), shoot.projectID(), changedRecord);
    writeFile(crop, "crop");
    // Another sidecar value for a photograph rated in the application.
    testing::writeSidecar(dir / "b" / "solo.xmp", 5);
    fs::remove(dir / "c" / "plain.jpeg");

    const ScanProgress &progress = shoot.scan();
    ASSERT_TRUE(progress.didFinish);
    EXPECT_EQ(progress.totalFound, 5);
    EXPECT_EQ(progress.changedSinceLastScanCount, 1);
    EXPECT_EQ(progress.missingSinceLastScanCount, 1);
    // Rating warnings alone do not keep missing files from being marked.
    ASSERT_EQ(progress.warnings.size(), 1u);
    EXPECT_EQ(progress.warnings[0].kind, ScanIssue::Kind::ratingImport);

    auto kept = shoot.row<ImageRecord>("a/IMG_0001.DNG");
    EXPECT_EQ(kept->status, "preview_ready");
    EXPECT_EQ(kept->cameraMake, "Kept");
    EXPECT_EQ(kept->width, 6000);
    EXPECT_LT(kept->createdAt, kept->updatedAt);

    auto changed = shoot.row<ImageRecord>("a/IMG_0002.DNG");
    EXPECT_EQ(changed->status, "changed");
    EXPECT_EQ(changed->cameraMake, std::nullopt);
    auto preview = shoot.row<PreviewRecord>("a/IMG_0002.DNG");
    ASSERT_TRUE(preview);
    PreviewRecord pending;
    pending.imageID = changedID;
    EXPECT_EQ(*preview, pending);
    EXPECT_FALSE(shoot.row<FocusMetadataRecord>("a/IMG_0002.DNG"));
    EXPECT_FALSE(fs::exists(crop));
    EXPECT_EQ(shoot.row<RatingRecord>("a/IMG_0002.DNG")->flag, "reject"); // ratings untouched

    auto solo = shoot.row<RatingRecord>("b/solo.jpg");
    EXPECT_EQ(solo->rating, 1); // the application's rating wins over XMP

    auto missing = shoot.row<ImageRecord>("c/plain.jpeg");
    EXPECT_EQ(missing->status, "missing");
    EXPECT_EQ(missing->errorMessage, "Source file was not found during the latest scan.");

    // Already missing: written again, not counted again. Back unchanged:
    // discovered, without the message.
    EXPECT_EQ(shoot.scan().missingSinceLastScanCount, 0);
    EXPECT_EQ(shoot.row<ImageRecord>("c/plain.jpeg")->status, "missing");
    testing::writeJPEG(dir / "c" / "plain.jpeg", std::nullopt, 3);
    auto previous = *shoot.row<ImageRecord>("c/plain.jpeg");
    // Same content and the time recorded before it went away.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(previous.modifiedAt->time_since_epoch());
    const timespec back[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(seconds.count()),
                               static_cast<long>((*previous.modifiedAt - std::chrono::sys_seconds(seconds)).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "c" / "plain.jpeg").c_str(), back, 0), 0);
    const ScanProgress &after = shoot.scan();
    EXPECT_EQ(after.changedSinceLastScanCount, 0);
    auto returned = shoot.row<ImageRecord>("c/plain.jpeg");
    EXPECT_EQ(returned->status, "discovered");
    EXPECT_EQ(returned->errorMessage, std::nullopt);
}

TEST_F(ScanServiceTest, TheFoldersScannedCountGrowsWhileTheWalkRuns)
{
    TempDir dir("scan-folders");
    constexpr int folders = 20;
    for (int i = 0; i < folders; ++i)
        testing::writeJPEG(dir / ("card-" + std::to_string(i)) / "IMG.jpg", std::nullopt, i);
    OpenedShoot shoot(dir.path());
    std::vector<qint64> whileRunning;
    QObject::connect(&shoot.appState(), &AppState::scanProgressChanged, [&] {
        const ScanProgress &p = shoot.appState().scanProgress();
        if (p.isRunning && !p.didFinish)
            whileRunning.push_back(p.foldersScanned);
    });
    const ScanProgress &done = shoot.scan();
    EXPECT_EQ(done.foldersScanned, folders);
    ASSERT_FALSE(whileRunning.empty());
    // The first report of the walk already counts the folder it entered.
    EXPECT_GT(*std::max_element(whileRunning.begin(), whileRunning.end()), 0);
    EXPECT_TRUE(std::is_sorted(whileRunning.begin(), whileRunning.end()));
    EXPECT_LE(whileRunning.back(), folders);
}

TEST_F(ScanServiceTest, AnUntouchedFolderRescansWithNothingChangedOrMissing)
{
    TempDir dir("scan-untouched");
    writeRichShoot(dir.path());
    OpenedShoot shoot(dir.path());
    ASSERT_TRUE(shoot.scan().didFinish);
    auto before = testing::allRows<ImageRecord>(shoot.database());
    const ScanProgress &again = shoot.scan();
    EXPECT_EQ(again.changedSinceLastScanCount, 0);
    EXPECT_EQ(again.missingSinceLastScanCount, 0);
    // Photographs with imported ratings are not asked again.
    EXPECT_EQ(again.importedRatingCount, 0);
    auto after = testing::allRows<ImageRecord>(shoot.database());
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].status, before[i].status);
        EXPECT_EQ(after[i].createdAt, before[i].createdAt);
        EXPECT_EQ(after[i].errorMessage, before[i].errorMessage);
    }
}

// Whatever case its stored extension is written in: the catalogue may hold
// rows another writer made.
TEST_F(ScanServiceTest, AJpegCataloguedOnItsOwnStaysOneWhenARawFileJoinsIt)
{
    for (const char *stored : {"jpg", "JPG", "Jpeg"}) {
        SCOPED_TRACE(stored);
        TempDir dir("scan-own-jpeg");
        testing::writeJPEG(dir / "IMG_7.JPG", std::nullopt, 7);
        OpenedShoot shoot(dir.path());
        ASSERT_EQ(shoot.scan().totalFound, 1);
        ASSERT_TRUE(shoot.database().dbWriter().write([&](CatalogueConnection &db) {
            const DatabaseValue values[] = {std::string(stored)};
            return db.execute("UPDATE images SET extension = ?1", values);
        }));
        testing::writeDNG(dir / "IMG_7.DNG", 7);
        const ScanProgress &progress = shoot.scan();
        EXPECT_EQ(progress.totalFound, 2);
        EXPECT_EQ(progress.jpegCompanionCount, 0);
        EXPECT_EQ(shoot.row<ImageRecord>("IMG_7.JPG")->status, "discovered");
        EXPECT_FALSE(shoot.row<ImageRecord>("IMG_7.DNG")->hasJpegCompanion);
    }
}

// A photograph's identifier is the digest of the project's identifier, "|"
// and its relative path as UTF-8, whatever letters the path holds.
TEST(ScanRecordTest, APhotographsIdentifierIsThePairHashOfProjectAndPath)
{
    for (const char *relative : {"IMG_1.DNG", "Ordner/Bild Ä 1.jpg", "日本/写真.nef"}) {
        DiscoveredFile file;
        file.relativePath = QString::fromUtf8(relative);
        file.filename = file.relativePath.section(QLatin1Char('/'), -1);
        const ImageRecord record =
            ScanService::imageRecord(file, "6F1C2B7E-0000-4000-8000-00000000000A", catalogueNow());
        EXPECT_EQ(
            record.id,
            pairHash(QStringLiteral("6F1C2B7E-0000-4000-8000-00000000000A"), QString::fromUtf8(relative)).toStdString())
            << relative;
        EXPECT_EQ(record.relativePath, relative);
    }
}

// Names that are not UTF-8 cannot be catalogue text: two of them that differ
// only in such bytes once failed the whole scan on one identifier, and one
// alone was stored under a name that leads nowhere. They are skipped items
// now, with their bytes escaped, and the rest of the shoot is catalogued.
TEST_F(ScanServiceTest, NamesThatAreNotUTF8AreSkippedItemsAndTheRestIsCatalogued)
{
    TempDir dir("scan-bad-names");
    const fs::path root = dir.path();
    testing::writeDNG(root / "a" / "IMG_0001.DNG", 1);
    testing::writeJPEG(root / "a" / "IMG_0001.JPG", std::nullopt, 1);
    // A RAW file with its companion and sidecar, all under the same bad stem.
    testing::writeDNG(root / "a" / "raw\xff.DNG", 2);
    testing::writeJPEG(root / "a" / "raw\xff.JPG", std::nullopt, 2);
    testing::writeSidecar(root / "a" / "raw\xff.xmp", 4);
    testing::writeDNG(root / "bad\xff" / "inside.DNG", 3);
    testing::writeJPEG(root / "dup\xfe.jpg", std::nullopt, 4);
    testing::writeJPEG(root / "dup\xff.jpg", std::nullopt, 5);
    testing::writeJPEG(root / "ok.jpg", std::nullopt, 6);
    OpenedShoot shoot(root);

    const auto expectSkipped = [&](const ScanProgress &progress) {
        EXPECT_EQ(progress.error, std::nullopt);
        ASSERT_TRUE(progress.didFinish);
        EXPECT_EQ(progress.totalFound, 2);
        EXPECT_EQ(progress.jpegCompanionCount, 1);
        EXPECT_EQ(progress.existingXMPCount, 0);
        EXPECT_EQ(progress.foldersScanned, 1);
        const std::string top = root.native();
        const std::vector<std::pair<std::string, std::string>> expected{
            {top + "/a/raw\\xFF.DNG", "Skipped: the file name raw\\xFF.DNG"},
            {top + "/a/raw\\xFF.JPG", "Skipped: the file name raw\\xFF.JPG"},
            {top + "/a/raw\\xFF.xmp", "Skipped: the file name raw\\xFF.xmp"},
            {top + "/bad\\xFF", "Skipped with everything in it: the folder name bad\\xFF"},
            {top + "/dup\\xFE.jpg", "Skipped: the file name dup\\xFE.jpg"},
            {top + "/dup\\xFF.jpg", "Skipped: the file name dup\\xFF.jpg"},
        };
        ASSERT_EQ(progress.warnings.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const ScanIssue &warning = progress.warnings[i];
            EXPECT_EQ(warning.kind, ScanIssue::Kind::skipped) << i;
            EXPECT_EQ(warning.path.toStdString(), expected[i].first);
            EXPECT_EQ(warning.message.toStdString(),
                      expected[i].second + " is not valid UTF-8. Rename it to include it in the shoot.");
        }

        std::vector<std::string> stored;
        for (const ImageRecord &image : testing::allRows<ImageRecord>(shoot.database()))
            stored.push_back(image.relativePath + (image.hasJpegCompanion ? " +jpeg" : "")
                             + (image.hasExistingXMP ? " +xmp" : ""));
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, (std::vector<std::string>{"a/IMG_0001.DNG +jpeg", "ok.jpg"}));
    };
    expectSkipped(shoot.scan());

    // Skipped items do not make the walk incomplete: a photograph gone since
    // is still marked missing, and the scan after that is as before.
    fs::remove(root / "ok.jpg");
    const ScanProgress &second = shoot.scan();
    EXPECT_EQ(second.missingSinceLastScanCount, 1);
    EXPECT_EQ(shoot.row<ImageRecord>("ok.jpg")->status, "missing");
    testing::writeJPEG(root / "ok.jpg", std::nullopt, 6);
    expectSkipped(shoot.scan());
}

// A rating row touched in any way keeps the catalogue's word over XMP.
TEST_F(ScanServiceTest, OnlyPhotographsWithoutATouchedRatingTakeTheRatingFoundInXMP)
{
    TempDir dir("scan-touched");
    const std::vector<std::string> changes = {
        "", // untouched: takes the sidecar's 5
        "rated_at = '2026-01-01 00:00:00.000'",
        "flag = 'pick'",
        "color_label = 'red'",
        "keywords = 'k'",
        "synced_at = '2026-01-01 00:00:00.000'",
        "sync_status = 'dirty'",
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        testing::writeDNG(dir / ("IMG_" + std::to_string(i) + ".DNG"), int(i));
        testing::writeSidecar(dir / ("IMG_" + std::to_string(i) + ".xmp"), 5);
    }
    OpenedShoot shoot(dir.path());
    // Rows for images the scan will find: catalogue the shoot first with
    // plain sidecars, then give each its own kind of touch.
    ASSERT_TRUE(shoot.scan().didFinish);
    std::vector<std::string> statements;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string id = shoot.idOf("IMG_" + std::to_string(i) + ".DNG");
        statements.push_back("UPDATE ratings SET rating = 0, flag = 'none', color_label = NULL, keywords = NULL, "
                             "rated_at = NULL, synced_at = NULL, sync_status = 'not_synced' WHERE image_id = '"
                             + id + "'");
        if (!changes[i].empty())
            statements.push_back("UPDATE ratings SET " + changes[i] + " WHERE image_id = '" + id + "'");
    }
    testing::execute(shoot.database(), statements);

    const ScanProgress &progress = shoot.scan();
    EXPECT_EQ(progress.importedRatingCount, 1);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i]);
        EXPECT_EQ(shoot.row<RatingRecord>("IMG_" + std::to_string(i) + ".DNG")->rating, i == 0 ? 5 : 0);
    }
}

TEST_F(ScanServiceTest, ACancelledScanSaysSoAndLeavesTheCatalogueAsItWas)
{
    TempDir dir("scan-cancel");
    writeRichShoot(dir.path());
    OpenedShoot shoot(dir.path());
    ASSERT_TRUE(shoot.scan().didFinish);
    fs::remove(dir / "c" / "plain.jpeg");
    testing::writeDNG(dir / "a" / "IMG_0020.DNG", 20);
    const auto images = testing::allRows<ImageRecord>(shoot.database());
    const auto ratings = testing::allRows<RatingRecord>(shoot.database());

    // Hold the catalogue so the job waits at its first read, then cancel.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto holder = shoot.database().dbWriter().readAsync([released](CatalogueConnection &) { released.wait(); });
    QFuture<void> run = shoot.start();
    EXPECT_TRUE(shoot.service().isRunning());
    EXPECT_TRUE(shoot.appState().scanProgress().isRunning);
    EXPECT_FALSE(shoot.appState().isIdle());
    shoot.service().cancelToken().cancel();
    release.set_value();
    testing::waitFor(run);

    const ScanProgress &progress = shoot.appState().scanProgress();
    EXPECT_EQ(progress.error, QStringLiteral("Scan cancelled."));
    EXPECT_FALSE(progress.didFinish);
    EXPECT_FALSE(progress.isRunning);
    EXPECT_FALSE(shoot.service().isRunning());
    EXPECT_EQ(testing::allRows<ImageRecord>(shoot.database()), images);
    EXPECT_EQ(testing::allRows<RatingRecord>(shoot.database()), ratings);

    // cancelAndWait with nothing running returns at once; the next scan runs.
    auto waited = shoot.service().cancelAndWait();
    EXPECT_TRUE(waited.isFinished());
    const ScanProgress &next = shoot.scan();
    EXPECT_TRUE(next.didFinish);
    EXPECT_EQ(next.missingSinceLastScanCount, 1);
}

TEST_F(ScanServiceTest, CancelAndWaitStopsARunningScanAndReturnsOnceItEnded)
{
    TempDir dir("scan-cancel-wait");
    writeRichShoot(dir.path());
    OpenedShoot shoot(dir.path());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto holder = shoot.database().dbWriter().readAsync([released](CatalogueConnection &) { released.wait(); });
    QFuture<void> run = shoot.start();
    QFuture<void> waited = shoot.service().cancelAndWait();
    EXPECT_FALSE(waited.isFinished());
    release.set_value();
    testing::waitFor(waited);
    EXPECT_FALSE(shoot.service().isRunning());
    testing::waitFor(run);
    EXPECT_EQ(shoot.appState().scanProgress().error, QStringLiteral("Scan cancelled."));
    EXPECT_TRUE(testing::allRows<ImageRecord>(shoot.database()).empty());
}

TEST_F(ScanServiceTest, AMissingRootFolderFailsTheScanWithTheWalksText)
{
    TempDir dir("scan-missing-root");
    OpenedShoot shoot(dir.path());
    const fs::path gone = dir / "gone";
    testing::waitFor(
        shoot.service().scan(gone, shoot.opened.project, shoot.opened.database, shoot.appState().scanHost()));
    const ScanProgress &progress = shoot.appState().scanProgress();
    EXPECT_EQ(progress.error,
              QStringLiteral("Scan failed: Folder does not exist: ") + QString::fromStdString(gone.string()));
    EXPECT_FALSE(progress.didFinish);
    EXPECT_FALSE(progress.isRunning);
}

// The shoot's own folder is held without following a link: a link in its
// place (another program's swap) is not a folder to scan, however real the
// folder it leads to.
TEST_F(ScanServiceTest, ARootThatIsAFileOrALinkIsNotAFolderToScan)
{
    TempDir dir("scan-root-kinds");
    testing::writeDNG(dir / "shoot" / "IMG_1.DNG", 1);
    OpenedShoot shoot(dir / "shoot");
    writeFile(dir / "file", "not a folder");
    fs::create_directory_symlink(dir / "shoot", dir / "alias");
    for (const fs::path &root : {dir / "file", dir / "alias"}) {
        SCOPED_TRACE(root.native());
        testing::waitFor(
            shoot.service().scan(root, shoot.opened.project, shoot.opened.database, shoot.appState().scanHost()));
        const ScanProgress &progress = shoot.appState().scanProgress();
        EXPECT_EQ(progress.error,
                  QStringLiteral("Scan failed: Not a folder: ") + QString::fromStdString(root.string()));
        EXPECT_FALSE(progress.didFinish);
    }
    EXPECT_TRUE(testing::allRows<ImageRecord>(shoot.database()).empty());
}

struct GateCase {
    const char *name;
    // What makes the service refuse; a ticket it takes is held for the test.
    CatalogueWorkTicket (*apply)(OpenedShoot &);
};

class ScanGateTest : public ScanServiceTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ScanGateTest, ARefusedStartChangesNothing)
{
    TempDir dir("scan-gate");
    testing::writeDNG(dir / "IMG_1.DNG", 1);
    OpenedShoot shoot(dir.path());
    ScanProgress marker;
    marker.operationID = QUuid::createUuid();
    marker.totalFound = 42;
    shoot.appState().setScanProgress(marker);
    const CatalogueWorkTicket held = GetParam().apply(shoot);

    QFuture<void> refused = shoot.start();
    EXPECT_TRUE(refused.isFinished());
    EXPECT_FALSE(shoot.service().isRunning());
    testing::drainEvents();
    EXPECT_EQ(shoot.appState().scanProgress().operationID, marker.operationID);
    EXPECT_EQ(shoot.appState().scanProgress().totalFound, 42);
    EXPECT_FALSE(shoot.appState().scanProgress().isRunning);
    EXPECT_TRUE(testing::allRows<ImageRecord>(shoot.database()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Gates, ScanGateTest,
    ::testing::Values(GateCase{"closing",
                               [](OpenedShoot &s) {
                                   s.appState().setIsClosingProject(true);
                                   return CatalogueWorkTicket();
                               }},
                      GateCase{"catalogueWork", [](OpenedShoot &s) { return s.appState().catalogueWork().tryBegin(); }},
                      GateCase{"managingStorage",
                               [](OpenedShoot &s) {
                                   s.appState().setIsManagingStorage(true);
                                   return CatalogueWorkTicket();
                               }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScanServiceTest, ASecondStartWhileAScanRunsIsRefused)
{
    TempDir dir("scan-twice");
    testing::writeDNG(dir / "IMG_1.DNG", 1);
    OpenedShoot shoot(dir.path());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto holder = shoot.database().dbWriter().readAsync([released](CatalogueConnection &) { released.wait(); });
    QFuture<void> first = shoot.start();
    const auto operation = shoot.appState().scanProgress().operationID;
    QFuture<void> second = shoot.start();
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(shoot.appState().scanProgress().operationID, operation);
    release.set_value();
    testing::waitFor(first);
    EXPECT_TRUE(shoot.appState().scanProgress().didFinish);
    EXPECT_EQ(shoot.appState().scanProgress().totalFound, 1);
}

TEST_F(ScanServiceTest, AnOutcomeForAReplacedProgressRecordIsDropped)
{
    TempDir dir("scan-replaced");
    testing::writeDNG(dir / "IMG_1.DNG", 1);
    OpenedShoot shoot(dir.path());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto holder = shoot.database().dbWriter().readAsync([released](CatalogueConnection &) { released.wait(); });
    QFuture<void> run = shoot.start();
    shoot.appState().setScanProgress(ScanProgress{}); // as opening another shoot does
    release.set_value();
    testing::waitFor(run);
    const ScanProgress &progress = shoot.appState().scanProgress();
    EXPECT_EQ(progress.operationID, std::nullopt);
    EXPECT_FALSE(progress.didFinish);
    EXPECT_EQ(progress.totalFound, 0);
    EXPECT_FALSE(shoot.service().isRunning());
    // The catalogue still holds the run's work: only its report is dropped.
    EXPECT_EQ(testing::allRows<ImageRecord>(shoot.database()).size(), 1u);
}

// saveScanResults on its own, against a real catalogue.
class SaveScanResultsTest : public ScanServiceTest {
protected:
    void SetUp() override
    {
        ScanServiceTest::SetUp();
        testing::writeDNG(dir / "IMG_1.DNG", 1);
        testing::writeDNG(dir / "IMG_2.DNG", 2);
        shoot = std::make_unique<OpenedShoot>(dir.path());
        ASSERT_TRUE(shoot->scan().didFinish);
        stored = *shoot->row<ImageRecord>("IMG_1.DNG");
    }

    struct Saved {
        std::expected<void, ScanError> result;
        std::vector<ScanRecordEntry> records;
        qint64 missing = 0, changed = 0, imported = 0;
    };

    Saved save(std::vector<ScanRecordEntry> records, const ScanResult &result = {},
               std::unordered_map<std::string, RatingImport::Value> imported = {}, bool cancelled = false,
               Timestamp now = catalogueNow())
    {
        Saved saved{{}, std::move(records)};
        CancelToken token;
        if (cancelled)
            token.cancel();
        std::optional<std::expected<void, ScanError>> inner;
        auto written =
            shoot->database().dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
                inner = ScanService::saveScanResults(db, token, result, saved.records, shoot->projectID(),
                                                     saved.missing, now, saved.changed, imported, saved.imported);
                if (!*inner)
                    return std::unexpected(AppDatabaseError::databaseError(1, "rolled back"));
                return {};
            });
        saved.result = *inner;
        return saved;
    }

    ScanRecordEntry entryFor(const ImageRecord &row) { return ScanRecordEntry{row, false}; }

    TempDir dir{"scan-save"};
    std::unique_ptr<OpenedShoot> shoot;
    ImageRecord stored;
};

// The scan begins its write before its records are built: the write stamps
// the rows meanwhile and looks at the records only once it is told they are
// built, so none is taken for gone or new on what it held before.
TEST_F(SaveScanResultsTest, RecordsBuiltWhileTheWriteBeginsAreLookedAtOnlyOnceBuilt)
{
    const Timestamp now = catalogueNow();
    std::vector<ScanRecordEntry> records(2);
    std::vector<ImageRecord> built;
    for (const char *path : {"IMG_1.DNG", "IMG_2.DNG"}) {
        ImageRecord row = *shoot->row<ImageRecord>(path);
        row.createdAt = row.updatedAt = now;
        built.push_back(row);
    }
    qint64 missing = 0, changed = 0, imported = 0;
    int told = 0;
    CancelToken token;
    std::optional<std::expected<void, ScanError>> inner;
    auto written =
        shoot->database().dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            const auto noRating = [](std::size_t) -> std::expected<const RatingImport::Value *, ScanError> {
                return nullptr;
            };
            inner = ScanService::saveScanResults(
                db, token, ScanResult{}, records, shoot->projectID(), missing, now, changed, noRating, imported,
                nullptr, nullptr, [&] {
                    ++told;
                    const DatabaseValue time = formatDatabaseTimestamp(now);
                    auto stamped =
                        db.fetchInteger("SELECT COUNT(*) FROM images WHERE updated_at = ?1", std::span(&time, 1));
                    EXPECT_EQ(stamped.value_or(std::nullopt), 2); // the stamp came first
                    for (std::size_t i = 0; i < built.size(); ++i)
                        records[i] = entryFor(built[i]);
                });
            return {};
        });
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(inner && inner->has_value());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(changed, 0);
    for (const char *path : {"IMG_1.DNG", "IMG_2.DNG"}) {
        const auto row = shoot->row<ImageRecord>(path);
        ASSERT_TRUE(row) << path;
        EXPECT_NE(row->status, "missing") << path;
        EXPECT_EQ(row->updatedAt, truncatedToMilliseconds(now)) << path;
    }
}

TEST_F(SaveScanResultsTest, AModificationTimeWithinAMillisecondIsUnchanged)
{
    struct Case {
        const char *name;
        void (*alter)(ImageRecord &);
        bool changed;
    };
    const Case cases[] = {
        {"0.5 ms later", [](ImageRecord &r) { *r.modifiedAt += std::chrono::microseconds(500); }, false},
        {"2 ms later", [](ImageRecord &r) { *r.modifiedAt += std::chrono::milliseconds(2); }, true},
        {"other size", [](ImageRecord &r) { *r.fileSize += 1; }, true},
        {"other fingerprint", [](ImageRecord &r) { r.hashShort = std::string(32, 'f'); }, true},
        {"no fingerprint", [](ImageRecord &r) { r.hashShort.reset(); }, true},
        {"new companion only",
         [](ImageRecord &r) {
             r.hasJpegCompanion = true;
             r.jpegCompanionPath = "/x.jpg";
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImageRecord record = stored;
        record.status = "discovered";
        c.alter(record);
        Saved saved = save({entryFor(record)});
        ASSERT_TRUE(saved.result.has_value());
        EXPECT_EQ(saved.changed, c.changed ? 1 : 0);
        EXPECT_EQ(saved.records[0].changed, c.changed);
        EXPECT_EQ(shoot->row<ImageRecord>("IMG_1.DNG")->status, c.changed ? "changed" : "discovered");
        auto restored = shoot->database().dbWriter().write(
            [&](CatalogueConnection &db) { return RecordStore::update(db, stored); });
        ASSERT_TRUE(restored.has_value());
    }
}

// The stored rows a scan reads while its walk runs stand in for the write's
// own read only while no row of the catalogue changed since: through the
// catalogue's connection or through any other.
TEST_F(SaveScanResultsTest, RowsReadAheadStandInOnlyWhileTheCatalogueIsAsItWasRead)
{
    const std::string otherFingerprint(32, 'f');
    const std::string changeRow =
        "UPDATE images SET hash_short = '" + otherFingerprint + "' WHERE relative_path = 'IMG_1.DNG'";
    struct Case {
        const char *name;
        std::function<void()> between; // after the read ahead, before the write
        bool changed;
    };
    const Case cases[] = {
        {"nothing in between", [] {}, false},
        {"a row changed through the catalogue's connection", [&] { testing::execute(shoot->database(), {changeRow}); },
         true},
        {"a row changed by another connection",
         [&] {
             SQLite::Database other(shoot->database().dbWriter().path().string(), SQLite::OPEN_READWRITE);
             other.exec(changeRow);
         },
         true},
    };
    const ImageRecord other = *shoot->row<ImageRecord>("IMG_2.DNG");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto ahead = shoot->database().dbWriter().read(
            [&](CatalogueConnection &db) { return ScanService::readStoredRows(db, shoot->projectID()); });
        ASSERT_TRUE(ahead.has_value());
        c.between();

        // The walk found both photographs as the rows read ahead hold them;
        // a scan's records take its time.
        const Timestamp time = catalogueNow();
        ScanResult walked;
        walked.files.resize(2);
        std::vector<ScanRecordEntry> records{entryFor(stored), entryFor(other)};
        for (ScanRecordEntry &entry : records)
            entry.record.createdAt = entry.record.updatedAt = time;
        qint64 missing = 0, changed = 0, imported = 0;
        CancelToken token;
        std::optional<std::expected<void, ScanError>> inner;
        auto written =
            shoot->database().dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
                inner = ScanService::saveScanResults(
                    db, token, walked, records, shoot->projectID(), missing, time, changed,
                    [](std::size_t) -> std::expected<const RatingImport::Value *, ScanError> { return nullptr; },
                    imported, ahead->get());
                if (!*inner)
                    return std::unexpected(AppDatabaseError::databaseError(1, "rolled back"));
                return {};
            });
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(changed, c.changed ? 1 : 0);
        EXPECT_EQ(missing, 0);
        // A row that changed meanwhile is compared as it is now: the scan's
        // fingerprint differs from it, so the row takes the scan's record.
        const ImageRecord now = *shoot->row<ImageRecord>("IMG_1.DNG");
        EXPECT_EQ(now.hashShort, stored.hashShort);
        EXPECT_EQ(now.status, c.changed ? "changed" : stored.status);
        auto restored = shoot->database().dbWriter().write(
            [&](CatalogueConnection &db) { return RecordStore::update(db, stored); });
        ASSERT_TRUE(restored.has_value());
    }
}

// Every column of a saved row, whether the walk saw everything or not: an
// unchanged photograph keeps what the catalogue knows and takes its own
// identity, pairing and time; a changed one is the scanned record throughout.
TEST_F(SaveScanResultsTest, ASavedRowHoldsTheStoredFactsOrTheScannedRecordInEveryColumn)
{
    ImageRecord known = stored;
    known.captureTime = Timestamp(std::chrono::milliseconds(1'700'000'000'123));
    known.cameraMake = "Make";
    known.cameraModel = "Model";
    known.lensModel = "Lens";
    known.width = 6000;
    known.height = 4000;
    known.orientation = 6;
    known.status = "preview_ready";
    known.errorMessage = "a note";
    const std::string missingMessage = "Source file was not found during the latest scan.";
    const ImageRecord second = *shoot->row<ImageRecord>("IMG_2.DNG");

    struct Case {
        const char *name;
        void (*alterStored)(ImageRecord &);
        void (*alterScanned)(ImageRecord &);
        bool changed;
    };
    const auto none = [](ImageRecord &) {};
    const Case cases[] = {
        {"unchanged", none, none, false},
        {"0.5 ms later", none, [](ImageRecord &r) { *r.modifiedAt += std::chrono::microseconds(500); }, false},
        {"a companion, a sidecar and another path", none,
         [](ImageRecord &r) {
             r.hasJpegCompanion = true;
             r.jpegCompanionPath = "/moved/IMG_1.JPG";
             r.hasExistingXMP = !r.hasExistingXMP;
             r.sourcePath = "/moved/IMG_1.DNG";
         },
         false},
        {"its own time", none, [](ImageRecord &r) { r.updatedAt -= std::chrono::minutes(1); }, false},
        {"back from missing",
         [](ImageRecord &r) {
             r.status = "missing";
             r.errorMessage = "Source file was not found during the latest scan.";
         },
         none, false},
        {"another fingerprint", none, [](ImageRecord &r) { r.hashShort = std::string(32, 'f'); }, true},
    };
    for (const bool sawEverything : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sawEverything ? "" : ", walk with issues"));
            ImageRecord old = known;
            c.alterStored(old);
            auto restored = shoot->database().dbWriter().write([&](CatalogueConnection &db) {
                auto done = RecordStore::update(db, old);
                return done ? RecordStore::update(db, second) : done;
            });
            ASSERT_TRUE(restored.has_value());

            // As the scan builds it: no metadata, discovered, made now.
            const Timestamp now = catalogueNow() + std::chrono::hours(1);
            ImageRecord scanned = stored;
            scanned.captureTime.reset();
            scanned.status = "discovered";
            scanned.createdAt = now;
            scanned.updatedAt = now;
            c.alterScanned(scanned);

            ImageRecord expected = scanned;
            expected.modifiedAt = truncatedToMilliseconds(*scanned.modifiedAt);
            expected.createdAt = old.createdAt;
            if (c.changed) {
                expected.status = "changed";
            } else {
                expected.captureTime = old.captureTime;
                expected.cameraMake = old.cameraMake;
                expected.cameraModel = old.cameraModel;
                expected.lensModel = old.lensModel;
                expected.width = old.width;
                expected.height = old.height;
                expected.orientation = old.orientation;
                const bool wasMissing = old.status == "missing";
                expected.status = wasMissing ? "discovered" : old.status;
                expected.errorMessage = wasMissing ? std::nullopt : old.errorMessage;
            }

            ScanResult result;
            if (!sawEverything)
                result.issues.push_back(
                    ScanIssue{QString::fromStdString((dir / "locked").string()), QStringLiteral("denied")});
            Saved saved = save({entryFor(scanned)}, result, {}, false, now);
            ASSERT_TRUE(saved.result.has_value());
            EXPECT_EQ(saved.changed, c.changed ? 1 : 0);
            EXPECT_EQ(*shoot->row<ImageRecord>("IMG_1.DNG"), expected);

            // The photograph the walk did not find.
            ImageRecord otherExpected = second;
            if (sawEverything) {
                otherExpected.status = "missing";
                otherExpected.errorMessage = missingMessage;
                otherExpected.updatedAt = now;
            }
            EXPECT_EQ(*shoot->row<ImageRecord>("IMG_2.DNG"), otherExpected);
        }
    }
}

TEST_F(SaveScanResultsTest, AWalkThatReportedIssuesMarksNothingMissing)
{
    ScanResult withIssue;
    withIssue.issues.push_back(ScanIssue{QString::fromStdString((dir / "locked").string()), QStringLiteral("denied")});
    Saved saved = save({entryFor(stored)}, withIssue);
    ASSERT_TRUE(saved.result.has_value());
    EXPECT_EQ(saved.missing, 0);
    EXPECT_EQ(shoot->row<ImageRecord>("IMG_2.DNG")->status, "discovered");

    saved = save({entryFor(stored)});
    EXPECT_EQ(saved.missing, 1);
    EXPECT_EQ(shoot->row<ImageRecord>("IMG_2.DNG")->status, "missing");
}

// The rows read for the missing photographs stand in for the fetch of each
// photograph's row only while the catalogue holds no other project's rows.
TEST_F(SaveScanResultsTest, ARowUnderAnotherProjectIsStillFoundByItsKey)
{
    auto moved =
        shoot->database().dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            auto projects = RecordStore::fetchAll<ProjectRecord>(db);
            if (!projects)
                return std::unexpected(projects.error());
            ProjectRecord other = projects->front();
            other.id = "other-project";
            if (auto inserted = RecordStore::insert(db, other); !inserted)
                return inserted;
            const DatabaseValue key = stored.id;
            if (auto updated =
                    db.execute("UPDATE images SET project_id = 'other-project' WHERE id = ?1", std::span(&key, 1));
                !updated)
                return std::unexpected(updated.error());
            return {};
        });
    ASSERT_TRUE(moved.has_value());

    ImageRecord record = stored;
    record.createdAt = catalogueNow() + std::chrono::hours(1);
    Saved saved = save({entryFor(record)});
    ASSERT_TRUE(saved.result.has_value());
    EXPECT_EQ(saved.changed, 0);
    EXPECT_EQ(saved.missing, 1);
    const auto row = shoot->row<ImageRecord>("IMG_1.DNG");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->projectId, shoot->projectID());
    EXPECT_EQ(row->createdAt, stored.createdAt);
    EXPECT_EQ(shoot->row<ImageRecord>("IMG_2.DNG")->status, "missing");
}

TEST_F(SaveScanResultsTest, ImportedValuesBecomeRatingFlagAndSyncState)
{
    struct Case {
        RatingImport::Value value;
        std::int64_t rating;
        const char *flag;
        const char *syncStatus;
        bool syncedAt;
        qint64 counted;
    };
    const Case cases[] = {
        {{-1, true}, 0, "reject", "synced", true, 1},  {{3, false}, 3, "none", "dirty", false, 1},
        {{0, true}, 0, "none", "synced", true, 0},     {{0, false}, 0, "none", "not_synced", false, 0},
        {{-1, false}, 0, "reject", "dirty", false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value.rating << (c.value.fromSidecar ? " sidecar" : " embedded"));
        testing::execute(shoot->database(), {"DELETE FROM ratings"});
        Saved saved = save({entryFor(stored)}, {}, {{stored.id, c.value}});
        ASSERT_TRUE(saved.result.has_value());
        EXPECT_EQ(saved.imported, c.counted);
        auto row = shoot->row<RatingRecord>("IMG_1.DNG");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->rating, c.rating);
        EXPECT_EQ(row->flag, c.flag);
        EXPECT_EQ(row->syncStatus, c.syncStatus);
        EXPECT_EQ(row->syncedAt.has_value(), c.syncedAt);
        EXPECT_TRUE(row->ratedAt.has_value());
    }
}

TEST_F(SaveScanResultsTest, AFailureOrCancellationPartWayRollsEverythingBack)
{
    const auto before = testing::allRows<ImageRecord>(shoot->database());
    ImageRecord changed = stored;
    changed.hashShort = std::string(32, 'e');
    ImageRecord orphan = stored;
    orphan.id = "not-a-known-image";
    orphan.projectId = "no-such-project"; // the catalogue's foreign key refuses it
    orphan.relativePath = "elsewhere.DNG";
    Saved saved = save({entryFor(changed), entryFor(orphan)});
    ASSERT_FALSE(saved.result.has_value());
    EXPECT_TRUE(std::holds_alternative<AppDatabaseError>(saved.result.error()));
    EXPECT_EQ(testing::allRows<ImageRecord>(shoot->database()), before);

    Saved cancelled = save({entryFor(changed)}, {}, {}, true);
    ASSERT_FALSE(cancelled.result.has_value());
    EXPECT_EQ(std::get<FileScannerError>(cancelled.result.error()), FileScannerError::cancelled());
    EXPECT_EQ(ScanService::failureText(cancelled.result.error()), QStringLiteral("Scan cancelled."));
    EXPECT_EQ(testing::allRows<ImageRecord>(shoot->database()), before);
}

// The ratings are still being read while the write runs: a read that ends
// the scan part-way (cancelled) must take back what the write already did.
TEST_F(SaveScanResultsTest, AnImportEndingTheScanPartWayRollsEverythingBack)
{
    const auto images = testing::allRows<ImageRecord>(shoot->database());
    const auto ratings = testing::allRows<RatingRecord>(shoot->database());
    ImageRecord first = stored;
    first.hashShort = std::string(32, 'e');
    ImageRecord second = *shoot->row<ImageRecord>("IMG_2.DNG");
    second.status = "failed";
    std::vector<ScanRecordEntry> records{entryFor(first), entryFor(second)};
    const RatingImport::Value five{5, false};
    std::vector<std::size_t> asked;

    CancelToken token;
    qint64 missing = 0, changed = 0, imported = 0;
    std::optional<std::expected<void, ScanError>> inner;
    auto written =
        shoot->database().dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            inner = ScanService::saveScanResults(
                db, token, ScanResult{}, records, shoot->projectID(), missing, catalogueNow(), changed,
                [&](std::size_t index) -> std::expected<const RatingImport::Value *, ScanError> {
                    asked.push_back(index);
                    if (index == 0)
                        return &five;
                    return std::unexpected(ScanError(FileScannerError::cancelled()));
                },
                imported);
            if (!*inner)
                return std::unexpected(AppDatabaseError::databaseError(1, "rolled back"));
            return {};
        });
    ASSERT_FALSE(written.has_value());
    ASSERT_TRUE(inner.has_value() && !inner->has_value());
    EXPECT_EQ(std::get<FileScannerError>(inner->error()), FileScannerError::cancelled());
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1})); // once each, in order
    EXPECT_EQ(testing::allRows<ImageRecord>(shoot->database()), images);
    EXPECT_EQ(testing::allRows<RatingRecord>(shoot->database()), ratings);
}

TEST(FocusCropPathTest, NamesTheCropByDigestAndSafeStem)
{
    ImageRecord record;
    record.relativePath = "day 1/IMG_0001.CR3";
    record.filename = "IMG_0001.CR3";
    const fs::path root = "/shoot";
    const QString digest = shortPairHash(QStringLiteral("P"), QStringLiteral("day 1/IMG_0001.CR3"));
    EXPECT_EQ(ScanService::focusCropPath(root, "P", record),
              fs::path("/shoot/.Quillmere/previews/focus-crops")
                  / (digest + QStringLiteral("_IMG_0001.jpg")).toStdString());
    record.filename = "..";
    EXPECT_EQ(ScanService::focusCropPath(root, "P", record).filename().string(),
              (digest + QStringLiteral("_image.jpg")).toStdString());
}

// ProgressReporter against a real AppState with a clock the test moves.
class ProgressReporterTest : public ScanServiceTest {
protected:
    void SetUp() override
    {
        ScanServiceTest::SetUp();
        registry = std::make_unique<TempDir>("reporter-registry");
        state = std::make_unique<AppState>(
            ProjectStorageRegistry(QString::fromStdString((registry->path() / "projects.json").string())));
        ProjectRecord project;
        project.id = "PROJECT";
        state->setProject(project);
        ScanProgress running;
        running.operationID = operation;
        running.isRunning = true;
        state->setScanProgress(running);
        PreviewProgress preview;
        preview.operationID = operation;
        preview.isRunning = true;
        state->setPreviewProgress(preview);
    }

    QUuid operation = QUuid::createUuid();
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    std::unique_ptr<TempDir> registry;
    std::unique_ptr<AppState> state;
};

TEST_F(ProgressReporterTest, LetsAtMostOneScanReportThroughPer50Milliseconds)
{
    ProgressReporter r(state->scanHost(), QStringLiteral("PROJECT"), operation, [this] { return now; });
    r.reportScan(QStringLiteral("first"), 1);
    now += std::chrono::milliseconds(49);
    r.reportScan(QStringLiteral("dropped"), 2);
    testing::drainEvents();
    EXPECT_EQ(state->scanProgress().currentPath, QStringLiteral("first"));
    EXPECT_EQ(state->scanProgress().totalFound, 1);
    now += std::chrono::milliseconds(1);
    r.reportScan(QStringLiteral("third"), 3);
    testing::drainEvents();
    EXPECT_EQ(state->scanProgress().currentPath, QStringLiteral("third"));
    EXPECT_EQ(state->scanProgress().totalFound, 3);
}

TEST_F(ProgressReporterTest, AReportForAnotherProjectAReplacedRecordOrAFinishedScanChangesNothing)
{
    {
        ProgressReporter other(state->scanHost(), QStringLiteral("OTHER"), operation, [this] { return now; });
        other.reportScan(QStringLiteral("x"), 9);
    }
    testing::drainEvents();
    EXPECT_EQ(state->scanProgress().totalFound, 0);

    ProgressReporter r(state->scanHost(), QStringLiteral("PROJECT"), operation, [this] { return now; });
    ScanProgress finished = state->scanProgress();
    finished.isRunning = false;
    finished.didFinish = true;
    finished.totalFound = 12;
    finished.currentPath = QStringLiteral("last");
    r.reportScan(QStringLiteral("late"), 7); // posted before the outcome lands
    state->setScanProgress(finished);
    testing::drainEvents();
    EXPECT_EQ(state->scanProgress().totalFound, 12);
    EXPECT_EQ(state->scanProgress().currentPath, QStringLiteral("last"));

    state->setScanProgress(ScanProgress{});
    now += std::chrono::seconds(1);
    r.reportScan(QStringLiteral("stale"), 5);
    testing::drainEvents();
    EXPECT_EQ(state->scanProgress().totalFound, 0);
    EXPECT_TRUE(state->scanProgress().currentPath.isEmpty());
}

// A card folder moved away and linked back: the scan reads nothing through
// the link, marks the photographs under it missing, names the link once, and
// keeps the rest as it was.
TEST_F(ScanServiceTest, PhotographsUnderAFolderTurnedIntoALinkAreMissingAndTheLinkIsNamed)
{
    TempDir dir("scan-linked-card");
    testing::writeDNG(dir / "a" / "IMG_0001.DNG", 1);
    testing::writeJPEG(dir / "c" / "plain.jpeg", std::nullopt, 3);
    testing::writeJPEG(dir / "c" / "d" / "deeper.jpg", std::nullopt, 4);
    OpenedShoot shoot(dir.path());
    ASSERT_TRUE(shoot.scan().didFinish);
    TempDir outside("moved");
    fs::rename(dir / "c", outside / "c");
    fs::create_directory_symlink(outside / "c", dir / "c");

    const ScanProgress &progress = shoot.scan();
    ASSERT_TRUE(progress.didFinish);
    EXPECT_FALSE(progress.error.has_value());
    EXPECT_EQ(progress.missingSinceLastScanCount, 2);
    ASSERT_EQ(progress.warnings.size(), 1u);
    EXPECT_EQ(progress.warnings[0].kind, ScanIssue::Kind::skipped);
    EXPECT_EQ(progress.warnings[0].path.toStdString(), (dir / "c").native());
    EXPECT_EQ(progress.warnings[0].message.toStdString(),
              "“c” is a symbolic link, and Quillmere never follows a link out of the project folder, so the "
              "photographs under it count as missing. Move the folder back into the project to use them.");
    for (const char *gone : {"c/plain.jpeg", "c/d/deeper.jpg"})
        EXPECT_EQ(shoot.row<ImageRecord>(gone)->status, "missing") << gone;
    EXPECT_NE(shoot.row<ImageRecord>("a/IMG_0001.DNG")->status, "missing");
}

} // namespace
} // namespace quillmere
