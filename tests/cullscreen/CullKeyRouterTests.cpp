// The road from a key press to its effect, headless: a real controller over
// a catalogue on disk, preferences in a real file and the loupe's zoom, each
// press checked by what it changed, and by what it left alone.

#include "culling/CullController.h"
#include "culling/CullingTestSupport.h"
#include "cullscreen/CullKeyRouter.h"
#include "cullscreen/CullScreenPreferences.h"
#include "loupe/LoupeZoom.h"
#include "ui/UITestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillmere::testing {
namespace {

using M = CullViewMode;

// Public, for the table's checks read it.
class CullKeyRouterTest : public ::testing::Test {
public:
    // The photographs go into the catalogue before the controller reloads, and the reload is
    // awaited because it finishes asynchronously. Eight are enough for the longest move in the
    // table, from index 0 to index 5.
    void SetUp() override
    {
        for (int i = 0; i < 8; ++i)
            shoot.addImage(photoName(i), i);
        controller = shoot.controller();
        ASSERT_TRUE(waitForFuture(controller->reload()));
        ASSERT_EQ(controller->images().size(), 8u);
        // With auto-advance on, rating or flagging could move the current photograph, and the
        // resets at the top of each case would then work on different ones. The checks read
        // image(0), so both settings go off.
        controller->setAutoAdvanceOnRating(false);
        controller->setAutoAdvanceOnFlag(false);
    }
    // Runs even when SetUp stopped at a failed assertion, hence the null check. One last reload is
    // awaited, then the controller goes, and background work is drained before the fixture's other
    // members are destroyed.
    void TearDown() override
    {
        if (controller)
            waitForFuture(controller->reload());
        controller.reset();
        drainBackgroundWork();
    }

    // Makes a router over the fixture's own controller, preferences and zoom. The two callbacks
    // just count, so a case can tell that a layout cycle was announced or Keeper was asked for
    // without any screen. They capture this, so the router must not outlive the fixture.
    CullKeyRouter router()
    {
        return CullKeyRouter(*controller, screenPreferences, zoom,
                             {[this] { ++layoutCycles; }, [this] { ++keeperRequests; }});
    }
    // The index is not checked, so it must stay below the 8 photographs that SetUp loads.
    const ImageRecord &image(int i) const { return controller->images()[std::size_t(i)]; }

    UIEnvironment env;
    CullShoot shoot;
    std::unique_ptr<CullController> controller;
    // Initialised from env, so it must stay declared after it: members are built in declaration
    // order.
    CullScreenPreferences screenPreferences{env.preferences()};
    LoupeZoomState zoom;
    int layoutCycles = 0;
    int keeperRequests = 0;
    // The monitor and the information overlay are toggled and not reset between cases, so their
    // checks compare with the value stored here just before the press instead of with a fixed one.
    bool focusMonitorBefore = false;
    bool infoBefore = false;
};

CullKeyPress press(int k, QString text = {}, Qt::KeyboardModifiers modifiers = {}, bool repeat = false)
{
    return {k, std::move(text), modifiers, repeat};
}

TEST_F(CullKeyRouterTest, EachPressChangesWhatItNamesInItsMode)
{
    using Check = std::function<bool(CullKeyRouterTest &)>;
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    // Here handled is what route() must return and effect is a predicate over the fixture, run
    // after the press. Rows with handled false still carry an effect, which proves that the state
    // stayed put.
    struct Case {
        const char *name;
        CullKeyPress press;
        M mode;
        std::size_t selected;
        bool handled;
        Check effect;
    };
    // Each effect looks at the state the press should touch, and sometimes at the one it should
    // not. Right in compare must move the active tile from 0 to 1 and leave currentIndex at 0; C
    // with two selected must count one Keeper request and stay in the grid.
    const Case cases[] = {
        {"Tab hides more", press(Qt::Key_Tab, "\t"), M::loupe, 0, true,
         [](auto &t) { return t.env.preferences().loupeLayout() == LoupeLayout::noHeader && t.layoutCycles == 1; }},
        {"Shift-Tab shows more", press(Qt::Key_Backtab, {}, shift), M::loupe, 0, true,
         [](auto &t) {
             return t.env.preferences().loupeLayout() == cycled(LoupeLayout::full, true) && t.layoutCycles == 1;
         }},
        {"Space zooms to 100 %", press(Qt::Key_Space, " "), M::loupe, 0, true,
         [](auto &t) { return !t.zoom.zoom().isFit(); }},
        {"F shows the focus monitor", press(Qt::Key_F, "f"), M::loupe, 0, true,
         [](auto &t) { return t.env.preferences().focusMonitorVisible() != t.focusMonitorBefore; }},
        {"Shift-F moves its corner", press(Qt::Key_F, "F", shift), M::loupe, 0, true,
         [](auto &t) { return t.env.preferences().focusMonitorCorner() == FocusMonitorCorner::topRight; }},
        {"I toggles the information", press(Qt::Key_I, "i"), M::loupe, 0, true,
         [](auto &t) { return t.env.preferences().infoOverlayVisible() != t.infoBefore; }},
        {"3 rates", press(Qt::Key_3, "3"), M::grid, 0, true,
         [](auto &t) { return t.controller->rating(t.image(0)).rating == 3; }},
        {"P picks", press(Qt::Key_P, "p"), M::compare, 0, true,
         [](auto &t) { return t.controller->rating(t.image(0)).flag == "pick"; }},
        {"X rejects", press(Qt::Key_X, "x"), M::loupe, 0, true,
         [](auto &t) { return t.controller->rating(t.image(0)).flag == "reject"; }},
        {"G opens the grid", press(Qt::Key_G, "g"), M::loupe, 0, true,
         [](auto &t) { return t.controller->mode() == M::grid; }},
        {"Escape back to the loupe", press(Qt::Key_Escape), M::grid, 0, true,
         [](auto &t) { return t.controller->mode() == M::loupe; }},
        {"C compares from tile 0", press(Qt::Key_C, "c"), M::loupe, 0, true,
         [](auto &t) { return t.controller->mode() == M::compare && t.controller->compareActiveTile() == 0; }},
        {"C with two selected asks for Keeper", press(Qt::Key_C, "c"), M::grid, 2, true,
         [](auto &t) { return t.keeperRequests == 1 && t.controller->mode() == M::grid; }},
        {"Right steps one", press(Qt::Key_Right), M::loupe, 0, true,
         [](auto &t) { return t.controller->currentIndex() == 1; }},
        {"Down steps a row", press(Qt::Key_Down), M::grid, 0, true,
         [](auto &t) { return t.controller->currentIndex() == 5; }},
        {"Right in compare steps the tile", press(Qt::Key_Right), M::compare, 0, true,
         [](auto &t) { return t.controller->currentIndex() == 0 && t.controller->compareActiveTile() == 1; }},
        {"Ctrl-1 is the menu's", press(Qt::Key_1, "1", Qt::ControlModifier), M::loupe, 0, false,
         [](auto &t) { return t.controller->rating(t.image(0)).rating == 0; }},
        {"a held 5 acts once", press(Qt::Key_5, "5", {}, true), M::loupe, 0, false,
         [](auto &t) { return t.controller->rating(t.image(0)).rating == 0; }},
        {"Tab in the grid passes", press(Qt::Key_Tab, "\t"), M::grid, 0, false,
         [](auto &t) { return t.env.preferences().loupeLayout() == LoupeLayout::full && t.layoutCycles == 0; }},
        {"keys in Keeper are its own", press(Qt::Key_G, "g"), M::keeper, 0, false,
         [](auto &t) { return t.controller->mode() == M::keeper; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same screen: the first photograph, no
        // selection, the full layout, fit, the monitor at the top left.
        controller->setMode(M::loupe);
        // Comes before the rating and flag resets, because those take no photograph and the checks
        // look at image(0).
        controller->setCurrentIndex(0);
        // Awaited so that a write from the case before cannot land later. Without the reset, the 3
        // left by an earlier row would fail the Ctrl-1 row, which expects 0.
        ASSERT_TRUE(waitForFuture(controller->setRating(0)));
        ASSERT_TRUE(waitForFuture(controller->setFlag(FlagState::none)));
        std::set<std::string> selected;
        // Selects the first photographs of the list: a count of 2 takes images 0 and 1, and 0
        // leaves the set empty, which clears the selection of the previous case.
        for (std::size_t i = 0; i < c.selected; ++i)
            selected.insert(image(int(i)).id);
        controller->setSelectedImageIDs(selected);
        controller->setMode(c.mode);
        if (c.mode == M::compare)
            controller->setCompareActiveTile(0);
        env.preferences().setLoupeLayout(LoupeLayout::full);
        env.preferences().setFocusMonitorCorner(FocusMonitorCorner::topLeft);
        zoom.setZoom(LoupeZoom::fit());
        focusMonitorBefore = env.preferences().focusMonitorVisible();
        infoBefore = env.preferences().infoOverlayVisible();
        // Zeroed after the set-up above and right before the press, so that a count of 1 can come
        // from nothing but this case's key.
        layoutCycles = 0;
        keeperRequests = 0;

        CullKeyRouter keys = router();
        // The effect is read straight after route() returns, with no waiting. The router's changes
        // must therefore be visible in the controller, the preferences and the zoom in the same
        // turn, even where saving goes on in the background.
        EXPECT_EQ(keys.route(c.press), c.handled);
        EXPECT_TRUE(c.effect(*this));
    }
}

} // namespace
} // namespace quillmere::testing
