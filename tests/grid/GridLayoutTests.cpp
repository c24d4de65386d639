// The grid's geometry: how many columns fit, where each tile goes, how tall
// the canvas is and which tiles are made for a scroll position.

#include "grid/GridLayout.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(GridLayoutTest, ColumnsOfAtLeastTheThumbnailSizeShareTheWidth)
{
    struct Case {
        int viewportWidth;
        double thumbnailSize;
        int columns;
        double columnWidth;
    };
    const Case cases[] = {
        {1000, 200, 4, 226.5}, // (960 + 18) / 218 columns; the rest shared
        {676, 200, 3, 200},    // three exactly: 40 + 3 * 200 + 2 * 18
        {675, 200, 2, 308.5},  // one pixel short of three
        {1000, 320, 2, 471},   // (960 + 18) / 338
        {100, 200, 1, 60},     // narrower than one thumbnail: one column
        {30, 200, 1, 1},       // no room inside the insets
        {0, 200, 1, 1},        // not laid out yet
    };
    for (const Case &c : cases) {
        const GridLayout layout = GridLayout::make(c.viewportWidth, c.thumbnailSize, 180);
        EXPECT_EQ(layout.columns, c.columns) << c.viewportWidth << " wide at " << c.thumbnailSize;
        EXPECT_DOUBLE_EQ(layout.columnWidth, c.columnWidth) << c.viewportWidth << " wide at " << c.thumbnailSize;
        EXPECT_EQ(layout.cardHeight, 180);
    }
}

TEST(GridLayoutTest, TilesGoRowByRowInListOrder)
{
    const GridLayout layout = GridLayout::make(1000, 200, 200);
    EXPECT_EQ(layout.tileRect(0), QRect(20, 20, 226, 200));
    EXPECT_EQ(layout.tileRect(3), QRect(754, 20, 226, 200)); // 20 + 3 * 244.5
    EXPECT_EQ(layout.tileRect(4), QRect(20, 240, 226, 200));
    EXPECT_EQ(layout.tileRect(5), QRect(265, 240, 226, 200)); // 264.5 rounds away
    // Far down a long list the rows still land where the pitch says.
    EXPECT_EQ(layout.tileRect(39'999).top(), 20 + 9'999 * 220);
}

TEST(GridLayoutTest, TheCanvasHoldsEveryRowInsideTheInsets)
{
    const GridLayout layout = GridLayout::make(1000, 200, 200);
    EXPECT_EQ(layout.rowCount(0), 0);
    EXPECT_EQ(layout.contentHeight(0), 40);
    EXPECT_EQ(layout.contentHeight(1), 40 + 200);
    EXPECT_EQ(layout.contentHeight(4), 40 + 200);
    EXPECT_EQ(layout.contentHeight(5), 40 + 2 * 200 + 20);
    // Taller than a widget may be: the view caps it, the layout does not.
    EXPECT_EQ(layout.contentHeight(200'000), 40 + 50'000LL * 200 + 49'999LL * 20);
}

TEST(GridLayoutTest, TheTilesMadeAreTheRowsOnScreenAndOneBeyondEachEdge)
{
    const GridLayout layout = GridLayout::make(1000, 200, 200); // 4 columns, pitch 220
    using Range = GridLayout::Range;
    struct Case {
        std::int64_t count;
        int top;
        int bottom;
        Range range;
    };
    const Case cases[] = {
        {100, 0, 500, {0, 16}},      // rows 0-2 shown, row 3 ahead
        {100, 1000, 1500, {12, 32}}, // rows 4-6 shown, rows 3 and 7 around them
        {100, 239, 500, {0, 16}},    // row 0 still shown at the top
        {100, 460, 500, {4, 16}},    // row 0 more than a row above: let go
        {10, 0, 5000, {0, 10}},      // the last row is partly filled
        {10, 10'000, 10'500, {}},    // scrolled past the end
        {0, 0, 500, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(layout.tilesNear(c.count, c.top, c.bottom), c.range)
            << c.count << " tiles, " << c.top << " to " << c.bottom;
}

} // namespace
} // namespace quillmere
