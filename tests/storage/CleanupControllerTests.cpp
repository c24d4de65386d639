// The Clean Up page's controller over the real application state, its
// cleanup service and a real shoot with generated previews, without the
// page: it refuses while other work holds the catalogue-work gate, and every
// way a deletion ends gives its ticket back, also when the controller has
// gone first.

#include "storage/CleanupShoot.h"

#include "files/ProjectPaths.h"
#include "shell/AppState.h"
#include "storage/CleanupController.h"
#include "ui/UITestSupport.h"

#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Starts deletions through a controller built on the application state's own cleanup host and
// service, and follows the catalogue-work gate from outside. The fixture appends the gate's count
// to `counts` at each change signal, so {1, 0} means one ticket taken and given back. The tests
// wait on the future from start(), then compare the counts, the files and the state. The
// destructor waits for the count to reach 0 before it takes the controller and the state down.
class CleanupControllerTest : public ::testing::Test {
protected:
    CleanupControllerTest()
    {
        state = std::make_unique<AppState>(env.registry());
        state->setRootPath(shoot.root);
        state->setProject(shoot.project);
        state->setDatabase(shoot.database);
        controller = std::make_unique<CleanupController>(state->cleanupHost(), state->cleanupService());
        // The state is both sender and context, so the connection lasts until state.reset() in the
        // destructor's body, when `counts` still exists. Changes made by the setters above are not
        // recorded.
        QObject::connect(state.get(), &AppState::coreCatalogWorkCountChanged, state.get(),
                         [this] { counts.push_back(state->coreCatalogWorkCount()); });
    }
    ~CleanupControllerTest() override
    {
        EXPECT_TRUE(waitUntil([&] { return state->coreCatalogWorkCount() == 0; }));
        // The controller goes before the state whose host and service it was given; background
        // work is drained in between, while the state still exists.
        controller.reset();
        drainBackgroundWork();
        state.reset();
    }

    UIEnvironment env;
    CleanupShoot shoot;
    std::unique_ptr<AppState> state;
    std::unique_ptr<CleanupController> controller;
    std::vector<qint64> counts;
    BackgroundDrain drain;
};

TEST_F(CleanupControllerTest, RefusesWhileOtherWorkHoldsTheGate)
{
    const auto crops = shoot.filesIn("focus-crops");
    ASSERT_FALSE(crops.empty());
    CatalogueWorkTicket other = state->catalogueWork().tryBegin();
    ASSERT_TRUE(other);
    EXPECT_TRUE(controller->isBusy());
    for (CleanupAction action :
         {CleanupAction::previews, CleanupAction::nativePreviews, CleanupAction::focusCrops, CleanupAction::everything})
        EXPECT_TRUE(controller->start(action).isFinished()) << CleanupController::identifier(action).toStdString();
    deliverPostedEvents();
    // The 1 is the test's own ticket; a refused start that kept a ticket would make it 2.
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    EXPECT_FALSE(state->cleanupService().isWorking());
    EXPECT_EQ(shoot.filesIn("focus-crops"), crops);
    EXPECT_TRUE(fs::exists(ProjectPaths::cataloguePath(shoot.root)));

    other.end();
    EXPECT_FALSE(controller->isBusy());
    // Taking and ending `other` was recorded too; without the clear the comparison below would
    // meet {1, 0, 1, 0}.
    counts.clear();
    ASSERT_TRUE(waitForFuture(controller->start(CleanupAction::focusCrops)));
    EXPECT_EQ(counts, (std::vector<qint64>{1, 0}));
    EXPECT_TRUE(shoot.filesIn("focus-crops").empty());
    EXPECT_EQ(state->cleanupService().lastMessage(), QStringLiteral("Focus crops deleted."));
}

TEST_F(CleanupControllerTest, DeletionThatFindsTheProjectClosingGivesItsTicketBackAndDeletesNothing)
{
    // The close begins before the deletion gets its turn.
    QObject::connect(state.get(), &AppState::coreCatalogWorkCountChanged, state.get(), [&] {
        // Acts on the rise to 1, when the deletion has its ticket; the fall back to 0 leaves the
        // flag alone.
        if (state->coreCatalogWorkCount() == 1)
            state->setIsClosingProject(true);
    });
    ASSERT_TRUE(waitForFuture(controller->start(CleanupAction::previews)));
    EXPECT_EQ(counts, (std::vector<qint64>{1, 0}));
    EXPECT_FALSE(state->cleanupService().isWorking());
    EXPECT_FALSE(shoot.filesIn("full").empty());
    state->setIsClosingProject(false);
}

TEST_F(CleanupControllerTest, FailedDeletionGivesItsTicketBackAndKeepsTheProjectOpen)
{
    // A statement left open refuses the catalogue's close.
    std::unique_ptr<SQLite::Statement> leaked;
    ASSERT_TRUE(shoot.database->dbWriter().write(
        [&](CatalogueConnection &c) { leaked = std::make_unique<SQLite::Statement>(c.sqlite(), "SELECT 1"); }));
    ASSERT_TRUE(waitForFuture(controller->start(CleanupAction::everything)));
    EXPECT_EQ(counts, (std::vector<qint64>{1, 0}));
    EXPECT_TRUE(state->cleanupService().error().has_value());
    EXPECT_EQ(state->database(), shoot.database);
    EXPECT_TRUE(state->hasOpenProject());
    EXPECT_TRUE(fs::exists(ProjectPaths::cataloguePath(shoot.root)));
    // Finalised inside a write, as it was prepared, so the connection is used only through its
    // writer.
    ASSERT_TRUE(shoot.database->dbWriter().write([&](CatalogueConnection &) { leaked.reset(); }));
}

TEST_F(CleanupControllerTest, DeletionRunsToItsEndWhenTheControllerHasGoneFirst)
{
    const QFuture<void> done = controller->start(CleanupAction::focusCrops);
    // Read straight after start() returns: the ticket is taken within the call, before the
    // controller is destroyed.
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    controller.reset();
    ASSERT_TRUE(waitForFuture(done));
    EXPECT_EQ(counts, (std::vector<qint64>{1, 0}));
    EXPECT_TRUE(shoot.filesIn("focus-crops").empty());
}

} // namespace
} // namespace quillmere
