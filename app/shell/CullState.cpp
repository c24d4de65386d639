/*
 * Gives the sort orders their text names and finds an order back by comparing against the same
 * names, so both directions follow one table.
 */
#include "shell/CullState.h"

namespace quillmere {

QString toString(CullState::SortOrder order)
{
    switch (order) {
    case CullState::SortOrder::captureTime: return QStringLiteral("captureTime");
    case CullState::SortOrder::filename: return QStringLiteral("filename");
    case CullState::SortOrder::folderPath: return QStringLiteral("folderPath");
    case CullState::SortOrder::rating: return QStringLiteral("rating");
    case CullState::SortOrder::cullingOrder: return QStringLiteral("cullingOrder");
    }
    return {};
}

std::optional<CullState::SortOrder> cullSortOrderFromString(const QString &text)
{
    // Matching is exact and case-sensitive: "rating" gives the rating order, "Rating" gives
    // nullopt.
    for (CullState::SortOrder order : allCullSortOrders) {
        if (toString(order) == text)
            return order;
    }
    return std::nullopt;
}

} // namespace quillmere
