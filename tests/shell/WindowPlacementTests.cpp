// Where windows open on screens of several sizes.

#include "design/QMWindowFrame.h"
#include "shell/WindowPlacement.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Gives the free area as the rectangle to centre over as well, so the window is centred on its own
// screen. The minimum has to shrink with the window: under the panel only 714 rows are free, so a
// minimum of 720 becomes 714.
TEST(WindowPlacement, KeepsItsSizesWhereTheScreenHoldsThemAndGivesWayWhereNot)
{
    struct Case {
        const char *name;
        QRect available;
        WindowPlacement expected;
    };
    const QSize preferred(1320, 860), minimum(1100, 720);
    // Positions follow from half the space left over: on the desktop (1920 - 1320) / 2 = 300 and
    // (1080 - 860) / 2 = 110. The second screen adds its own origin, 1920 + 23 = 1943.
    const Case cases[] = {
        {"desktop", QRect(0, 0, 1920, 1080), {QRect(300, 110, 1320, 860), minimum}},
        {"exactly the window", QRect(0, 0, 1320, 860), {QRect(0, 0, 1320, 860), minimum}},
        {"laptop", QRect(0, 0, 1366, 768), {QRect(23, 0, 1320, 768), QSize(1100, 720)}},
        {"laptop under a panel", QRect(0, 27, 1366, 714), {QRect(23, 27, 1320, 714), QSize(1100, 714)}},
        {"small", QRect(0, 0, 1024, 600), {QRect(0, 0, 1024, 600), QSize(1024, 600)}},
        {"second screen", QRect(1920, 0, 1366, 768), {QRect(1943, 0, 1320, 768), QSize(1100, 720)}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(placeWindow(preferred, minimum, c.available, c.available), c.expected) << c.name;
}

TEST(WindowPlacement, CentresOverTheMainWindowButNeverLeavesTheScreen)
{
    const QRect laptop(0, 0, 1366, 768);
    const QSize notices(780, 700), noticesMinimum(680, 560);
    struct Case {
        const char *name;
        QRect mainWindow;
        QRect expected;
    };
    // Centring over the first main window gives x = 23 + (1320 - 780) / 2 = 293. Far to the right
    // the same sum gives 910, which is held back to 1366 - 780 = 586.
    const Case cases[] = {
        {"on the main window's centre", QRect(23, 0, 1320, 768), QRect(293, 34, 780, 700)},
        {"main window off to the left", QRect(-600, 0, 1320, 768), QRect(0, 34, 780, 700)},
        {"main window off to the right", QRect(640, 0, 1320, 768), QRect(586, 34, 780, 700)},
        {"main window low", QRect(23, 400, 1320, 768), QRect(293, 68, 780, 700)},
        {"main window high", QRect(23, -400, 1320, 768), QRect(293, 0, 780, 700)},
    };
    for (const Case &c : cases) {
        const WindowPlacement placed = placeWindow(notices, noticesMinimum, laptop, c.mainWindow);
        EXPECT_EQ(placed.geometry, c.expected) << c.name;
        EXPECT_TRUE(laptop.contains(placed.geometry)) << c.name;
        EXPECT_EQ(placed.minimum, noticesMinimum) << c.name;
    }
}

// A window manager's title bar and borders are part of the window: with
// them, no part of the window is above or below the free area.
TEST(WindowPlacement, TheFrameOfTheWindowManagerStaysOnTheScreenToo)
{
    // Left, top, right and bottom, so the frame takes 2 columns and 31 rows from the free area.
    const QMargins frame(1, 30, 1, 1);
    struct Case {
        const char *name;
        QRect available;
        QRect over;
        WindowPlacement expected;
    };
    const QSize preferred(1320, 860), minimum(1100, 720);
    // The frame limits the window but does not shift its centre: the desktop row still has y =
    // 110. On the laptop the height becomes 768 - 31 = 737 and y starts at 30, below the title
    // bar.
    const Case cases[] = {
        {"desktop", QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080), {QRect(300, 110, 1320, 860), minimum}},
        {"laptop", QRect(0, 0, 1366, 768), QRect(0, 0, 1366, 768), {QRect(23, 30, 1320, 737), QSize(1100, 720)}},
        {"laptop under a panel",
         QRect(0, 27, 1366, 714),
         QRect(0, 27, 1366, 714),
         {QRect(23, 57, 1320, 683), QSize(1100, 683)}},
        {"over a window high up",
         QRect(0, 0, 1366, 768),
         QRect(23, -300, 1320, 768),
         {QRect(23, 30, 1320, 737), QSize(1100, 720)}},
    };
    for (const Case &c : cases) {
        const WindowPlacement placed = placeWindow(preferred, minimum, c.available, c.over, frame);
        EXPECT_EQ(placed, c.expected) << c.name;
        // Checks the rule itself beside the exact numbers: the window grown by its frame must lie
        // within the free area.
        EXPECT_TRUE(c.available.contains(placed.geometry.marginsAdded(frame))) << c.name;
    }
}

TEST(WindowPlacement, ASheetTooTallForTheScreenIsMadeShorterToFitWithItsTitleBar)
{
    struct Case {
        const char *name;
        QRect available;
        QMargins frame;
        QSize expected;
    };
    const QSize rawDetail(960, 760);
    // Each direction is cut down separately. With a title bar and borders the laptop leaves 768 -
    // 30 - 2 = 736 rows, while 960 + 4 columns still fit, so the width stays.
    const Case cases[] = {
        {"desktop", QRect(0, 0, 1920, 1080), QMargins(0, 30, 0, 0), rawDetail},
        {"laptop, no frame", QRect(0, 0, 1366, 768), QMargins(), rawDetail},
        {"laptop with a title bar", QRect(0, 0, 1366, 768), QMargins(2, 30, 2, 2), QSize(960, 736)},
        {"narrow", QRect(0, 0, 800, 600), QMargins(0, 24, 0, 0), QSize(800, 576)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qmSizeWithinScreen(rawDetail, c.available, c.frame), c.expected) << c.name;
}

} // namespace
} // namespace quillmere
