#pragma once

#include <QRect>

#include <cstdint>

namespace quillmere {

// Where the grid's tiles go: as many columns of at least the thumbnail size
// as fit the width, the columns widened to share what is left, tiles in list
// order row by row, every card of one height, all inside an inset.
struct GridLayout {
    static constexpr int columnSpacing = 18;
    static constexpr int rowSpacing = 20;
    static constexpr int gridInset = 20;

    int columns = 1;
    double columnWidth = 1;
    int cardHeight = 0;

    static GridLayout make(int viewportWidth, double thumbnailSize, int cardHeight);

    std::int64_t rowCount(std::int64_t tileCount) const;
    QRect tileRect(std::int64_t index) const;
    // The canvas's height for the tiles, the insets included; not capped.
    std::int64_t contentHeight(std::int64_t tileCount) const;

    // The tiles to make for the part of the canvas from top to bottom,
    // first and one past the last: the rows it shows and one beyond each
    // edge, so a row is made before it scrolls in.
    struct Range {
        std::int64_t first = 0;
        std::int64_t end = 0;
        friend bool operator==(const Range &, const Range &) = default;
    };
    Range tilesNear(std::int64_t tileCount, int top, int bottom) const;
};

} // namespace quillmere
