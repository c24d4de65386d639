/*
 * Works out the grid's geometry from plain numbers, touching no widget. make fixes the columns,
 * and the row, tile, height and range calculations all follow from its result, so a change of
 * width or thumbnail size needs a new layout.
 */
#include "grid/GridLayout.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

GridLayout GridLayout::make(int viewportWidth, double thumbnailSize, int cardHeight)
{
    GridLayout layout;
    const double available = std::max(0, viewportWidth - 2 * gridInset);
    // One spacing is added because n columns have n - 1 gaps: 1000 wide at size 200 leaves 960,
    // and 978 / 218 gives 4 columns, each 226.5 wide.
    layout.columns = std::max(1, int(std::floor((available + columnSpacing) / (thumbnailSize + columnSpacing))));
    layout.columnWidth = std::max(1.0, (available - columnSpacing * (layout.columns - 1)) / layout.columns);
    layout.cardHeight = cardHeight;
    return layout;
}

std::int64_t GridLayout::rowCount(std::int64_t tileCount) const
{
    return (std::max<std::int64_t>(tileCount, 0) + columns - 1) / columns;
}

QRect GridLayout::tileRect(std::int64_t index) const
{
    const std::int64_t row = index / columns;
    const std::int64_t column = index % columns;
    const double x = gridInset + double(column) * (columnWidth + columnSpacing);
    const std::int64_t y = gridInset + row * (cardHeight + rowSpacing);
    return QRect(int(std::lround(x)), int(y), int(std::floor(columnWidth)), cardHeight);
}

std::int64_t GridLayout::contentHeight(std::int64_t tileCount) const
{
    const std::int64_t rows = rowCount(tileCount);
    return rows == 0 ? 2 * gridInset : 2 * gridInset + rows * cardHeight + (rows - 1) * rowSpacing;
}

GridLayout::Range GridLayout::tilesNear(std::int64_t tileCount, int top, int bottom) const
{
    const std::int64_t rows = rowCount(tileCount);
    if (rows == 0)
        return {};
    const int pitch = cardHeight + rowSpacing;
    // With 4 columns, a pitch of 200 and 30 tiles, 500 to 1100 gives rows 1 to 6, so tiles 4 to
    // 28, the end excluded.
    const std::int64_t first = std::max<std::int64_t>(0, (top - gridInset) / pitch - 1);
    const std::int64_t last = std::min<std::int64_t>(rows - 1, (bottom - gridInset) / pitch + 1);
    if (last < first)
        return {};
    return {first * columns, std::min(tileCount, (last + 1) * columns)};
}

} // namespace quillmere
