/*
 * Turns sort orders into their names and back; reading a name tries each listed order through
 * toString, so both directions share one spelling.
 */
#include "catalogue/CullSortOrder.h"

namespace quillmere {

QString toString(CullSortOrder order)
{
    switch (order) {
    case CullSortOrder::captureTime: return QStringLiteral("captureTime");
    case CullSortOrder::filename: return QStringLiteral("filename");
    case CullSortOrder::folderPath: return QStringLiteral("folderPath");
    case CullSortOrder::rating: return QStringLiteral("rating");
    case CullSortOrder::cullingOrder: return QStringLiteral("cullingOrder");
    }
    // Reached only by a value outside the enumeration's cases.
    return {};
}

std::optional<CullSortOrder> cullSortOrderFromString(const QString &text)
{
    for (CullSortOrder order : allCullSortOrders)
        if (toString(order) == text)
            return order;
    return std::nullopt;
}

} // namespace quillmere
