#pragma once

#include "catalogue/CullSortOrder.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/ValueSets.h"

#include <QString>

#include <optional>
#include <vector>

namespace quillmere {

// What the culling workspace lists and where it stands.
struct CullState {
    using SortOrder = CullSortOrder;

    RatingFilter filter = RatingFilter::all();
    std::optional<QString> folderFilter; // the sub-folder the list is limited to
    SortOrder sort = SortOrder::captureTime;
    qint64 currentIndex = 0;
    std::vector<ImageRecord> images;
};

} // namespace quillmere
