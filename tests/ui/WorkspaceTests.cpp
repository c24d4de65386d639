// The workspace: the busy rule, which steps may be chosen, the close
// button, the offline banner and the opening's notice, step pages and the
// shortcut sheet.

#include "catalogue/CatalogueWorkGate.h"
#include "design/QMButtons.h"
#include "design/QMEmptyState.h"
#include "previews_ui/GenerateTestSupport.h"
#include "scanning/ScanService.h"
#include "shell/AppState.h"
#include "shell/HelpSheet.h"
#include "shell/PageRegistry.h"
#include "shell/ProjectWorkspaceModel.h"
#include "shell/ProjectWorkspaceView.h"
#include "shell/QuillmereApp.h"
#include "storage/CleanupService.h"
#include "sync/XMPSyncService.h"
#include "ui/UITestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
// Each kind of work that runs alone, as the application state or its
// services hold it: which of the other steps and Close it holds back. An
// opening holds nothing back here; optional work and closing hold the steps
// back by their own rules; decisions waiting for the catalogue hold the steps
// but not Close, which asks about them.
TEST(WorkspaceRules, EachRunningJobHoldsBackTheStepsAndCloseAsItShould)
{
    // Declared first because the state's registry lives in this folder; as the first local it is
    // also destroyed last, after the view model and the state.
    UIEnvironment env;
    AppState state{env.registry()};
    ProjectWorkspaceModel model(state);
    // One ticket serves all the rows built by holding(): at most one hold is alive at a time, and
    // each row gives its own back before the next begins.
    CatalogueWorkTicket ticket;
    const auto holding = [&](WorkKind kind) {
        // kind is captured by value because the outer call has returned by the time a row runs;
        // ticket is captured by reference, so the hold outlives the call that took it.
        return [&ticket, kind](AppState &s, bool on) {
            // Switching off assigns an empty ticket over the held one, which gives the hold back.
            // The free checks that open the next row rely on this.
            ticket = on ? s.catalogueWork().tryBegin(kind) : CatalogueWorkTicket{};
            // Catches a gate that refuses the work as well as a ticket that is still held after
            // the release. A failed ASSERT leaves only this lambda, so the row's own checks still
            // run.
            ASSERT_EQ(bool(ticket), on);
        };
    };
    // One row for each kind of work: run switches it on or off, and the three flags are the
    // answers expected while it is on. stepsHeld speaks of the steps other than the current one.
    const struct {
        const char *name;
        std::function<void(AppState &, bool)> run;
        bool busy;
        bool stepsHeld;
        bool closeHeld;
    } cases[] = {
        {"scan service running", holding(WorkKind::scan), true, true, true},
        {"scan progress running",
         [](AppState &s, bool on) {
             // Both directions send a fresh record that differs from the default at most in
             // isRunning, so the lock can come only from that flag.
             ScanProgress scan;
             scan.isRunning = on;
             s.setScanProgress(scan);
         },
         true, true, true},
        {"preview service running", holding(WorkKind::previewRun), true, true, true},
        {"preview progress running",
         [](AppState &s, bool on) {
             PreviewProgress preview;
             preview.isRunning = on;
             s.setPreviewProgress(preview);
         },
         true, true, true},
        {"sync service syncing", holding(WorkKind::sidecar), true, true, true},
        {"clean-up working", [](AppState &s, bool on) { s.cleanupService().setIsWorking(on); }, true, true, true},
        {"catalogue work", holding(WorkKind::catalogue), true, true, true},
        {"the Sync page's summary", holding(WorkKind::syncSummary), true, true, true},
        {"decisions waiting", holding(WorkKind::decision), true, true, false},
        {"managing storage", [](AppState &s, bool on) { s.setIsManagingStorage(on); }, true, true, true},
        {"closing", [](AppState &s, bool on) { s.setIsClosingProject(on); }, true, true, true},
        {"optional work", holding(WorkKind::optionalCapability), false, true, true},
        {"opening", [](AppState &s, bool on) { s.setIsOpeningProject(on); }, false, false, false},
        {"focus work", holding(WorkKind::focus), false, false, false},
    };
    // Counts the model's signals, so that each row can tell a change that was announced from one
    // that is found only by asking again.
    int changes = 0;
    QObject::connect(&model, &ProjectWorkspaceModel::changed, [&changes] { ++changes; });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row must start from a free workspace. Work left over from the row before stops the
        // test here instead of blurring the answers of the next row.
        ASSERT_FALSE(model.isBusy());
        ASSERT_TRUE(model.isStepEnabled(WorkflowStep::cull));
        ASSERT_TRUE(model.isCloseEnabled());
        const int before = changes;
        c.run(state, true);
        // More than one signal for a single change is fine, none is not. This holds also for rows
        // such as "opening" and "focus work", where all three answers stay as they were.
        EXPECT_GT(changes, before) << "the model says when its answers change";
        EXPECT_EQ(model.isBusy(), c.busy);
        EXPECT_TRUE(model.isStepEnabled(state.workflowStep())) << "the current step stays";
        // cull stands for the other steps. That works only while it is not the state's current
        // step, since the current one stays enabled whatever runs.
        EXPECT_EQ(model.isStepEnabled(WorkflowStep::cull), !c.stepsHeld);
        EXPECT_EQ(model.isCloseEnabled(), !c.closeHeld);
        c.run(state, false);
    }
    EXPECT_TRUE(model.isCloseEnabled());
    // The question is a hold of the model's own, with no work behind it: it blocks Close alone and
    // leaves the steps free.
    model.setAskingToClose(true);
    EXPECT_FALSE(model.isCloseEnabled()) << "Close waits for the answer to what it asked";
    EXPECT_TRUE(model.isStepEnabled(WorkflowStep::cull));
    model.setAskingToClose(false);
    EXPECT_TRUE(model.isCloseEnabled());
}

TEST(WorkspaceRules, TheCurrentStepIsAlwaysEnabledTheOthersOnlyWhenFree)
{
    // Goes through the static rule for each pair of steps and all eight flag combinations, with no
    // state or view involved.
    for (WorkflowStep current : allWorkflowSteps) {
        for (WorkflowStep step : allWorkflowSteps) {
            for (int flags = 0; flags < 8; ++flags) {
                // Bit 1 is optional work, bit 2 busy, bit 4 closing, so flags 5 means optional
                // work while closing. With another step current, any value from 1 to 7 must refuse
                // the step; with step equal to current, even 7 must allow it.
                const bool optional = flags & 1, busy = flags & 2, closing = flags & 4;
                const bool expected = step == current || flags == 0;
                EXPECT_EQ(ProjectWorkspaceModel::isStepEnabled(step, current, optional, busy, closing), expected);
            }
        }
    }
}

// An open project with a real folder on disk, and an empty page registry, so that steps show their
// empty states unless a test registers a page. The view is not part of the set-up: each test
// builds it with make() once the state is as it wants.
class Workspace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The builder object is gone after this line; only the path is kept, and the folder stays
        // under env. Its name, "Wedding", is the title a later test expects.
        shoot = TestShoot(env / "Wedding").photographs(1).root();
        state.setRootPath(shoot);
        ProjectRecord project;
        project.id = "8A4F0C52-0000-4000-8000-000000000002";
        project.rootPath = shoot.string();
        state.setProject(project);
    }

    // Builds and shows the workspace over the fixture's state and pages. Called late, it also lets
    // a test check how a new view picks up what was set before it existed. The caller owns the
    // view, which goes before the fixture's members it refers to.
    std::unique_ptr<ProjectWorkspaceView> make()
    {
        auto view = std::make_unique<ProjectWorkspaceView>(state, pages);
        view->resize(1320, 860);
        view->show();
        return view;
    }

    void expectOnlyCurrentEnabled(const ProjectWorkspaceView &view)
    {
        // Compares for equality, so it fails both when another step is left enabled and when the
        // current one is locked too.
        for (WorkflowStep step : allWorkflowSteps)
            EXPECT_EQ(view.stepButton(step)->isEnabled(), step == state.workflowStep()) << toString(step).toStdString();
    }

    void expectAllEnabled(const ProjectWorkspaceView &view)
    {
        for (WorkflowStep step : allWorkflowSteps)
            EXPECT_TRUE(view.stepButton(step)->isEnabled()) << toString(step).toStdString();
    }

    // The order of these members matters: state is built from env, and on the way out drain waits
    // for background jobs before pages, state and finally the temporary folder are destroyed.
    UIEnvironment env;
    AppState state{env.registry()};
    PageRegistry pages;
    BackgroundDrain drain;
    std::filesystem::path shoot;
};

TEST_F(Workspace, ARunningScanLocksTheOtherStepsAndCloseUntilItEnds)
{
    auto view = make();
    expectAllEnabled(*view);
    EXPECT_TRUE(view->closeButton()->isEnabled());

    // Only the progress record changes here, with no scan and no ticket from the gate, so the view
    // must follow the record by itself.
    ScanProgress scan;
    scan.isRunning = true;
    state.setScanProgress(scan);
    expectOnlyCurrentEnabled(*view);
    EXPECT_FALSE(view->closeButton()->isEnabled());

    scan.isRunning = false;
    state.setScanProgress(scan);
    expectAllEnabled(*view);
    EXPECT_TRUE(view->closeButton()->isEnabled());
}

TEST_F(Workspace, OneRegisteredCatalogueOperationMakesItBusy)
{
    auto view = make();
    // Begun without naming a kind. The ticket is ended by hand below, so the release is seen while
    // the ticket object still exists.
    CatalogueWorkTicket work = state.catalogueWork().tryBegin();
    ASSERT_TRUE(work);
    expectOnlyCurrentEnabled(*view);
    EXPECT_FALSE(view->closeButton()->isEnabled());
    work.end();
    expectAllEnabled(*view);
}

TEST_F(Workspace, ClosingSetElsewhereLocksStepsAndGreysThePage)
{
    // Chosen before the view is built, so the step that stays enabled under the lock is the one
    // the state names and not simply the first button.
    state.setWorkflowStep(WorkflowStep::cull);
    auto view = make();
    state.setIsClosingProject(true);
    expectOnlyCurrentEnabled(*view);
    EXPECT_TRUE(view->stepButton(WorkflowStep::cull)->isEnabled());
    // The step bar keeps its current button enabled while closing, but the page under it is
    // disabled as a whole.
    EXPECT_FALSE(view->stepStack()->isEnabled());
    // Storage and the shortcut sheet stay usable.
    EXPECT_TRUE(view->storageButton()->isEnabled());
    EXPECT_TRUE(view->helpButton()->isEnabled());
    state.setIsClosingProject(false);
    EXPECT_TRUE(view->stepStack()->isEnabled());
}

TEST_F(Workspace, StepButtonsSwitchThePageAndTheSameStepKeepsIt)
{
    auto view = make();
    // Kept to compare by address: the same pointer after a click means that the page was not
    // rebuilt.
    QWidget *scanPage = view->stepPage();
    ASSERT_NE(scanPage, nullptr);
    auto *empty = scanPage->findChild<QMEmptyState *>();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->titleLabel()->text(), QStringLiteral("Scan"));

    QTest::mouseClick(view->stepButton(WorkflowStep::scan), Qt::LeftButton);
    EXPECT_EQ(view->stepPage(), scanPage);

    QTest::mouseClick(view->stepButton(WorkflowStep::sync), Qt::LeftButton);
    EXPECT_EQ(state.workflowStep(), WorkflowStep::sync);
    EXPECT_NE(view->stepPage(), scanPage);
    EXPECT_TRUE(view->stepButton(WorkflowStep::sync)->isSelected());
    EXPECT_FALSE(view->stepButton(WorkflowStep::scan)->isSelected());
    EXPECT_EQ(view->stepPage()->findChild<QMEmptyState *>()->titleLabel()->text(), QStringLiteral("Sync"));
}

TEST_F(Workspace, ARegisteredPageTakesThePlaceOfTheEmptyState)
{
    int built = 0;
    // The factory runs when the step is visited and returns a page without a parent. It refers to
    // locals of this test, which is fine because the view is declared later and so is destroyed
    // before them.
    pages.registerStepPage(WorkflowStep::generate, [&](AppState &app) {
        EXPECT_EQ(&app, &state);
        ++built;
        auto *page = new QLabel(QStringLiteral("Previews page"));
        return page;
    });
    auto view = make();
    state.setWorkflowStep(WorkflowStep::generate);
    // One build for make() and the first visit together; the visit takes effect before
    // setWorkflowStep returns, with no event loop in between.
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("Previews page")));
    // Every visit starts afresh.
    state.setWorkflowStep(WorkflowStep::scan);
    state.setWorkflowStep(WorkflowStep::generate);
    EXPECT_EQ(built, 2);
}

TEST_F(Workspace, AnApplicationsPagesStayItsOwn)
{
    // The application puts the real Scan and Generate pages in its own
    // registry; a workspace built with other pages never sees them.
    QuillmereApp app(nullptr, env.registry(), &env.preferences());
    // The positive half of the check: the application's registry does hold the pages. Without it,
    // finding the empty state below would prove nothing about keeping the two registries apart.
    EXPECT_TRUE(app.pages().hasStepPage(WorkflowStep::scan));
    EXPECT_TRUE(app.pages().hasStepPage(WorkflowStep::generate));
    auto view = make();
    auto *empty = view->stepPage()->findChild<QMEmptyState *>();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->titleLabel()->text(), QStringLiteral("Scan"));
    EXPECT_FALSE(pages.hasStepPage(WorkflowStep::scan));
}

TEST_F(Workspace, ARunThatStartsRemovesTheNoticeAndItsEndDoesNotBringItBack)
{
    // Set before the view exists, so the banner must come from the notice already in the state and
    // not from a change signal.
    state.setProjectOpenNotice(QStringLiteral("2 photos are missing."));
    auto view = make();
    ASSERT_NE(view->noticeBanner(), nullptr);
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("2 photos are missing.")));

    PreviewProgress preview;
    preview.isRunning = true;
    state.setPreviewProgress(preview);
    // The start of the run clears the notice in the state itself, so nothing is left for the end
    // of the run to show again.
    EXPECT_FALSE(state.projectOpenNotice().has_value());
    preview.isRunning = false;
    state.setPreviewProgress(preview);
    EXPECT_FALSE(state.projectOpenNotice().has_value());
    // The banner is looked for only after posted events have been handled, so a widget whose
    // removal is put off to the event loop counts as removed.
    deliverPostedEvents();
    EXPECT_EQ(view->noticeBanner(), nullptr);
}

TEST_F(Workspace, DismissingTheNoticeClearsIt)
{
    state.setProjectOpenNotice(QStringLiteral("Previews need repair."));
    auto view = make();
    auto *dismiss = view->noticeBanner()->findChild<QMSymbolButton *>(QStringLiteral("dismissNotice"));
    ASSERT_NE(dismiss, nullptr);
    EXPECT_EQ(dismiss->accessibleName(), QStringLiteral("Dismiss reopen information"));
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_FALSE(state.projectOpenNotice().has_value());
}

TEST_F(Workspace, OfflineBannerComesAndGoesWithTheFolder)
{
    // The folder is renamed and not deleted, so that the same folder with the same contents can
    // come back for the reconnect.
    const std::filesystem::path away = env / "Wedding-away";
    auto view = make();
    EXPECT_EQ(view->offlineBanner(), nullptr);
    EXPECT_EQ(view->shootStatusLabel()->text(), QStringLiteral("Originals stay untouched"));

    std::filesystem::rename(shoot, away);
    state.setWorkflowStep(WorkflowStep::generate); // a step change checks the folder
    EXPECT_TRUE(state.isOffline());
    ASSERT_NE(view->offlineBanner(), nullptr);
    EXPECT_TRUE(showsText(view->offlineBanner(), QString::fromStdString(shoot.string())));
    EXPECT_EQ(view->shootStatusLabel()->text(), QStringLiteral("Source folder offline"));

    // The folder must be back before the click, because Reconnect looks for it at that moment. The
    // click also takes the banner away, so the button pointer must not be used afterwards.
    std::filesystem::rename(away, shoot);
    auto *reconnect = view->offlineBanner()->findChild<QPushButton *>(QStringLiteral("reconnect"));
    ASSERT_NE(reconnect, nullptr);
    QTest::mouseClick(reconnect, Qt::LeftButton);
    EXPECT_FALSE(state.isOffline());
    EXPECT_EQ(view->offlineBanner(), nullptr);
    EXPECT_EQ(view->shootStatusLabel()->text(), QStringLiteral("Originals stay untouched"));
}

TEST_F(Workspace, ComingOnScreenChecksTheFolder)
{
    // The folder is gone before the view is built and no step changes afterwards, so only the
    // view's appearance can lead to the check.
    std::filesystem::remove_all(shoot);
    auto view = make();
    // Polled, unlike after a step change, because the answer need not be there when make()
    // returns.
    ASSERT_TRUE(waitUntil([&] { return state.isOffline(); }, 5000));
    EXPECT_NE(view->offlineBanner(), nullptr);
}

TEST_F(Workspace, ShortcutSheetOpensWithCtrlShiftQuestionMarkAndClosesWithDone)
{
    auto view = make();
    view->activateWindow();
    // Qt offers a window's shortcuts only while that window is active, so a key sent earlier could
    // be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Offscreen, a key event matches only as sent; Ctrl with "?" is the form
    // the X11 and Wayland keyboards give for Ctrl+Shift+? (tests_shell_x11
    // types it on a real keyboard).
    QTest::keyClick(view.get(), Qt::Key_Question, Qt::ControlModifier);
    EXPECT_TRUE(view->showHelp());
    ASSERT_NE(view->helpSheet(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return view->helpSheet()->isVisible(); }, 3000));
    QTest::mouseClick(view->helpSheet()->doneButton(), Qt::LeftButton);
    // Done may take effect through the event loop, so the end of showHelp is waited for.
    ASSERT_TRUE(waitUntil([&] { return !view->showHelp(); }, 3000));
}

TEST_F(Workspace, StorageButtonRaisesTheRequestAndTitleNamesTheShoot)
{
    auto view = make();
    QTest::mouseClick(view->storageButton(), Qt::LeftButton);
    EXPECT_TRUE(state.showStorageManager());
    // The record sets only an id and a root path, so the title has to come from the folder's name.
    EXPECT_EQ(view->windowTitleText(), QStringLiteral("Wedding"));
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("Wedding")));
}

// The steps follow each service's own announcement, not only the progress
// records: at the moment a preview run or a clean-up says it works, the other
// steps are already locked.
TEST(WorkspaceServices, StepButtonsFollowAPreviewRunAndACleanUpAsTheirServicesAnnounceThem)
{
    UIEnvironment env;
    GenerateShoot shoot(env, 2);
    shoot.scan();
    PageRegistry pages;
    AppState &state = shoot.state();
    ProjectWorkspaceView view(state, pages);
    view.resize(1320, 860);
    view.show();
    // True only if each step but the current one, and Close, can be used. The current step is left
    // out because it stays enabled during a run and would tell nothing.
    const auto otherStepsFree = [&] {
        for (WorkflowStep step : allWorkflowSteps)
            if (step != state.workflowStep() && !view.stepButton(step)->isEnabled())
                return false;
        return view.closeButton()->isEnabled();
    };
    ASSERT_TRUE(otherStepsFree());

    std::vector<std::pair<bool, bool>> seen; // (running, other steps free) at each announcement
    // The buttons are read inside the signal, at the moment of the announcement; reading them
    // after the wait would miss a lock that came late.
    QObject::connect(&shoot.service(), &PreviewService::isRunningChanged,
                     [&](bool running) { seen.emplace_back(running, otherStepsFree()); });
    QFuture<void> ended =
        shoot.service().generatePreviews(*state.project(), shoot.root(), shoot.database(), state.previewHost());
    ASSERT_TRUE(waitUntil([&] { return ended.isFinished() && shoot.runEnded(); }, 60000));
    // One announcement for the start and one for the end. The test must stop on any other number,
    // as both entries are read by index below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(true, false));
    // Only the flag is checked at the end: other parts of the run may still hold the steps at that
    // moment. That they become free is checked once the whole run has ended.
    EXPECT_FALSE(seen[1].first);
    EXPECT_TRUE(otherStepsFree());

    state.cleanupService().setIsWorking(true);
    EXPECT_FALSE(otherStepsFree());
    state.cleanupService().setIsWorking(false);
    EXPECT_TRUE(otherStepsFree());
}

// The steps and Close follow the gate, whose tickets each run holds for as
// long as its own flags say it runs: at every moment a scan's or a preview
// run's service or progress record, or the sidecar service, says it runs,
// they are already held back, and once the run's record says it has ended
// they are free again.
TEST(WorkspaceServices, StepsAndCloseAreHeldBackAtEveryMomentARunSaysItRuns)
{
    UIEnvironment env;
    GenerateShoot shoot(env, 2);
    PageRegistry pages;
    AppState &state = shoot.state();
    ProjectWorkspaceView view(state, pages);
    view.resize(1320, 860);
    view.show();
    // Not the opposite of free below: a view with some steps locked and others open satisfies
    // neither, so a half-applied lock fails at the start of a run as well as at its end.
    const auto heldBack = [&] {
        for (WorkflowStep step : allWorkflowSteps)
            if (step != state.workflowStep() && view.stepButton(step)->isEnabled())
                return false;
        return !view.closeButton()->isEnabled();
    };
    const auto free = [&] {
        for (WorkflowStep step : allWorkflowSteps) {
            if (!view.stepButton(step)->isEnabled())
                return false;
        }
        return view.closeButton()->isEnabled();
    };
    ASSERT_TRUE(free());

    // Each announcement, and whether the buttons were as they should be.
    std::vector<std::pair<std::string, bool>> seen;
    // A running announcement needs everything held back, an ended one needs everything free. With
    // both flags false nothing is recorded, because the work is then between the two and either
    // answer is allowed.
    const auto note = [&](const std::string &what, bool running, bool ended) {
        if (running)
            seen.emplace_back(what + " runs", heldBack());
        else if (ended)
            seen.emplace_back(what + " ended", free());
    };
    ScanService &scans = state.scanService();
    PreviewService &previews = shoot.service();
    XMPSyncService &sidecars = state.syncService();
    // Passes false for ended: a service may stop before the run's record does, so its own stop
    // does not yet promise free steps.
    QObject::connect(
        &scans, &ScanService::isRunningChanged, [&] { note("scan service", scans.isRunning(), false); });
    // The record counts as ended only once the service has stopped too. If the record says false
    // while the service still says true, note() is given false twice and records nothing.
    QObject::connect(
        &state, &AppState::scanProgressChanged,
        [&] { note("scan progress", state.scanProgress().isRunning, !scans.isRunning()); });
    QObject::connect(
        &previews, &PreviewService::isRunningChanged, [&](bool running) { note("preview service", running, false); });
    QObject::connect(
        &state, &AppState::previewProgressChanged,
        [&] { note("preview progress", state.previewProgress().isRunning, !previews.isRunning()); });
    QObject::connect(&sidecars, &XMPSyncService::isSyncingChanged,
                     [&] { note("sidecar service", sidecars.isSyncing(), false); });

    // Run after the connections are made, so that the very first announcement of the scan is
    // recorded.
    shoot.scan();
    QFuture<void> generated =
        previews.generatePreviews(*state.project(), shoot.root(), shoot.database(), state.previewHost());
    ASSERT_TRUE(waitUntil([&] { return generated.isFinished() && shoot.runEnded(); }, 60000));
    QFuture<void> summarised = sidecars.prepareSummary(*state.project(), shoot.database(), shoot.root());
    ASSERT_TRUE(waitUntil([&] { return summarised.isFinished() && !sidecars.isSyncing(); }, 60000));
    // The last hold may be given back after the future has finished, so the free state is waited
    // for.
    ASSERT_TRUE(waitUntil(free));

    // Makes sure that each of these announcements came at least once; otherwise the loop below
    // would pass on an empty list. Only the two progress records have an "ended" entry, as the
    // services pass false for it.
    for (const auto &prefix : {"scan service runs", "scan progress runs", "scan progress ended", "preview service runs",
                               "preview progress runs", "preview progress ended", "sidecar service runs"})
        EXPECT_TRUE(std::ranges::any_of(seen, [&](const auto &s) { return s.first == prefix; })) << prefix;
    for (const auto &[what, asItShould] : seen)
        EXPECT_TRUE(asItShould) << what;
}

} // namespace
} // namespace quillmere
