// The Keeper Mode screen over a real shoot and catalogue, shown on the
// virtual X server and driven by key presses; the promotions it applies are
// read back from the catalogue file.

#include "ModeScreenSupport.h"

#include "culling/AsyncCachedImage.h"
#include "focus/FocusService.h"
#include "keeper/KeeperModeView.h"

#include <QMessageBox>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using Phase = KeeperModeEngine::Phase;
using Change = KeeperModeEngine::PromotionChange;

// Each test loads a shoot, starts the engine over some of its photographs, shows the view and
// presses keys, then reads the outcome from the labels, the engine's phase and history, and the
// catalogue. The order matters: load() creates the controller that startAndShow() reads, and
// startAndShow() starts the engine before the view is built, because a view over an idle engine
// leaves for the grid. Controller, engine and view share one session, so the engine can be checked
// directly after a key. Promotion batches reported by the view collect in the fixture.
class KeeperScreenTest : public ::testing::Test {
protected:
    void SetUp() override { useAppearance(QMPalette::Appearance::light); }
    void TearDown() override
    {
        // The view goes first, while the controller, the engine and the batch list its callback
        // writes to still exist. Left to the destructor, it would outlive the batch list, which is
        // declared after it.
        view.reset();
        drainBackgroundWork();
        useAppearance(QMPalette::Appearance::light);
    }

    // Photographs p1 ... pn with previews, ratings as given (0 for none).
    void load(std::vector<int> ratings)
    {
        // Names count from 1 and indices from 0, so p1.arw is index 0 in startAndShow() and in the
        // controller's images.
        for (std::size_t i = 0; i < ratings.size(); ++i) {
            const std::string name = "p" + std::to_string(i + 1) + ".arw";
            shoot.addImage(name, std::int64_t(i));
            shoot.addPreviews(name, {360, 240}, {180, 120});
            // A rating of 0 writes no row at all, so such a photograph starts without a stored
            // rating rather than with a stored zero.
            if (ratings[i] > 0)
                shoot.addRating(name, ratings[i]);
        }
        controller = shoot.controller();
        // The controller knows no images or ratings before this reload has finished;
        // startAndShow() indexes straight into its list.
        ASSERT_TRUE(waitForFuture(controller->reload()));
    }

    // The culling screen's preflight over the photographs with those
    // indices, then the screen, shown and focused.
    void startAndShow(std::vector<int> indices, std::int64_t excluded = 0)
    {
        // The engine receives the ratings as they stand now. They become the expected old values
        // when promotions are applied, so a rating changed in the catalogue afterwards makes the
        // apply fail.
        std::vector<ImageRecord> images;
        std::unordered_map<std::string, std::int64_t> ratings;
        std::set<std::string> selected;
        for (int i : indices) {
            const ImageRecord &image = controller->images()[std::size_t(i)];
            images.push_back(image);
            ratings[image.id] = controller->rating(image).rating;
            selected.insert(image.id);
        }
        // The selection and its anchor are set so that tests can see them cleared on the way back
        // to the grid. The list of indices must not be empty, since the anchor is its first
        // photograph.
        controller->setSelectedImageIDs(selected);
        controller->setSelectionAnchor(images.front().id);
        ASSERT_TRUE(engine.start(images, ratings, excluded));
        controller->setMode(CullViewMode::keeper);
        show();
    }

    // Builds the view over whatever state the engine is in. Called on its own, without
    // startAndShow(), it shows the screen with an idle engine.
    void show()
    {
        // The callback keeps every reported batch as its own entry, so a test can tell one batch
        // of two changes from two batches.
        view = std::make_unique<KeeperModeView>(
            *controller, engine, env.preferences(),
            [this](const std::vector<Change> &changes) { applied.push_back(changes); });
        view->setReduceMotion(true);
        view->resize(1200, 760);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // A widget has focus only in the active window, so exposure, activation and focus are
        // awaited in that order. Keys typed through the X server go to the focused window and
        // would otherwise miss the view.
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));
    }

    // Sends press and release straight to the view, without passing through the X server as
    // typeKeys() does.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(view.get(), k, modifiers); }

    // Takes the number in the file name, not the index: stored(1) reads p1.arw. A photograph
    // without a rating row reads as 0, the same as one stored with 0.
    std::int64_t stored(int i)
    {
        auto row = shoot.storedRating("p" + std::to_string(i) + ".arw");
        return row ? row->rating : 0;
    }

    // The images arrive in the background, so this waits until both panes hold one; false means
    // that the wait ran out.
    bool panesLoaded()
    {
        return waitUntil([&] {
            return view->keeperPane()->photo()->immediateImage() && view->contenderPane()->photo()->immediateImage();
        });
    }

    // Saves the view twice, for example as keeper-comparison-light.png and
    // keeper-comparison-dark.png. It ends in the dark appearance, which stays until TearDown()
    // sets the light one again.
    void screenshot(const QString &name)
    {
        for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
            useAppearance(appearance);
            // The new palette reaches the widgets through events, which have to be handled before
            // the picture is taken.
            ASSERT_TRUE(deliverPostedEvents());
            const QPixmap shot = view->grab();
            EXPECT_FALSE(shot.isNull());
            EXPECT_TRUE(shot.save(screenshotPath(
                name
                + (appearance == QMPalette::Appearance::dark ? QStringLiteral("-dark") : QStringLiteral("-light")))));
        }
    }

    UIEnvironment env;
    CullShoot shoot;
    BackgroundDrain drain;
    // Null until load() has run.
    std::unique_ptr<CullController> controller;
    // Belongs to the fixture rather than to the view, so its state can be read while the view is
    // up and a second view can be built over it.
    KeeperModeEngine engine;
    std::unique_ptr<KeeperModeView> view;
    // One entry for each batch the view reports as applied; it stays empty when a session is
    // discarded.
    std::vector<std::vector<Change>> applied;
};

TEST_F(KeeperScreenTest, RoundsCountDecisionsAndUndoStepsBack)
{
    load({0, 1, 2, 3, 4});
    startAndShow({0, 1, 2, 3, 4});
    // Five photographs need four rounds, since each round settles one of them. Two are on show,
    // which leaves three remaining.
    EXPECT_EQ(labelText(view.get(), "keeperRound"), QStringLiteral("Round 1 / 4"));
    EXPECT_EQ(labelText(view.get(), "keeperRemaining"), QStringLiteral("3 remaining"));
    EXPECT_FALSE(shownButton(view.get(), QStringLiteral("Undo")));
    EXPECT_EQ(view->keeperPane()->title(), QStringLiteral("KEEPER"));
    EXPECT_EQ(view->contenderPane()->title(), QStringLiteral("CONTENDER"));
    EXPECT_EQ(view->contenderPane()->shownRating(), 1);
    ASSERT_TRUE(panesLoaded());

    // D decides for the contender: p2 moves to the keeper's side, and of the five photographs one
    // is settled and two are on show, leaving two.
    key(Qt::Key_D);
    EXPECT_EQ(labelText(view.get(), "keeperRound"), QStringLiteral("Round 2 / 4"));
    EXPECT_EQ(labelText(view.get(), "keeperRemaining"), QStringLiteral("2 remaining"));
    EXPECT_EQ(view->keeperPane()->image()->filename, "p2.arw");
    EXPECT_TRUE(shownButton(view.get(), QStringLiteral("Undo")));
    key(Qt::Key_Backspace);
    EXPECT_EQ(labelText(view.get(), "keeperRound"), QStringLiteral("Round 1 / 4"));
    EXPECT_EQ(view->keeperPane()->image()->filename, "p1.arw");

    // Save keeper adds a chip; Ctrl+Z takes it away again.
    EXPECT_EQ(labelText(view.get(), "savedKeepersCount"), QStringLiteral("Saved keepers: 0"));
    EXPECT_TRUE(labelTexts(view.get(), "savedKeeperChip").isEmpty());
    key(Qt::Key_K);
    EXPECT_EQ(labelText(view.get(), "savedKeepersCount"), QStringLiteral("Saved keepers: 1"));
    EXPECT_EQ(labelTexts(view.get(), "savedKeeperChip"), QStringList{QStringLiteral("p1.arw")});
    screenshot(QStringLiteral("keeper-comparison"));
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(labelText(view.get(), "savedKeepersCount"), QStringLiteral("Saved keepers: 0"));
    EXPECT_TRUE(labelTexts(view.get(), "savedKeeperChip").isEmpty());
    // Two decisions were made, D and K, and each was undone by its own key, so nothing is left in
    // the history.
    EXPECT_EQ(engine.history().size(), 0u);
}

TEST_F(KeeperScreenTest, KeysWithCommandControlOrOptionAreIgnoredButShiftPasses)
{
    load({0, 0, 0, 0});
    startAndShow({0, 1, 2, 3});
    // One decision is made first so that there is something to undo: a shortcut wrongly taken for
    // undo would drop the history to 0, and a wrongly taken A would raise it to 2.
    key(Qt::Key_D);
    ASSERT_EQ(engine.history().size(), 1u);
    // Control comes together with Shift here because Control and Z alone is the undo shortcut.
    for (auto modifiers : {Qt::ControlModifier | Qt::ShiftModifier, Qt::KeyboardModifiers(Qt::MetaModifier),
                           Qt::KeyboardModifiers(Qt::AltModifier)}) {
        key(Qt::Key_Z, modifiers);
        key(Qt::Key_A, modifiers);
        EXPECT_EQ(engine.history().size(), 1u);
        EXPECT_FALSE(view->zoomedIn());
    }
    // A decides for the keeper, so p2, put there by D, stays in place while the history grows to
    // 2.
    key(Qt::Key_A, Qt::ShiftModifier);
    EXPECT_EQ(engine.history().size(), 2u);
    EXPECT_EQ(view->keeperPane()->image()->filename, "p2.arw");

    key(Qt::Key_Z, Qt::ShiftModifier);
    EXPECT_TRUE(view->zoomedIn());
    EXPECT_TRUE(view->keeperPane()->showsZoomBadge());
    EXPECT_TRUE(view->contenderPane()->showsZoomBadge());
    EXPECT_EQ(view->keeperPane()->scale(), 2.0);
    EXPECT_EQ(view->contenderPane()->scale(), 2.0);
    EXPECT_EQ(labelTexts(view.get(), "zoomBadge"), (QStringList{"200%", "200%"}));

    // Arrows decide; in the summary they, and Z, are ignored.
    key(Qt::Key_Right);
    // Four photographs need three decisions: D, Shift with A, and now the right arrow. The last
    // one ends the comparison and brings up the summary.
    EXPECT_EQ(engine.phase(), Phase::completed);
    const auto history = engine.history().size();
    key(Qt::Key_Left);
    key(Qt::Key_Z);
    key(Qt::Key_A);
    EXPECT_EQ(engine.history().size(), history);
    EXPECT_TRUE(view->zoomedIn());
    key(Qt::Key_Z, Qt::ControlModifier); // undo works in the summary too
    EXPECT_EQ(engine.phase(), Phase::active);
}

TEST_F(KeeperScreenTest, EscapeAsksAndDiscardingReturnsToTheGridWithoutChangingARating)
{
    load({2, 4, 1});
    startAndShow({0, 1, 2});
    key(Qt::Key_Escape);
    ASSERT_TRUE(view->showCancelConfirm());
    // The same dialog object is used for both questions in this test, so the pointer taken here
    // must remain valid after the first answer.
    QMessageBox *dialog = view->cancelDialog();
    ASSERT_TRUE(dialog && waitUntil([&] { return dialog->isVisible(); }));
    EXPECT_EQ(dialog->text(), QStringLiteral("No ratings have been changed."));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Cancel Keeper Mode?"));
    shownButton(dialog, QStringLiteral("Continue Comparing"))->click();
    // Continuing only closes the question: the session stays active and the mode stays keeper.
    ASSERT_TRUE(waitUntil([&] { return !view->showCancelConfirm(); }));
    EXPECT_EQ(engine.phase(), Phase::active);
    EXPECT_EQ(controller->mode(), CullViewMode::keeper);

    ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));
    // Return ends the session early; no comparison has been decided at this point.
    key(Qt::Key_Return); // finish: the summary
    ASSERT_EQ(engine.phase(), Phase::completed);
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }));
    shownButton(dialog, QStringLiteral("Discard Session"))->click();
    // The discard takes effect within the click, so the phase and the mode are read without
    // waiting.
    EXPECT_EQ(engine.phase(), Phase::idle);
    EXPECT_EQ(controller->mode(), CullViewMode::grid);
    EXPECT_TRUE(controller->selectedImageIDs().empty());
    EXPECT_FALSE(controller->selectionAnchor());
    // The stored values are the ones given to load(), read from the catalogue and not from the
    // controller's copy.
    EXPECT_EQ(stored(1), 2);
    EXPECT_EQ(stored(2), 4);
    EXPECT_EQ(stored(3), 1);
    EXPECT_TRUE(applied.empty());
}

TEST_F(KeeperScreenTest, KeepingBothAndPressingReturnStoresThePromotionsAndReturnsToTheGrid)
{
    load({2, 4});
    startAndShow({0, 1});
    key(Qt::Key_K); // p1 aside; p2 alone: the summary
    ASSERT_EQ(engine.phase(), Phase::completed);
    // Both photographs are keepers, the one set aside by K and the one left standing, and each
    // gains one star: 2 becomes 3 and 4 becomes 5.
    EXPECT_EQ(labelTexts(view.get(), "promotedName"), (QStringList{"p1.arw", "p2.arw"}));
    EXPECT_EQ(labelTexts(view.get(), "promotedChange"),
              (QStringList{"2\u2605 \u2192 3\u2605", "4\u2605 \u2192 5\u2605"}));
    // Two photographs take one comparison, and with both kept the unchanged count is 2 - 2 = 0.
    EXPECT_EQ(labelText(view.get(), "summaryReviewed"), QStringLiteral("2"));
    EXPECT_EQ(labelText(view.get(), "summaryComparisons"), QStringLiteral("1"));
    EXPECT_EQ(labelText(view.get(), "summaryKeepers"), QStringLiteral("2"));
    EXPECT_EQ(labelText(view.get(), "summaryUnchanged"), QStringLiteral("0"));
    EXPECT_EQ(labelText(view.get(), "summaryPromotion"), QStringLiteral("+1\u2605"));
    // An empty text also stands for a label that is not shown at all, since labelText() returns
    // the same for both.
    EXPECT_TRUE(labelText(view.get(), "summaryExcluded").isEmpty());
    EXPECT_TRUE(shownButton(view.get(), QStringLiteral("Apply Promotions"))->isEnabled());
    screenshot(QStringLiteral("keeper-summary"));

    key(Qt::Key_Return);
    // Read straight after the key press and before any wait, while the write is still outstanding
    // and counted as catalogue work.
    EXPECT_EQ(engine.phase(), Phase::applying);
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("Applying\u2026")));
    EXPECT_GE(shoot.state->coreCatalogWorkCount(), 1);
    // Every key is ignored while the batch is written.
    key(Qt::Key_Escape);
    key(Qt::Key_Backspace);
    key(Qt::Key_Return);
    EXPECT_FALSE(view->showCancelConfirm());
    // Called directly, past the key handling, to show that the discard itself also refuses while a
    // batch is being written.
    view->discardSession();
    EXPECT_NE(engine.phase(), Phase::idle);

    // The change to the grid marks the end of the apply, so the batch, the stored ratings and the
    // work count are read only after it.
    ASSERT_TRUE(waitUntil([&] { return controller->mode() == CullViewMode::grid; }));
    // Return was pressed a second time during the write, yet only one batch is reported.
    ASSERT_EQ(applied.size(), 1u);
    ASSERT_EQ(applied[0].size(), 2u);
    EXPECT_EQ(applied[0][0].oldRating, 2);
    EXPECT_EQ(applied[0][0].newRating, 3);
    EXPECT_EQ(applied[0][1].image.filename, "p2.arw");
    EXPECT_EQ(applied[0][1].newRating, 5);
    EXPECT_EQ(stored(1), 3);
    EXPECT_EQ(stored(2), 5);
    EXPECT_EQ(controller->rating(controller->images()[1]).rating, 5); // reloaded
    EXPECT_TRUE(controller->selectedImageIDs().empty());
    EXPECT_EQ(engine.phase(), Phase::idle);
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

TEST_F(KeeperScreenTest, AFailedApplyShowsTheReasonAndASecondApplyCanSucceed)
{
    load({2, 4});
    startAndShow({0, 1});
    key(Qt::Key_K);
    // Changes the catalogue behind the session: the engine was started with 4 for p2, and the
    // apply now finds 3.
    shoot.addRating("p2.arw", 3);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return engine.phase() == Phase::completed; }));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(labelText(view.get(), "summaryError"),
              QStringLiteral("Could not apply keeper promotions: A keeper rating changed during the session (expected "
                             "4\u2605, found 3\u2605). Review the selection and try again."));
    EXPECT_TRUE(shownButton(view.get(), QStringLiteral("Apply Promotions"))->isEnabled());
    EXPECT_EQ(controller->mode(), CullViewMode::keeper);
    EXPECT_FALSE(controller->selectedImageIDs().empty());
    // The batch is all or nothing: p1 still had its expected rating, but it keeps 2 because p2
    // failed the check.
    EXPECT_EQ(stored(1), 2);
    EXPECT_EQ(stored(2), 3);
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
    screenshot(QStringLiteral("keeper-summary-error"));

    // With the expected 4 back in the catalogue, the same session can be applied without starting
    // again.
    shoot.addRating("p2.arw", 4);
    shownButton(view.get(), QStringLiteral("Apply Promotions"))->click();
    ASSERT_TRUE(waitUntil([&] { return controller->mode() == CullViewMode::grid; }));
    EXPECT_EQ(stored(1), 3);
    EXPECT_EQ(stored(2), 5);
}

TEST_F(KeeperScreenTest, ApplyIsRefusedWhileTheProjectCloses)
{
    load({1, 1});
    startAndShow({0, 1});
    key(Qt::Key_Return);
    // Set between the two presses: the first Return finishes the session, and the second would
    // apply it if the project were not closing.
    shoot.state->setIsClosingProject(true);
    key(Qt::Key_Return);
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(engine.phase(), Phase::completed);
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
    EXPECT_EQ(stored(1), 1);
}

TEST_F(KeeperScreenTest, AnIdleEngineSendsTheScreenBackToTheGrid)
{
    load({0, 0});
    // A selection is made only so that its clearing can be seen; the engine is never started.
    controller->setSelectedImageIDs({controller->images()[0].id});
    controller->setMode(CullViewMode::keeper);
    show();
    // Checked before any wait, because the screen leaves for the grid as soon as events are
    // handled.
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("Returning to grid\u2026")));
    ASSERT_TRUE(waitUntil([&] { return controller->mode() == CullViewMode::grid; }));
    EXPECT_TRUE(controller->selectedImageIDs().empty());
}

TEST_F(KeeperScreenTest, TheExcludedNoteCountsFiveStarPhotographsLeftOut)
{
    load({0, 0, 0});
    // The three cases cover no note, the singular and the plural: 1 gives "image" and 3 gives
    // "images".
    const struct {
        std::int64_t excluded;
        const char *note;
    } cases[] = {{0, ""},
                 {1, "1 excluded 5\u2605 image were not part of this session."},
                 {3, "3 excluded 5\u2605 images were not part of this session."}};
    for (const auto &c : cases) {
        // The previous round's view is removed before the engine is started again beneath it.
        view.reset();
        startAndShow({0, 1, 2}, c.excluded);
        key(Qt::Key_Return);
        EXPECT_EQ(labelText(view.get(), "summaryExcluded"), QString::fromUtf8(c.note)) << c.excluded;
        // Finishing at once leaves one keeper of three, so 3 - 1 = 2 are unchanged; the excluded
        // photographs do not enter this count.
        EXPECT_EQ(labelText(view.get(), "summaryUnchanged"), QStringLiteral("2"));
    }
}

TEST_F(KeeperScreenTest, FocusCropsShowOnlyWhereACropIsCached)
{
    load({0, 0});
    startAndShow({0, 1});
    EXPECT_FALSE(env.preferences().focusMonitorVisible());
    key(Qt::Key_F); // no cached crops: only the preference changes
    EXPECT_TRUE(env.preferences().focusMonitorVisible());
    EXPECT_FALSE(view->keeperPane()->showsCrop());
    EXPECT_FALSE(view->contenderPane()->showsCrop());

    const ImageRecord first = controller->images()[0];
    // The crop is written where the focus service would look for it, and for the first photograph
    // only, so the two panes must differ.
    const auto crop = FocusService::focusCropPath(shoot.root, shoot.project.id, first);
    std::filesystem::create_directories(crop.parent_path());
    writeTestJPEG(crop, TestJPEG{.width = 160, .height = 120});
    // The crops are already switched on, so the first press turns them off and the second on
    // again, by which time the file exists.
    key(Qt::Key_F);
    key(Qt::Key_F);
    EXPECT_TRUE(view->keeperPane()->showsCrop());
    EXPECT_FALSE(view->contenderPane()->showsCrop());
    key(Qt::Key_F);
    EXPECT_FALSE(view->keeperPane()->showsCrop());
}

TEST_F(KeeperScreenTest, AKeyTypedOnTheXKeyboardSavesTheKeeper)
{
    load({0, 0, 0});
    startAndShow({0, 1, 2});
    // This key travels through the X server and arrives later as an ordinary event, so the
    // engine's state has to be waited for.
    typeKeys("k");
    ASSERT_TRUE(waitUntil([&] { return engine.savedKeepers().size() == 1; }, 10000));
    typeKeys("BackSpace");
    ASSERT_TRUE(waitUntil([&] { return engine.savedKeepers().empty(); }, 10000));
    EXPECT_EQ(engine.phase(), Phase::active);
}

} // namespace
} // namespace quillmere
