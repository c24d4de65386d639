// The full-screen presentation on an X server of its own: keys typed through
// the X11 keyboard (main row, keypad and chords) reach the presentation
// window as a user's would, on a real catalogue with real preview files.

#include "fixtures/ChildProcess.h"
#include "fixtures/XvfbDisplay.h"
#include "loupe/FullscreenPhotoView.h"
#include "loupe/LoupeImage.h"
#include "loupe/LoupeTestSupport.h"
#include "loupe/PhotoPresentation.h"
#include "loupe/PhotoPresentationWindow.h"
#include "shell/QuillmereApp.h"

#include <QAccessible>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <algorithm>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Registered while static objects are initialised, so it is in place before the tests run.
// GoogleTest owns the environment and sets it up before the first test, and the pointer stays
// usable in every test body. Its display name is passed to the child processes below, so they talk
// to the same server as the windows under test.
XvfbDisplay *const display =
    static_cast<XvfbDisplay *>(::testing::AddGlobalTestEnvironment(new XvfbDisplay("1280x800x24")));

// Types `keys` (xdotool's names) into the focused window through the X
// server's test extension.
void typeKeys(const std::string &keys)
{
    // A zero exit only says that the keys were sent. They reach the window later, through Qt's
    // event loop, so callers follow up with waitUntil instead of checking at once. The assertion
    // returns from this helper alone, and a test that called it carries on after a failure.
    ChildOptions options;
    options.argv = {"/usr/bin/xdotool", "key", "--clearmodifiers", keys};
    options.environment = {"PATH=/usr/bin:/bin", "DISPLAY=" + display->display()};
    options.timeoutSeconds = 30;
    const ChildResult typed = runChild(options);
    ASSERT_TRUE(typed.exited && typed.exitStatus == 0) << typed.err;
}

// Each test gets a fresh shoot, an active owner window and a presentation that is not yet showing.
// Tests add photographs to the shoot, load a controller from it, present that over the owner, and
// then compare controller, presentation and stored ratings after each key.
class FullscreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keys typed through the X server reach the windows only on the xcb platform; on another
        // one the waits below would run out. A fatal failure here also keeps the test body from
        // running.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // Named as the program names itself, for the titles the platform
        // forms; the settings keep the test's own names.
        const QString organisation = QCoreApplication::organizationName();
        // Both names are read before nameApplication() and put back after it, so what stays
        // changed is whatever else that call sets.
        const QString name = QCoreApplication::applicationName();
        QuillmereApp::nameApplication();
        QCoreApplication::setOrganizationName(organisation);
        QCoreApplication::setApplicationName(name);
        owner.resize(800, 600);
        owner.show();
        // The owner is shown and active before a test starts, so that a later loss or return of
        // activation is caused by the presentation and not by the owner still opening.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
        owner.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&owner));
    }

    // Three photographs with previews; the middle one rated 1 and rejected.
    std::unique_ptr<CullController> threePhotographs()
    {
        for (const char *name : {"A.ARW", "B.ARW", "C.ARW"}) {
            shoot.addImage(name);
            shoot.addPreviews(name, {640, 400});
        }
        // Stored before the controller is loaded, so the rating and the flag are there from the
        // start, as the "1 star, rejected" status of photo 2 expects.
        shoot.addRating("B.ARW", 1, "reject");
        auto controller = shoot.loadedController();
        // With either advance on, rating or flagging A would move the selection, and the next key
        // would act on B. Off, a test can type 4 and then p and find both on A.
        controller->setAutoAdvanceOnRating(false);
        controller->setAutoAdvanceOnFlag(false);
        return controller;
    }

    void presentAndWait(CullController &controller)
    {
        // Typed keys go to the focused window, so a test may type only once the presentation
        // window is active. The two checks before the wait make a refused presentation fail here
        // and not as a timeout.
        presentation.present(controller, &owner);
        ASSERT_TRUE(presentation.isPresented());
        ASSERT_NE(presentation.window(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(presentation.window()));
    }

    // Destruction runs in reverse order: the presentation goes first, while its owner window and
    // the cache it was constructed with still exist.
    LoupeShoot shoot;
    QWidget owner;
    PhotoPresentation presentation{shoot.cache};
};

TEST_F(FullscreenTest, TheWindowCoversTheOwnersScreenAndHidesThePointerUntilItMoves)
{
    auto controller = threePhotographs();
    presentAndWait(*controller);
    PhotoPresentationWindow *window = presentation.window();
    EXPECT_EQ(window->geometry(), owner.screen()->geometry());
    // The title the window manager shows, exactly.
    ChildOptions property;
    // Asks the X server for the property by window id, so the text checked is what the platform
    // set and not just what the widget holds. The UTF-8 locale lets xprop print the dash as a
    // character and not as an escape.
    property.argv = {"/usr/bin/xprop", "-id", std::to_string(window->winId()), "_NET_WM_NAME"};
    property.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "DISPLAY=" + display->display()};
    property.timeoutSeconds = 30;
    const ChildResult named = runChild(property);
    ASSERT_TRUE(named.exited && named.exitStatus == 0) << named.err;
    EXPECT_EQ(named.out, "_NET_WM_NAME(UTF8_STRING) = \"Quillmere \u2014 Full Screen\"\n");
    EXPECT_EQ(window->accessibleName(), QStringLiteral("Full-screen photograph. Escape returns to the workspace."));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(PhotoPresentation::active(), &presentation);
    EXPECT_EQ(window->cursor().shape(), Qt::BlankCursor);

    // The move travels through the X server and comes back as an event, so the pointer's return
    // has to be waited for.
    QCursor::setPos(window->mapToGlobal(QPoint(300, 300)));
    ASSERT_TRUE(waitUntil([&] { return window->cursor().shape() != Qt::BlankCursor; }));
    typeKeys("Right");
    ASSERT_TRUE(waitUntil([&] { return controller->currentIndex() == 1; }));
    EXPECT_EQ(window->cursor().shape(), Qt::BlankCursor) << "a key hides it again";

    // The guarded pointer is taken while the window is alive and turns null when it is destroyed.
    // That can come after isPresented() turns false, hence the second wait; the raw pointer must
    // not be used after Escape.
    QPointer<PhotoPresentationWindow> closed = window;
    typeKeys("Escape");
    ASSERT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
    EXPECT_EQ(PhotoPresentation::active(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return closed.isNull(); })) << "the window is released";
    EXPECT_EQ(controller->currentIndex(), 1) << "back on the photograph last shown";
}

TEST_F(FullscreenTest, ExitKeysLeaveAndOtherKeysDoNothing)
{
    auto controller = threePhotographs();
    // Near misses of the working keys: ctrl+shift+super+f has one modifier more than either exit
    // chord below, and shift+Right or ctrl+Escape adds one to a key that works when plain.
    for (const char *inert : {"f", "ctrl+f", "alt+f", "ctrl+shift+super+f", "shift+Right", "Tab", "i", "ctrl+Escape"}) {
        SCOPED_TRACE(inert);
        presentAndWait(*controller);
        typeKeys(inert);
        deliverPostedEvents();
        EXPECT_TRUE(presentation.isPresented());
        EXPECT_EQ(controller->currentIndex(), 0);
        // Ends the round by call, so the next key starts from a new presentation, still on
        // photograph 0.
        presentation.dismiss();
    }
    // Covers both Enter keys and both chords. The mode afterwards is loupe because leaving this
    // way restores the mode held before presenting, and nothing here had changed it.
    for (const char *exit : {"Escape", "Return", "KP_Enter", "ctrl+shift+f", "ctrl+super+f"}) {
        SCOPED_TRACE(exit);
        presentAndWait(*controller);
        typeKeys(exit);
        EXPECT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
        EXPECT_EQ(controller->mode(), CullViewMode::loupe);
    }
}

TEST_F(FullscreenTest, KeysRateFlagMoveAndLeaveToAMode)
{
    auto controller = threePhotographs();
    presentAndWait(*controller);
    typeKeys("KP_4");
    ASSERT_TRUE(waitUntil([&] { return shoot.storedRating("A.ARW")->rating == 4; })) << "keypad 4 rates 4";
    typeKeys("p");
    ASSERT_TRUE(waitUntil([&] { return shoot.storedRating("A.ARW")->flag == "pick"; }));
    typeKeys("Down");
    ASSERT_TRUE(waitUntil([&] { return controller->currentIndex() == 2; })) << "down moves 5, clamped";
    // From index 2 a move of 5 back would be -3, which is clamped to 0.
    typeKeys("Up");
    ASSERT_TRUE(waitUntil([&] { return controller->currentIndex() == 0; }));
    // Unlike Escape, g picks the mode to land in: the presentation began in loupe and ends in
    // grid.
    typeKeys("g");
    ASSERT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
    EXPECT_EQ(controller->mode(), CullViewMode::grid);

    // Escape from a presentation begun in grid mode returns to grid.
    presentAndWait(*controller);
    // Presenting switches the controller to loupe for as long as it lasts, so the earlier mode has
    // to be remembered for the way back.
    EXPECT_EQ(controller->mode(), CullViewMode::loupe);
    typeKeys("Escape");
    ASSERT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
    EXPECT_EQ(controller->mode(), CullViewMode::grid);
}

TEST_F(FullscreenTest, HeldKeysRepeatOnlyMoves)
{
    // Six photographs leave room beyond the four moves made below. The expected index 4 is not the
    // last one, so a fifth move would show up as 5 and not be hidden by clamping.
    for (int i = 0; i < 6; ++i) {
        const std::string name = "P" + std::to_string(i) + ".ARW";
        shoot.addImage(name);
        shoot.addPreviews(name);
    }
    auto controller = shoot.loadedController();
    controller->setAutoAdvanceOnRating(false);
    presentAndWait(*controller);
    PhotoPresentationWindow *window = presentation.window();
    // Two separate presses and two auto-repeats, sent straight to the window, count alike: 0 to 4.
    // The last argument of QKeyEvent below is what marks an event as a repeat.
    QTest::keyPress(window, Qt::Key_Right);
    QTest::keyPress(window, Qt::Key_Right, Qt::NoModifier, -1);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(window, &repeat);
    QCoreApplication::sendEvent(window, &repeat);
    EXPECT_EQ(controller->currentIndex(), 4);

    QTest::keyPress(window, Qt::Key_3);
    // The stored rating would be 3 whether or not the repeat was acted on, so the test counts
    // announcements: a second write of the same value would be announced again.
    QKeyEvent repeatedThree(QEvent::KeyPress, Qt::Key_3, Qt::NoModifier, QStringLiteral("3"), true);
    QCoreApplication::sendEvent(window, &repeatedThree);
    QKeyEvent repeatedEscape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(window, &repeatedEscape);
    EXPECT_TRUE(presentation.isPresented()) << "a held Escape is swallowed";
    // A write queued after any the held key made: once it is done, every
    // rating write has been announced.
    ASSERT_TRUE(waitForFuture(controller->setFlag(FlagState::none)));
    // Runs what is still queued for this thread, so that a late announcement is in the list before
    // it is counted.
    deliverPostedEvents();
    EXPECT_EQ(shoot.storedRating("P4.ARW")->rating, 3);
    const auto ratingAnnouncements =
        std::count(shoot.announcements.begin(), shoot.announcements.end(), QStringLiteral("P4.ARW, 3 stars"));
    EXPECT_EQ(ratingAnnouncements, 1) << shoot.announcements.size();
}

TEST_F(FullscreenTest, SpaceCyclesTheZoomAndTheStatusSpeaksIt)
{
    auto controller = threePhotographs();
    controller->setCurrentIndex(1);
    presentAndWait(*controller);
    FullscreenPhotoView *content = presentation.content();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->statusDescription(), QStringLiteral("Photo 2 of 3, 1 star, rejected, fit to screen"));
    EXPECT_TRUE(shoot.announcements.empty()) << "opening announces nothing";

    // The cycle is fit, 100 percent, 50 percent and back to fit. Each wait ends on the exact zoom,
    // so the next key is typed only after the previous step has taken effect.
    typeKeys("space");
    ASSERT_TRUE(waitUntil([&] { return presentation.zoom().zoom() == LoupeZoom::actualSize(); }));
    EXPECT_EQ(content->statusDescription(), QStringLiteral("Photo 2 of 3, 1 star, rejected, 100 percent"));
    ASSERT_FALSE(shoot.announcements.empty());
    EXPECT_EQ(shoot.announcements.back(), QStringLiteral("Photo 2 of 3, 1 star, rejected, 100 percent"));
    typeKeys("space");
    ASSERT_TRUE(waitUntil([&] { return presentation.zoom().zoom() == LoupeZoom::custom(0.5); }));
    typeKeys("space");
    ASSERT_TRUE(waitUntil([&] { return presentation.zoom().zoom() == LoupeZoom::fit(); }));

    // 1.125 is 112.5 percent, spoken rounded up as 113. It is also none of the stops in the cycle,
    // so space has no next stop to go to and returns to fit.
    presentation.zoom().setZoom(LoupeZoom::custom(1.125));
    EXPECT_EQ(content->statusDescription(), QStringLiteral("Photo 2 of 3, 1 star, rejected, 113 percent"));
    typeKeys("space");
    ASSERT_TRUE(waitUntil([&] { return presentation.zoom().zoom() == LoupeZoom::fit(); })) << "a pinch returns to fit";

    QAccessibleInterface *element = QAccessible::queryAccessibleInterface(content);
    ASSERT_NE(element, nullptr);
    // The accessible name is the status with the file name in front. The status itself leaves the
    // name out, and so does the zoom announcement above, while moving to another photograph
    // announces it.
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("B.ARW, Photo 2 of 3, 1 star, rejected, fit to screen"));
    EXPECT_EQ(element->text(QAccessible::Description), FullscreenPhotoView::hint);
    EXPECT_EQ(element->childCount(), 0);

    typeKeys("Right");
    ASSERT_TRUE(waitUntil([&] { return controller->currentIndex() == 2; }));
    EXPECT_EQ(shoot.announcements.back(), QStringLiteral("C.ARW, Photo 3 of 3, unrated, unflagged, fit to screen"));
    ASSERT_NE(content->image(), nullptr);
    EXPECT_EQ(content->image()->zoomBadgeText(), std::nullopt) << "no badge in clean presentation";
    EXPECT_EQ(content->image()->candidatePaths().front(), std::nullopt) << "the native preview first, even at fit";
}

TEST_F(FullscreenTest, FromCompareTheActiveTileIsShownAndEscapeReturnsToCompare)
{
    for (int i = 0; i < 5; ++i) {
        const std::string name = "P" + std::to_string(i) + ".ARW";
        shoot.addImage(name);
        shoot.addPreviews(name);
    }
    auto controller = shoot.loadedController();
    controller->setMode(CullViewMode::compare);
    // The photograph shown is the current index plus the active tile: 1 + 2 = 3, hence P3. On
    // return the index stays 3 and the active tile is 0, so 3 + 0 still points at the same
    // photograph.
    controller->setCurrentIndex(1);
    controller->setCompareActiveTile(2);
    presentAndWait(*controller);
    EXPECT_EQ(controller->currentIndex(), 3);
    EXPECT_EQ(controller->currentImage()->filename, "P3.ARW");
    EXPECT_EQ(controller->mode(), CullViewMode::loupe);
    typeKeys("Escape");
    ASSERT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
    EXPECT_EQ(controller->mode(), CullViewMode::compare);
    EXPECT_EQ(controller->compareActiveTile(), 0);
    EXPECT_EQ(controller->currentIndex(), 3);
}

TEST_F(FullscreenTest, APhotographWithoutPreviewEndsWithTheUnavailableMessage)
{
    shoot.addImage("A.ARW");
    shoot.addImage("B.jpg");
    auto controller = shoot.loadedController();
    // Calls present() directly, because the presentation may end before its window ever becomes
    // active, and presentAndWait would then fail. No previews were added, and the message names
    // A.ARW, the first photograph.
    presentation.present(*controller, &owner);
    ASSERT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
    ASSERT_TRUE(controller->error().has_value());
    EXPECT_EQ(*controller->error(),
              QStringLiteral("The preview for A.ARW is unavailable. Generate previews or "
                             "reconnect its drive, then try Full Screen again."));
}

TEST_F(FullscreenTest, AChangedOriginalAtFullSizeEndsWithTheOriginalsMessage)
{
    shoot.addJPEG("IMG_0001.jpg");
    shoot.addPreviews("IMG_0001.jpg");
    auto controller = shoot.loadedController();
    presentAndWait(*controller);
    // The preview has to be on screen before the file is replaced. The presentation has then
    // opened properly, and its end can be put down to the step to full size.
    ASSERT_TRUE(waitUntil([&] {
        return presentation.content() && presentation.content()->image()
            && presentation.content()->image()->shownImage();
    }));
    // Replaces the file after the controller has loaded it. At fit the preview is enough; space
    // asks for 100 percent, where the original is read and found to differ.
    writeTestJPEG(shoot.root / "IMG_0001.jpg", TestJPEG{.width = 330, .height = 240});
    typeKeys("space");
    ASSERT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
    ASSERT_TRUE(controller->error().has_value());
    EXPECT_EQ(*controller->error(),
              QStringLiteral("The original JPEG for IMG_0001.jpg is unavailable, changed, damaged or exceeds the "
                             "64-megapixel / 12,000-pixel-edge inspection limit. Reconnect or re-scan, then retry."));
}

TEST_F(FullscreenTest, AFailedRatingSaveEndsFullScreen)
{
    auto controller = threePhotographs();
    presentAndWait(*controller);
    // Made read-only after loading and presenting, so the rating is the first thing that needs to
    // write. Only the start of the message is compared, as the rest may depend on the cause.
    shoot.setReadOnly(true);
    typeKeys("3");
    ASSERT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
    ASSERT_TRUE(controller->error().has_value());
    EXPECT_TRUE(controller->error()->startsWith(QStringLiteral("Could not save the rating for A.ARW")));
    shoot.setReadOnly(false);
}

TEST_F(FullscreenTest, PresentingIsRefusedSilently)
{
    // Nothing has been added to the shoot yet, so this controller has no photograph to present.
    auto empty = shoot.loadedController();
    presentation.present(*empty, &owner);
    EXPECT_FALSE(presentation.isPresented());

    auto controller = threePhotographs();
    presentation.present(*controller, nullptr);
    EXPECT_FALSE(presentation.isPresented());
    // These two modes refuse a presentation, and the refusal must leave the mode as it was and not
    // switch to loupe.
    for (CullViewMode mode : {CullViewMode::keeper, CullViewMode::play}) {
        controller->setMode(mode);
        presentation.present(*controller, &owner);
        EXPECT_FALSE(presentation.isPresented());
        EXPECT_EQ(controller->mode(), mode);
    }
    controller->setMode(CullViewMode::loupe);

    // A window-modal dialog open over the owner blocks presenting. Hiding it lifts the block, as
    // the presentation right after shows.
    QDialog sheet(&owner);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    presentation.present(*controller, &owner);
    EXPECT_FALSE(presentation.isPresented());
    sheet.hide();

    presentAndWait(*controller);
    PhotoPresentationWindow *first = presentation.window();
    presentation.present(*controller, &owner);
    EXPECT_EQ(presentation.window(), first) << "presenting twice does nothing";

    // Another presentation takes over and ends this one.
    PhotoPresentation other(shoot.cache);
    // The first presentation is ended and begun again from grid, so the mode to return to differs
    // from loupe, the mode in force while presenting. Grid at the end shows that the second
    // presentation returns to the mode from before the first, and not to the loupe mode it took
    // over from.
    presentation.dismiss();
    controller->setMode(CullViewMode::grid);
    presentAndWait(*controller);
    other.present(*controller, &owner);
    EXPECT_FALSE(presentation.isPresented());
    EXPECT_TRUE(other.isPresented());
    EXPECT_EQ(PhotoPresentation::active(), &other);
    other.dismiss();
    EXPECT_EQ(controller->mode(), CullViewMode::grid);
}

TEST_F(FullscreenTest, LosingTheActiveWindowEndsWithoutRaisingTheWorkspace)
{
    auto controller = threePhotographs();
    controller->setMode(CullViewMode::grid);
    presentAndWait(*controller);
    // A second top-level window of the same program takes the activation. Losing it ends the
    // presentation and restores grid mode as Escape would, but the owner must not come to the
    // front.
    QWidget elsewhere;
    elsewhere.resize(300, 200);
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    elsewhere.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return !presentation.isPresented(); }));
    EXPECT_EQ(controller->mode(), CullViewMode::grid);
    // Waits until the other window is settled as the active one, so the check on the owner is not
    // made halfway through the change.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    EXPECT_FALSE(owner.isActiveWindow());
}

TEST_F(FullscreenTest, Screenshots)
{
    auto controller = threePhotographs();
    presentAndWait(*controller);
    // The image arrives after the window does, so a picture taken at once could show an empty
    // screen.
    ASSERT_TRUE(waitUntil([&] {
        return presentation.content() && presentation.content()->image()
            && presentation.content()->image()->shownImage();
    }));
    saveScreenshots(*presentation.window(), QStringLiteral("fullscreen-fit"));
    // Performs the action directly, as the space key is covered elsewhere. This test saves
    // pictures to be looked at and compares nothing.
    presentation.perform(PhotoPresentationAction::cycleZoom());
    ASSERT_TRUE(waitUntil([&] { return presentation.content()->image()->shownImage().has_value(); }));
    saveScreenshots(*presentation.window(), QStringLiteral("fullscreen-100"));
}

} // namespace
} // namespace quillmere
