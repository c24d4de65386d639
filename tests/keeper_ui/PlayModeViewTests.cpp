// The Play Mode screen over a real shoot and catalogue, shown on the virtual
// X server and driven by key presses. Space taps and holds read a clock the
// test moves, so nothing here waits for time to pass except the pass's own
// ticks, which the tests wait on as events.

#include "ModeScreenSupport.h"

#include "culling/AsyncCachedImage.h"
#include "design/QMText.h"
#include "keeper/ModeWidgets.h"
#include "keeper/PlayModeView.h"

#include <QComboBox>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using namespace std::chrono_literals;

// The culling screen's part: the Play screen while the mode is play, away
// otherwise.
class CullingStandIn : public QWidget {
public:
    // Shows the Play screen only while the mode is play, which is what lets the tests see the
    // screen react to being hidden. The Play screen is a child widget and is deleted together with
    // this one.
    CullingStandIn(CullController &controller, Preferences &preferences)
    {
        resize(1200, 760);
        play = new PlayModeView(controller, 0.2, preferences, this);
        play->setGeometry(rect());
        // This widget is the connection's context, so the connection ends with it; the controller
        // lives on after the widget is gone.
        QObject::connect(&controller, &CullController::modeChanged, this,
                         [this, &controller] { play->setVisible(controller.mode() == CullViewMode::play); });
    }
    PlayModeView *play;
};

class PlayScreenTest : public ::testing::Test {
protected:
    void SetUp() override { useAppearance(QMPalette::Appearance::light); }
    void TearDown() override
    {
        // The screen is removed while its controller still exists, and the background work is
        // drained afterwards; the plain view pointer must not be used from here on.
        host.reset();
        drainBackgroundWork();
        useAppearance(QMPalette::Appearance::light);
    }

    // File names count from 1 and indices from 0: frame1.arw is index 0.
    void load(int count)
    {
        for (int i = 0; i < count; ++i) {
            const std::string name = "frame" + std::to_string(i + 1) + ".arw";
            shoot.addImage(name, i);
            shoot.addPreviews(name, {480, 320}, {240, 160});
        }
        controller = shoot.controller();
        ASSERT_TRUE(waitForFuture(controller->reload()));
        controller->setMode(CullViewMode::play);
        host = std::make_unique<CullingStandIn>(*controller, env.preferences());
        view = host->play;
        // The clock reads the fixture's time point at each call, so moving that member on is all
        // it takes to make time pass for Space.
        view->setClock([this] { return now; });
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
        ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));
    }

    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(view, k, modifiers); }
    // The character form of key(), used for digits and letters; modifiers are given separately, as
    // in Shift with P.
    void typed(char c, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(view, c, modifiers); }
    // Space down, the clock moved on by `held`, Space up.
    void space(std::chrono::milliseconds held)
    {
        // The screen sees exactly the given duration between press and release, however long the
        // test itself takes. Both events are sent before this returns.
        QTest::keyPress(view, Qt::Key_Space);
        now += held;
        QTest::keyRelease(view, Qt::Key_Space);
    }
    QString text(const char *name) { return labelText(view, QString::fromLatin1(name)); }
    // Waits for exactly this count, then delivers posted events so that the labels have caught up.
    // The count rises once a write has succeeded, so the catalogue can be read after this returns
    // true.
    bool waitForMarked(std::int64_t marked)
    {
        return waitUntil([&] { return view->engine().ratingsAppliedThisSession() == marked; }) && deliverPostedEvents();
    }
    void screenshot(const QString &name)
    {
        // The photograph loads in the background, and without this wait the picture could be taken
        // with an empty screen.
        ASSERT_TRUE(waitUntil([&] {
            auto *photo = view->findChild<AsyncCachedImage *>(QStringLiteral("playPhoto"));
            return photo && photo->immediateImage();
        }));
        for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
            // The dark appearance comes last and stays set until TearDown().
            useAppearance(appearance);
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
    std::unique_ptr<CullController> controller;
    std::unique_ptr<CullingStandIn> host;
    PlayModeView *view = nullptr;
    // The time the Play screen sees; it stands still unless a test moves it.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(PlayScreenTest, NothingPlaysUntilTheUserStartsThePass)
{
    load(5);
    EXPECT_FALSE(view->engine().isPlaying());
    EXPECT_TRUE(shownButton(view, QStringLiteral("Play")));
    EXPECT_FALSE(shownButton(view, QStringLiteral("Pause")));
    EXPECT_EQ(text("playPosition"), QStringLiteral("1 / 5"));
    EXPECT_EQ(text("playSpeed"), QStringLiteral("1.00s/image"));
    // Four of the five photographs are still to come, at one second each.
    EXPECT_EQ(text("playRemaining"), QStringLiteral("4s left"));
    EXPECT_EQ(text("playMarked"), QStringLiteral("0 marked"));
    EXPECT_EQ(findShown<QMElidedLabel>(view, QStringLiteral("playFilename"))->fullText(), QStringLiteral("frame1.arw"));
    EXPECT_EQ(controller->currentIndex(), 0);
    screenshot(QStringLiteral("play-paused"));
}

TEST_F(PlayScreenTest, ASpaceTapTogglesAndAHoldPausesMomentarily)
{
    load(5);
    // One minute for each photograph keeps the pass from moving on during the test, so only Space
    // changes the playing state.
    view->engine().setInterval(60);
    space(100ms); // a tap while paused plays
    EXPECT_TRUE(view->engine().isPlaying());
    EXPECT_TRUE(shownButton(view, QStringLiteral("Pause")));
    space(100ms); // a tap while playing leaves it paused
    EXPECT_FALSE(view->engine().isPlaying());

    space(100ms);
    ASSERT_TRUE(view->engine().isPlaying());
    QTest::keyPress(view, Qt::Key_Space);
    // The press alone pauses, before it is known whether this will be a tap or a hold; the release
    // decides whether to resume.
    EXPECT_FALSE(view->engine().isPlaying()); // paused while held
    now += 500ms;
    QTest::keyRelease(view, Qt::Key_Space);
    EXPECT_TRUE(view->engine().isPlaying()); // and on again

    // Starts from paused, to show that a hold returns to the state before the press instead of
    // always resuming.
    view->engine().pause();
    space(500ms); // a hold while paused stays paused
    EXPECT_FALSE(view->engine().isPlaying());
    space(100ms);
    ASSERT_TRUE(view->engine().isPlaying());
    space(200ms); // exactly the threshold is a hold
    // A tap would have left the pass paused here, so still playing shows that 200 ms counts as a
    // hold.
    EXPECT_TRUE(view->engine().isPlaying());

    // A release with no recorded press is left alone.
    EXPECT_FALSE(view->spaceUp());
}

TEST_F(PlayScreenTest, KeysWithCommandControlOrOptionDoNothing)
{
    load(4);
    // Without their modifiers these keys would start the pass, rate, move either way and flag, so
    // each of the checks below has a key that could break it.
    QTest::keyClick(view, Qt::Key_Space, Qt::AltModifier);
    typed('3', Qt::ControlModifier);
    key(Qt::Key_Left, Qt::MetaModifier);
    key(Qt::Key_Right, Qt::ControlModifier);
    typed('p', Qt::AltModifier);
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_FALSE(view->engine().isPlaying());
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_FALSE(shoot.storedRating("frame1.arw"));
    // No write was even begun, which the missing rating row alone would not show.
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

TEST_F(PlayScreenTest, RatingAndFlagKeysMarkTheCurrentPhotographWithoutMovingOn)
{
    load(5);
    view->engine().setInterval(60);
    space(10ms);
    ASSERT_TRUE(view->engine().isPlaying());
    typed('3');
    ASSERT_TRUE(waitForMarked(1));
    EXPECT_EQ(text("playMarked"), QStringLiteral("1 marked"));
    EXPECT_EQ(shoot.storedRating("frame1.arw")->rating, 3);
    // The controller's own moving on after a rating is switched off during a pass, so the
    // photograph stays until the next tick.
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_EQ(findShown<StarRowView>(view, QStringLiteral("playStars"))->rating(), 3);

    // Clearing the rating with 0 and the flag with u is written but not counted: of these three
    // keys only P raises the count, from 1 to 2.
    typed('0');
    typed('u');
    typed('P', Qt::ShiftModifier);
    ASSERT_TRUE(waitForMarked(2));
    typed('x');
    ASSERT_TRUE(waitForMarked(3));
    // The row outlives the cleared rating: it now holds 0 stars, and the flag set by x has
    // replaced the one set by P.
    EXPECT_EQ(shoot.storedRating("frame1.arw")->rating, 0);
    EXPECT_EQ(shoot.storedRating("frame1.arw")->flag, "reject");
    EXPECT_EQ(controller->currentIndex(), 0);
    // A digit above five is not a rating key.
    typed('7');
    // Work that the digit had started would show in the catalogue work count after this.
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
    EXPECT_EQ(view->engine().ratingsAppliedThisSession(), 3);
}

TEST_F(PlayScreenTest, AWriteThatFailsIsNotCountedAsMarked)
{
    load(3);
    view->engine().setInterval(60);
    view->engine().play();
    typed('4');
    ASSERT_TRUE(waitForMarked(1));
    // From here on the writes fail, while the earlier mark has already been stored and counted.
    shoot.setReadOnly(true);
    typed('5');
    typed('p');
    ASSERT_TRUE(waitUntil([&] { return controller->error().has_value(); }));
    // The error may come from the first of the two writes, so the test also waits until neither is
    // outstanding before it reads the count.
    ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(text("playMarked"), QStringLiteral("1 marked"));
    shoot.setReadOnly(false);
    // An earlier failure does not block later marks: this one is stored and takes the count from 1
    // to 2.
    typed('2');
    ASSERT_TRUE(waitForMarked(2));
    EXPECT_EQ(shoot.storedRating("frame1.arw")->rating, 2);
}

TEST_F(PlayScreenTest, ArrowsMoveLeftPausesRightKeepsPlaying)
{
    load(6);
    view->engine().setInterval(60);
    // Starts in the middle of the six, so that there is room to move in both directions.
    controller->setCurrentIndex(3);
    view->engine().play();
    key(Qt::Key_Right);
    EXPECT_EQ(controller->currentIndex(), 4);
    EXPECT_TRUE(view->engine().isPlaying());
    key(Qt::Key_Left);
    EXPECT_EQ(controller->currentIndex(), 3);
    EXPECT_FALSE(view->engine().isPlaying());
    // The left arrow only pauses: the pass is still under way and can be resumed.
    EXPECT_TRUE(view->engine().sessionActive());

    // r at position 4: back to the first and playing.
    typed('r');
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_TRUE(view->engine().isPlaying());
    EXPECT_EQ(text("playPosition"), QStringLiteral("1 / 6"));
}

TEST_F(PlayScreenTest, TheSpeedMenuSetsThePace)
{
    load(3);
    auto *picker = findShown<QComboBox>(view, QStringLiteral("playSpeedPicker"));
    ASSERT_TRUE(picker);
    QStringList labels;
    for (int i = 0; i < picker->count(); ++i)
        labels << picker->itemText(i);
    EXPECT_EQ(labels, (QStringList{"0.25s", "0.50s", "0.75s", "1.0s", "1.5s", "2.0s", "3.0s"}));
    EXPECT_EQ(picker->currentText(), QStringLiteral("1.0s"));
    // Setting a combo box's index from code does not emit activated, so the signal is sent by
    // hand, as a user's choice of the first entry would send it.
    Q_EMIT picker->activated(0);
    EXPECT_EQ(view->engine().interval(), 0.25);
    EXPECT_EQ(text("playSpeed"), QStringLiteral("0.25s/image"));
    EXPECT_EQ(text("playRemaining"), QStringLiteral("1s left")); // two to come at 0.25 s, rounded
}

TEST_F(PlayScreenTest, APassRunToTheEndShowsTheSummaryAndEscapeLeavesForTheLoupe)
{
    load(3);
    // Makes the two settings differ, rating on and flag off, so that the checks after the pass can
    // tell whether each got its own value back.
    controller->setAutoAdvanceOnFlag(false);
    view->engine().setInterval(0.05);
    typed('2'); // before a pass: counted, and the controller moves on by itself
    ASSERT_TRUE(waitForMarked(1));
    EXPECT_EQ(controller->currentIndex(), 1);
    // Returns to the first photograph, so that the pass goes over all three.
    controller->setCurrentIndex(0);
    space(10ms);
    ASSERT_TRUE(waitUntil([&] { return view->engine().sessionEnded(); }));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(controller->currentIndex(), 2);
    EXPECT_TRUE(showsText(view, QStringLiteral("Rapid Pass Complete")));
    EXPECT_EQ(text("summaryReviewed"), QStringLiteral("3"));
    // The rating typed before the pass is not part of it: starting the pass counts afresh, and
    // nothing was marked on the way, hence also a keep rate of 0.0%.
    EXPECT_EQ(text("summaryMarked"), QStringLiteral("0"));
    EXPECT_EQ(text("summaryKeepRate"), QStringLiteral("0.0%"));
    EXPECT_TRUE(text("summaryAverage").endsWith(QStringLiteral(" sec/image")));
    EXPECT_FALSE(text("summaryTimeTaken").isEmpty());
    EXPECT_EQ(text("playRemaining"), QStringLiteral("0s left"));
    EXPECT_FALSE(findShown<QWidget>(view, QStringLiteral("playControlBar")));
    // Both settings are back as they were before the pass, which switches them off while it runs.
    EXPECT_TRUE(controller->autoAdvanceOnRating());
    EXPECT_FALSE(controller->autoAdvanceOnFlag());
    screenshot(QStringLiteral("play-summary"));

    key(Qt::Key_Escape);
    EXPECT_EQ(controller->mode(), CullViewMode::loupe);
    EXPECT_FALSE(view->isVisible());
}

// How far the widget's bottom edge lies above the screen's.
int roomBelow(const QWidget *widget, const PlayModeView *screen)
{
    // The bottom edge is mapped into the screen's coordinates and taken from its height: in a
    // screen 760 high, an edge at 744 leaves 16.
    return screen->height() - widget->mapTo(screen, QPoint(0, widget->height())).y();
}

TEST_F(PlayScreenTest, TheControlBarSits16PointsAboveTheBottomEdgeAndTheSummary40)
{
    load(2);
    auto *bar = findShown<QWidget>(view, QStringLiteral("playControlBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(roomBelow(bar, view), 16);

    // The summary replaces the control bar only when a pass has ended, so a short one over two
    // photographs is run.
    view->engine().setInterval(0.05);
    space(10ms);
    ASSERT_TRUE(waitUntil([&] { return view->engine().sessionEnded(); }));
    ASSERT_TRUE(deliverPostedEvents());
    auto *summary = findShown<QWidget>(view, QStringLiteral("playSummary"));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(roomBelow(summary, view), 40);
}

TEST_F(PlayScreenTest, LeavingThroughTheWorkspacesModeStopsThePass)
{
    load(4);
    // The opposite pair to the full pass above: rating off and flag on, so restoring both to one
    // fixed value would fail here.
    controller->setAutoAdvanceOnRating(false);
    view->engine().setInterval(60);
    view->engine().play();
    // Shows that the pass has switched the flag setting off, so that finding it on again later
    // means it was restored.
    ASSERT_FALSE(controller->autoAdvanceOnFlag());
    controller->setMode(CullViewMode::grid);
    EXPECT_FALSE(view->engine().isPlaying());
    EXPECT_FALSE(view->engine().sessionActive());
    EXPECT_FALSE(controller->autoAdvanceOnRating());
    EXPECT_TRUE(controller->autoAdvanceOnFlag());
}

TEST_F(PlayScreenTest, TheInformationKeyFlipsTheStoredPreference)
{
    load(2);
    EXPECT_FALSE(env.preferences().infoOverlayVisible());
    typed('i');
    EXPECT_TRUE(env.preferences().infoOverlayVisible());
    // The second press, this time with Shift, turns the preference off again, so both forms of the
    // letter work as one switch.
    typed('I', Qt::ShiftModifier);
    EXPECT_FALSE(env.preferences().infoOverlayVisible());
}

TEST_F(PlayScreenTest, SpaceTypedOnTheXKeyboardStartsThePass)
{
    load(4);
    // Real key events are timed here, so the screen gets the real clock in place of the one the
    // test moves by hand.
    view->setClock([] { return std::chrono::steady_clock::now(); });
    view->engine().setInterval(60);
    // xdotool presses and releases at once: a tap.
    typeKeys("space");
    ASSERT_TRUE(waitUntil([&] { return view->engine().isPlaying(); }, 10000));
    typeKeys("Escape");
    // Escape during a running pass also leads to the loupe, and the session is over by then.
    ASSERT_TRUE(waitUntil([&] { return controller->mode() == CullViewMode::loupe; }, 10000));
    EXPECT_FALSE(view->engine().sessionActive());
}

} // namespace
} // namespace quillmere
