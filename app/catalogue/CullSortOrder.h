#pragma once

#include <QString>

#include <array>
#include <optional>

namespace quillmere {

// The orders the culling list can be sorted in; the raw value (also the
// identity) is the case name.
enum class CullSortOrder { captureTime, filename, folderPath, rating, cullingOrder };

inline constexpr std::array<CullSortOrder, 5> allCullSortOrders = {
    CullSortOrder::captureTime, CullSortOrder::filename,     CullSortOrder::folderPath,
    CullSortOrder::rating,      CullSortOrder::cullingOrder,
};

QString toString(CullSortOrder order);
// Exact, case-sensitive; none for any other text.
std::optional<CullSortOrder> cullSortOrderFromString(const QString &text);

} // namespace quillmere
