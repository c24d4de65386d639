// What the Sync page starts, without its widgets: the controller over the
// real application state and sync service, on a real shoot (photograph
// files, a catalogue on disk). Each job holds one unit of catalogue work
// from start to end and gives it back on every path, work of the
// application refuses a job before the service is asked, a run writes the
// sidecars and then summarises what is left, and the readiness shown
// follows the summary, the issues and the error.

#include "sync/SyncShoot.h"

#include "catalogue/CatalogueWorkGate.h"
#include "metadata/XMPPacket.h"
#include "shell/AppState.h"
#include "storage/ProjectStorageRegistry.h"
#include "sync/SyncController.h"
#include "sync/SyncHost.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Builds a real application state over a project registry in a temporary home, and a controller
// bound to that state's host and service. A test fills the shoot, calls open(), drives the
// controller directly and reads the outcome in three places: the state's catalogue work count, the
// service's summary and last result, and the sidecar files. Jobs hand back futures, so results are
// read only after waiting on them, while what a job does inside the call is checked before any
// wait. TearDown waits for service and count to come to rest, so work left over fails the test.
class SyncControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        coreApplication();
        // The path travels as native bytes through QFile::decodeName, so the registry opens the
        // same file the file system sees. It lies in the temporary home, away from the user's own
        // project list.
        state = std::make_unique<AppState>(ProjectStorageRegistry(
            QFile::decodeName(QByteArray::fromStdString((home.path() / "projects.json").native()))));
        controller = std::make_unique<SyncController>(state->syncHost(), state->syncService());
    }
    void TearDown() override
    {
        EXPECT_TRUE(settled());
        // The controller goes first because it was built from the state's host and service.
        controller.reset();
        state.reset();
    }

    void open()
    {
        // Together these three give a job what it works on; the refusal test takes the project and
        // the catalogue away in turn.
        state->setRootPath(shoot.root);
        state->setProject(shoot.project);
        state->setDatabase(shoot.database);
    }
    XMPSyncService &service() const { return state->syncService(); }
    bool settled() const
    {
        // Both conditions must hold in the same look, because a job already holds its unit when
        // the request returns. Posted events then run, so queued notifications have arrived before
        // the test reads on.
        return waitUntil([this] { return !service().isSyncing() && state->coreCatalogWorkCount() == 0; })
            && deliverPostedEvents();
    }

    // Members are destroyed in reverse order, so the controller and state go before the folders
    // their files live in.
    TempDir home{"quillmere-sync-controller"};
    SyncShoot shoot;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SyncController> controller;
};

TEST_F(SyncControllerTest, ASummaryHoldsOneUnitOfWorkFromStartToEnd)
{
    shoot.rate(shoot.photo("A.CR2"), 3);
    shoot.rate(shoot.photo("B.CR2"), 5);
    open();
    QSignalSpy preparing(controller.get(), &SyncController::preparingChanged);
    QSignalSpy ended(controller.get(), &SyncController::ownReadingEnded);

    // A page that asks again the moment the count rises already finds the
    // reading marked as the controller's own.
    std::vector<bool> blockedWhenCounted;
    // A connection without a receiver object calls the lambda directly, so it looks at the
    // controller in the middle of refreshSummary(), at the very moment the count changes.
    const auto asking = QObject::connect(&state->catalogueWork(), &CatalogueWorkGate::workCountChanged,
                                         [&] { blockedWhenCounted.push_back(controller->routeChoiceBlocked()); });
    QFuture<void> done = controller->refreshSummary();
    // The lambda writes to a local vector and the state outlives this test body, so it must not
    // hear the later count changes.
    QObject::disconnect(asking);
    // One entry means that the count changed once inside the call; its value false means that the
    // choice was free even then.
    EXPECT_EQ(blockedWhenCounted, std::vector<bool>{false});
    EXPECT_TRUE(controller->preparing());
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    EXPECT_TRUE(controller->isBusy());
    EXPECT_FALSE(controller->routeChoiceBlocked()) << "the own reading never holds up the route choice";
    EXPECT_TRUE(controller->refreshSummary().isFinished()) << "a second request while the first runs is refused";
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);

    // Other catalogue work beside the own reading holds the choice up.
    CatalogueWorkTicket other = state->catalogueWork().tryBegin();
    // Two units are out now, and only one of them is the controller's own.
    EXPECT_TRUE(controller->routeChoiceBlocked());
    other.end();

    ASSERT_TRUE(waitForFuture(done));
    EXPECT_FALSE(controller->preparing());
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    // One change to true and one back to false. The refused second request added nothing to either
    // spy.
    EXPECT_EQ(preparing.count(), 2);
    EXPECT_EQ(ended.count(), 1);
    ASSERT_TRUE(service().summary());
    // Both photographs are rated and have no sidecar yet, so each is one file to create and one
    // pending change.
    EXPECT_EQ(service().summary()->xmpToCreate, 2);
    EXPECT_EQ(service().summary()->pendingChanges, 2);
    EXPECT_FALSE(controller->isBusy());
    EXPECT_EQ(controller->handoffReadiness(), SyncHandoffReadiness::pending);
}

TEST_F(SyncControllerTest, ARunWritesTheSidecarsThenSummarisesWhatIsLeft)
{
    shoot.rate(shoot.photo("A.CR2"), 4);
    open();
    QFuture<void> run = controller->startSync();
    // The unit is taken before startSync() returns, with no event loop turn in between.
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    ASSERT_TRUE(waitForFuture(run));
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);

    ASSERT_TRUE(std::filesystem::exists(shoot.sidecar("A.xmp")));
    const auto text = XMPPacket::decodeUTF8(QByteArray::fromStdString(readFile(shoot.sidecar("A.xmp"))));
    ASSERT_TRUE(text);
    EXPECT_EQ(XMPPacket::readRating(*text).value(), 4);
    ASSERT_TRUE(service().lastResult());
    EXPECT_EQ(service().lastResult()->created, 1);
    // The test asked for no summary itself; the run's job made this one after writing, which is
    // why it counts 0 and not 1.
    ASSERT_TRUE(service().summary()) << "the summary after the run";
    EXPECT_EQ(service().summary()->pendingChanges, 0);
    EXPECT_EQ(controller->handoffReadiness(), SyncHandoffReadiness::sidecarsReady);
}

TEST_F(SyncControllerTest, OtherWorkRefusesBothJobsBeforeTheServiceIsAsked)
{
    // Each case pairs a way into a state with the way out of it. The ticket is passed in so that
    // the catalogue work case can keep its unit between the two calls.
    const struct {
        const char *name;
        std::function<void(AppState &, CatalogueWorkTicket &)> set;
        std::function<void(AppState &, CatalogueWorkTicket &)> clear;
    } cases[] = {
        {"closing", [](AppState &s, CatalogueWorkTicket &) { s.setIsClosingProject(true); },
         [](AppState &s, CatalogueWorkTicket &) { s.setIsClosingProject(false); }},
        {"storage management", [](AppState &s, CatalogueWorkTicket &) { s.setIsManagingStorage(true); },
         [](AppState &s, CatalogueWorkTicket &) { s.setIsManagingStorage(false); }},
        {"other catalogue work", [](AppState &s, CatalogueWorkTicket &t) { t = s.catalogueWork().tryBegin(); },
         [](AppState &, CatalogueWorkTicket &t) { t.end(); }},
        {"no catalogue", [](AppState &s, CatalogueWorkTicket &) { s.setDatabase(nullptr); },
         [this](AppState &s, CatalogueWorkTicket &) { s.setDatabase(shoot.database); }},
        {"no project", [](AppState &s, CatalogueWorkTicket &) { s.setProject(std::nullopt); },
         [this](AppState &s, CatalogueWorkTicket &) { s.setProject(shoot.project); }},
    };
    shoot.rate(shoot.photo("A.CR2"), 2);
    open();
    for (const auto &busy : cases) {
        SCOPED_TRACE(busy.name);
        CatalogueWorkTicket held;
        busy.set(*state, held);
        // This is 1 for the case that holds a ticket and 0 for the others, so comparing with it
        // shows that a refusal takes no unit in either situation.
        const qint64 before = state->coreCatalogWorkCount();
        EXPECT_TRUE(controller->refreshSummary().isFinished());
        EXPECT_TRUE(controller->startSync().isFinished());
        EXPECT_FALSE(controller->preparing());
        EXPECT_EQ(state->coreCatalogWorkCount(), before);
        // A job started by mistake would get its turn here, before the service is checked for
        // results.
        ASSERT_TRUE(deliverPostedEvents());
        EXPECT_FALSE(service().summary()) << "the service was not asked";
        EXPECT_FALSE(service().lastResult());
        busy.clear(*state, held);
        EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(shoot.sidecar("A.xmp")));
}

TEST_F(SyncControllerTest, AJobOutlivesItsControllerAndStillGivesItsWorkBack)
{
    shoot.rate(shoot.photo("A.CR2"), 1);
    open();
    QFuture<void> summary = controller->refreshSummary();
    // The job is still under way and the test keeps only its future. What it needs from here on
    // must come from the host and service, which belong to the state.
    controller.reset();
    ASSERT_TRUE(waitForFuture(summary));
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    EXPECT_TRUE(service().summary());

    controller = std::make_unique<SyncController>(state->syncHost(), state->syncService());
    QFuture<void> run = controller->startSync();
    // Closed before the job's first step: it stops there.
    state->setIsClosingProject(true);
    controller.reset();
    ASSERT_TRUE(waitForFuture(run));
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    // The summary made earlier leaves no run result, so one found here could only come from the
    // stopped run.
    EXPECT_FALSE(service().lastResult());
    EXPECT_FALSE(std::filesystem::exists(shoot.sidecar("A.xmp")));
    state->setIsClosingProject(false);
    controller = std::make_unique<SyncController>(state->syncHost(), state->syncService());
}

TEST(SyncHandoffReadinessTest, FollowsTheSummaryTheIssuesAndTheError)
{
    XMPSyncSummary clean;
    XMPSyncSummary pending;
    pending.pendingChanges = 1;
    const std::vector<XMPSyncIssue> none;
    // One default issue is enough, since the expected answer depends on whether the list is empty
    // and not on what it holds.
    const std::vector<XMPSyncIssue> one(1);
    const std::optional<QString> noError;
    const std::optional<QString> error = QStringLiteral("The catalogue could not be read.");
    const struct {
        const char *name;
        bool busy;
        std::optional<XMPSyncSummary> summary;
        // Error and issues are references to the locals above, which must therefore outlive the
        // table; the summary is copied into its row.
        const std::optional<QString> &error;
        const std::vector<XMPSyncIssue> &issues;
        SyncHandoffReadiness expected;
    } cases[] = {
        {"no summary", false, std::nullopt, noError, none, SyncHandoffReadiness::notChecked},
        {"busy", true, clean, noError, none, SyncHandoffReadiness::notChecked},
        {"pending", false, pending, noError, none, SyncHandoffReadiness::pending},
        {"issues", false, clean, noError, one, SyncHandoffReadiness::pending},
        {"error", false, clean, error, none, SyncHandoffReadiness::pending},
        {"ready", false, clean, noError, none, SyncHandoffReadiness::sidecarsReady},
    };
    // The issues and error rows use the clean summary, so only that one input can turn the answer
    // to pending. The busy row is clean in every respect and still expects notChecked: busy
    // outranks the rest.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SyncController::handoffReadiness(c.busy, c.summary, c.error, c.issues), c.expected);
    }
}

} // namespace
} // namespace quillmere
