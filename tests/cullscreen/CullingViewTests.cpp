// The culling screen shown over real shoots (a catalogue on disk, a real
// application state) and driven by real key events and clicks: keyboard
// culling written row for row, the loupe's layout and focus-monitor keys,
// keys that must do nothing, the real loupe in the centre and the clean
// full screen, Keeper Mode's entry, the empty states, the pass bar and the
// counts strip, with screenshots of every view mode in both appearances.

#include "culling/AsyncCachedImage.h"
#include "culling/CullingTestSupport.h"
#include "cullscreen/CullModeViews.h"
#include "cullscreen/CullingView.h"
#include "cullscreen/KeeperEntryViews.h"
#include "cullscreen/PassControlBar.h"
#include "design/QMButtons.h"
#include "design/QMEmptyState.h"
#include "design/QMPalette.h"
#include "design/QMSwitch.h"
#include "focus/FocusMonitorOverlay.h"
#include "grid/GridView.h"
#include "grid/ImageInfoOverlay.h"
#include "keeper/KeeperModeEngine.h"
#include "keeper/KeeperModeView.h"
#include "keeper/PlayModeView.h"
#include "loupe/FullscreenPhotoView.h"
#include "loupe/LoupeControls.h"
#include "loupe/LoupeImage.h"
#include "loupe/LoupeView.h"
#include "loupe/PhotoPresentation.h"
#include "loupe/PhotoPresentationWindow.h"
#include "shell/AppStateHosts.h"
#include "ui/UITestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

// Common ground for the tests below: a catalogue on disk, an application state, preferences and at
// most one CullingView. A test fills the catalogue first, then calls show(), and only after that
// uses controller(), select() or key(), because these dereference the view. What a test reads
// through controller() is the screen's own picture of things; stored() reads the catalogue itself,
// so a decision can be checked on both sides.
class CullingScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The style is fixed because layout and drawing depend on it: several tests compare
        // heights, size hints and pixels. The application takes ownership of the created style.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // The palette belongs to the whole application, so each test starts from light whatever an
        // earlier one left.
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        // No photographs found is the starting point that the empty-state test relies on for its
        // first message; addPhotographs replaces the total with its own count.
        ScanProgress scan;
        scan.totalFound = 0;
        shoot.state->setScanProgress(scan);
    }
    // Ends in a fixed order: pending loads finish, the view goes, background work drains, and only
    // then do the shoot and host that such work may refer to get destroyed as members.
    void TearDown() override
    {
        // The view is null here when a test never made one or removed it itself, as the full
        // screen test does.
        if (view)
            waitForFuture(view->controller().reload());
        view.reset();
        drainBackgroundWork();
        // A screenshot test that stops halfway may leave the dark palette behind.
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }

    // Puts photographs 0 to count - 1 into the catalogue, with the index as their place in the
    // order, so that images()[i] is photoName(i) once the screen has loaded. They have no preview
    // files and no ratings row; tests add those separately, before show().
    void addPhotographs(int count)
    {
        for (int i = 0; i < count; ++i)
            shoot.addImage(photoName(i), i);
        // The scan total is kept in step with the catalogue, because the screen picks its
        // empty-state message from the application state and not from the rows.
        ScanProgress scan;
        scan.totalFound = count;
        shoot.state->setScanProgress(scan);
    }

    // Ready screen and compare previews, real JPEG files, for the first
    // `count` photographs.
    void addPreviews(int count)
    {
        for (int i = 0; i < count; ++i)
            shoot.addPreviews(photoName(i), {360, 240}, {180, 120});
    }

    // Replaces the whole selection with the photographs at these places in the loaded list. The
    // indices go into images() unchecked, so the list must be loaded and longer than the largest
    // of them; a repeated index counts once, since the ids go into a set.
    void select(std::initializer_list<int> indices)
    {
        std::set<std::string> ids;
        for (int i : indices)
            ids.insert(controller().images()[std::size_t(i)].id);
        controller().setSelectedImageIDs(ids);
    }

    // Shows a fresh screen, as the workspace makes it, and waits for its
    // first load.
    CullingView &show(std::size_t expected)
    {
        // A new view each time, built on the fixture's host and preferences, so a test can change
        // either beforehand and see the screen start from it.
        view = std::make_unique<CullingView>(host, env.preferences());
        view->resize(1280, 820);
        view->show();
        view->activateWindow();
        // Key presses are sent to the window and passed on to its focused widget, so the window
        // has to be active before a test sends the first one.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        // With an expected count of zero this holds at once, before anything has been read. The
        // wait for the scheduled load below is what makes the empty case dependable.
        EXPECT_TRUE(waitUntil([&] { return view->controller().images().size() == expected; }));
        EXPECT_TRUE(waitForFuture(view->controller().scheduledLoad()));
        return *view;
    }

    // Refers into the view, so it must not be called, nor its result kept, once the view has been
    // reset.
    CullController &controller() { return view->controller(); }

    // A key press and release on the shown window, through the window
    // system's delivery to the focused widget.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(view->windowHandle(), k, modifiers); }
    // Takes the character itself, which gives the event both its key and its text; the overload
    // above is for keys that have no character, or for combinations.
    void key(char character, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::keyClick(view->windowHandle(), character, modifiers);
    }
    // A press delivered as the platform delivers it, to the focused widget,
    // optionally as an auto-repeat.
    void rawPress(Qt::Key k, const QString &text, bool repeat, Qt::KeyboardModifiers modifiers = {})
    {
        // With no focused widget in the application the view itself gets the event, so the press
        // is not lost.
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : view.get();
        // The event is built by hand because its text and its auto-repeat mark have to be chosen
        // freely, which the key click helper does not offer. sendEvent delivers it before
        // returning, so an event on the stack is enough.
        QKeyEvent press(QEvent::KeyPress, k, modifiers, text, repeat);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, k, modifiers, text, repeat);
        QApplication::sendEvent(target, &release);
    }

    // Photographs with real preview files, each of its own size so that what
    // a view draws tells which photograph it is.
    void addPhotographsWithPreviews(int count)
    {
        // Each compare preview is half its screen preview: photograph 1 gets 656 x 420 and 328 x
        // 210.
        addPhotographs(count);
        for (int i = 0; i < count; ++i)
            shoot.addPreviews(photoName(i), previewSize(i), {previewSize(i).width() / 2, previewSize(i).height() / 2});
    }
    static QSize previewSize(int i) { return {640 + 16 * i, 420}; }

    // The loupe's drawn image, when it shows one.
    std::optional<QImage> loupeImage() const
    {
        // Empty in three cases: the view has no loupe, the loupe shows its placeholder and has no
        // image part, or the image has not been loaded yet. Callers therefore wait on it instead
        // of reading it once.
        LoupeView *loupe = view->loupeView();
        return loupe && loupe->image() ? loupe->image()->shownImage() : std::nullopt;
    }

    // Reads the row from the catalogue, not from the controller. A photograph that was never rated
    // may have no row, and then the untouched default stands in, so a test can check that nothing
    // was written by comparing with rating 0.
    RatingRecord stored(int i)
    {
        auto row = shoot.storedRating(photoName(i));
        return row ? *row : RatingRecord::untouchedDefault(shoot.idOf(photoName(i)));
    }

    static QString screenshotPath(const QString &name)
    {
        // Creates the directory when it is missing; saving an image does not do that by itself.
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        return QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/%1.png").arg(name);
    }

    // The order of these members matters. The host refers to the shoot's state and so comes after
    // it, and the view refers to the host and the preferences and so comes last; destruction runs
    // the other way round.
    UIEnvironment env;
    CullShoot shoot;
    AppStateCullScreenHost host{*shoot.state};
    std::unique_ptr<CullingView> view;
};

// Two ways of working in one run: photographs 0 to 119 get a single key each with auto-advance on,
// 120 to 199 get a rating, a flag and an arrow with it off. What each key should have written is
// noted beside it and compared with all 200 rows at the end.
TEST_F(CullingScreen, KeyboardCullingOfTwoHundredPhotographsWritesTheKeysRowForRow)
{
    addPhotographs(200);
    show(200);
    ASSERT_EQ(controller().currentIndex(), 0);
    // The first half rests on both settings being on from the start: without them every key would
    // land on photograph 0.
    ASSERT_TRUE(controller().autoAdvanceOnRating() && controller().autoAdvanceOnFlag());

    // The defaults are those of an untouched photograph, so a key that sets only a flag leaves 0
    // stars expected, and a key that sets only a rating leaves no flag.
    struct Expected {
        std::int64_t rating = 0;
        std::string flag = "none";
    };
    std::vector<Expected> expected(200);
    const char keys[] = {'0', '1', '2', '3', '4', '5', 'p', 'x', 'u'};

    // With auto-advance on, one key per photograph, sent as fast as they go.
    for (int i = 0; i < 120; ++i) {
        // The nine keys repeat: photograph 14 gets keys[5], five stars, photograph 15 gets
        // keys[6], a pick, and photograph 18 starts again with 0.
        const char k = keys[i % 9];
        if (k >= '0' && k <= '5')
            expected[i].rating = k - '0';
        else
            expected[i].flag = k == 'p' ? "pick" : k == 'x' ? "reject" : "none";
        // Nothing is awaited between keys, so the screen has to move on before the rating is
        // saved. If it waited for the catalogue, a following key would overwrite the photograph
        // before it.
        key(k);
    }
    // An index of 120 means that each of the 120 keys moved on exactly once.
    ASSERT_TRUE(waitUntil([&] { return controller().currentIndex() == 120; }));

    // Auto-advance off by its switch: a rating and a flag for each
    // photograph, then the arrow to the next one.
    QTest::mouseClick(view->autoAdvanceSwitch(), Qt::LeftButton);
    // The one switch governs both settings, for ratings and for flags.
    ASSERT_FALSE(controller().autoAdvanceOnRating());
    ASSERT_FALSE(controller().autoAdvanceOnFlag());
    ASSERT_FALSE(view->autoAdvanceSwitch()->isChecked());
    for (int i = 120; i < 200; ++i) {
        const int stars = i % 6;
        // Photograph 121 gets one star and x. As 3 divides 6, stars and flags go in fixed pairs: 0
        // and 3 with p, 1 and 4 with x, 2 and 5 with u.
        const char flagKey = "pxu"[i % 3];
        expected[i].rating = stars;
        expected[i].flag = flagKey == 'p' ? "pick" : flagKey == 'x' ? "reject" : "none";
        // A copy, taken before the keys, so that the check below asks about this photograph
        // whatever is current by then.
        const ImageRecord photo = *controller().currentImage();
        ASSERT_EQ(photo.filename, photoName(i));
        key(char('0' + stars));
        key(flagKey);
        // Both values are awaited together: the flag must not undo the rating given just before it
        // to the same photograph.
        ASSERT_TRUE(waitUntil([&] {
            const RatingRecord r = controller().rating(photo);
            return r.rating == stars && r.flag == expected[i].flag;
        })) << i;
        // No arrow after the last one, so the grid-like moves below start from a known index of
        // 199.
        if (i < 199)
            key(Qt::Key_Right);
    }
    EXPECT_EQ(controller().currentIndex(), 199);
    // Up and Down move by five and Left by one: 199 to 194, then 193, then 198.
    key(Qt::Key_Up);
    EXPECT_EQ(controller().currentIndex(), 194);
    key(Qt::Key_Left);
    EXPECT_EQ(controller().currentIndex(), 193);
    key(Qt::Key_Down);
    EXPECT_EQ(controller().currentIndex(), 198);
    // The screen shows each key at once; the catalogue has them all once
    // nothing is left unsaved.
    ASSERT_TRUE(waitUntil([&] { return controller().unsavedDecisions().empty(); }));
    // Lets notices already queued by the finished saves arrive before the rows and the funnel are
    // read.
    ASSERT_TRUE(deliverPostedEvents());

    // Reads all rows and not just a sample, so a key that went to a neighbour shows up at both
    // photographs.
    for (int i = 0; i < 200; ++i) {
        const RatingRecord row = stored(i);
        EXPECT_EQ(row.rating, expected[i].rating) << photoName(i);
        EXPECT_EQ(row.flag, expected[i].flag) << photoName(i);
    }
    EXPECT_EQ(controller().funnel().total, 200);
    // The expected list gives 26: thirteen from the first half (5, 14, up to 113) and thirteen
    // from the second (125, 131, up to 197).
    EXPECT_EQ(controller().funnel().fiveStar,
              std::count_if(expected.begin(), expected.end(), [](const Expected &e) { return e.rating == 5; }));
}

// The screen is kept while other steps are visited; what another step
// wrote meanwhile (here a Keeper session's promotions, applied through a
// list of its own) is on screen when it comes back, at the same
// photograph. A visit that wrote nothing reads nothing again.
TEST_F(CullingScreen, ComingBackAfterAnotherStepWroteShowsWhatTheCatalogueHasNow)
{
    // All four start at two stars, so that a promotion of one of them is a visible change to
    // three.
    addPhotographs(4);
    for (int i = 0; i < 4; ++i)
        shoot.addRating(photoName(i), 2);
    show(4);
    // Moves off the first photograph, since index 0 could not tell a place that was kept from one
    // that was reset.
    key(Qt::Key_Right);
    ASSERT_EQ(controller().currentIndex(), 1);
    // Counts the times the list is replaced; hiding and showing with nothing written in between
    // must leave it at zero.
    QSignalSpy reloads(&controller(), &CullController::imagesChanged);
    view->hide();
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(reloads.count(), 0);

    view->hide();
    // A second controller on the same catalogue. Its writes reach the rows without passing through
    // the screen's controller, which still holds two stars for the first photograph.
    auto elsewhere = shoot.controller();
    ASSERT_TRUE(waitForFuture(elsewhere->reload()));
    KeeperModeEngine engine;
    const std::vector<ImageRecord> pair = {elsewhere->images()[0], elsewhere->images()[1]};
    // Two photographs need a single comparison, so one keepLeft() completes the session. The map
    // hands the engine the ratings from which it promotes.
    ASSERT_TRUE(engine.start(pair, {{pair[0].id, 2}, {pair[1].id, 2}}, 0));
    engine.keepLeft();
    ASSERT_EQ(engine.phase(), KeeperModeEngine::Phase::completed);
    ASSERT_TRUE(waitForFuture(engine.applyAndReload(*elsewhere, {})));
    // The catalogue already has the promotion while the screen is still hidden, so whatever the
    // screen shows next comes from reading again.
    ASSERT_EQ(stored(0).rating, 3);

    view->show();
    // Showing the screen starts the reload by itself; the test calls nothing else. The wait is
    // needed because the read runs in the background.
    ASSERT_TRUE(waitUntil([&] { return controller().rating(controller().images()[0]).rating == 3; }));
    ASSERT_TRUE(waitForFuture(controller().scheduledLoad()));
    EXPECT_EQ(controller().currentIndex(), 1);
    EXPECT_EQ(controller().funnel(), shoot.storedFunnel());
    // The ratings are now 3, 2, 2 and 2, so the chip at index 3 counts one photograph.
    EXPECT_EQ(view->countStrip()->chips()[3]->countText(), QStringLiteral("1"));
}

// An error about one photograph shows while it is on screen and goes with
// it; one about the catalogue stays.
TEST_F(CullingScreen, TheErrorLineAboutAPhotographGoesWhenAnotherIsShown)
{
    // Three photographs, so that Right really moves both times: 0 to 1 for the first error, 1 to 2
    // for the second.
    addPhotographs(3);
    show(3);
    controller().setError(QStringLiteral("The preview for ") + photoName(0).c_str()
                          + QStringLiteral(" is unavailable. Generate previews or reconnect its drive, then try Full "
                                           "Screen again."));
    ASSERT_TRUE(view->errorLine()->isVisible());
    EXPECT_TRUE(view->errorLine()->text().startsWith(QStringLiteral("The preview for ")));
    key(Qt::Key_Right);
    EXPECT_FALSE(view->errorLine()->isVisible());
    EXPECT_FALSE(controller().error());

    // Taking the ratings table away makes the next count fail with a real database error, whose
    // text then follows the fixed beginning checked below.
    shoot.write([](CatalogueConnection &db) { return db.execute("ALTER TABLE ratings RENAME TO ratings_away"); });
    ASSERT_TRUE(waitForFuture(controller().refreshFunnel()));
    ASSERT_TRUE(view->errorLine()->isVisible());
    // The same key that cleared the first error, so the difference lies in what the error is
    // about.
    key(Qt::Key_Right);
    EXPECT_TRUE(view->errorLine()->isVisible());
    EXPECT_TRUE(view->errorLine()->text().startsWith(QStringLiteral("Could not update rating counts: ")));
    // The table goes back under its name because TearDown reloads from this catalogue once more.
    shoot.write([](CatalogueConnection &db) { return db.execute("ALTER TABLE ratings_away RENAME TO ratings"); });
}

// Auto-advance is on here, which makes the index a witness: a key that wrongly rated or flagged
// would also have moved the screen away from photograph 0.
TEST_F(CullingScreen, DigitSevenControlOneAndAutoRepeatDoNothing)
{
    addPhotographs(10);
    show(10);
    // Ratings run from 0 to 5, so 7 here and 6 below lie outside them; the lines between use keys
    // that do mean something, but with a modifier held.
    key('7');
    key(Qt::Key_1, Qt::ControlModifier);
    key(Qt::Key_5, Qt::AltModifier);
    key(Qt::Key_P, Qt::MetaModifier);
    key(Qt::Key_Right, Qt::AltModifier);
    key('6');
    // Shift and 1 as a keyboard reports it: key and text are both the exclamation mark, not the
    // digit, so it must not count as one star.
    rawPress(Qt::Key_Exclam, QStringLiteral("!"), false, Qt::ShiftModifier);
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(controller().currentIndex(), 0);
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);

    // A held 5: the first press rates and moves on once; its repeats go
    // nowhere, and so do those of a held arrow.
    rawPress(Qt::Key_5, QStringLiteral("5"), false);
    // If repeats counted, these five would rate photographs 1 to 5 and leave the index at 6.
    for (int i = 0; i < 5; ++i)
        rawPress(Qt::Key_5, QStringLiteral("5"), true);
    ASSERT_TRUE(waitUntil([&] { return controller().currentIndex() == 1; }));
    // These come without a first press, so a single move would already show that repeats are
    // taken.
    for (int i = 0; i < 5; ++i)
        rawPress(Qt::Key_Right, QString(), true);
    ASSERT_TRUE(deliverPostedEvents());
    // The index is read again only after the save has reached the catalogue and its notices have
    // been delivered, so a late second move would be caught too.
    ASSERT_TRUE(waitUntil([&] { return stored(0).rating == 5; }));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(controller().currentIndex(), 1);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(stored(i).rating, 0) << i;
}

// The double click on photograph 2 also marks where a range would start. Moving on with the arrows
// has to replace that mark, or a later Shift-click would select far more than the user sees as
// current.
TEST_F(CullingScreen, AShiftClickAfterMovingOnRangesFromTheCurrentPhotographNotFromAnOldDoubleClick)
{
    addPhotographs(20);
    show(20);
    key('g');
    ASSERT_EQ(controller().mode(), CullViewMode::grid);
    // Looks the grid up on each call, because the test leaves grid mode and comes back, and gives
    // null when there is no grid or no tile for the photograph.
    const auto tileAt = [&](int i) {
        auto *grid = view->findChild<GridView *>();
        return grid ? grid->tile(controller().images()[std::size_t(i)].id) : nullptr;
    };
    GridTile *opened = tileAt(2);
    ASSERT_TRUE(opened);
    QTest::mouseDClick(opened, Qt::LeftButton, Qt::NoModifier, opened->rect().center());
    ASSERT_EQ(controller().mode(), CullViewMode::loupe);
    // Five steps from the opened photograph 2 give 7.
    for (int i = 0; i < 5; ++i)
        key(Qt::Key_Right);
    ASSERT_EQ(controller().currentIndex(), 7);
    key('g');
    ASSERT_EQ(controller().mode(), CullViewMode::grid);

    GridTile *target = nullptr;
    // After the return to the grid the tile may not be laid out at once, and a click needs it
    // visible.
    ASSERT_TRUE(waitUntil([&] { return (target = tileAt(9)) && target->isVisible(); }));
    QTest::mouseClick(target, Qt::LeftButton, Qt::ShiftModifier, target->rect().center());
    std::set<std::string> expected;
    // 7, 8 and 9. A range still starting at the double click would hold eight photographs, 2 to 9.
    for (int i = 7; i <= 9; ++i)
        expected.insert(controller().images()[std::size_t(i)].id);
    EXPECT_EQ(controller().selectedImageIDs(), expected);
    EXPECT_EQ(controller().currentIndex(), 9);

    // A click sets where the next range starts again.
    GridTile *start = tileAt(10);
    QTest::mouseClick(start, Qt::LeftButton, Qt::NoModifier, start->rect().center());
    GridTile *end = tileAt(12);
    QTest::mouseClick(end, Qt::LeftButton, Qt::ShiftModifier, end->rect().center());
    // From the plain click on 10 to the Shift-click on 12 makes three; the earlier range 7 to 9 is
    // gone.
    EXPECT_EQ(controller().selectedImageIDs().size(), 3u);
    EXPECT_TRUE(controller().selectedImageIDs().contains(controller().images()[10].id));
}

// The layout lives in the preferences and the screen follows it, so each step checks the stored
// value together with what is visible.
TEST_F(CullingScreen, TabCyclesTheLoupeLayoutAndTheChromeFollowsIt)
{
    addPhotographs(3);
    show(3);
    ASSERT_EQ(env.preferences().loupeLayout(), LoupeLayout::full);
    // The order from the full layout onwards. Its last entry is full again, so the loop ends where
    // it began and Shift+Tab can be tried from there.
    const LoupeLayout order[] = {LoupeLayout::noHeader, LoupeLayout::compact, LoupeLayout::minimal, LoupeLayout::full};
    for (LoupeLayout layout : order) {
        key(Qt::Key_Tab);
        EXPECT_EQ(env.preferences().loupeLayout(), layout);
        // Tab normally moves the focus to the next widget. The screen has to keep both the key and
        // the focus, or the next Tab would go elsewhere.
        EXPECT_TRUE(view->hasFocus());
        const bool controls = showsCullingControls(layout);
        EXPECT_EQ(view->passBar()->isVisible(), controls);
        EXPECT_EQ(view->toolbar()->isVisible(), controls);
        EXPECT_EQ(view->countStrip()->isVisible(), controls);
        // The two headers take turns: the small one shows in the minimal layout, the full one in
        // the other three.
        EXPECT_EQ(view->minimalHeader()->isVisible(), layout == LoupeLayout::minimal);
        EXPECT_EQ(view->fullHeader()->isVisible(), layout != LoupeLayout::minimal);
    }
    // Backwards from full is minimal, the entry just before it in the cycle.
    key(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(env.preferences().loupeLayout(), LoupeLayout::minimal);

    // Other modes show every control while the stored layout stays.
    key('g');
    EXPECT_EQ(controller().mode(), CullViewMode::grid);
    // The grid shows all controls without rewriting the preference, which is why the minimal
    // layout is back when the loupe returns below.
    EXPECT_EQ(env.preferences().loupeLayout(), LoupeLayout::minimal);
    EXPECT_TRUE(view->passBar()->isVisible());
    EXPECT_TRUE(view->fullHeader()->isVisible());
    // In the grid Tab leaves the loupe's layout alone.
    key(Qt::Key_Tab);
    EXPECT_EQ(env.preferences().loupeLayout(), LoupeLayout::minimal);
    key(Qt::Key_Return);
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);
    EXPECT_FALSE(view->passBar()->isVisible());

    // Restore controls returns to full and keeps the keys on the screen.
    auto *restore = view->minimalHeader()->findChild<QPushButton *>(QStringLiteral("restoreControls"));
    // The button belongs to the minimal header and is found by its object name; it must be visible
    // for the click to mean anything.
    ASSERT_TRUE(restore && restore->isVisible());
    QTest::mouseClick(restore, Qt::LeftButton);
    EXPECT_EQ(env.preferences().loupeLayout(), LoupeLayout::full);
    // A click on a button could take the focus with it; the Tab that follows shows that the keys
    // still reach the screen.
    EXPECT_TRUE(view->hasFocus());
    key(Qt::Key_Tab);
    EXPECT_EQ(env.preferences().loupeLayout(), LoupeLayout::noHeader);
}

TEST_F(CullingScreen, LoupeKeysMoveTheFocusMonitorAndToggleOverlaysAndZoom)
{
    addPhotographs(3);
    show(3);
    // Set outright, so that the two steps below have a known start: bottom right to bottom left,
    // then to top left.
    env.preferences().setFocusMonitorCorner(FocusMonitorCorner::bottomRight);
    key(Qt::Key_F, Qt::ShiftModifier);
    EXPECT_EQ(env.preferences().focusMonitorCorner(), FocusMonitorCorner::bottomLeft);
    key(Qt::Key_F, Qt::ShiftModifier);
    EXPECT_EQ(env.preferences().focusMonitorCorner(), FocusMonitorCorner::topLeft);
    // Written past the setter, as a value that names no corner. The next step ends at bottom left,
    // the same as from bottom right, so an unreadable corner is treated as bottom right.
    env.preferences().store().setValue(QStringLiteral("focusMonitorCorner"), QStringLiteral("centre"));
    key(Qt::Key_F, Qt::ShiftModifier);
    EXPECT_EQ(env.preferences().focusMonitorCorner(), FocusMonitorCorner::bottomLeft);

    ASSERT_FALSE(env.preferences().focusMonitorVisible());
    key('f');
    EXPECT_TRUE(env.preferences().focusMonitorVisible());
    key('i');
    EXPECT_TRUE(env.preferences().infoOverlayVisible());
    LoupeView *loupe = view->loupeView();
    ASSERT_EQ(view->modeContent(), loupe);
    // The layers exist only while their preference is on; the same calls give null once f and i
    // have switched them off.
    EXPECT_NE(loupe->focusMonitorLayer(), nullptr);
    EXPECT_NE(loupe->informationLayer(), nullptr);
    EXPECT_TRUE(view->loupeZoomIsFit());
    key(Qt::Key_Space);
    EXPECT_FALSE(view->loupeZoomIsFit());
    // Space goes between fit and actual size, and the loupe's chips follow the same value, so
    // either one can change it and the other sees it.
    EXPECT_EQ(view->loupeZoom().zoom(), LoupeZoom::actualSize());
    EXPECT_TRUE(loupe->actualSizeChip()->isSelected());
    key(Qt::Key_Space);
    EXPECT_TRUE(view->loupeZoomIsFit());
    EXPECT_TRUE(loupe->fitChip()->isSelected());
    // The loupe's own chip writes the zoom the screen reads.
    QTest::mouseClick(loupe->actualSizeChip(), Qt::LeftButton);
    EXPECT_FALSE(view->loupeZoomIsFit());
    key(Qt::Key_Space);
    EXPECT_TRUE(view->loupeZoomIsFit());
    key('f');
    EXPECT_EQ(loupe->focusMonitorLayer(), nullptr);
    key('i');
    EXPECT_EQ(loupe->informationLayer(), nullptr);
    // Both are switched on again here, so that the f pressed in compare mode would show as a
    // change if the screen took it.
    key('f');
    key('i');

    // Outside the loupe they are not the screen's.
    key('c');
    EXPECT_EQ(controller().mode(), CullViewMode::compare);
    key('f');
    EXPECT_TRUE(env.preferences().focusMonitorVisible());
    key(Qt::Key_Escape);
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);
}

TEST_F(CullingScreen, TheLoupeShowsTheCurrentPhotographsPreviewAndFollowsTheKeys)
{
    // The previews differ in width, so the image drawn can be told from that of the photograph
    // before it.
    addPhotographsWithPreviews(4);
    show(4);
    LoupeView *loupe = view->loupeView();
    ASSERT_NE(loupe, nullptr);
    ASSERT_EQ(view->modeContent(), loupe);
    // Loading runs in the background, and before it finishes there may be no image or a smaller
    // one; the wait asks for the full 640 x 420.
    ASSERT_TRUE(waitUntil([&] { return loupeImage() && loupeImage()->size() == previewSize(0); }));
    EXPECT_TRUE(shownTexts(loupe->header()).contains(QString::fromStdString(photoName(0))));
    EXPECT_EQ(loupe->positionText(), QStringLiteral("1 / 4"));

    // Each move is drawn: the screen says so once the loupe has painted the
    // new photograph.
    for (int next : {1, 2}) {
        bool refreshed = false;
        // Connected before the key is sent, so that a signal given during the key press is not
        // missed.
        auto connection = QObject::connect(view.get(), &CullingView::contentRefreshed, [&] { refreshed = true; });
        key(Qt::Key_Right);
        EXPECT_EQ(controller().currentIndex(), next);
        ASSERT_TRUE(waitUntil([&] { return refreshed; })) << next;
        // The slot writes to a variable that lives for one pass of the loop, so the connection
        // must end before that pass does.
        QObject::disconnect(connection);
        // A quick image may come first; the full preview follows.
        ASSERT_TRUE(waitUntil([&] { return loupeImage() && loupeImage()->size() == previewSize(next); })) << next;
        // The size shows what was drawn, the id shows what was asked for; both must belong to the
        // photograph the key moved to.
        EXPECT_EQ(loupe->image()->inputs().photoID, shoot.idOf(photoName(next)));
        EXPECT_TRUE(shownTexts(loupe->header()).contains(QString::fromStdString(photoName(next))));
    }
    // Going back from index 2 has to draw the 656 wide preview of photograph 1 again.
    key(Qt::Key_Left);
    ASSERT_TRUE(waitUntil([&] { return loupeImage() && loupeImage()->size() == previewSize(1); }));

    // A zoom set on one photograph does not follow to the next.
    key(Qt::Key_Space);
    ASSERT_FALSE(view->loupeZoomIsFit());
    // From photograph 1 to 2: the zoom falls back to fit as part of the move, so it is checked
    // without waiting.
    key(Qt::Key_Right);
    EXPECT_TRUE(view->loupeZoomIsFit());

    // The layout the screen shows is the one the loupe draws.
    key(Qt::Key_Tab);
    EXPECT_EQ(loupe->loupeLayout(), LoupeLayout::noHeader);
    EXPECT_EQ(loupe->header(), nullptr);
    EXPECT_NE(loupe->controlBar(), nullptr);
    // Two more steps of the cycle, from no header over compact to minimal, where the loupe drops
    // its control bar as well.
    key(Qt::Key_Tab);
    key(Qt::Key_Tab);
    EXPECT_EQ(loupe->loupeLayout(), LoupeLayout::minimal);
    EXPECT_EQ(loupe->controlBar(), nullptr);
    QTest::mouseClick(view->minimalHeader()->findChild<QPushButton *>(QStringLiteral("restoreControls")),
                      Qt::LeftButton);
    EXPECT_EQ(loupe->loupeLayout(), LoupeLayout::full);
    EXPECT_NE(loupe->header(), nullptr);

    // A photograph without a preview shows the loupe's placeholder.
    shoot.addImage("IMG_9999.jpg", 1000);
    // The added photograph has the highest place in the order, 1000, so after the reload it is the
    // fifth, at index 4.
    ASSERT_TRUE(waitForFuture(controller().reload()));
    controller().setCurrentIndex(4);
    // With no preview there is nothing to load, so the placeholder is in place as soon as the
    // index changes.
    ASSERT_NE(loupe->noPreviewPlaceholder(), nullptr);
    EXPECT_EQ(loupe->image(), nullptr);
}

TEST_F(CullingScreen, FullScreenPresentsTheCurrentPhotographAndEscapeReturnsToTheScreen)
{
    addPhotographsWithPreviews(3);
    show(3);
    // Away from the first photograph, so that a presentation which always began at 0 would fail.
    key(Qt::Key_Right);
    ASSERT_EQ(controller().currentIndex(), 1);
    // The presentation belongs to the view. This reference is good until view.reset() near the end
    // and is not used after it.
    PhotoPresentation &presentation = view->presentation();

    // The button presents; the centre turns black behind the window.
    ASSERT_TRUE(view->fullScreenButton()->isEnabled());
    QTest::mouseClick(view->fullScreenButton(), Qt::LeftButton);
    ASSERT_TRUE(presentation.isPresented());
    ASSERT_NE(presentation.window(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(presentation.window()));
    EXPECT_FALSE(view->hasFocus());
    // The window shares the screen's controller, so both have one current photograph.
    EXPECT_EQ(presentation.controller(), &controller());
    EXPECT_EQ(presentation.owner(), view->window());
    // While presenting, the centre holds neither the loupe nor the empty state but a third widget.
    EXPECT_NE(view->modeContent(), view->loupeView());
    EXPECT_NE(view->modeContent(), view->emptyState());
    // The window's content and its image appear step by step, so each pointer is tested before
    // use; the preview of photograph 1 is 656 wide.
    ASSERT_TRUE(waitUntil([&] {
        LoupeImage *image = presentation.content() ? presentation.content()->image() : nullptr;
        return image && image->shownImage() && image->shownImage()->size() == previewSize(1);
    }));

    // Goes null when the window object is destroyed, which is how the test sees its release
    // without touching a dangling pointer.
    QPointer<PhotoPresentationWindow> window = presentation.window();
    QTest::keyClick(window.data(), Qt::Key_Escape);
    // The presentation has ended as soon as the key returns, but the window object lives on until
    // posted events are delivered below.
    EXPECT_FALSE(presentation.isPresented());
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);
    EXPECT_EQ(controller().currentIndex(), 1);
    EXPECT_EQ(view->modeContent(), view->loupeView());
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(window.isNull()) << "the window is released";
    // Closing a window gives activation back through the window system, which takes time; keys
    // sent earlier could miss the screen.
    ASSERT_TRUE(waitUntil([&] { return view->isActiveWindow() && view->hasFocus(); }));

    // The shortcut presents from either header, and leaving returns to the
    // mode it was entered from.
    auto leaveWithEscape = [&] {
        // An ASSERT inside a lambda leaves just the lambda, so a failure here is recorded and the
        // test goes on after the call.
        ASSERT_TRUE(QTest::qWaitForWindowActive(presentation.window()));
        QTest::keyClick(presentation.window(), Qt::Key_Escape);
        EXPECT_FALSE(presentation.isPresented());
        ASSERT_TRUE(waitUntil([&] { return view->isActiveWindow() && view->hasFocus(); }));
    };
    key('g');
    key(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(presentation.isPresented());
    // Presenting from the grid puts the screen in loupe mode for the time being; Escape then
    // brings the grid back.
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);
    leaveWithEscape();
    EXPECT_EQ(controller().mode(), CullViewMode::grid);
    key(Qt::Key_Return);
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);
    // The full header and its button are hidden now, so the shortcut cannot depend on that button
    // being visible.
    env.preferences().setLoupeLayout(LoupeLayout::minimal);
    ASSERT_FALSE(view->fullHeader()->isVisible());
    key(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(presentation.isPresented());
    leaveWithEscape();
    auto *minimalButton = view->minimalHeader()->findChild<QPushButton *>(QStringLiteral("fullScreenButton"));
    ASSERT_TRUE(minimalButton && minimalButton->isVisible());
    QTest::mouseClick(minimalButton, Qt::LeftButton);
    ASSERT_TRUE(presentation.isPresented());

    // Removing the screen closes the window that is up.
    window = presentation.window();
    // Loads are finished before the view is taken away, as TearDown would otherwise do; with the
    // view gone it skips that step.
    waitForFuture(view->controller().reload());
    ASSERT_TRUE(window);
    view.reset();
    // Hidden at once but not yet deleted: the object can still be asked here and is gone after the
    // next delivery of posted events.
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(window.isNull());
}

// The same conditions decide whether the buttons are enabled and whether a request is carried out,
// so each case tries the call as well as the buttons.
TEST_F(CullingScreen, FullScreenFollowsTheButtonsRules)
{
    addPhotographsWithPreviews(2);
    show(2);
    PhotoPresentation &presentation = view->presentation();
    // Found even though the minimal header is hidden in the full layout; its enabled state must be
    // right before it is ever shown.
    auto *minimalButton = view->minimalHeader()->findChild<QPushButton *>(QStringLiteral("fullScreenButton"));
    ASSERT_NE(minimalButton, nullptr);

    // Busy: a preview run is going.
    PreviewProgress running;
    running.isRunning = true;
    shoot.state->setPreviewProgress(running);
    ASSERT_FALSE(shoot.state->isIdle());
    EXPECT_FALSE(view->fullScreenButton()->isEnabled());
    EXPECT_FALSE(minimalButton->isEnabled());
    // The shortcut and the direct call do not pass through a button, so a disabled button alone
    // would not stop them.
    key(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    view->presentFullScreen();
    EXPECT_FALSE(presentation.isPresented());
    // A default progress is not running, which makes the state idle again and enables the button
    // without another step.
    shoot.state->setPreviewProgress(PreviewProgress{});
    ASSERT_TRUE(view->fullScreenButton()->isEnabled());

    // Play mode.
    controller().setMode(CullViewMode::play);
    EXPECT_FALSE(view->fullScreenButton()->isEnabled());
    view->presentFullScreen();
    EXPECT_FALSE(presentation.isPresented());
    // A refused request must not have switched the mode on the way: presenting otherwise puts the
    // screen in the loupe.
    EXPECT_EQ(controller().mode(), CullViewMode::play);

    // The screen out of sight has no window to own the presentation.
    controller().setMode(CullViewMode::loupe);
    view->hide();
    view->presentFullScreen();
    EXPECT_FALSE(presentation.isPresented());
}

// The limit lies between 30 and 31 photographs without five stars: 30 start at once, 31 bring up a
// sheet that asks first. Both sides are tried on the same screen.
TEST_F(CullingScreen, KeeperEntryStartsThirtyAtOnceAndAsksForThirtyOne)
{
    addPhotographs(40);
    show(40);

    // The keeper button with nothing selected opens the grid with the guide.
    QTest::mouseClick(view->keeperButton(), Qt::LeftButton);
    EXPECT_EQ(controller().mode(), CullViewMode::grid);
    ASSERT_TRUE(view->selectionGuide()->isVisible());
    EXPECT_EQ(view->selectionGuide()->message()->text(), keeperSelectionGuideMessage(0));

    // Photographs 0 to 30. None is rated, so all 31 are eligible.
    std::set<std::string> ids;
    for (int i = 0; i < 31; ++i)
        ids.insert(controller().images()[std::size_t(i)].id);
    controller().setSelectedImageIDs(ids);
    EXPECT_EQ(view->keeperButton()->text(), QStringLiteral("Compare 31 selected"));
    EXPECT_EQ(view->selectionGuide()->message()->text(),
              QStringLiteral("31 selected. Choose Compare selected above or press C. Ratings won't change until you "
                             "apply the summary."));
    key('c');
    // The sheet opens after the key has been handled, hence the wait; until it is answered the
    // screen stays in the grid.
    ASSERT_TRUE(waitUntil([&] { return view->preflightSheet() && view->preflightSheet()->isVisible(); }));
    EXPECT_EQ(controller().mode(), CullViewMode::grid);
    // The number of comparisons is one less than that of photographs: 31 images, up to 30.
    const QStringList texts = view->preflightSheet()->texts();
    EXPECT_TRUE(texts.contains(QStringLiteral("31 eligible images selected. Up to 30 comparisons may be needed — "
                                              "Keeper Mode works best with smaller related groups.")))
        << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Continue with 31 eligible images?")));
    QTest::mouseClick(view->preflightSheet()->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !view->preflight(); }));
    EXPECT_EQ(controller().mode(), CullViewMode::grid);
    // Cancel leaves the selection as it was, so the user can trim it and try again.
    EXPECT_EQ(controller().selectedImageIDs().size(), 31u);

    // Taking out the last one leaves exactly 30, the largest selection that starts without the
    // sheet.
    ids.erase(controller().images()[30].id);
    controller().setSelectedImageIDs(ids);
    key('c');
    EXPECT_FALSE(view->preflight());
    EXPECT_EQ(controller().mode(), CullViewMode::keeper);
    EXPECT_EQ(view->modeContent(), view->keeperView());
    // The engine runs the thirty in display order.
    const KeeperModeEngine &engine = view->keeperEngine();
    EXPECT_EQ(engine.phase(), KeeperModeEngine::Phase::active);
    EXPECT_EQ(engine.totalSelected(), 30);
    EXPECT_EQ(engine.excluded5StarCount(), 0);
    ASSERT_TRUE(engine.keeper() && engine.contender());
    EXPECT_EQ(engine.keeper()->filename, photoName(0));
    EXPECT_EQ(engine.contender()->filename, photoName(1));
    // Two of the thirty are on screen as keeper and contender, and the other 28 wait in the queue,
    // with photograph 29 at its end.
    ASSERT_EQ(engine.queue().size(), 28u);
    EXPECT_EQ(engine.queue().back().filename, photoName(29));
    EXPECT_EQ(engine.startingRatings().size(), 30u);
    // The keeper view holds the window's keys (the window itself may not
    // have come back to the front after the sheet).
    EXPECT_EQ(view->focusWidget(), view->keeperView());
    // In Keeper Mode the screen takes no keys and hides the culling chrome.
    EXPECT_EQ(view->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(view->passBar()->isVisible());
    EXPECT_FALSE(view->countStrip()->isVisible());
    EXPECT_FALSE(view->keeperButton()->isVisible());
    EXPECT_FALSE(view->modePicker()->isEnabled());
    EXPECT_EQ(view->headerTitle()->title()->text(), QStringLiteral("Choose your keeper"));
    EXPECT_EQ(view->headerTitle()->subtitle()->text(), QStringLiteral("One frame at a time."));
    // False means that the screen did not take the key. In the other modes G would have opened the
    // grid.
    EXPECT_FALSE(view->handleKeyPress({Qt::Key_G, QStringLiteral("g"), {}, false}));
}

// The mode picker can ask for Keeper Mode without a selection. The mode is not kept without a
// running session, so the screen returns to the grid and shows the guide instead.
TEST_F(CullingScreen, TheKeeperSegmentWithNothingToCompareGoesBackToTheGridAndSaysWhy)
{
    addPhotographs(6);
    show(6);
    key('g');
    ASSERT_EQ(controller().mode(), CullViewMode::grid);
    // Entering the grid by key does not show the guide, so its later appearance is due to the
    // Keeper segment.
    ASSERT_FALSE(view->selectionGuide()->isVisible());

    // The picker's Keeper segment, clicked as the user would, with nothing
    // selected and no comparison running.
    QTest::mouseClick(view->modePicker()->segment(CullViewMode::keeper), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return controller().mode() == CullViewMode::grid; }));
    EXPECT_FALSE(view->preflight()) << "the picker asks nothing";
    EXPECT_TRUE(view->showsKeeperSelectionGuide());
    ASSERT_TRUE(waitUntil([&] { return view->selectionGuide()->isVisible(); }));
    EXPECT_EQ(view->selectionGuide()->message()->text(), keeperSelectionGuideMessage(0));
    EXPECT_EQ(view->selectionGuide()->message()->text(),
              QStringLiteral("Select at least two photos to compare. Ctrl-click to add photos; Shift-click to "
                             "select a range."));
    // Choosing two then reads the guide's second message.
    select({0, 1});
    EXPECT_EQ(view->selectionGuide()->message()->text(), keeperSelectionGuideMessage(2));

    // A comparison that ends (applied or discarded) goes back without it.
    QTest::mouseClick(view->selectionGuide()->findChild<QAbstractButton *>(), Qt::LeftButton);
    // The guide is dismissed by its button first; if it shows after the session, the session's end
    // must have brought it back.
    ASSERT_FALSE(view->showsKeeperSelectionGuide());
    // Two photographs are still selected, enough to start at once and too few for the sheet.
    key('c');
    ASSERT_TRUE(waitUntil([&] { return controller().mode() == CullViewMode::keeper; }));
    view->keeperView()->discardSession();
    ASSERT_TRUE(waitUntil([&] { return controller().mode() == CullViewMode::grid; }));
    // Gives a guide that was merely queued the chance to appear before its absence is checked.
    deliverPostedEvents();
    EXPECT_FALSE(view->showsKeeperSelectionGuide());
}

// The screen hands over a list and a count of those left out; the engine drops repeats and refuses
// to start with fewer than two distinct photographs, and the screen changes mode only if it did
// start.
TEST_F(CullingScreen, TheKeeperEngineDecidesTheStartAndIsToldTheExcludedCount)
{
    addPhotographs(4);
    shoot.addRating(photoName(1), 5);
    shoot.addRating(photoName(2), 3);
    show(4);
    key('g');
    // Copied, because the controller's list can be replaced while the test goes on.
    const ImageRecord first = controller().images()[0];
    // One photograph twice is one distinct photograph: nothing starts.
    view->startKeeperMode({first, first}, 0);
    EXPECT_EQ(controller().mode(), CullViewMode::grid);
    EXPECT_EQ(view->keeperEngine().phase(), KeeperModeEngine::Phase::idle);
    // Repeats count once; two distinct ones start.
    const ImageRecord third = controller().images()[2];
    // Three entries, two distinct photographs, so the engine counts two.
    view->startKeeperMode({first, third, first}, 0);
    EXPECT_EQ(controller().mode(), CullViewMode::keeper);
    EXPECT_EQ(view->keeperEngine().totalSelected(), 2);
    view->keeperView()->discardSession();
    ASSERT_EQ(controller().mode(), CullViewMode::grid);
    // The next key has to reach the screen, and the focus returns from the keeper view with a
    // delay.
    ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));

    // Three selected, one at 5 stars: the sheet, and Continue starts the
    // other two with the one left out counted.
    select({0, 1, 2});
    // Three selected is far below the limit of thirty; the sheet comes because photograph 1 has
    // five stars and would be left out.
    key('c');
    ASSERT_TRUE(waitUntil([&] { return view->preflightSheet() && view->preflightSheet()->isVisible(); }));
    QTest::mouseClick(view->preflightSheet()->findChild<QPushButton *>(QStringLiteral("continue")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return controller().mode() == CullViewMode::keeper; }));
    const KeeperModeEngine &engine = view->keeperEngine();
    // Photographs 0 and 2 take part and the one at five stars is counted as excluded: 2 + 1 makes
    // the three that were selected.
    EXPECT_EQ(engine.totalSelected(), 2);
    EXPECT_EQ(engine.excluded5StarCount(), 1);
    ASSERT_TRUE(engine.keeper() && engine.contender());
    EXPECT_EQ(engine.keeper()->filename, photoName(0));
    EXPECT_EQ(engine.contender()->filename, photoName(2));
    // The rating from before the session travels with it, and the pane shows the same value.
    EXPECT_EQ(engine.startingRatings().at(engine.contender()->id), 3);
    EXPECT_EQ(view->keeperView()->contenderPane()->shownRating(), 3);
}

// A whole session by keys: choose, undo, set aside, apply. Afterwards the catalogue, the
// controller, the toast and the focus are all checked, since applying touches each of them.
TEST_F(CullingScreen, AKeeperSessionDrivenByKeysPromotesItsKeepersAndShowsTheirToast)
{
    // The fifth photograph is neither rated nor selected; it stays at 0 and shows that the session
    // writes to no one else.
    addPhotographs(5);
    addPreviews(5);
    for (int i = 0; i < 4; ++i)
        shoot.addRating(photoName(i), 2);
    show(5);
    key('g');
    select({0, 1, 2, 3});
    key('c');
    // Four photographs and none at five stars, so C starts without a sheet and the mode has
    // changed when the key returns.
    ASSERT_EQ(controller().mode(), CullViewMode::keeper);
    ASSERT_EQ(view->modeContent(), view->keeperView());
    KeeperModeView *keeper = view->keeperView();
    ASSERT_TRUE(waitUntil([&] { return keeper->hasFocus(); }));
    const KeeperModeEngine &engine = view->keeperEngine();
    ASSERT_EQ(engine.phase(), KeeperModeEngine::Phase::active);
    // Waits until both panes have something to show before any choice is made.
    ASSERT_TRUE(waitUntil([&] {
        return keeper->keeperPane()->photo()->immediateImage() && keeper->contenderPane()->photo()->immediateImage();
    }));

    // The culling keys are not the screen's now: G leaves nothing.
    key('g');
    EXPECT_EQ(controller().mode(), CullViewMode::keeper);
    // D lets the contender win, so photograph 1 becomes the keeper; Backspace then takes that
    // choice back and photograph 0 is keeper again.
    key('d');
    EXPECT_EQ(engine.keeper()->filename, photoName(1));
    key(Qt::Key_Backspace);
    EXPECT_EQ(engine.keeper()->filename, photoName(0));
    key('a'); // the first beats the second
    key('k'); // the first set aside; the third meets the fourth
    key('k'); // the third set aside; the fourth stands alone: the summary
    ASSERT_EQ(engine.phase(), KeeperModeEngine::Phase::completed);
    // Photographs 0, 2 and 3: two were set aside and one was left at the end. Photograph 1 lost
    // its comparison and is the only one not kept.
    ASSERT_EQ(engine.finalKeepers().size(), 3u);
    EXPECT_FALSE(view->promotionToast());

    // Return on the summary applies it. Nothing has been promoted before this key, and no toast is
    // up.
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return controller().mode() == CullViewMode::grid; }));
    ASSERT_TRUE(view->promotionToast());
    EXPECT_EQ(view->promotionToast()->message, QStringLiteral("3 keepers promoted to 3★"));
    EXPECT_TRUE(view->toastView()->isVisible());
    EXPECT_EQ(view->toastView()->message()->text(), QStringLiteral("3 keepers promoted to 3★"));
    // Keepers go from two to three stars, the loser keeps its two, and the unselected fifth stays
    // at 0.
    const std::int64_t expected[] = {3, 2, 3, 3, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stored(i).rating, expected[i]) << photoName(i);
        EXPECT_EQ(controller().rating(controller().images()[std::size_t(i)]).rating, expected[i]) << photoName(i);
    }
    // Applying resets the engine and empties the selection, so C pressed now would not start the
    // same session again.
    EXPECT_EQ(engine.phase(), KeeperModeEngine::Phase::idle);
    EXPECT_TRUE(controller().selectedImageIDs().empty());

    // The keys are the screen's again.
    ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));
    key(Qt::Key_Return);
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);
}

TEST_F(CullingScreen, PlayModeShowsThePlayViewWhichRatesAndLeavesTheOtherKeysToTheScreen)
{
    addPhotographs(4);
    addPreviews(4);
    show(4);
    controller().setMode(CullViewMode::play);
    ASSERT_EQ(view->modeContent(), view->playView());
    PlayModeView *play = view->playView();
    EXPECT_EQ(play->holdThreshold(), 0.2);
    // The focus moves after the mode change, and keys go to the focused widget, so the test waits
    // before it sends any.
    ASSERT_TRUE(waitUntil([&] { return play->hasFocus(); }));
    auto *photo = play->findChild<AsyncCachedImage *>(QStringLiteral("playPhoto"));
    ASSERT_TRUE(photo);
    ASSERT_TRUE(waitUntil([&] { return photo->immediateImage().has_value(); }));

    ASSERT_EQ(controller().currentImage()->filename, photoName(0));
    key('3');
    ASSERT_TRUE(waitUntil([&] { return stored(0).rating == 3; }));
    // The view counts a rating as applied separately from the row being written, so each is
    // awaited on its own.
    ASSERT_TRUE(waitUntil([&] { return play->engine().ratingsAppliedThisSession() == 1; }));

    // I shows the information panel for the current photograph.
    ASSERT_FALSE(env.preferences().infoOverlayVisible());
    key('i');
    EXPECT_TRUE(env.preferences().infoOverlayVisible());
    auto *information = play->findChild<ImageInfoOverlay *>();
    ASSERT_TRUE(information && information->isVisible());
    // The panel's inputs are optional, so each is tested before it is dereferenced. They must
    // describe the current photograph, with its rating, its preview and the root of the shoot.
    ASSERT_TRUE(information->inputs().image);
    EXPECT_EQ(information->inputs().image->id, controller().currentImage()->id);
    ASSERT_TRUE(information->inputs().rating);
    EXPECT_EQ(information->inputs().rating->rating, controller().rating(*controller().currentImage()).rating);
    ASSERT_TRUE(information->inputs().preview);
    EXPECT_EQ(information->inputs().rootPath, std::optional<std::filesystem::path>(shoot.root));
    key('i');
    EXPECT_FALSE(information->isVisible());

    // A key the Play view leaves reaches the screen's map: G gives the grid,
    // and the keys stay with the screen.
    key('g');
    EXPECT_EQ(controller().mode(), CullViewMode::grid);
    ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));
    // Back in Play, a fresh pass: nothing marked, not ended. Escape stops it
    // and returns to the loupe.
    controller().setMode(CullViewMode::play);
    // Asked for again rather than kept from before, because the mode was left and entered anew.
    play = view->playView();
    ASSERT_EQ(view->modeContent(), play);
    ASSERT_TRUE(waitUntil([&] { return play->hasFocus(); }));
    // The earlier pass had counted one; entering Play again starts from zero.
    EXPECT_EQ(play->engine().ratingsAppliedThisSession(), 0);
    EXPECT_FALSE(play->engine().sessionEnded());
    key(Qt::Key_Escape);
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);
    ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));
    // A copy, since the 5 below also moves the screen on and the current photograph is another one
    // by the time the rating is checked.
    const ImageRecord shown = *controller().currentImage();
    key('5');
    ASSERT_TRUE(waitUntil([&] { return controller().rating(shown).rating == 5; }));
}

TEST_F(CullingScreen, PromotionsShowTheirToastAndANewerToastOutlivesTheOlderTimer)
{
    addPhotographs(3);
    show(3);
    // The list holds the ratings the keepers had before. All at two gives one common result, three
    // stars, which the message can name.
    view->showPromotionToast({2, 2, 2});
    ASSERT_TRUE(view->toastView()->isVisible());
    EXPECT_EQ(view->toastView()->message()->text(), QStringLiteral("3 keepers promoted to 3★"));
    const QUuid first = view->promotionToast()->id;
    view->showPromotionToast({2, 3});
    // Ratings of two and three end at different values, so the message names the step of one star
    // instead of a result.
    EXPECT_EQ(view->toastView()->message()->text(), QStringLiteral("2 keepers promoted by +1★"));
    // Each toast has an id of its own, by which a newer one can be told from the one it replaced.
    EXPECT_NE(view->promotionToast()->id, first);
    // An empty list means nobody was promoted; the toast on screen stays as it is.
    view->showPromotionToast({});
    EXPECT_EQ(view->toastView()->message()->text(), QStringLiteral("2 keepers promoted by +1★"));
    QTest::mouseClick(view->toastView()->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(view->promotionToast());
    EXPECT_TRUE(waitUntil([&] { return !view->toastView()->isVisible(); }));

    view->showPromotionToast({0});
    // No click this time: the toast must go by its own timer. Three times its length leaves room
    // for a slow machine.
    ASSERT_TRUE(waitUntil([&] { return !view->promotionToast(); }, CullingView::promotionToastMilliseconds * 3));
    EXPECT_TRUE(waitUntil([&] { return !view->toastView()->isVisible(); }));
}

// The toast moves in from the top edge as it fades in, and leaves the same
// way back; the photographs below give it room only as it opens.
TEST_F(CullingScreen, ThePromotionToastMovesInFadingAndLeavesTheSameWay)
{
    addPhotographs(3);
    show(3);
    PromotionToastView *toast = view->toastView();
    // The cast relies on the toast's graphics effect being an opacity effect, set before the first
    // toast is shown.
    auto opacity = [&] { return static_cast<QGraphicsOpacityEffect *>(toast->graphicsEffect())->opacity(); };
    ASSERT_TRUE(deliverPostedEvents());
    // Measured before the toast appears, since it takes its height from the centre and has to give
    // it back.
    const int centreHeight = view->modeContent()->height();
    const int headerHeight = view->fullHeader()->height();
    view->showPromotionToast({2, 2, 2});
    ASSERT_TRUE(toast->isVisible());
    EXPECT_TRUE(toast->isMoving());
    // It starts out of sight: transparent, no height, its message above the
    // top edge, from where it moves down.
    EXPECT_EQ(toast->revealed(), 0.0);
    EXPECT_EQ(opacity(), 0.0);
    // Applies the layout now, so that the height read next belongs to the first moment of the
    // movement and not to an earlier arrangement.
    view->layout()->activate();
    EXPECT_EQ(toast->height(), 0);
    // The lower edge of the message, in the toast's own coordinates, is above zero: the whole text
    // still lies over the top edge.
    EXPECT_LT(toast->message()->mapTo(toast, QPoint(0, toast->message()->height())).y(), 0);
    ASSERT_TRUE(waitUntil([&] { return !toast->isMoving(); }));
    EXPECT_EQ(opacity(), 1.0);
    EXPECT_EQ(toast->height(), toast->sizeHint().height());
    // Guards against a size hint that is itself close to nothing, with which the equality above
    // would pass.
    EXPECT_GT(toast->height(), 20);
    EXPECT_GE(toast->message()->mapTo(toast, QPoint(0, 0)).y(), 0);
    // The dismiss button keeps to the right edge.
    EXPECT_EQ(toast->dismissButton()->mapTo(toast, QPoint(toast->dismissButton()->width(), 0)).x(),
              toast->width() - 16);
    // The room for the toast comes from the photographs below it.
    ASSERT_TRUE(waitUntil([&] { return view->modeContent()->height() < centreHeight; }));

    QTest::mouseClick(toast->dismissButton(), Qt::LeftButton);
    // The toast's data goes at once while its widget still fades out, so promotionToast() and
    // isVisible() differ for a moment.
    EXPECT_FALSE(view->promotionToast());
    EXPECT_TRUE(toast->isVisible()) << "it fades out first";
    EXPECT_TRUE(toast->isMoving());
    ASSERT_TRUE(waitUntil([&] { return !toast->isVisible(); }));
    EXPECT_EQ(opacity(), 0.0);
    // The header was not squeezed or stretched by the movement; just the centre changed and
    // returned to its first height.
    EXPECT_EQ(view->fullHeader()->height(), headerHeight);
    ASSERT_TRUE(waitUntil([&] { return view->modeContent()->height() == centreHeight; }))
        << view->modeContent()->height() << " " << centreHeight;
}

// The title and the mode-picker row share the header's first line while both
// fit; in a narrow window the title goes above the row, which starts at the
// leading edge and is shown whole.
TEST_F(CullingScreen, TheHeaderStacksTheTitleAboveThePickerWhenTheyDoNotFit)
{
    addPhotographs(3);
    show(3);
    controller().setMode(CullViewMode::loupe);
    QWidget *title = view->headerTitle();
    QWidget *picker = view->modePickerRow();
    // Both rectangles are taken in the screen's coordinates, since title and picker may have
    // different parents and could not be compared otherwise.
    auto in = [&](QWidget *w) { return QRect(w->mapTo(view.get(), QPoint(0, 0)), w->size()); };
    struct Case {
        int width;
        bool stacked;
    };
    // Wide, narrow, wide, narrow: the arrangement has to change in both directions, not just once
    // from its starting state.
    for (const Case &c : {Case{1280, false}, Case{760, true}, Case{1280, false}, Case{800, true}}) {
        SCOPED_TRACE(c.width);
        view->resize(c.width, 820);
        ASSERT_TRUE(waitUntil([&] { return view->width() == c.width; }));
        ASSERT_TRUE(deliverPostedEvents());
        const QRect t = in(title), p = in(picker);
        EXPECT_TRUE(view->rect().contains(p)) << "the picker row is shown whole";
        // Size hints are compared in each arrangement, so neither part is squeezed or cut to make
        // it fit.
        EXPECT_EQ(p.size(), picker->sizeHint());
        EXPECT_EQ(t.size(), title->sizeHint());
        if (c.stacked) {
            EXPECT_GE(p.top(), t.bottom());
            EXPECT_EQ(p.left(), t.left());
        } else {
            // Side by side means that the two overlap in height and the picker begins to the right
            // of the title.
            EXPECT_LT(p.top(), t.bottom());
            EXPECT_GT(p.left(), t.right());
            // The row ends 22 pixels before the header's right edge.
            EXPECT_EQ(p.right(), in(view->fullHeader()).right() - 22);
        }
    }
    // A wider row (the keeper button counting a selection) re-arranges the
    // line at once.
    view->resize(title->sizeHint().width() + picker->sizeHint().width() + 16 + 12 + 44 + 2, 820);
    ASSERT_TRUE(deliverPostedEvents());
    // The width set above is that of both parts with the spacing between and beside them and two
    // pixels to spare, so they still share the line, but barely.
    ASSERT_LT(in(picker).top(), in(title).bottom());
    // Two selected photographs lengthen the keeper button's text by more than the spare pixels,
    // with no resize to trigger the new arrangement.
    select({0, 1});
    ASSERT_TRUE(waitUntil([&] { return in(picker).top() >= in(title).bottom(); }));
    EXPECT_TRUE(view->rect().contains(in(picker)));
}

// On a laptop's screen, with a notice over the page, the culling screen is
// about 1136 x 688: it can be made that small (what other modes need does
// not count), and the header and the pass bar close up there so that the
// photograph keeps more of the height; a taller window keeps their spacing.
TEST_F(CullingScreen, InAShortWindowTheChromeClosesUpForThePhotograph)
{
    addPhotographs(3);
    show(3);
    controller().setMode(CullViewMode::loupe);
    // The height of all that is not the photograph: the header, the pass bar, the counts strip and
    // the spacing around them.
    auto chrome = [&] { return view->height() - view->modeContent()->height(); };
    view->resize(1136, 820);
    ASSERT_TRUE(waitUntil([&] { return view->height() == 820; }));
    ASSERT_TRUE(deliverPostedEvents());
    // Taken at 820 as the measure for both later checks: the short window must use at least 24
    // pixels less, and the tall one exactly this again.
    const int tall = chrome();
    view->resize(1136, 688);
    // A window cannot go below its minimum size, so a mode that demanded more height would keep it
    // above 688; the message then tells how much was asked for.
    ASSERT_TRUE(waitUntil([&] { return view->height() == 688; }))
        << "the screen would not be made that short: " << view->minimumSizeHint().height();
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(waitUntil([&] { return chrome() <= tall - 24; }, 5000)) << "tall " << tall << ", short " << chrome();
    // Closing up must not push the picker row out of the window.
    EXPECT_TRUE(view->rect().contains(
        QRect(view->modePickerRow()->mapTo(view.get(), QPoint(0, 0)), view->modePickerRow()->size())));
    // Back to the first height: the saved spacing must return in full, so the change depends on
    // the height alone and does not stay behind.
    view->resize(1136, 820);
    ASSERT_TRUE(waitUntil([&] { return view->height() == 820; }));
    EXPECT_TRUE(waitUntil([&] { return chrome() == tall; }, 5000)) << chrome() << " " << tall;
}

TEST_F(CullingScreen, MenuRequestForKeeperModeIsConsumedOnAppearance)
{
    addPhotographs(4);
    // Set before the screen exists, as when the menu item is chosen from another step. The view is
    // therefore made by hand here and not through show(), which would wait for the load.
    shoot.state->setKeeperModeEntryRequested(true);
    view = std::make_unique<CullingView>(host, env.preferences());
    view->show();
    // The request is cleared while the screen is being shown, before any photographs are loaded;
    // otherwise a later appearance would act on it again.
    EXPECT_FALSE(shoot.state->keeperModeEntryRequested());
    EXPECT_EQ(view->controller().mode(), CullViewMode::grid);
    EXPECT_TRUE(view->showsKeeperSelectionGuide());
    ASSERT_TRUE(waitUntil([&] { return view->controller().images().size() == 4; }));
    // A request while shown runs again.
    shoot.state->setKeeperModeEntryRequested(true);
    // Here the state's own change notice is enough, with no hide and show between.
    EXPECT_FALSE(shoot.state->keeperModeEntryRequested());
}

TEST_F(CullingScreen, EmptyStatesFollowTheirRulesInOrder)
{
    show(0);
    // Gives the message and the button's text as a pair, after checking that the empty state is
    // what fills the centre. The text alone would not prove that.
    auto shownState = [&] {
        EXPECT_EQ(view->modeContent(), view->emptyState());
        return std::pair(view->emptyState()->emptyState()->messageLabel()->text(),
                         view->emptyState()->button()->text());
    };
    // Nothing found by the scan and no filter set: the first thing missing is a scan, and the
    // button offers that.
    EXPECT_EQ(shownState(),
              std::pair(QStringLiteral("No images yet. Scan a folder first."), QStringLiteral("Scan Folder")));
    EXPECT_EQ(view->emptyState()->emptyState()->titleLabel()->text(), QStringLiteral("A clear view starts here"));
    EXPECT_FALSE(view->countStrip()->position()->isVisible());

    // A filter wins over the empty scan.
    controller().setFilter(RatingFilter::ratingAtLeast(2));
    ASSERT_TRUE(waitForFuture(controller().scheduledLoad()));
    EXPECT_EQ(shownState(),
              std::pair(QStringLiteral("No photographs match these filters. Try widening your view."),
                        QStringLiteral("Show all photographs")));
    // The button follows the message: here it clears the filter, while in the other states it
    // leads to a workflow step.
    QTest::mouseClick(view->emptyState()->button(), Qt::LeftButton);
    EXPECT_EQ(controller().filter(), RatingFilter::all());
    ASSERT_TRUE(waitForFuture(controller().scheduledLoad()));
    // A folder filter counts as a filter as well, with the rating filter still at all.
    controller().setFolderFilter(QString());
    EXPECT_EQ(shownState().first, QStringLiteral("No photographs match these filters. Try widening your view."));
    view->showAllPhotographs();
    EXPECT_FALSE(controller().folderFilter());
    ASSERT_TRUE(waitForFuture(controller().scheduledLoad()));

    QTest::mouseClick(view->emptyState()->button(), Qt::LeftButton);
    EXPECT_EQ(shoot.state->workflowStep(), WorkflowStep::scan);

    ScanProgress scan;
    // Twelve photographs found but no previews made, so the next step on offer is building them.
    scan.totalFound = 12;
    shoot.state->setScanProgress(scan);
    EXPECT_EQ(shownState(),
              std::pair(QStringLiteral("No previews yet. Generate previews to start culling."),
                        QStringLiteral("Build previews")));
    QTest::mouseClick(view->emptyState()->button(), Qt::LeftButton);
    EXPECT_EQ(shoot.state->workflowStep(), WorkflowStep::generate);

    PreviewProgress previews;
    // A run that can be continued counts as previews being there, even with none reported as done;
    // three done with nothing to continue gives the same message below.
    previews.canContinue = true;
    shoot.state->setPreviewProgress(previews);
    EXPECT_EQ(shownState().first, QStringLiteral("No images match this filter."));
    previews.canContinue = false;
    previews.done = 3;
    shoot.state->setPreviewProgress(previews);
    EXPECT_EQ(shownState(),
              std::pair(QStringLiteral("No images match this filter."), QStringLiteral("Show all photographs")));

    // Keys with no photograph still change mode and layout only.
    key('5');
    key('g');
    EXPECT_EQ(controller().mode(), CullViewMode::grid);
    EXPECT_EQ(view->modeContent(), view->emptyState());
}

TEST_F(CullingScreen, PassBarAndChipsSetTheFilterAndCountTheWholeProject)
{
    // Seven in all: ratings 1, 2, 3 and 5, two untouched, and one more in a folder called card,
    // which is what gives the folder picker a choice.
    addPhotographs(6);
    shoot.addRating(photoName(0), 1);
    shoot.addRating(photoName(1), 2);
    shoot.addRating(photoName(2), 3, "pick");
    shoot.addRating(photoName(3), 5);
    shoot.addImage("card/IMG_9000.jpg", 100);
    show(7);
    ASSERT_TRUE(waitUntil([&] { return controller().funnel().total == 7; }));
    EXPECT_TRUE(view->passBar()->button(1)->isSelectedPass());
    // Pass 1 counts all 7. Each later pass counts those at or above the star before it: at least
    // one star 4, two 3, three 2, four 1.
    const std::pair<int, const char *> counts[] = {{1, "7"}, {2, "4"}, {3, "3"}, {4, "2"}, {5, "1"}};
    for (const auto &[pass, count] : counts)
        EXPECT_EQ(view->passBar()->button(pass)->countText(), QString::fromLatin1(count)) << pass;
    EXPECT_EQ(view->passBar()->button(3)->accessibleName(), QStringLiteral("Pass 3, ≥2★ → 3★, 3 photographs"));
    EXPECT_EQ(view->passBar()->button(3)->toolTip(),
              QStringLiteral("Show ≥2★ → 3★ — start culling from the first image"));
    EXPECT_EQ(view->headerTitle()->subtitle()->text(), QStringLiteral("7 photographs · All"));
    ASSERT_TRUE(view->folderPicker()->isVisible());
    EXPECT_EQ(view->folderPicker()->itemText(2), QStringLiteral("card"));

    key('g');
    // Moves to index 3 in the grid, so that the click on a pass visibly returns to the first
    // photograph and to the loupe.
    controller().setCurrentIndex(3);
    QTest::mouseClick(view->passBar()->button(3), Qt::LeftButton);
    EXPECT_EQ(controller().filter(), RatingFilter::ratingAtLeast(2));
    EXPECT_EQ(controller().mode(), CullViewMode::loupe);
    ASSERT_TRUE(waitForFuture(controller().scheduledLoad()));
    // The photographs with 2, 3 and 5 stars.
    EXPECT_EQ(controller().images().size(), 3u);
    EXPECT_EQ(controller().currentIndex(), 0);
    EXPECT_TRUE(view->passBar()->button(3)->isSelectedPass());
    EXPECT_FALSE(view->passBar()->button(1)->isSelectedPass());
    EXPECT_EQ(view->ratingPicker()->currentText(), QStringLiteral("2 stars & above"));
    EXPECT_EQ(view->countStrip()->position()->text(), QStringLiteral("1 / 3"));
    // Filtering the list does not change the counts on the pass buttons: pass 1 still says 7 while
    // three are shown.
    EXPECT_EQ(view->passBar()->button(1)->countText(), QStringLiteral("7"));

    // The chips: picked is no pass; the counts stay the project's.
    CountChip *picked = view->countStrip()->chips()[6];
    EXPECT_EQ(picked->label(), QStringLiteral("Picked"));
    QTest::mouseClick(picked, Qt::LeftButton);
    ASSERT_TRUE(waitForFuture(controller().scheduledLoad()));
    EXPECT_EQ(controller().filter(), RatingFilter::picked());
    // Only photograph 2 was stored with a pick.
    EXPECT_EQ(controller().images().size(), 1u);
    EXPECT_TRUE(picked->isActive());
    EXPECT_EQ(picked->accessibleName(), QStringLiteral("Picked, 1 photographs"));
    // Picked is a flag and not a star threshold, so no pass may stay marked from the filter
    // before.
    for (int pass = 1; pass <= 5; ++pass)
        EXPECT_FALSE(view->passBar()->button(pass)->isSelectedPass()) << pass;
    EXPECT_EQ(view->countStrip()->chips()[0]->countText(), QStringLiteral("7"));
    EXPECT_EQ(view->headerTitle()->subtitle()->text(), QStringLiteral("1 photographs · Picked"));

    // Pass clicks in Play keep Play.
    controller().setMode(CullViewMode::play);
    QTest::mouseClick(view->passBar()->button(1), Qt::LeftButton);
    // The same click that moved the grid to the loupe leaves Play as it is.
    EXPECT_EQ(controller().mode(), CullViewMode::play);
    EXPECT_FALSE(view->fullScreenButton()->isEnabled());
}

// Takes one picture of each mode in light and dark, then the minimal loupe and the grid with both
// banners. Besides saving files it checks that each mode is really on screen before the shot and
// that the page's background follows the palette.
TEST_F(CullingScreen, ScreenshotsOfEveryViewModeInBothAppearances)
{
    addPhotographs(24);
    for (int i = 0; i < 24; ++i)
        shoot.addPreviews(photoName(i), {960, 640}, {480, 320});
    // Ratings 0 to 5, then 0 and 1 again, with picks at photographs 0 and 4, so the pictures show
    // a mixture.
    for (int i = 0; i < 8; ++i)
        shoot.addRating(photoName(i), i % 6, i % 4 == 0 ? "pick" : "none");
    show(24);
    ASSERT_TRUE(waitUntil([&] { return controller().funnel().total == 24; }));
    // The loupe shots show the photograph itself, not its loading state.
    auto loupeShowsPreview = [&] {
        // The loader's final image is compared by cache key with the one drawn. A quick image of
        // the same photograph would have another key, so the shot waits for the real preview.
        const LoupeImage *image = view->loupeView()->image();
        const auto final = image ? image->loader().finalImage() : std::nullopt;
        return loupeImage() && final && loupeImage()->cacheKey() == final->cacheKey();
    };
    for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
        // Changed while the screen is up, so its widgets have to pick up the new colours without
        // being made again.
        QApplication::setPalette(QMPalette::palette(appearance));
        const QString suffix =
            appearance == QMPalette::Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (CullViewMode mode : allCullViewModes) {
            if (mode == CullViewMode::keeper) {
                // A real session of three: Keeper mode shows only while one
                // runs.
                view->startKeeperMode({controller().images()[0], controller().images()[1], controller().images()[2]},
                                      0);
                // The session must have put the keeper view in the centre, and both panes need an
                // image before the shot.
                KeeperModeView *keeper = view->keeperView();
                ASSERT_EQ(view->modeContent(), keeper);
                ASSERT_TRUE(waitUntil([&] {
                    return keeper->keeperPane()->photo()->immediateImage()
                        && keeper->contenderPane()->photo()->immediateImage();
                }));
            } else {
                controller().setMode(mode);
            }
            if (mode == CullViewMode::play) {
                ASSERT_EQ(view->modeContent(), view->playView());
                auto *photo = view->playView()->findChild<AsyncCachedImage *>(QStringLiteral("playPhoto"));
                ASSERT_TRUE(waitUntil([&] { return photo->immediateImage().has_value(); }));
            }
            // Delivers pending layout and palette events, so the picture shows the finished
            // arrangement.
            ASSERT_TRUE(deliverPostedEvents());
            ASSERT_EQ(controller().mode(), mode);
            if (mode == CullViewMode::loupe)
                ASSERT_TRUE(waitUntil(loupeShowsPreview));
            const QImage shot = view->grab().toImage();
            ASSERT_FALSE(shot.isNull());
            // The page is drawn on its canvas colour, under the counts strip.
            if (mode != CullViewMode::keeper) {
                // Two pixels in from the lower right corner, where the page's own background
                // shows. Keeper Mode is left out because the counts strip is hidden there.
                EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 2).rgb(),
                          QMPalette::canvas.resolve(appearance == QMPalette::Appearance::dark).rgb())
                    << toString(mode).toStdString();
            }
            ASSERT_TRUE(shot.save(screenshotPath(QStringLiteral("culling-%1-%2").arg(toString(mode), suffix))));
        }
        // Ends the session begun in the loop, so that the second appearance can start its own from
        // an idle engine.
        view->keeperView()->discardSession();
        controller().setMode(CullViewMode::loupe);
        env.preferences().setLoupeLayout(LoupeLayout::minimal);
        ASSERT_TRUE(deliverPostedEvents());
        ASSERT_TRUE(waitUntil(loupeShowsPreview));
        ASSERT_EQ(view->loupeView()->loupeLayout(), LoupeLayout::minimal);
        ASSERT_TRUE(view->grab().save(screenshotPath(QStringLiteral("culling-loupe-minimal-") + suffix)));
        // Back to the full layout, or the pictures of the second appearance would be taken without
        // the controls.
        env.preferences().setLoupeLayout(LoupeLayout::full);
        view->showPromotionToast({2, 2});
        controller().setMode(CullViewMode::grid);
        // With nothing selected this opens the selection guide, so guide and toast are in one
        // picture.
        view->beginKeeperEntry();
        ASSERT_TRUE(deliverPostedEvents());
        // The toast has moved in.
        ASSERT_TRUE(waitUntil([&] { return !view->toastView()->isMoving(); }));
        ASSERT_TRUE(view->grab().save(screenshotPath(QStringLiteral("culling-grid-banners-") + suffix)));
    }
}

TEST_F(CullingScreen, EmptyStateScreenshotsInBothAppearances)
{
    // Neither photographs nor a filter, so both pictures show the invitation to scan a folder.
    show(0);
    for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
        QApplication::setPalette(QMPalette::palette(appearance));
        // The palette change reaches the widgets as events; they are delivered before the picture
        // is taken.
        ASSERT_TRUE(deliverPostedEvents());
        const QString suffix =
            appearance == QMPalette::Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light");
        ASSERT_TRUE(view->grab().save(screenshotPath(QStringLiteral("culling-empty-") + suffix)));
    }
}

} // namespace
} // namespace quillmere::testing
