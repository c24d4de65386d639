// The four deletions of the Clean Up step on a real shoot: previews made by
// a real preview run, a real catalogue, failures of the catalogue injected
// with a trigger that refuses the write, failures of the removal injected
// through the service's operations, and a second program that tries to open
// the shoot while its working folder is being removed.

#include "storage/CleanupShoot.h"

#include "files/ProjectAccessLock.h"
#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/FolderRaces.h"
#include "platform/ErrorVariant.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Runs each deletion of the cleanup service to its end and compares files, catalogue rows,
// messages and measured sizes with what they were before. The fixture gives a test its own shoot
// and a service whose operations can be replaced, which is how failures, a second program or an
// exchange of folders get in at a chosen step. `await` turns a deletion's future into a plain
// bool: false when it reported failure, ended without a result or did not end within 60 seconds.
// The three preview deletions share one pair of failure tests; those of the whole working folder
// also check the catalogue's close and the session lock.
bool await(const QFuture<bool> &future)
{
    EXPECT_TRUE(waitForFuture(future, 60000)) << "the deletion did not end";
    return future.isFinished() && future.resultCount() > 0 && future.result();
}

// Operations whose removal fails, before touching anything, for every item
// whose path (relative to the shoot) begins with `prefix`.
CleanupService::Operations failingRemoval(std::string prefix, std::atomic<int> *cacheEmptied)
{
    // Starting from the defaults leaves every operation not replaced below as the service normally
    // runs it.
    CleanupService::Operations operations = CleanupService::defaultOperations();
    operations.removeTree = [prefix](const ShootRoot &shoot, const fs::path &item) -> std::expected<void, PosixError> {
        // The match is on plain text, not on path components: a prefix ending in "/native" would
        // also catch a sibling called "native-old". An item with no relative path is passed on to
        // the real removal.
        auto relative = shoot.relativePath(item);
        if (relative && relative->native().starts_with(prefix))
            return std::unexpected(PosixError::fromErrno(EIO, item));
        return shoot.removeTree(item);
    };
    // The pointer is captured, so the counter must outlive the service that holds these
    // operations; being atomic, it may be raised from whichever thread calls this.
    operations.removeAllCachedImages = [cacheEmptied] { ++*cacheEmptied; };
    return operations;
}

// Each test gets a new shoot and a service that removes files for real but only counts its
// requests to empty the image cache. A test that sets operations of its own replaces the whole
// set, counter included, and therefore starts from countingOperations() or hands `cacheEmptied` to
// failingRemoval().
class CleanupDeletionTest : public ::testing::Test {
protected:
    CleanupDeletionTest() { service.setOperations(countingOperations()); }

    CleanupService::Operations countingOperations()
    {
        CleanupService::Operations operations = CleanupService::defaultOperations();
        operations.removeAllCachedImages = [this] { ++cacheEmptied; };
        return operations;
    }
    QString projectID() const { return QString::fromStdString(shoot.project.id); }

    CleanupShoot shoot;
    CleanupService service;
    std::atomic<int> cacheEmptied{0};
};

TEST_F(CleanupDeletionTest, AllPreviewsResetsTheCatalogueAndEmptiesEveryTier)
{
    ASSERT_FALSE(shoot.filesIn("full").empty());
    ASSERT_FALSE(shoot.filesIn("native").empty());
    const auto ratings = shoot.ratingRows();
    const auto originals = shoot.originals();
    // Counts the calls of the callback given to the deletion, which must come exactly once on
    // success.
    int cleared = 0;

    EXPECT_TRUE(await(service.deleteAllPreviews(shoot.root, projectID(), shoot.database, [&] { ++cleared; })));

    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(cacheEmptied, 1);
    EXPECT_EQ(service.lastMessage(),
              QStringLiteral("All generated previews and focus crops deleted from this project."));
    EXPECT_EQ(service.error(), std::nullopt);
    EXPECT_FALSE(service.isWorking());
    for (const auto &[relative, status] : CleanupShoot::photos) {
        const PreviewRecord preview = *shoot.previewRow(relative);
        EXPECT_EQ(preview.fullPreviewPath, std::nullopt);
        EXPECT_EQ(preview.comparePreviewPath, std::nullopt);
        EXPECT_EQ(preview.nativePreviewPath, std::nullopt);
        EXPECT_EQ(preview.focusCropPath, std::nullopt);
        for (const std::string &tierStatus :
             {preview.fullStatus, preview.compareStatus, preview.nativeStatus, preview.focusStatus})
            EXPECT_EQ(tierStatus, "pending") << relative;
        EXPECT_EQ(preview.fullGeneratedAt, std::nullopt);
        EXPECT_EQ(preview.focusGeneratedAt, std::nullopt);
        EXPECT_EQ(preview.errorMessage, std::nullopt);

        const ImageRecord image = *shoot.imageRow(relative);
        // "missing" and "metadata_ready" survive the reset, as they do not depend on previews; a
        // photo with any other status goes back to "discovered".
        const std::string expected =
            status == "missing" || status == "metadata_ready" ? status : std::string("discovered");
        EXPECT_EQ(image.status, expected) << relative;
        EXPECT_EQ(image.errorMessage, std::nullopt) << relative;
    }
    // What is not one of the four tiers goes altogether, folder or loose file, whereas the tier
    // folders must be there afterwards, empty.
    EXPECT_FALSE(fs::exists(shoot.previewsFolder() / "ai"));
    EXPECT_FALSE(fs::exists(shoot.previewsFolder() / "stray.jpg"));
    for (const char *tier : {"full", "compare", "native", "focus-crops"}) {
        EXPECT_TRUE(fs::is_directory(shoot.previewsFolder() / tier)) << tier;
        EXPECT_TRUE(shoot.filesIn(tier).empty()) << tier;
    }
    EXPECT_EQ(shoot.ratingRows(), ratings);
    EXPECT_EQ(shoot.originals(), originals);
    EXPECT_TRUE(fs::exists(ProjectPaths::cataloguePath(shoot.root)));
    // The sizes were measured again before the message appeared.
    EXPECT_EQ(service.sizes().fullPreviews, 0);
    EXPECT_EQ(service.sizes().aiPreviews, 0);
    // The catalogue is reset, not removed, so its size stays above 0 while the preview sizes drop
    // to 0.
    EXPECT_GT(service.sizes().database, 0);
}

TEST_F(CleanupDeletionTest, OneTierResetsOnlyItsColumnsAndFolder)
{
    struct Case {
        const char *folder;
        bool native;
    };
    for (const Case c : {Case{"native", true}, Case{"focus-crops", false}}) {
        SCOPED_TRACE(c.folder);
        // A shoot and a service for each case, so the focus crops are still there to compare when
        // the native case has run.
        CleanupShoot fresh;
        CleanupService tierService;
        // `other` is the tier that must survive: the focus crops when native previews are deleted,
        // the native previews when focus crops are.
        const auto other = c.native ? fresh.filesIn("focus-crops") : fresh.filesIn("native");
        const auto fullFiles = fresh.filesIn("full");
        const auto images = fresh.imageRows();
        const QString id = QString::fromStdString(fresh.project.id);
        const bool done = c.native ? await(tierService.deleteNativePreviews(fresh.root, id, fresh.database))
                                   : await(tierService.deleteFocusCrops(fresh.root, id, fresh.database));
        ASSERT_TRUE(done) << tierService.error().value_or(QString()).toStdString();
        EXPECT_EQ(tierService.lastMessage(),
                  c.native ? QStringLiteral("Native-resolution previews deleted.")
                           : QStringLiteral("Focus crops deleted."));
        EXPECT_TRUE(fs::is_directory(fresh.previewsFolder() / c.folder));
        EXPECT_TRUE(fresh.filesIn(c.folder).empty());
        EXPECT_EQ(c.native ? fresh.filesIn("focus-crops") : fresh.filesIn("native"), other);
        EXPECT_EQ(fresh.filesIn("full"), fullFiles);
        EXPECT_TRUE(fs::exists(fresh.previewsFolder() / "ai"));
        // Unlike the deletion of all previews, that of one tier leaves the image rows, status
        // included, as they were.
        EXPECT_EQ(fresh.imageRows(), images);
        for (const auto &[relative, status] : CleanupShoot::photos) {
            const PreviewRecord preview = *fresh.previewRow(relative);
            EXPECT_EQ(c.native ? preview.nativePreviewPath : preview.focusCropPath, std::nullopt);
            EXPECT_EQ(c.native ? preview.nativeStatus : preview.focusStatus, "pending");
            EXPECT_NE(c.native ? preview.focusCropPath : preview.nativePreviewPath, std::nullopt);
            EXPECT_NE(preview.fullPreviewPath, std::nullopt);
            // The row has one error message for all tiers, so deleting one tier keeps it; the
            // deletion of all previews clears it.
            EXPECT_EQ(preview.errorMessage, std::optional<std::string>("old"));
        }
    }
}

enum class Deletion { allPreviews, nativePreviews, focusCrops };

// One row of the failure tests: which deletion to start, the suffix of the test's name, and where
// its files lie.
struct DeletionCase {
    Deletion deletion;
    const char *name;
    const char *folder; // below .Quillmere/previews, or "" for all of it
};

// Runs both failure tests for each of the three preview deletions. Together they pin the order of
// the steps: a failed reset leaves the files alone, and a failed removal finds the rows already
// reset, so the catalogue must be written before any file goes.
class TierDeletionFailureTest : public CleanupDeletionTest, public ::testing::WithParamInterface<DeletionCase> {
protected:
    // Only the deletion of all previews takes a callback, so `cleared` stays at 0 for the other
    // two whatever happens.
    QFuture<bool> start(int *cleared)
    {
        switch (GetParam().deletion) {
        case Deletion::allPreviews:
            return service.deleteAllPreviews(shoot.root, projectID(), shoot.database, [cleared] { ++*cleared; });
        case Deletion::nativePreviews: return service.deleteNativePreviews(shoot.root, projectID(), shoot.database);
        case Deletion::focusCrops: return service.deleteFocusCrops(shoot.root, projectID(), shoot.database);
        }
        // Reached only by a value outside the enum; the default future holds no result, which
        // `await` reads as false.
        return {};
    }
    std::string removedPrefix() const
    {
        // "native" gives the previews folder followed by "/native"; the empty folder gives the
        // previews folder alone, with no slash, so that everything below it matches.
        const std::string folder = GetParam().folder;
        return std::string(ProjectPaths::previewsFolder) + (folder.empty() ? "" : "/" + folder);
    }
};

TEST_P(TierDeletionFailureTest, CatalogueFailureChangesNeitherFilesNorRows)
{
    // Refusal is set up before the snapshots are taken, so whatever it adds to the catalogue is in
    // both sides of the comparison.
    shoot.refusePreviewWrites();
    const auto files = CleanupShoot::tree(shoot.workingFolder());
    const auto previews = shoot.previewRows();
    const auto images = shoot.imageRows();
    int cleared = 0;

    EXPECT_FALSE(await(start(&cleared)));

    // The callback belongs to a reset that succeeded, so it must not be called here.
    EXPECT_EQ(cleared, 0);
    ASSERT_TRUE(service.error().has_value());
    EXPECT_TRUE(service.error()->contains(QStringLiteral("injected catalogue failure")))
        << service.error()->toStdString();
    EXPECT_EQ(service.lastMessage(), std::nullopt);
    auto after = CleanupShoot::tree(shoot.workingFolder());
    // SQLite's own files change with every transaction; the rest may not.
    std::erase_if(after, [](const auto &item) { return item.first.starts_with("project.sqlite"); });
    auto before = files;
    std::erase_if(before, [](const auto &item) { return item.first.starts_with("project.sqlite"); });
    EXPECT_EQ(after, before);
    EXPECT_EQ(shoot.previewRows(), previews);
    EXPECT_EQ(shoot.imageRows(), images);
}

TEST_P(TierDeletionFailureTest, RemovalFailureKeepsTheResetAndSaysSo)
{
    // Replaces the fixture's operations completely, which is why the counter is passed along: the
    // cache must still be emptied once.
    service.setOperations(failingRemoval(removedPrefix(), &cacheEmptied));
    int cleared = 0;

    EXPECT_FALSE(await(start(&cleared)));

    ASSERT_TRUE(service.error().has_value());
    // Start and end are checked apart because the text of the injected error stands between them.
    EXPECT_TRUE(service.error()->startsWith(QStringLiteral("Preview cleanup could not finish: ")))
        << service.error()->toStdString();
    EXPECT_TRUE(service.error()->endsWith(QStringLiteral(
        " Remaining files may still use space. Preview references have been cleared; retry cleanup or rebuild "
        "previews. Your ratings and originals are unchanged.")));
    EXPECT_EQ(service.lastMessage(), std::nullopt);
    EXPECT_EQ(cacheEmptied, 1);
    // The callback follows the reset of the catalogue and not the removal, so it has been called
    // although the deletion as a whole failed.
    EXPECT_EQ(cleared, GetParam().deletion == Deletion::allPreviews ? 1 : 0);
    for (const auto &[relative, status] : CleanupShoot::photos) {
        const PreviewRecord preview = *shoot.previewRow(relative);
        switch (GetParam().deletion) {
        case Deletion::allPreviews:
            EXPECT_EQ(preview.fullPreviewPath, std::nullopt);
            EXPECT_EQ(preview.focusCropPath, std::nullopt);
            break;
        case Deletion::nativePreviews: EXPECT_EQ(preview.nativePreviewPath, std::nullopt); break;
        case Deletion::focusCrops: EXPECT_EQ(preview.focusCropPath, std::nullopt); break;
        }
    }
    // Nothing was removed, and the sizes say so.
    EXPECT_FALSE(shoot.filesIn(GetParam().folder).empty());
    // A total above the database's own size means that files other than the catalogue were still
    // counted.
    EXPECT_GT(service.sizes().total(), service.sizes().database);
}

// Two tests times three cases make six; the lambda ends their names in allPreviews, nativePreviews
// or focusCrops instead of an index.
INSTANTIATE_TEST_SUITE_P(Deletions, TierDeletionFailureTest,
                         ::testing::Values(DeletionCase{Deletion::allPreviews, "allPreviews", ""},
                                           DeletionCase{Deletion::nativePreviews, "nativePreviews", "native"},
                                           DeletionCase{Deletion::focusCrops, "focusCrops", "focus-crops"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CleanupDeletionTest, SecondDeletionWhileOneRunsIsRefusedAtOnce)
{
    QFuture<bool> first = service.deleteNativePreviews(shoot.root, projectID(), shoot.database);
    // Checked before any event is processed: the service counts as working as soon as the call
    // returns, which is what lets it turn down the next one.
    ASSERT_TRUE(service.isWorking());
    QFuture<bool> second = service.deleteFocusCrops(shoot.root, projectID(), shoot.database);
    // The refusal comes as a finished future holding false, so nothing has to be waited for.
    ASSERT_TRUE(second.isFinished());
    EXPECT_FALSE(second.result());
    EXPECT_TRUE(await(first));
    // The message is the first deletion's: the refused one neither replaces it nor touches its own
    // tier.
    EXPECT_EQ(service.lastMessage(), QStringLiteral("Native-resolution previews deleted."));
    EXPECT_FALSE(shoot.filesIn("focus-crops").empty());
}

TEST_F(CleanupDeletionTest, AllPreviewsOfAnotherProjectsCatalogueChangesNothing)
{
    const auto files = shoot.filesIn("full");
    const auto previews = shoot.previewRows();
    // The shoot and its catalogue are the right ones; only the project's id differs, and that
    // alone must stop the deletion before rows or files change.
    EXPECT_FALSE(await(service.deleteAllPreviews(shoot.root, QStringLiteral("SOMEONE-ELSE"), shoot.database, {})));
    EXPECT_EQ(service.error(), StorageManagerError::projectChanged().message());
    EXPECT_EQ(shoot.filesIn("full"), files);
    EXPECT_EQ(shoot.previewRows(), previews);
}

TEST_F(CleanupDeletionTest, AllPreviewsWithALinkInThePreviewFolderChangesNothing)
{
    // The link lies in a tier folder and leads to an original. Deleting all previews refuses the
    // whole run on finding it, whereas deleting a single tier, in the next test, removes the link
    // and carries on.
    fs::create_symlink(shoot.path("A/IMG_0001.jpg"), shoot.previewsFolder() / "full/link.jpg");
    const auto previews = shoot.previewRows();
    EXPECT_FALSE(await(service.deleteAllPreviews(shoot.root, projectID(), shoot.database, {})));
    ASSERT_TRUE(service.error().has_value());
    EXPECT_TRUE(service.error()->startsWith(QStringLiteral("Refused"))) << service.error()->toStdString();
    EXPECT_EQ(shoot.previewRows(), previews);
    EXPECT_TRUE(fs::exists(shoot.path("A/IMG_0001.jpg")));
    // The ai folder would go in a successful run; that it still has files shows that the refusal
    // came before any removal.
    EXPECT_FALSE(shoot.filesIn("ai").empty());
}

TEST_F(CleanupDeletionTest, TierRemovalUnlinksALinkAndLeavesItsTarget)
{
    // The target lies beside the shoot's temporary folder, not in it, so the test has to remove it
    // itself at the end. A removal that followed the link would take keep.jpg along.
    const fs::path outside = shoot.dir.path().parent_path() / ("cleanup-outside-" + shoot.project.id);
    fs::create_directories(outside);
    writeFile(outside / "keep.jpg", "keep");
    fs::create_directory_symlink(outside, shoot.previewsFolder() / "native/escape");
    EXPECT_TRUE(await(service.deleteNativePreviews(shoot.root, projectID(), shoot.database)));
    EXPECT_EQ(readFile(outside / "keep.jpg"), "keep");
    EXPECT_TRUE(shoot.filesIn("native").empty());
    fs::remove_all(outside);
}

// ---- The whole working folder -------------------------------------------------

TEST_F(CleanupDeletionTest, EverythingWhileAnotherInstanceTriesToOpenTheShoot)
{
    const auto originals = shoot.originals();
    ChildResult probe;
    int removals = 0;
    CleanupService::Operations operations = countingOperations();
    operations.removeTree = [&](const ShootRoot &root, const fs::path &item) {
        // Half-way through, another program opens the shoot as an instance would.
        if (removals++ == 1)
            probe = runChild({.argv = {QUILLMERE_OPEN_SHOOT_PROBE, shoot.root.string()},
                              .environment = workerEnvironment(),
                              .timeoutSeconds = 60});
        return root.removeTree(item);
    };
    service.setOperations(operations);

    EXPECT_TRUE(await(service.deleteProjectFolder(shoot.root, shoot.database)));

    EXPECT_EQ(service.lastMessage(),
              QStringLiteral("Quillmere project folder deleted. Run a fresh scan to start over."));
    EXPECT_TRUE(shoot.database->dbWriter().isClosed());
    // symlink_status does not follow links, so even a dangling link left under the folder's name
    // would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(shoot.workingFolder())));
    EXPECT_EQ(shoot.originals(), originals);
    EXPECT_EQ(cacheEmptied, 1);
    EXPECT_EQ(service.sizes(), CleanupSizes{});
    ASSERT_TRUE(probe.exited) << probe.err;
    // The probe exits with 3 when it finds the project open elsewhere: the deletion holds the
    // session lock while items are going.
    EXPECT_EQ(probe.exitStatus, 3) << probe.out << probe.err;
    EXPECT_EQ(probe.out, "This project is open in another Quillmere instance. Close it there, then retry.\n");
}

TEST_F(CleanupDeletionTest, EverythingWithTheCloseRefusedDeletesNothing)
{
    std::unique_ptr<SQLite::Statement> leaked;
    // The statement is prepared on the writer's own connection, and SQLite refuses to close a
    // connection that still has one.
    ASSERT_TRUE(shoot.database->dbWriter().write(
        [&](CatalogueConnection &c) { leaked = std::make_unique<SQLite::Statement>(c.sqlite(), "SELECT 1"); }));
    const auto files = shoot.filesIn("full");

    EXPECT_FALSE(await(service.deleteProjectFolder(shoot.root, shoot.database)));

    EXPECT_FALSE(shoot.database->dbWriter().isClosed());
    ASSERT_TRUE(service.error().has_value());
    // These words come from SQLite's own error text, which the service passes on.
    EXPECT_TRUE(service.error()->contains(QStringLiteral("unfinalized statements"))) << service.error()->toStdString();
    EXPECT_EQ(shoot.filesIn("full"), files);
    // The connection is not only unclosed but still usable: the project's row can be read.
    EXPECT_TRUE(shoot.database->fetchProject().has_value());
    // With the statement finalised, the catalogue can be closed normally when the shoot goes.
    ASSERT_TRUE(shoot.database->dbWriter().write([&](CatalogueConnection &) { leaked.reset(); }));
}

TEST_F(CleanupDeletionTest, EverythingWithTheRemovalFailingLeavesTheCatalogueClosed)
{
    // Only the logs folder refuses to go; items outside that prefix are removed for real.
    const std::string logs = std::string(ProjectPaths::workingFolderName) + "/logs";
    service.setOperations(failingRemoval(logs, &cacheEmptied));
    const auto originals = shoot.originals();

    EXPECT_FALSE(await(service.deleteProjectFolder(shoot.root, shoot.database)));

    // The close comes before the removal and is not undone when the removal fails.
    EXPECT_TRUE(shoot.database->dbWriter().isClosed());
    ASSERT_TRUE(service.error().has_value());
    EXPECT_TRUE(fs::exists(shoot.workingFolder() / "logs"));
    // The session lock was given back: the shoot can be opened again.
    ChildResult probe = runChild({.argv = {QUILLMERE_OPEN_SHOOT_PROBE, shoot.root.string()},
                                  .environment = workerEnvironment(),
                                  .timeoutSeconds = 60});
    // 0 means that the probe could open the shoot, where a lock still held would have given 3.
    EXPECT_EQ(probe.exitStatus, 0) << probe.out << probe.err;
    EXPECT_EQ(shoot.originals(), originals);
}

TEST_F(CleanupDeletionTest, EverythingWhenTheLockIsHeldElsewhereDeletesNothing)
{
    // Another holder takes the lock in the instant between the close and the
    // removal: the removal does not start.
    std::unique_ptr<ProjectAccessLock> other;
    CleanupService::Operations operations = countingOperations();
    operations.removeAllCachedImages = [&] { ++cacheEmptied; };
    service.setOperations(operations);
    // The catalogue holds no lock of its own here, so another can be taken first.
    auto taken = ProjectAccessLock::create(shoot.root);
    ASSERT_TRUE(taken.has_value());
    // `other` keeps the lock until the test returns, so it is held from before the deletion starts
    // until after the last check.
    other = std::move(*taken);

    EXPECT_FALSE(await(service.deleteProjectFolder(shoot.root, shoot.database)));

    // The lock is asked for only after the close, so the catalogue ends up closed even though the
    // deletion was refused and nothing was removed.
    EXPECT_TRUE(shoot.database->dbWriter().isClosed());
    EXPECT_EQ(service.error(), StorageManagerError::projectBusy().message());
    EXPECT_TRUE(fs::exists(ProjectPaths::cataloguePath(shoot.root)));
    EXPECT_FALSE(shoot.filesIn("full").empty());
}

// The shoot folder is exchanged for a link to a look-alike with a working
// folder of its own, after the deletion's path checks and before it takes
// the session lock. The look-alike's lock is never created and nothing of it
// is removed; the deletion is refused and the shoot keeps its working folder.
TEST_F(CleanupDeletionTest, EverythingWithTheShootExchangedForALinkTouchesNoLookAlike)
{
    TempDir elsewhere("cleanup-look-alike");
    const fs::path lookAlike = elsewhere / "look-alike";
    fs::create_directories(lookAlike);
    ASSERT_TRUE(ProjectPaths::prepareWorkingFolder(lookAlike));
    // A file with known content, so that a removal reaching the look-alike through the link would
    // be noticed.
    writeFile(lookAlike / ".Quillmere" / "logs" / "kept.log", "the look-alike's own");
    const fs::path link = elsewhere / "shoot-link";
    fs::create_directory_symlink(lookAlike, link);

    bool exchanged = false;
    CleanupService::Operations operations = countingOperations();
    // The emptying of the image cache serves as the moment to strike. After the exchange the
    // shoot's path is the link to the look-alike, and the real shoot is found under the name
    // shoot-link.
    operations.removeAllCachedImages = [&] {
        ++cacheEmptied;
        exchanged = exchangeNames(shoot.root, link);
    };
    service.setOperations(operations);

    EXPECT_FALSE(await(service.deleteProjectFolder(shoot.root, shoot.database)));
    // Without this check a hook that never ran, or an exchange that failed, would let the test
    // pass with nothing proved.
    ASSERT_TRUE(exchanged);
    // Exchanged back before the checks, so that shoot.root names the real folder again, for them
    // and for the fixture's clean-up.
    ASSERT_TRUE(exchangeNames(shoot.root, link));

    EXPECT_TRUE(service.error().has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(ProjectPaths::sessionLockPath(lookAlike))))
        << "the look-alike's lock was created";
    EXPECT_EQ(readFile(lookAlike / ".Quillmere" / "logs" / "kept.log"), "the look-alike's own");
    EXPECT_TRUE(fs::exists(ProjectPaths::cataloguePath(shoot.root)));
    EXPECT_FALSE(shoot.filesIn("full").empty());
}

} // namespace
} // namespace quillmere
