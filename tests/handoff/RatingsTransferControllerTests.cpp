// The transfer page's controller over the real application state and a real
// catalogue of a generated shoot, without the page: when it refuses to
// start, and that every way a transfer ends gives its ticket of the
// catalogue-work gate back, also when the controller has gone first.

#include "handoff/HandoffTestSupport.h"
#include "handoff/RatingsHandoff.h"
#include "handoff/RatingsTransferController.h"
#include "shell/AppState.h"
#include "shell/AppStateHosts.h"
#include "ui/UITestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// The fixture runs the controller against a real AppState, reached through the host adapter, so
// the tests read the gate from the state's own work count. Each change of that count is appended
// to counts, which lets a test check the order of taking and giving back and not just the final
// value. release and blocker pin a transfer before its first read, so a test can act while it is
// certainly still running.
class TransferControllerTest : public ::testing::Test {
protected:
    TransferControllerTest()
    {
        state = std::make_unique<AppState>(env.registry());
        state->setRootPath(shoot.root());
        state->setDatabase(shoot.database());
        state->setProject(shoot.project());
        host = std::make_unique<AppStateRatingsTransferHost>(*state);
        controller = std::make_unique<RatingsTransferController>(*host, shoot.support(), std::nullopt);
        // The folder exists and is empty from the start, so an empty treeOf(exports) later means
        // that nothing was written.
        fs::create_directories(exports);
        QObject::connect(state.get(), &AppState::coreCatalogWorkCountChanged, state.get(),
                         [this] { counts.push_back(state->coreCatalogWorkCount()); });
    }
    // Teardown runs from user to used: the controller was built on the host and the host on the
    // state, so each goes before what it refers to.
    ~TransferControllerTest() override
    {
        // A test may have destroyed the controller already. EXPECT, unlike ASSERT, lets the rest
        // of the teardown run after a timeout.
        if (controller)
            EXPECT_TRUE(waitUntil([&] { return !controller->working(); }));
        controller.reset();
        // A job can outlive its controller, so the pool is emptied before the host and the state
        // go.
        RatingsTransferController::jobPool().waitForDone();
        drainBackgroundWork();
        host.reset();
        state.reset();
    }

    // Keeps the catalogue's writer busy, so that a transfer waits for its
    // first read until released.
    void holdTheWriter()
    {
        // The promise works once: a second get_future would throw, so a test can hold the writer a
        // single time. The shared_future can be copied into the job, which a plain future cannot.
        std::shared_future<void> released = release.get_future().share();
        blocker = shoot.db().dbWriter().writeAsync([released](CatalogueConnection &) { released.wait(); });
    }
    void releaseTheWriter()
    {
        // The release has to come before the wait, because the blocking job ends only after it;
        // the other order would deadlock.
        release.set_value();
        blocker.waitForFinished();
    }

    // Declared first, so it exists before the state takes its registry and is destroyed after all
    // other members.
    UIEnvironment env;
    HandoffShoot shoot;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppStateRatingsTransferHost> host;
    std::unique_ptr<RatingsTransferController> controller;
    // Initialised from shoot, so it must stay declared below it.
    fs::path exports = shoot.dir() / "exports";
    std::vector<qint64> counts;
    std::promise<void> release;
    QFuture<void> blocker;
};

TEST_F(TransferControllerTest, RefusesWhileOtherWorkHoldsTheGateAndStartsOnceItEnds)
{
    shoot.rate("DSC_0100.jpg", 3);
    CatalogueWorkTicket other = state->catalogueWork().tryBegin();
    ASSERT_TRUE(other);
    // No destination means a send, a path means an export; both have to pass the same gate.
    for (const std::optional<fs::path> &destination : {std::optional<fs::path>(), std::optional<fs::path>(exports)}) {
        const QFuture<void> refused = controller->startTransfer(destination);
        EXPECT_TRUE(refused.isFinished()) << "a refusal answers at once";
        EXPECT_FALSE(controller->working());
        EXPECT_FALSE(controller->exportError());
    }
    // Still 1, which is the ticket this test holds.
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    EXPECT_FALSE(fs::exists(shoot.support()));
    EXPECT_TRUE(treeOf(exports).empty());

    other.end();
    // Drops what the test's own ticket recorded, so the list below shows the transfer alone: 1
    // when it takes the ticket, 0 when it gives it back.
    counts.clear();
    ASSERT_TRUE(waitForFuture(controller->startTransfer(exports)));
    EXPECT_EQ(counts, (std::vector<qint64>{1, 0}));
    ASSERT_TRUE(controller->exportedPath());
    EXPECT_EQ(treeOf(exports), std::vector<std::string>{controller->exportedPath()->filename().native()});
}

TEST_F(TransferControllerTest, RefusesWhileTheProjectCloses)
{
    shoot.rate("DSC_0100.jpg", 3);
    // Nobody holds the gate here, so the refusal can come only from the closing flag.
    state->setIsClosingProject(true);
    counts.clear();
    EXPECT_TRUE(controller->startTransfer(std::nullopt).isFinished());
    // An empty list is stronger than a count of 0: no ticket was taken even for a moment.
    EXPECT_TRUE(counts.empty());
    EXPECT_FALSE(fs::exists(shoot.support()));
    state->setIsClosingProject(false);
}

// How a transfer ends: sent, exported, failed, cancelled.
struct Ending {
    const char *name;
    // With 0 stars the build finds nothing to export and fails; with 4 it has one entry.
    int stars;
    bool toFile;
    bool cancel;
    // Null for an ending that succeeds, otherwise the whole message expected in exportError, for
    // sends as well as exports.
    const char *error;
    // True only for a send that failed by itself; a cancelled send and a failed export leave it
    // false.
    bool sendFailed;
};

// The fixture is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TransferEndingTest : public TransferControllerTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(TransferEndingTest, GivesItsTicketBackAndPublishesTheOutcome)
{
    const Ending ending = GetParam();
    shoot.rate("DSC_0100.jpg", ending.stars);
    std::vector<bool> ended;
    QObject::connect(controller.get(), &RatingsTransferController::transferEnded, controller.get(), [&](bool toFile) {
        // Published before the ticket goes back.
        EXPECT_EQ(state->coreCatalogWorkCount(), 1);
        ended.push_back(toFile);
    });
    // Without this the job could finish before the checks below, or before the cancel reaches it.
    holdTheWriter();
    const QFuture<void> done =
        controller->startTransfer(ending.toFile ? std::optional<fs::path>(exports) : std::nullopt);
    EXPECT_TRUE(controller->working());
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    // A second start while one runs takes nothing more.
    EXPECT_TRUE(controller->startTransfer(std::nullopt).isFinished());
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    if (ending.cancel)
        controller->cancelTransfer();
    releaseTheWriter();
    ASSERT_TRUE(waitForFuture(done));

    // No 2 between the values, so the refused second start never took a ticket.
    EXPECT_EQ(counts, (std::vector<qint64>{1, 0}));
    EXPECT_EQ(ended, std::vector<bool>{ending.toFile});
    EXPECT_FALSE(controller->working());
    EXPECT_EQ(controller->handoffSendFailed(), ending.sendFailed);
    if (ending.error) {
        ASSERT_TRUE(controller->exportError());
        EXPECT_EQ(controller->exportError()->toStdString(), ending.error);
        EXPECT_FALSE(controller->exportedPath());
        EXPECT_TRUE(treeOf(exports).empty());
        EXPECT_FALSE(fs::exists(shoot.support()));
    } else if (ending.toFile) {
        EXPECT_FALSE(controller->exportError());
        ASSERT_TRUE(controller->exportedPath());
        EXPECT_TRUE(fs::exists(*controller->exportedPath()));
    } else {
        EXPECT_FALSE(controller->exportError());
        // The send waited for the status it made.
        ASSERT_TRUE(controller->handoffStatus() && controller->handoffStatus()->snapshot);
        EXPECT_TRUE(fs::exists(controller->handoffStatus()->snapshot->directory / "transfer.json"));
    }
}

// The failing rows have 0 stars and no cancel, the cancelled rows have 4 stars, so each ending has
// one possible cause.
INSTANTIATE_TEST_SUITE_P(
    Endings, TransferEndingTest,
    ::testing::Values(
        Ending{"sent", 4, false, false, nullptr, false}, Ending{"exported", 4, true, false, nullptr, false},
        Ending{"sendFailed", 0, false, false,
               "Could not send ratings: No stars to export. Rate some photos first, or include reviewed "
               "zero-star photos if you intend to clear their Lightroom ratings.",
               true},
        Ending{"exportFailed", 0, true, false,
               "Could not export the ratings file: No stars to export. Rate some photos first, or "
               "include reviewed zero-star photos if you intend to clear their Lightroom ratings.",
               false},
        Ending{"sendCancelled", 4, false, true, "Send cancelled. Your ratings and XMP files are unchanged.", false},
        Ending{"exportCancelled", 4, true, true, "Export cancelled. Your ratings and XMP files are unchanged.", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransferControllerTest, GoingOffScreenCancelsTheRunningTransfer)
{
    shoot.rate("DSC_0100.jpg", 4);
    controller->setOnScreen(true);
    // Waits until the shared pool is idle, so that the transfer is the job that meets the held
    // writer.
    ASSERT_TRUE(waitUntil([&] { return RatingsTransferController::jobPool().activeThreadCount() == 0; }));
    holdTheWriter();
    const QFuture<void> done = controller->startTransfer(std::nullopt);
    controller->setOnScreen(false);
    releaseTheWriter();
    ASSERT_TRUE(waitForFuture(done));
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    ASSERT_TRUE(controller->exportError());
    EXPECT_EQ(*controller->exportError(), QStringLiteral("Send cancelled. Your ratings and XMP files are unchanged."));
    EXPECT_FALSE(fs::exists(shoot.support()));
}

TEST_F(TransferControllerTest, TicketGoesBackWhenTheControllerHasGoneFirst)
{
    shoot.rate("DSC_0100.jpg", 4);
    holdTheWriter();
    const QFuture<void> done = controller->startTransfer(exports);
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    // The job is still waiting for the writer here, so the controller goes in the middle of the
    // transfer; the test's copy of the future stays valid and must still finish.
    controller.reset();
    releaseTheWriter();
    ASSERT_TRUE(waitForFuture(done));
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    // Going away cancelled it: no file was written for a page nobody sees.
    EXPECT_TRUE(treeOf(exports).empty());
}

} // namespace
} // namespace quillmere
