// The Cull step inside the whole application: a real shoot opened through
// the start page, scanned by the real scan, its culling screen reached and
// left through the sidebar, and the application quit with its shortcut
// from each of the screen's modes; closing and quitting while another
// program holds the catalogue; a restore made in the Sync step seen when
// the culling screen comes back.

#include "culling/CullingTestSupport.h"
#include "cullscreen/CullModeViews.h"
#include "cullscreen/CullingView.h"
#include "design/QMButtons.h"
#include "files/ProjectPaths.h"
#include "grid/GridView.h"
#include "keeper/PlayModeView.h"
#include "loupe/LoupeControls.h"
#include "loupe/LoupeView.h"
#include "loupe/RAWFocusInspector.h"
#include "projects/ProjectPickerView.h"
#include "scanning/ScanService.h"
#include "scanning/ScanView.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/ProjectWorkspaceView.h"
#include "shell/QuillmereApp.h"
#include "shell/ThirdPartyNoticesView.h"
#include "shell/UnsavedDecisionsSheet.h"
#include "sync/XMPSyncService.h"
#include "ui/UITestSupport.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Brings the application to an opened and fully scanned shoot by the user's own route, and leaves
// each test at the point where the Cull step can be entered. Derived fixtures change the
// photographs by overriding fill() and photographCount() together.
class CullStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestShoot made(env / "2025-06-14 Wedding");
        // A virtual call, which reaches a derived fixture's version because SetUp runs on the
        // complete object. From the constructor it would reach just the base version.
        fill(made);
        shoot = made.root();
        app = std::make_unique<QuillmereApp>(nullptr, env.registry(), &env.preferences());
        app->showMainWindowIfClosed();
        window = app->mainWindow();
        ASSERT_NE(window, nullptr);
        // Answers with the shoot at once, so that the click on the open button goes on without a
        // dialog.
        window->contentView()->setFolderChooser([this]() -> std::optional<std::filesystem::path> { return shoot; });
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::mouseClick(window->contentView()->pickerView()->openButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return workspace() != nullptr; }));
        AppState &state = app->appState();
        // The workspace appears before its scan is done. The service, the progress, the step's
        // button and the state are all waited for, so that no test starts with a scan half
        // finished or a step still held back.
        ASSERT_TRUE(waitUntil([&] {
            return !state.scanService().isRunning() && !state.scanProgress().isRunning
                && workspace()->stepButton(WorkflowStep::cull)->isEnabled() && state.isIdle();
        }));
    }

    void TearDown() override
    {
        // The overlay is kept in the shared preferences, not in this test's own, and one of the
        // quit tests turns it on. Left on, it would change the screens of later tests.
        Preferences::shared().setInfoOverlayVisible(false);
        drainBackgroundWork();
        app.reset();
        deliverPostedEvents();
    }

    // The photographs of the shoot.
    virtual void fill(TestShoot &made) { made.photographs(6); }
    // showCull() waits for exactly this many photographs, so it must match what fill() makes.
    virtual std::size_t photographCount() const { return 6; }

    // Null when the window has gone or shows no project, which the tests use to wait for an
    // opening.
    ProjectWorkspaceView *workspace() const { return window ? window->contentView()->workspaceView() : nullptr; }
    CullingView *culling() const { return window ? window->findChild<CullingView *>() : nullptr; }

    // A click on the sidebar row of a step, as the user makes it.
    void clickStep(WorkflowStep step)
    {
        QWidget *button = workspace()->stepButton(step);
        // A step is held back while work or unsaved decisions block it, and a click on a disabled
        // button does nothing. A failed assertion here leaves just this helper, not the test that
        // called it.
        ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }));
        QTest::mouseClick(button, Qt::LeftButton);
        // The step changes within the click, so there is nothing to wait for.
        ASSERT_EQ(app->appState().workflowStep(), step);
    }

    // The Cull step shown with all its photographs listed.
    CullingView &showCull()
    {
        clickStep(WorkflowStep::cull);
        CullingView *view = culling();
        EXPECT_NE(view, nullptr);
        // Keys go to whatever has the focus, so a test may not press any until the screen has it,
        // and may not use an index until the list is complete.
        EXPECT_TRUE(
            waitUntil([&] { return view->controller().images().size() == photographCount() && view->hasFocus(); }));
        EXPECT_TRUE(waitForFuture(view->controller().scheduledLoad()));
        return *view;
    }

    // Sent to the window rather than to a chosen widget, so that the focus and the shortcuts
    // decide who receives the key, as they do for the user.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(window->windowHandle(), k, modifiers); }
    void key(char c, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(window->windowHandle(), c, modifiers); }

    // The catalogue's own connection gives up on another's lock sooner than
    // the open project's 5 s, so that a test sees it give up many times.
    void shortenBusyTimeout(int milliseconds)
    {
        auto done = app->appState().database()->dbWriter().withoutTransaction([&](CatalogueConnection &db) {
            return db.fetchInteger("PRAGMA busy_timeout = " + std::to_string(milliseconds));
        });
        ASSERT_TRUE(done) << done.error().message().toStdString();
    }

    // The stored rating row of a photograph, read by a connection of its own
    // (the project may be closed by then).
    std::optional<std::pair<std::int64_t, std::string>> storedRating(const std::string &filename) const
    {
        // A read-only connection sees what has been committed and nothing that still waits in the
        // application, so it tells a saved decision from one merely shown.
        SQLite::Database db(ProjectPaths::cataloguePath(shoot).string(), SQLite::OPEN_READONLY);
        SQLite::Statement row(db,
                              "SELECT r.rating, r.flag FROM ratings r JOIN images i ON i.id = r.image_id "
                              "WHERE i.filename = ?");
        row.bind(1, filename);
        // No row means that nothing was ever saved for the photograph. That differs from a row
        // with rating 0, which a photograph with just a flag has.
        if (!row.executeStep())
            return std::nullopt;
        return std::pair{row.getColumn(0).getInt64(), row.getColumn(1).getString()};
    }

    UIEnvironment env;
    std::filesystem::path shoot;
    std::unique_ptr<QuillmereApp> app;
    // Becomes null when the window is deleted, which is how the quit tests know that it has gone.
    QPointer<MainWindow> window;
};

// Another program holds the catalogue's write lock while the photographer
// rates and then closes the project: the close says how many decisions are
// not yet saved and waits for them, or, given up, closes without them.
TEST_F(CullStep, ClosingWhileDecisionsWaitSaysHowManyAndWaitsOrGivesThemUp)
{
    // Given up first, so that nothing of the first close is in the
    // catalogue when the shoot is opened again for the second.
    for (const bool giveUp : {true, false}) {
        SCOPED_TRACE(giveUp ? "given up" : "waited for");
        // The first pass ended on the start page, so the second goes through it again. The wait is
        // for an idle state too, since the step cannot be entered before.
        if (!giveUp) {
            window->contentView()->setFolderChooser([this]() -> std::optional<std::filesystem::path> { return shoot; });
            QTest::mouseClick(window->contentView()->pickerView()->openButton(), Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return workspace() != nullptr && app->appState().isIdle(); }));
        }
        CullingView &view = showCull();
        AppState &state = app->appState();
        // Set before the lock is taken, on the connection this opening made.
        shortenBusyTimeout(40);
        CatalogueWriteLock lock(state.database()->dbWriter().path(), CatalogueWriteLock::Kind::write);
        ASSERT_TRUE(lock.tryHold());
        // The names are read before any key is pressed, because each key moves the screen on to
        // the next photograph.
        const auto name = [&](int i) { return view.controller().images()[std::size_t(i)].filename; };
        const std::string first = name(0), second = name(1), third = name(2);
        // Each mark goes to the photograph then current and moves on: 3 stars for the first, 4
        // stars for the second, a pick flag for the third. That makes the 2 ratings and 1 flag, 3
        // changes in all, that the sheet must count.
        key('3');
        key('4');
        key('p');
        ASSERT_TRUE(waitUntil([&] { return view.unsavedLine()->isVisible(); }));
        EXPECT_TRUE(view.unsavedLine()->text().startsWith(QStringLiteral("Not yet saved: ")));

        ASSERT_TRUE(workspace()->closeButton()->isEnabled()) << "closing is how the photographer is told";
        for (WorkflowStep step : allWorkflowSteps)
            EXPECT_EQ(workspace()->stepButton(step)->isEnabled(), step == WorkflowStep::cull)
                << "decisions waiting hold the other steps back: " << toString(step).toStdString();
        QTest::mouseClick(workspace()->closeButton(), Qt::LeftButton);
        UnsavedDecisionsSheet *sheet = nullptr;
        // The sheet is looked up afresh on each turn of the wait and kept by the assignment inside
        // the condition.
        ASSERT_TRUE(waitUntil([&] { return (sheet = workspace()->unsavedDecisionsSheet()) && sheet->isVisible(); }));
        EXPECT_TRUE(
            sheet->message()->text().startsWith(QStringLiteral("2 ratings and 1 flag are waiting for the catalogue")))
            << sheet->message()->text().toStdString();
        EXPECT_EQ(sheet->giveUpButton()->text(), QStringLiteral("Close Without Saving 3 Changes"));
        // The project must stay open while the question stands, or the waiting decisions would
        // have nowhere to go.
        EXPECT_TRUE(state.hasOpenProject());

        // Giving up happens with the lock still held, so the close cannot have saved anything
        // first. In the other pass nobody touches the sheet: the freed catalogue takes the
        // decisions and the close goes on by itself.
        if (giveUp)
            QTest::mouseClick(sheet->giveUpButton(), Qt::LeftButton);
        else
            lock.release();
        ASSERT_TRUE(waitUntil([&] { return !state.hasOpenProject() && window->contentView()->pickerView(); }));
        // For the pass that gave up, the lock is let go just now, after the close, so a decision
        // could not slip in before it.
        lock.release();
        if (giveUp) {
            // No row at all, rather than one with zeros: the decisions left no trace.
            EXPECT_FALSE(storedRating(first));
            EXPECT_FALSE(storedRating(second));
            EXPECT_FALSE(storedRating(third));
        } else {
            // A rating leaves the flag at "none" and a flag leaves the rating at 0, so each key
            // changed its own half of the row.
            EXPECT_EQ(storedRating(first), std::pair(std::int64_t(3), std::string("none")));
            EXPECT_EQ(storedRating(second), std::pair(std::int64_t(4), std::string("none")));
            EXPECT_EQ(storedRating(third), std::pair(std::int64_t(0), std::string("pick")));
        }
    }
}

// The catalogue refuses writes (its connection turned read-only): the close
// names the photographs not saved and why, and stays open until they are
// saved by Try Again.
TEST_F(CullStep, ClosingWithRefusedDecisionsNamesThemAndTriesAgain)
{
    CullingView &view = showCull();
    AppState &state = app->appState();
    // With query_only on, SQLite refuses a write at once instead of waiting as it does for a lock,
    // so the decisions end up refused rather than pending.
    const auto setReadOnly = [&](bool readOnly) {
        auto done = state.database()->dbWriter().withoutTransaction([&](CatalogueConnection &db) {
            return db.execute(readOnly ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF");
        });
        ASSERT_TRUE(done) << done.error().message().toStdString();
    };
    setReadOnly(true);
    // Read before the keys, as the first key moves on to the second photograph.
    const std::string first = view.controller().images()[0].filename;
    const std::string second = view.controller().images()[1].filename;
    key('2');
    key('x');
    // Refused decisions have a banner of their own, apart from the line for those still waiting.
    ASSERT_TRUE(waitUntil([&] { return view.refusedBanner()->isVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return workspace()->closeButton()->isEnabled(); }));
    QTest::mouseClick(workspace()->closeButton(), Qt::LeftButton);
    UnsavedDecisionsSheet *sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheet = workspace()->unsavedDecisionsSheet()) && sheet->isVisible(); }));
    EXPECT_EQ(sheet->heading()->text(), QStringLiteral("Some ratings and flags were not saved"));
    // The message opens with the flag for the second photograph, the later of the two refusals,
    // and closes with the names of both in the order they were decided.
    EXPECT_TRUE(sheet->message()->text().startsWith(QStringLiteral("Could not save the flag for ") + second.c_str()))
        << sheet->message()->text().toStdString();
    EXPECT_TRUE(sheet->message()->text().endsWith(QStringLiteral("Not saved: ") + first.c_str() + QStringLiteral(", ")
                                                  + second.c_str()))
        << sheet->message()->text().toStdString();
    EXPECT_TRUE(sheet->tryAgainButton()->isVisible());
    EXPECT_EQ(sheet->giveUpButton()->text(), QStringLiteral("Close Without Saving 2 Changes"));

    // Tried again while still refused: it stays, and says so again.
    QTest::mouseClick(sheet->tryAgainButton(), Qt::LeftButton);
    // Both decisions must still be listed, with the second marked as refused, before the sheet is
    // looked at.
    ASSERT_TRUE(waitUntil([&] {
        return view.controller().unsavedDecisions().size() == 2 && view.controller().unsavedDecisions()[1].refused;
    }));
    // A close set off by the retry would come through the event loop, so the posted events are
    // delivered before checking that the sheet is still there.
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(state.hasOpenProject());

    setReadOnly(false);
    // The same sheet serves a second retry; with writing allowed again, both decisions are saved
    // and the close it held up completes.
    QTest::mouseClick(sheet->tryAgainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !state.hasOpenProject() && window->contentView()->pickerView(); }));
    // The second photograph was rejected but never rated, hence 0 beside the flag.
    EXPECT_EQ(storedRating(first), std::pair(std::int64_t(2), std::string("none")));
    EXPECT_EQ(storedRating(second), std::pair(std::int64_t(0), std::string("reject")));
}

// Quitting while a decision waits asks first; the photographer may stay,
// and a quit that waits ends once the catalogue has the decision.
TEST_F(CullStep, QuittingWhileADecisionWaitsAsksAndQuitsOnceItIsSaved)
{
    // The lock is held from before the rating until the second question, so the decision waits the
    // whole time.
    CullingView &view = showCull();
    AppState &state = app->appState();
    shortenBusyTimeout(40);
    CatalogueWriteLock lock(state.database()->dbWriter().path(), CatalogueWriteLock::Kind::write);
    ASSERT_TRUE(lock.tryHold());
    const std::string first = view.controller().images()[0].filename;
    key('5');
    // Presses the quit shortcut and returns the sheet that answers it. The window is made active
    // first, because the shortcut needs it and an earlier sheet may have taken the activation. Its
    // checks do not stop the test, so callers assert that the result is not null.
    const auto askToQuit = [&] {
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        key(Qt::Key_Q, Qt::ControlModifier);
        UnsavedDecisionsSheet *sheet = nullptr;
        // The window holds this sheet, since quitting is its affair; the sheet for closing a
        // project is held by the workspace.
        EXPECT_TRUE(waitUntil([&] { return (sheet = window->unsavedDecisionsSheet()) && sheet->isVisible(); }));
        return sheet;
    };
    UnsavedDecisionsSheet *sheet = askToQuit();
    ASSERT_NE(sheet, nullptr);
    // One decision takes the singular here and in the message: "1 Change", "1 rating is".
    EXPECT_EQ(sheet->giveUpButton()->text(), QStringLiteral("Quit Without Saving 1 Change"));
    EXPECT_TRUE(sheet->message()->text().startsWith(QStringLiteral("1 rating is waiting for the catalogue")))
        << sheet->message()->text().toStdString();
    QTest::mouseClick(sheet->stayButton(), Qt::LeftButton);
    // Staying must take the sheet away and leave the window, and the next request to quit must ask
    // again.
    ASSERT_TRUE(waitUntil([&] { return window->unsavedDecisionsSheet() == nullptr; }));
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isVisible());

    sheet = askToQuit();
    ASSERT_NE(sheet, nullptr);
    // No button is pressed this time: once the lock is free the rating is saved and the quit under
    // way finishes.
    lock.release();
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    // Read after the window has gone, by a connection of its own, so it proves that the rating was
    // saved before the quit ended.
    EXPECT_EQ(storedRating(first), std::pair(std::int64_t(5), std::string("none")));
}

// The same opened shoot with two DNG files in place of the six photographs.
class CullStepWithSidecars : public CullStep {
protected:
    void fill(TestShoot &made) override { made.dng("DSC_0001.dng").dng("DSC_0002.dng"); }
    std::size_t photographCount() const override { return 2; }
};

// The tester's case: a photograph rated 3, synced, rated 4 and synced again;
// Sync's restore puts the 3-star sidecar back and the catalogue with it.
// Coming back, the kept culling screen shows 3 stars and counts it so.
TEST_F(CullStepWithSidecars, ARestoreMadeInSyncIsOnTheCullScreenWhenItComesBack)
{
    CullingView &view = showCull();
    CullController &controller = view.controller();
    AppState &state = app->appState();
    // A copy, not a reference into the list, so that it stays good when the controller loads its
    // images again.
    const ImageRecord photo = controller.images()[0];
    // Enters the Sync step, runs the sync through the service, waits for it and returns to Cull
    // with the focus back, so that keys can follow. Its assertions leave just the lambda.
    const auto syncNow = [&] {
        clickStep(WorkflowStep::sync);
        ASSERT_TRUE(waitForFuture(state.syncService().sync(*state.project(), state.database(), *state.rootPath())));
        ASSERT_FALSE(state.syncService().error()) << state.syncService().error()->toStdString();
        clickStep(WorkflowStep::cull);
        ASSERT_TRUE(waitUntil([&] { return view.hasFocus(); }));
    };
    key('3');
    // The sync works from the catalogue, so the rating must have been saved there before it
    // starts.
    ASSERT_TRUE(waitUntil([&] { return controller.unsavedDecisions().empty(); }));
    syncNow();
    // The key moved on to the second photograph; without going back, the 4 would rate that one.
    controller.setCurrentIndex(0);
    key('4');
    ASSERT_TRUE(waitUntil([&] { return controller.unsavedDecisions().empty(); }));
    syncNow();
    ASSERT_EQ(controller.rating(photo).rating, 4);
    // A chip's place in the strip is its number of stars, so this is the count of photographs with
    // 4.
    ASSERT_EQ(view.countStrip()->chips()[4]->countText(), QStringLiteral("1"));

    clickStep(WorkflowStep::sync);
    QFuture<std::vector<BackupEntry>> listed = state.syncService().listBackups(*state.rootPath(), state.database());
    ASSERT_TRUE(waitForFuture(listed));
    // There were two syncs but there is one backup: the first found no earlier sidecar, and the
    // second put aside the one with 3 stars.
    ASSERT_EQ(listed.result().size(), 1u);
    ASSERT_TRUE(waitForFuture(state.syncService().restore(listed.result()[0], *state.rootPath(), state.database())));
    // The catalogue already has the 3 before the step changes, so what follows tests just whether
    // the kept screen notices.
    ASSERT_EQ(storedRating(photo.filename), std::pair(std::int64_t(3), std::string("none")));

    clickStep(WorkflowStep::cull);
    // The very same view must return, not a new one that would have read the catalogue afresh
    // anyway.
    ASSERT_EQ(culling(), &view);
    ASSERT_TRUE(waitUntil([&] { return controller.rating(photo).rating == 3; }));
    ASSERT_TRUE(waitForFuture(controller.scheduledLoad()));
    // Both ends of the change are checked: the photograph leaves the count for 4 stars and enters
    // the one for 3.
    EXPECT_EQ(view.countStrip()->chips()[4]->countText(), QStringLiteral("0"));
    EXPECT_EQ(view.countStrip()->chips()[3]->countText(), QStringLiteral("1"));
    // Pressing 4 at index 0 had moved on to index 1; taking in the restored rating must not move
    // the photographer.
    EXPECT_EQ(controller.currentIndex(), 1);
}

TEST_F(CullStep, ComingBackFromSyncFindsThePhotographModeAndFilterItWasLeftAt)
{
    CullingView &view = showCull();
    CullController &controller = view.controller();
    // Two stars for the first four photographs, one key each.
    for (int i = 0; i < 4; ++i)
        key('2');
    CountChip *twoStars = view.countStrip()->chips()[2];
    ASSERT_TRUE(waitUntil([&] { return twoStars->countText() == QStringLiteral("4"); }));
    // The chip doubles as a filter for two stars or more, and the list shrinks from 6 photographs
    // to 4.
    QTest::mouseClick(twoStars, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return controller.images().size() == 4; }));
    key('g');
    auto *grid = qobject_cast<GridView *>(view.modeContent());
    ASSERT_NE(grid, nullptr);
    const std::string second = controller.images()[1].id;
    // Tiles are waited for, as the grid need not have them at the moment it is shown.
    ASSERT_TRUE(waitUntil([&] { return grid->tile(second) != nullptr; }));
    // The click makes index 1 current and the arrow moves to index 2, a place reached by both
    // mouse and keys.
    QTest::mouseClick(grid->tile(second), Qt::LeftButton);
    key(Qt::Key_Right);
    ASSERT_EQ(controller.currentIndex(), 2);
    // Kept by ID, since an index would mean another photograph if the filter were lost on the way.
    const std::string left = controller.currentImage()->id;

    clickStep(WorkflowStep::sync);
    ASSERT_EQ(workspace()->stepPage()->objectName(), QStringLiteral("stepPage-sync"));
    clickStep(WorkflowStep::cull);
    CullingView *back = culling();
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(waitUntil([&] { return back->isVisible() && back->hasFocus(); }));
    ASSERT_TRUE(waitForFuture(back->controller().scheduledLoad()));
    EXPECT_EQ(back->controller().mode(), CullViewMode::grid);
    EXPECT_EQ(back->controller().filter(), RatingFilter::ratingAtLeast(2));
    EXPECT_EQ(back->controller().images().size(), 4u);
    ASSERT_TRUE(back->controller().currentImage());
    EXPECT_EQ(back->controller().currentImage()->id, left);
    // And the keys go on from there.
    key(Qt::Key_Right);
    // From index 2 to 3, the last of the four in the filtered list.
    EXPECT_EQ(back->controller().currentIndex(), 3);
}

TEST_F(CullStep, ComingBackFromAScanListsWhatItFoundAndKeepsThePhotograph)
{
    CullingView &view = showCull();
    // Two steps from index 0 give index 2, away from the start, so that a list reset to its
    // beginning would show.
    key(Qt::Key_Right);
    key(Qt::Key_Right);
    ASSERT_EQ(view.controller().currentIndex(), 2);
    const std::string left = view.controller().currentImage()->id;

    clickStep(WorkflowStep::scan);
    auto *scan = qobject_cast<ScanView *>(workspace()->stepPage());
    ASSERT_NE(scan, nullptr);
    // Added after the project was opened and scanned, so just a new scan can find it: 6
    // photographs become 7.
    writeTestJPEG(shoot / "IMG_2000.jpg", TestJPEG{});
    AppState &state = app->appState();
    ASSERT_TRUE(waitUntil([&] { return scan->scanButton()->isEnabled(); }));
    QTest::mouseClick(scan->scanButton(), Qt::LeftButton);
    // The count of 7 has to be part of the condition. The two running flags alone are already
    // false before the new scan starts, and the wait could end too soon.
    ASSERT_TRUE(waitUntil([&] {
        return state.scanProgress().totalFound == 7 && !state.scanProgress().isRunning
            && !state.scanService().isRunning();
    }));

    clickStep(WorkflowStep::cull);
    ASSERT_EQ(culling(), &view);
    ASSERT_TRUE(waitUntil([&] { return view.controller().images().size() == 7; }));
    ASSERT_TRUE(view.controller().currentImage());
    // Compared by ID because the new file may sort in front and shift the index.
    EXPECT_EQ(view.controller().currentImage()->id, left);
}

TEST_F(CullStep, PlayLeftMidPassForAnotherStepComesBackAsAFreshPass)
{
    CullingView &view = showCull();
    CullController &controller = view.controller();
    QTest::mouseClick(view.modePicker()->segment(CullViewMode::play), Qt::LeftButton);
    ASSERT_EQ(controller.mode(), CullViewMode::play);
    PlayModeView *play = view.playView();
    ASSERT_TRUE(waitUntil([&] { return play->hasFocus(); }));
    // The fastest pace on the speed menu, a tap of Space, then a mark.
    auto *speed = play->findChild<QComboBox *>();
    ASSERT_NE(speed, nullptr);
    // Setting the index does not send activated(), which Qt keeps for the user's own choice, so
    // the signal is sent by hand.
    speed->setCurrentIndex(0);
    Q_EMIT speed->activated(0);
    // Noted before the pass starts, since a pass changes the controller's auto-advance while it
    // runs.
    const bool ownAdvanceOnRating = controller.autoAdvanceOnRating();
    const bool ownAdvanceOnFlag = controller.autoAdvanceOnFlag();
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return play->engine().isPlaying(); }));
    key('3');
    ASSERT_TRUE(waitUntil([&] { return play->engine().ratingsAppliedThisSession() == 1; }));
    // Three photographs reviewed show that the pass moves on, and with six in the shoot it is not
    // yet at its end.
    ASSERT_TRUE(waitUntil([&] { return play->engine().imagesReviewedThisSession() >= 3; }));
    ASSERT_TRUE(play->engine().isPlaying()) << "the pass is still under way when the photographer leaves";

    clickStep(WorkflowStep::scan);
    // Leaving ended the pass and gave the controller its own auto-advance back.
    EXPECT_EQ(controller.autoAdvanceOnRating(), ownAdvanceOnRating);
    EXPECT_EQ(controller.autoAdvanceOnFlag(), ownAdvanceOnFlag);
    clickStep(WorkflowStep::cull);
    ASSERT_EQ(culling(), &view);
    ASSERT_TRUE(waitUntil([&] { return view.playView() && view.playView()->isVisible(); }));
    // Asked for again, so that the checks look at the Play view the screen holds now rather than
    // the one it had before.
    play = view.playView();
    ASSERT_EQ(controller.mode(), CullViewMode::play);
    // Not the summary of the pass that was cut short: a new one, not yet
    // started, with nothing counted.
    EXPECT_FALSE(play->engine().sessionEnded());
    EXPECT_FALSE(play->engine().sessionActive());
    EXPECT_FALSE(play->engine().isPlaying());
    EXPECT_EQ(play->engine().ratingsAppliedThisSession(), 0);
    EXPECT_FALSE(showsText(play, QStringLiteral("Rapid Pass Complete")));
    EXPECT_TRUE(showsText(play, QStringLiteral("Play")));
    EXPECT_TRUE(showsText(play, QStringLiteral("0 marked")));
    // And it plays from where the photographer is.
    const std::int64_t at = controller.currentIndex();
    ASSERT_TRUE(waitUntil([&] { return play->hasFocus(); })) << "the keys are Play's again";
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return play->engine().isPlaying(); }));
    // The photograph on screen counts as reviewed as soon as the pass starts, hence 1 and not 0.
    EXPECT_EQ(play->engine().imagesReviewedThisSession(), 1);
    EXPECT_EQ(controller.currentIndex(), at);
}

// Two photographs and one DNG file, which the test has to reach before the RAW inspector can be
// opened.
class CullStepWithRAW : public CullStep {
protected:
    void fill(TestShoot &made) override { made.photographs(2).dng("DSC_0001.dng"); }
    std::size_t photographCount() const override { return 3; }
};

TEST_F(CullStepWithRAW, DecoderAndLicencesInTheRAWInspectorOpensTheLicenceNoticesWindow)
{
    CullingView &view = showCull();
    CullController &controller = view.controller();
    // Walks right until the DNG file is current, wherever it sorts. Each step must advance by
    // exactly one, so the loop fails at the end of the list instead of running for ever.
    while (controller.currentImage()->filename != "DSC_0001.dng") {
        const std::int64_t before = controller.currentIndex();
        key(Qt::Key_Right);
        ASSERT_EQ(controller.currentIndex(), before + 1);
    }
    LoupeCapsuleButton *pill = view.loupeView()->rawInspectionPill();
    // The pill is waited for, as it may be shown or enabled some time after the photograph becomes
    // current.
    ASSERT_TRUE(waitUntil([&] { return pill->isVisible() && pill->isEnabled(); }));
    QTest::mouseClick(pill, Qt::LeftButton);
    RAWFocusInspector *inspector = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (inspector = window->findChild<RAWFocusInspector *>()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(inspector->window()));
    // The notices are open already, on the first document.
    const QString notices = QString::fromLatin1(QuillmereApp::thirdPartyNoticesSceneID);
    app->action(QuillmereApp::Command::thirdPartyNotices)->trigger();
    auto *noticesView = qobject_cast<ThirdPartyNoticesView *>(app->sceneWindow(notices));
    ASSERT_NE(noticesView, nullptr);
    // Makes sure that the selection seen later was changed by the button and was not there from
    // the start.
    ASSERT_NE(noticesView->selection(), QStringLiteral("LICENSE.CDDL"));
    QTest::mouseClick(inspector->aboutButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return inspector->aboutPopover() && inspector->aboutPopover()->isVisible(); }));
    QTest::mouseClick(inspector->licencesButton(), Qt::LeftButton);
    // The same window comes forward on the decoder's own licence.
    ASSERT_TRUE(waitUntil([&] { return app->sceneWindow(notices) != nullptr; }));
    // The same window, not a second one; its selection must change although it was already open.
    EXPECT_EQ(app->sceneWindow(notices), noticesView);
    EXPECT_TRUE(noticesView->isVisible());
    EXPECT_EQ(noticesView->selection(), QStringLiteral("LICENSE.CDDL"));
    // Just the start is compared, since the picker's entry may go on after the document's name.
    EXPECT_TRUE(noticesView->documentPicker()->currentText().startsWith(QStringLiteral("LibRaw \u00B7 LICENSE.CDDL")));
    EXPECT_EQ(noticesView->displayedText(), noticesView->textView()->toPlainText());
    // A document that could not be read would show this notice in place of its text, even with the
    // right selection.
    EXPECT_FALSE(noticesView->displayedText().startsWith(QStringLiteral("Notice unavailable")))
        << noticesView->displayedText().left(200).toStdString();
    noticesView->close();
    ASSERT_TRUE(waitUntil([&] { return app->sceneWindow(notices) == nullptr; }));
    // Opened afresh from the panel, it opens there too.
    QTest::mouseClick(inspector->aboutButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return inspector->aboutPopover() && inspector->aboutPopover()->isVisible(); }));
    QTest::mouseClick(inspector->licencesButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return app->sceneWindow(notices) != nullptr; }));
    noticesView = qobject_cast<ThirdPartyNoticesView *>(app->sceneWindow(notices));
    ASSERT_NE(noticesView, nullptr);
    EXPECT_EQ(noticesView->selection(), QStringLiteral("LICENSE.CDDL"));
    // The inspector has a window of its own, so it is closed here and waited for, before the
    // fixture takes the application down.
    inspector->window()->close();
    ASSERT_TRUE(waitUntil([&] { return window->findChild<RAWFocusInspector *>() == nullptr; }));
}

// How a test reaches each of the screen's modes, with the keys and clicks a
// user would use.
enum class Route { loupe, grid, compare, play, playAfterSpaceAndInfo, keeper };

// The opened shoot with a route as parameter: each route gets a freshly started application.
class CullStepQuit : public CullStep, public ::testing::WithParamInterface<Route> {};

TEST_P(CullStepQuit, CtrlQFromTheModeClosesTheWindowAndEveryViewGoesCleanly)
{
    CullingView &view = showCull();
    CullController &controller = view.controller();
    // Picks a mode by its segment and checks it at once. A failed check leaves just the lambda.
    const auto pickMode = [&](CullViewMode mode) {
        QTest::mouseClick(view.modePicker()->segment(mode), Qt::LeftButton);
        ASSERT_EQ(controller.mode(), mode);
    };
    switch (GetParam()) {
    // No change of mode here: the arrow key alone makes sure that the loupe the screen starts in
    // has been used.
    case Route::loupe: key(Qt::Key_Right); break;
    case Route::grid: key('g'); break;
    case Route::compare: key('c'); break;
    case Route::play: pickMode(CullViewMode::play); break;
    case Route::playAfterSpaceAndInfo:
        pickMode(CullViewMode::play);
        // Space starts the pass just when the Play view has the focus. Quitting then happens with
        // the pass running and the overlay up, the state with the most still going on.
        ASSERT_TRUE(waitUntil([&] { return view.playView()->hasFocus(); }));
        key(Qt::Key_Space);
        ASSERT_TRUE(waitUntil([&] { return view.playView()->engine().isPlaying(); }));
        key('i');
        ASSERT_TRUE(Preferences::shared().infoOverlayVisible());
        break;
    case Route::keeper:
        // With two photographs selected, C pressed in the grid leads to Keeper Mode, while the
        // compare route presses it with no selection made.
        controller.setSelectedImageIDs({controller.images()[0].id, controller.images()[1].id});
        key('g');
        key('c');
        ASSERT_TRUE(waitUntil([&] { return controller.mode() == CullViewMode::keeper; }));
        break;
    }

    // The reference held so far is no longer usable once the window is deleted; the guarded
    // pointer can still be asked.
    QPointer<CullingView> screen(&view);
    key(Qt::Key_Q, Qt::ControlModifier);
    // The window closes and is deleted with every view inside; under the
    // sanitizers a view signalled into while it goes ends the test here.
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    EXPECT_TRUE(screen.isNull());
    // The application outlives its window in this test, so its state can still be read after the
    // quit.
    EXPECT_TRUE(app->appState().hasOpenProject()) << "quitting is not closing the project";
}

// Runs the test once for each route. The last argument names the runs by their route, so that a
// failure shows "keeper" rather than a number; the names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(EveryMode, CullStepQuit,
                         ::testing::Values(Route::loupe, Route::grid, Route::compare, Route::play,
                                           Route::playAfterSpaceAndInfo, Route::keeper),
                         [](const ::testing::TestParamInfo<Route> &info) -> std::string {
                             switch (info.param) {
                             case Route::loupe: return "loupe";
                             case Route::grid: return "grid";
                             case Route::compare: return "compare";
                             case Route::play: return "play";
                             case Route::playAfterSpaceAndInfo: return "playAfterSpaceAndInfo";
                             case Route::keeper: return "keeper";
                             }
                             // Reached just for a value outside the enumeration; a route added to
                             // the enumeration needs a case of its own above and a place in the
                             // list of values.
                             return "unknown";
                         });

} // namespace
} // namespace quillmere
