#pragma once

#include "catalogue/ImageRecord.h"
#include "catalogue/ValueSets.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace quillmere {

// What the culling workspace lists and where it stands.
struct CullState {
    // The list orders; the raw value (also the identity) is the case name.
    enum class SortOrder { captureTime, filename, folderPath, rating, cullingOrder };

    RatingFilter filter = RatingFilter::all();
    std::optional<QString> folderFilter; // the sub-folder the list is limited to
    SortOrder sort = SortOrder::captureTime;
    qint64 currentIndex = 0;
    std::vector<ImageRecord> images;
};

inline constexpr std::array<CullState::SortOrder, 5> allCullSortOrders = {
    CullState::SortOrder::captureTime, CullState::SortOrder::filename,     CullState::SortOrder::folderPath,
    CullState::SortOrder::rating,      CullState::SortOrder::cullingOrder,
};

QString toString(CullState::SortOrder order);
// Exact, case-sensitive; none for any other text.
std::optional<CullState::SortOrder> cullSortOrderFromString(const QString &text);

} // namespace quillmere
