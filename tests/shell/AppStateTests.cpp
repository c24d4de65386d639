/*
 * Exercises AppState, which holds the open project, the progress of its work and the recent list:
 * what makes it busy, when catalogue work is let in, what a reset clears, and how late results are
 * kept from touching newer state. Many tests just set fields and look at the answers; those that
 * need a catalogue first open a real shoot on disk. Work that ends on a pool thread reports back
 * through the main thread's event loop, so tests wait with waitUntil or deliver posted events
 * before they look. Each test has its own temporary home, whose projects.json is the registry.
 */
#include "shell/AppState.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CullList.h"
#include "culling/RatingWriteQueue.h"
#include "platform/ErrorVariant.h"
#include "previews/PreviewService.h"
#include "projects/ProjectOpeningFlow.h"
#include "scanning/ScanService.h"
#include "storage/CleanupService.h"
#include "storage/ProjectStorageRegistry.h"
#include "storage/StorageManagerService.h"
#include "sync/SyncController.h"
#include "sync/XMPSyncService.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"
#include "platform/PathConversion.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

namespace quillmere {

// Reaches values that ordinary work could not bring about in a test, such as a work count at the
// top of qint64 or a revision about to wrap. It stands outside the unnamed namespace because a
// class in there could not be named from another source file.
class AppStateTestAccess {
public:
    static void setCount(AppState &app, qint64 value) { app.setCoreCatalogWorkCount(value); }
    static void setOptionalWork(AppState &app, bool value) { app.setOptionalCapabilityWorkInProgress(value); }
    static void setRevision(AppState &app, quint64 value) { app.setPreviewCatalogueRevision(value); }
};

namespace {

using quillmere::testing::TempDir;

using quillmere::testing::waitUntil;

// Gives each test a fresh AppState whose registry file lies in a temporary folder, so the user's
// own project list is not involved.
class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Qt application has to exist before the state does: timers and posted events need it.
        quillmere::testing::coreApplication();
        app = std::make_unique<AppState>(ProjectStorageRegistry(qPath(home / "projects.json")));
    }

    // A shoot with a couple of JPEGs, opened for real (catalogue, session lock).
    void openShoot()
    {
        const auto shoot = home / "shoot";
        quillmere::testing::writeTestJPEG(shoot / "a.jpg", {});
        quillmere::testing::writeTestJPEG(shoot / "b.jpg", {});
        // Goes through the state's own project host, so reopening fills in root path, project and
        // database on `app` as well as returning a result. A failed ASSERT leaves this helper
        // only, not the test that called it.
        auto opened = ProjectService::reopen(shoot, app->projectHost());
        ASSERT_TRUE(opened.has_value()) << errorMessage(opened.error()).toStdString();
        ASSERT_TRUE(app->hasOpenProject());
    }

    // Declared before `app` and so destroyed after it: the folder is still there while the state
    // shuts down.
    TempDir home{"quillmere-appstate"};
    std::unique_ptr<AppState> app;
};

// Later tests lean on these starting values, for instance the preview revision counting up from 0
// and the scan step being where a reset returns to.
TEST_F(AppStateTest, StartsWithNoProjectAndIdle)
{
    EXPECT_FALSE(app->hasOpenProject());
    EXPECT_TRUE(app->isIdle());
    EXPECT_FALSE(app->rootPath());
    EXPECT_FALSE(app->database());
    EXPECT_EQ(app->workflowStep(), WorkflowStep::scan);
    EXPECT_EQ(app->coreCatalogWorkCount(), 0);
    EXPECT_EQ(app->previewCatalogueRevision(), 0u);
    EXPECT_FALSE(app->projectOpening());
    EXPECT_FALSE(app->projectOpenTask());
    EXPECT_FALSE(app->recentRefreshID());
    EXPECT_TRUE(app->recentProjects().empty());
    EXPECT_EQ(app->cullState().filter, RatingFilter::all());
    EXPECT_EQ(app->cullState().sort, CullState::SortOrder::captureTime);
    EXPECT_EQ(app->storageManager().registry().filePath(), qPath(home / "projects.json"));
    EXPECT_EQ(privacyPolicyURL().scheme(), QStringLiteral("https"));
    EXPECT_EQ(privacyPolicyURL().path(), QStringLiteral("/privacy"));
}

TEST_F(AppStateTest, EachBusyReasonAloneMakesTheStateBusy)
{
    // Kept outside the lambda that fills it. A ticket ends when it is destroyed, so one local to
    // the lambda would be over before isIdle() is asked.
    CatalogueWorkTicket work;
    const std::vector<std::pair<const char *, std::function<void(AppState &)>>> reasons = {
        {"opening", [](AppState &a) { a.setIsOpeningProject(true); }},
        {"closing", [](AppState &a) { a.setIsClosingProject(true); }},
        {"catalogue work",
         [&work](AppState &a) {
             work = a.catalogueWork().tryBegin();
             ASSERT_TRUE(work);
         }},
        {"storage management", [](AppState &a) { a.setIsManagingStorage(true); }},
        {"optional work", [](AppState &a) { AppStateTestAccess::setOptionalWork(a, true); }},
        {"scan record running",
         [](AppState &a) {
             ScanProgress scan;
             scan.isRunning = true;
             a.setScanProgress(scan);
         }},
        {"preview record running",
         [](AppState &a) {
             PreviewProgress preview;
             preview.isRunning = true;
             a.setPreviewProgress(preview);
         }},
    };
    for (const auto &[name, makeBusy] : reasons) {
        // A new state for each reason, so a busy answer can come only from the reason just set.
        AppState state(ProjectStorageRegistry(qPath(home / "projects.json")));
        ASSERT_TRUE(state.isIdle()) << name;
        makeBusy(state);
        EXPECT_FALSE(state.isIdle()) << name;
        // Ends the ticket while its state still exists. For the other reasons the ticket is empty
        // or already ended, and end() does nothing.
        work.end();
    }
}

// All five are set together, so the one check at the end covers each of them: none may count as
// work.
TEST_F(AppStateTest, NothingElseMakesTheStateBusy)
{
    app->setShowStorageManager(true);
    app->setRequestOpenFolder(true);
    app->setKeeperModeEntryRequested(true);
    app->setIsOffline(true);
    app->setWorkflowStep(WorkflowStep::cull);
    EXPECT_TRUE(app->isIdle());
}

// Each kind of running work makes busy exactly the questions that name it,
// and its end, however it ends, frees them all again.
TEST_F(AppStateTest, RunningWorkMakesBusyExactlyTheQuestionsNamingItsKind)
{
    // The catalogue must already hold the photographs: the decision case needs a record to rate
    // and the preview cases need images to work on.
    openShoot();
    ScanService &scans = app->scanService();
    const auto scanned = scans.scan(*app->rootPath(), *app->project(), app->database(), app->scanHost());
    // The future and the service's running flag are awaited together, as one may change before the
    // other. The limit is in milliseconds, here one minute.
    ASSERT_TRUE(waitUntil([&] { return scanned.isFinished() && !scans.isRunning(); }, 60000));

    // Each question is a set of work kinds, and it is busy while work of a kind in its set is
    // running. The loop below compares the gate's answer with the set itself, so changing a set in
    // Forbids needs no change here.
    const std::vector<std::pair<const char *, WorkKinds>> questions = {
        {"idle", Forbids::idle},
        {"scan", Forbids::scan},
        {"preview run", Forbids::previewRun},
        {"preview page", Forbids::previewPage},
        {"preview storage", Forbids::previewStorage},
        {"cleanup", Forbids::cleanup},
        {"workspace", Forbids::workspace},
        {"close project", Forbids::closeProject},
        {"sync", Forbids::sync},
        {"sync route choice", Forbids::syncRouteChoice},
    };
    CatalogueWorkGate &gate = app->catalogueWork();
    const auto anyBusy = [&] {
        return std::ranges::any_of(questions, [&](const auto &q) { return gate.isBusy(q.second); });
    };

    const std::filesystem::path root = *app->rootPath();
    const QString projectID = QString::fromStdString(app->project()->id);
    // Never created, so the scan and the cleanup given this root have no folder to work in.
    const std::filesystem::path missing = home / "gone";
    PreviewService &previews = app->previewService();
    CleanupService &cleanup = app->cleanupService();
    XMPSyncService &sidecars = app->syncService();
    // Shares the sync service with the sidecar case, which is why the end of its summary is also
    // awaited through `sidecars`.
    SyncController syncPage(app->syncHost(), sidecars);
    // A photograph of the shoot as the catalogue has it, for a decision.
    const auto listed = app->database()->dbWriter().withoutTransaction([&](CatalogueConnection &db) {
        return CullList::read(db, app->project()->id, RatingFilter::all(), std::nullopt, CullSortOrder::filename);
    });
    // Checks both that the read succeeded and that it found something, since front() on an empty
    // list is undefined.
    ASSERT_TRUE(listed && !listed->images.empty());
    const ImageRecord photograph = listed->images.front();
    // Each case starts its work and gives what its end is awaited by.
    struct Case {
        const char *name;
        WorkKind kind;
        // Works in two stages: calling it begins the work, and the function it returns is polled
        // until it says the work is over. The returned functions hold the future by value, because
        // the local one is gone once start returns.
        std::function<std::function<bool()>()> start;
    };
    const std::vector<Case> cases = {
        {"scan that succeeds", WorkKind::scan,
         [&] {
             auto f = scans.scan(root, *app->project(), app->database(), app->scanHost());
             return [&scans, f] { return f.isFinished() && !scans.isRunning(); };
         }},
        {"scan that fails", WorkKind::scan,
         [&] {
             auto f = scans.scan(missing, *app->project(), app->database(), app->scanHost());
             return [&scans, f] { return f.isFinished() && !scans.isRunning(); };
         }},
        {"scan that is cancelled", WorkKind::scan,
         [&] {
             auto f = scans.scan(root, *app->project(), app->database(), app->scanHost());
             // Asked for straight after the start. How far the scan gets is left open; what
             // matters is that a cancelled scan gives up its hold like any other.
             scans.cancelToken().cancel();
             return [&scans, f] { return f.isFinished() && !scans.isRunning(); };
         }},
        {"preview run that succeeds", WorkKind::previewRun,
         [&] {
             auto f = previews.generatePreviews(*app->project(), root, app->database(), app->previewHost());
             return [&previews, f] { return f.isFinished() && !previews.isRunning(); };
         }},
        {"preview run that is cancelled", WorkKind::previewRun,
         [&] {
             auto f = previews.generatePreviews(*app->project(), root, app->database(), app->previewHost());
             previews.cancel();
             return [&previews, f] { return f.isFinished() && !previews.isRunning(); };
         }},
        {"cleanup that succeeds", WorkKind::cleanup,
         [&] {
             auto f = cleanup.deleteFocusCrops(root, projectID, app->database());
             return [&cleanup, f] { return f.isFinished() && !cleanup.isWorking(); };
         }},
        {"cleanup that fails", WorkKind::cleanup,
         [&] {
             auto f = cleanup.deleteFocusCrops(missing, projectID, app->database());
             return [&cleanup, f] { return f.isFinished() && !cleanup.isWorking(); };
         }},
        {"decision waiting for the catalogue", WorkKind::decision,
         [&] {
             // There is no future to wait for here: the decision counts as running until the queue
             // has none waiting for this database.
             EXPECT_TRUE(app->ratingWrites().submit(app->database(), RatingDecision::ofRating(photograph, 4), {}));
             return [&] { return app->ratingWrites().waitingCount(app->database().get()) == 0; };
         }},
        {"sidecar summary", WorkKind::sidecar,
         [&] {
             auto f = sidecars.prepareSummary(*app->project(), app->database(), root);
             return [&sidecars, f] { return f.isFinished() && !sidecars.isSyncing(); };
         }},
        {"the Sync page's own summary", WorkKind::syncSummary,
         [&] {
             // Uses the same service as the case before but must be counted as syncSummary and not
             // as sidecar, so questions can tell the page's own refresh from other sidecar work.
             auto f = syncPage.refreshSummary();
             return [&sidecars, f] { return f.isFinished() && !sidecars.isSyncing(); };
         }},
        {"opening", WorkKind::opening,
         [&] {
             app->setIsOpeningProject(true);
             // Nothing runs in the background for a plain flag, so the polled function itself
             // clears it and reports the end on its first call. The optional capability case works
             // the same way.
             return [&] {
                 app->setIsOpeningProject(false);
                 return true;
             };
         }},
        {"optional capability work", WorkKind::optionalCapability,
         [&] {
             AppStateTestAccess::setOptionalWork(*app, true);
             return [&] {
                 AppStateTestAccess::setOptionalWork(*app, false);
                 return true;
             };
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Work left over from the case before would make its own questions busy and spoil the
        // comparison, so stop here if there is any.
        ASSERT_FALSE(anyBusy());
        const std::function<bool()> ended = c.start();
        // No events are delivered between the start and these checks. Work must therefore be
        // counted before its start returns, and an end posted from a pool thread cannot take the
        // count away yet.
        EXPECT_GT(gate.count(c.kind), 0);
        // Checked both ways: a question that names the kind must be busy, and one that does not
        // must stay free.
        for (const auto &[question, kinds] : questions)
            EXPECT_EQ(gate.isBusy(kinds), kinds.contains(c.kind)) << question;
        EXPECT_EQ(app->isIdle(), !Forbids::idle.contains(c.kind));
        ASSERT_TRUE(waitUntil(ended, 60000));
        // A finished future does not mean the hold is released: a ticket let go on another thread
        // is counted down by a posted event, so this waits a second time.
        EXPECT_TRUE(waitUntil([&] { return !anyBusy(); }));
        EXPECT_TRUE(app->isIdle());
    }
    // The failures did fail, and the rest did what they were asked.
    EXPECT_TRUE(cleanup.error().has_value());
    // Shows that the rating of 4 left the queue by being written; a refused decision would also
    // have brought the waiting count to 0.
    EXPECT_EQ(app->ratingWrites().refusedCount(app->database().get()), 0u);
    EXPECT_TRUE(sidecars.summary().has_value());
}

TEST_F(AppStateTest, CatalogueWorkIsRefusedWhileClosingManagingOrAtTheLimit)
{
    // Watches for a count that goes up and down again within a refusal, which reading the value
    // afterwards would miss. It must still be at 0 after both refusals.
    QSignalSpy counted(app.get(), &AppState::coreCatalogWorkCountChanged);

    CatalogueWorkGate &gate = app->catalogueWork();
    app->setIsClosingProject(true);
    EXPECT_FALSE(gate.tryBegin());
    EXPECT_EQ(app->coreCatalogWorkCount(), 0);
    app->setIsClosingProject(false);

    app->setIsManagingStorage(true);
    EXPECT_FALSE(gate.tryBegin());
    EXPECT_EQ(app->coreCatalogWorkCount(), 0);
    app->setIsManagingStorage(false);
    EXPECT_EQ(counted.count(), 0);

    constexpr qint64 top = std::numeric_limits<qint64>::max();
    // One more than this would overflow a signed 64-bit count, so the gate has to refuse and leave
    // the number as it is.
    AppStateTestAccess::setCount(*app, top);
    EXPECT_FALSE(gate.tryBegin());
    EXPECT_EQ(app->coreCatalogWorkCount(), top);

    AppStateTestAccess::setCount(*app, 0);
    // The count goes to 2 with both tickets, to 1 when the first ends, stays at 1 when that ticket
    // is ended again, and reaches 0 with the second.
    CatalogueWorkTicket first = gate.tryBegin();
    CatalogueWorkTicket second = gate.tryBegin();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(app->coreCatalogWorkCount(), 2);
    EXPECT_FALSE(app->isIdle());
    first.end();
    first.end(); // an ended ticket ends nothing more
    EXPECT_EQ(app->coreCatalogWorkCount(), 1);
    second.end();
    EXPECT_EQ(app->coreCatalogWorkCount(), 0);
    EXPECT_TRUE(app->isIdle());
}

TEST_F(AppStateTest, WorkOfAProjectThatHasGoneDoesNotCountDownTheNextProjectsWork)
{
    // The last project's job finishes late, after the next project's work
    // began: on the main thread, or on a pool thread whose end is posted to
    // the main thread and delivered only then.
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "let go on another thread" : "let go on the main thread");
        // Held by pointer so that the ticket can be handed to another thread and destroyed at a
        // chosen moment; destroying it is what ends it.
        auto lastProjects = std::make_unique<CatalogueWorkTicket>(app->catalogueWork().tryBegin());
        ASSERT_TRUE(*lastProjects);
        if (elsewhere) {
            // join() guarantees the ticket is gone, yet the count is still 1, because the main
            // thread has not handled the posted end.
            std::thread([held = std::move(lastProjects)]() mutable { held.reset(); }).join();
            EXPECT_EQ(app->coreCatalogWorkCount(), 1) << "the end is still on its way";
        }
        // Sets the count to 0 with the old ticket's end outstanding. From here on that end belongs
        // to a project that is no longer open.
        app->resetProjectState();
        EXPECT_EQ(app->coreCatalogWorkCount(), 0);

        CatalogueWorkTicket current = app->catalogueWork().tryBegin();
        ASSERT_TRUE(current);
        // On the main thread this is the moment the old ticket ends. In the other round the
        // pointer was moved from and is already empty, and the late end arrives with the posted
        // events on the next line.
        lastProjects.reset();
        ASSERT_TRUE(quillmere::testing::deliverPostedEvents());
        // The new one's work is still outstanding, so closing must still wait for it.
        EXPECT_EQ(app->coreCatalogWorkCount(), 1);
        EXPECT_FALSE(app->waitForCoreCatalogWork().isFinished());

        current.end();
        EXPECT_EQ(app->coreCatalogWorkCount(), 0);
    }
}

// Two things hold the wait back, a ticket and storage management. They are released one after the
// other to show that the first alone is not enough.
TEST_F(AppStateTest, WaitingForCatalogueWorkEndsOnlyWhenWorkAndStorageManagementAreDone)
{
    EXPECT_TRUE(app->waitForCoreCatalogWork().isFinished()); // nothing to wait for

    CatalogueWorkTicket work = app->catalogueWork().tryBegin();
    ASSERT_TRUE(work);
    app->setIsManagingStorage(true);
    // The wait's timer is not exposed, so it is found as the one direct child timer that was not
    // there before the call. Timers belonging to child objects are left out by the direct-children
    // option.
    const auto timersBefore = app->findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
    QFuture<void> wait = app->waitForCoreCatalogWork();
    wait.cancel(); // cancelling the waiter does not end the wait
    // The wait looks at the state each time its timer fires.
    QTimer *looks = nullptr;
    for (QTimer *timer : app->findChildren<QTimer *>(Qt::FindDirectChildrenOnly))
        if (!timersBefore.contains(timer))
            looks = timer;
    ASSERT_NE(looks, nullptr);
    // Counting the timer's firings lets the test speak of looks taken instead of time passed, so
    // it does not depend on the interval.
    int looked = 0;
    QObject::connect(looks, &QTimer::timeout, [&] { ++looked; });

    // The event loop has not run since the counter was connected, so both firings awaited below
    // come after the work ended.
    work.end();
    // It has looked twice with the work done and holds on: still managing storage.
    ASSERT_TRUE(waitUntil([&] { return looked >= 2; }, 5000));
    EXPECT_FALSE(wait.isFinished());

    // The first look after storage management ends lets it go.
    app->setIsManagingStorage(false);
    // Again no events run between clearing the flag and this line, so the next firing is the first
    // that can find both conditions met. A count of 1 shows that the wait needed no second look.
    looked = 0;
    EXPECT_TRUE(waitUntil([&] { return wait.isFinished(); }, 5000));
    EXPECT_EQ(looked, 1);
}

// Gives nearly every field a value unlike its default, resets once, and then checks two groups:
// what belongs to the project is cleared, and what belongs to the opening flow or the storage
// sheet is kept.
TEST_F(AppStateTest, ResetReturnsToNoProjectAndLeavesTheSheetAndOpeningAlone)
{
    openShoot();
    // Keeps the database reachable for closing; the state lets go of its own hold in the reset.
    auto database = app->database();
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->close().has_value()); // the caller closes first

    auto task = TaskHandle::make();
    app->setProjectOpenTask(task);
    app->setIsOpeningProject(true);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    app->setProjectOpening(ProjectOpeningProgress(QUuid::createUuid(), QStringLiteral("/x"), now, now, {}, false));
    app->setWorkflowStep(WorkflowStep::sync);
    app->setKeeperModeEntryRequested(true);
    app->setRequestOpenFolder(true);
    app->setProjectOpenNotice(QStringLiteral("notice"));
    app->setIsOffline(true);
    AppStateTestAccess::setOptionalWork(*app, true);
    // Must be taken before the closing and storage flags are set, as the gate refuses new work
    // under either. It is still held during the reset, so the count of 0 afterwards comes from the
    // reset and not from the ticket ending.
    const CatalogueWorkTicket work = app->catalogueWork().tryBegin();
    ASSERT_TRUE(work);
    app->setIsClosingProject(true);
    app->setShowStorageManager(true);
    app->setIsManagingStorage(true);
    ScanProgress scan;
    scan.error = QStringLiteral("old");
    scan.totalFound = 9;
    app->setScanProgress(scan);
    PreviewProgress preview;
    preview.done = 3;
    app->setPreviewProgress(preview);
    // Read after the setup and compared as a difference, since opening the shoot may already have
    // moved the revision.
    const quint64 revision = app->previewCatalogueRevision();

    // Created after the setup so that it counts only the reset's own signal, which must come once.
    QSignalSpy projectSignal(app.get(), &AppState::projectChanged);
    app->resetProjectState();

    EXPECT_FALSE(app->project());
    EXPECT_EQ(projectSignal.count(), 1);
    EXPECT_FALSE(app->rootPath());
    EXPECT_FALSE(app->database());
    EXPECT_EQ(app->workflowStep(), WorkflowStep::scan);
    EXPECT_FALSE(app->keeperModeEntryRequested());
    EXPECT_FALSE(app->projectOpenNotice());
    EXPECT_FALSE(app->isOffline());
    EXPECT_FALSE(app->optionalCapabilityWorkInProgress());
    EXPECT_EQ(app->coreCatalogWorkCount(), 0);
    EXPECT_FALSE(app->isClosingProject());
    EXPECT_FALSE(app->scanProgress().error);
    EXPECT_EQ(app->scanProgress().totalFound, 0);
    EXPECT_EQ(app->previewProgress().done, 0);
    EXPECT_EQ(app->previewCatalogueRevision(), revision + 1);

    // The opening is only asked to stop; the opening flow clears its fields.
    EXPECT_TRUE(task->isCancelled());
    EXPECT_EQ(app->projectOpenTask(), task);
    EXPECT_TRUE(app->isOpeningProject());
    EXPECT_TRUE(app->projectOpening());
    // An open storage manager sheet stays open.
    EXPECT_TRUE(app->showStorageManager());
    EXPECT_TRUE(app->isManagingStorage());
    EXPECT_TRUE(app->requestOpenFolder());
}

// The revision goes from 0 to 1 and 2, one step for either kind of reset. At the top of quint64
// the next step gives 0, as unsigned arithmetic wraps; so a revision can be compared for being
// different, but not for being larger.
TEST_F(AppStateTest, PreviewRevisionMovesOnEveryResetAndWraps)
{
    app->resetPreviewProgress();
    EXPECT_EQ(app->previewCatalogueRevision(), 1u);
    app->resetProjectState();
    EXPECT_EQ(app->previewCatalogueRevision(), 2u);
    AppStateTestAccess::setRevision(*app, std::numeric_limits<quint64>::max());
    app->resetPreviewProgress();
    EXPECT_EQ(app->previewCatalogueRevision(), 0u);
}

// updateOfflineState() returns whether the folder can be reached and stores the opposite in
// isOffline(). With no root path there is nothing to be offline, so it returns true.
TEST_F(AppStateTest, OfflineStateFollowsTheShootFolder)
{
    EXPECT_TRUE(app->updateOfflineState());
    EXPECT_FALSE(app->isOffline());

    const auto folder = home / "folder";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directory_symlink(folder, home / "link");
    // A path that exists but is not a folder must count as unreachable, so checking for existence
    // alone would not do.
    quillmere::testing::writeFile(home / "file", "x");

    const std::vector<std::pair<std::filesystem::path, bool>> cases = {
        {folder, true},
        {home / "link", true}, // links are followed
        {home / "file", false},
        {home / "missing", false},
    };
    for (const auto &[root, reachable] : cases) {
        app->setRootPath(root);
        EXPECT_EQ(app->updateOfflineState(), reachable) << root;
        EXPECT_EQ(app->isOffline(), !reachable) << root;
    }
    // The last case left the state offline, so this also shows that dropping the root path clears
    // the flag.
    app->setRootPath(std::nullopt);
    EXPECT_TRUE(app->updateOfflineState());
    EXPECT_FALSE(app->isOffline());
}

// Writes entries straight into the registry file, as if shoots had been opened earlier, so the
// tests can choose the opening times that order the list.
class RecentProjectsTest : public AppStateTest {
protected:
    // Creates the folder, then adds its entry to the registry under the lock, so the entry refers
    // to a real place. The entry is returned because its projectID is made here and tests compare
    // against it.
    StoredProject remember(const std::string &name, ReferenceTime openedAt)
    {
        const auto folder = home / name;
        std::filesystem::create_directories(folder);
        auto entry = StoredProject::init(QString::fromStdString(name), qPath(folder), false);
        EXPECT_TRUE(entry.has_value());
        entry->lastOpenedAt = openedAt;
        ProjectStorageRegistry registry = app->storageManager().registry();
        auto written = registry.withLockedDocument(
            true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                ProjectStorageRegistry::upsert(document, *entry);
                return {};
            });
        EXPECT_TRUE(written.has_value());
        return *entry;
    }

    // `caller` is the job on whose behalf the list is refreshed; left empty, there is none whose
    // cancelling could matter. The wait keeps the event loop going, which the result needs in
    // order to be applied.
    void refreshAndWait(std::shared_ptr<const TaskHandle> caller = {})
    {
        QFuture<void> refresh = app->refreshRecentProjects(std::move(caller));
        ASSERT_TRUE(waitUntil([&] { return refresh.isFinished(); }));
    }
};

// The older entry is written first, so a list that merely kept the order of the file would fail.
TEST_F(RecentProjectsTest, RefreshListsNewestFirst)
{
    const StoredProject older = remember("older", 100);
    const StoredProject newer = remember("newer", 200);
    refreshAndWait();
    ASSERT_EQ(app->recentProjects().size(), 2u);
    EXPECT_EQ(app->recentProjects()[0].projectID, newer.projectID);
    EXPECT_EQ(app->recentProjects()[1].projectID, older.projectID);
    EXPECT_FALSE(app->recentProjectsError());
    EXPECT_TRUE(app->recentRefreshID());
}

// Fourteen entries against a limit of twelve. Only the number is checked here; the order has its
// own test above.
TEST_F(RecentProjectsTest, RefreshShowsAtMostTwelve)
{
    for (int i = 0; i < 14; ++i)
        remember("shoot" + std::to_string(i), 100 + i);
    refreshAndWait();
    EXPECT_EQ(app->recentProjects().size(), 12u);
}

// Both refreshes start before the event loop runs, so the second has replaced the first by the
// time either result can be applied. The first future still finishes, but its result is dropped:
// one change signal, not two.
TEST_F(RecentProjectsTest, OnlyTheNewestOfOverlappingRefreshesIsApplied)
{
    remember("one", 100);
    QSignalSpy applied(app.get(), &AppState::recentProjectsChanged);
    QFuture<void> first = app->refreshRecentProjects();
    QFuture<void> second = app->refreshRecentProjects();
    ASSERT_TRUE(waitUntil([&] { return first.isFinished() && second.isFinished(); }));
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(app->recentProjects().size(), 1u);
}

// Goes from a good list to an unreadable file and then to no file at all. Only a failed read keeps
// the old entries; a successful read of nothing empties the list and clears the error.
TEST_F(RecentProjectsTest, FailedRefreshKeepsTheListAndShowsTheError)
{
    remember("kept", 100);
    refreshAndWait();
    ASSERT_EQ(app->recentProjects().size(), 1u);

    quillmere::testing::writeFile(home / "projects.json", "{ not json");
    refreshAndWait();
    EXPECT_EQ(app->recentProjects().size(), 1u);
    ASSERT_TRUE(app->recentProjectsError());
    EXPECT_EQ(*app->recentProjectsError(),
              QStringLiteral("The saved project list could not be read or saved "
                             "safely. It has not been replaced."));

    std::filesystem::remove(home / "projects.json");
    refreshAndWait();
    EXPECT_TRUE(app->recentProjects().empty()); // no file yet reads as no entries
    EXPECT_FALSE(app->recentProjectsError());
}

// The job is cancelled before the refresh begins. The refresh must still finish, or its waiter
// would hang, but it may report neither a list nor an error.
TEST_F(RecentProjectsTest, RefreshOfACancelledJobChangesNothing)
{
    remember("one", 100);
    auto job = TaskHandle::make();
    job->cancel();
    refreshAndWait(job);
    EXPECT_TRUE(app->recentProjects().empty());
    EXPECT_FALSE(app->recentProjectsError());
}

// The application quits while the registry read of a refresh is still under
// way: the state goes first, and the read's result must find nothing to apply.
TEST_F(RecentProjectsTest, StateDestroyedDuringARefreshIsNotTouched)
{
    for (int i = 0; i < 12; ++i)
        remember("shoot" + std::to_string(i), 100 + i);
    // Whether the read is waiting, running or just done when the state goes depends on thread
    // timing, so the round is repeated to meet different moments.
    for (int round = 0; round < 20; ++round) {
        QFuture<void> refresh = app->refreshRecentProjects();
        app.reset();
        // Once the pool is done, whatever the read posts has been posted. The two calls below then
        // deliver it with the state already gone, which is when a stale pointer would be used.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        // Either ending will do, as long as whoever holds the future is not left waiting for ever.
        EXPECT_TRUE(refresh.isFinished() || refresh.isCanceled());
        // The registry file is still on disk, so the next round's state has the same twelve
        // entries to read.
        app = std::make_unique<AppState>(ProjectStorageRegistry(qPath(home / "projects.json")));
    }
}

} // namespace
} // namespace quillmere
