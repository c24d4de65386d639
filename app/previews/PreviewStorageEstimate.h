#pragma once

// How much space previews take and would take: totals of a measured preview
// folder, the estimate of a full preview set for the current settings from
// the project's photographs grouped by size, and its display text.

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/ProjectRecord.h"

#include <QString>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quillmere {

// The files of every tier, negative counts skipped, saturating at the largest
// 64-bit value (the byte total is PreviewStorageUsage::totalBytes).
std::int64_t totalFiles(const PreviewStorageUsage &usage);

struct PreviewStorageEstimate {
    std::int64_t lowerBytes = 0;
    std::int64_t upperBytes = 0;
    std::int64_t imageCount = 0;
    bool assumesDimensions = false; // some photographs' sizes were not recorded

    // The whole preview set for the project's settings, or only its native tier.
    static PreviewStorageEstimate estimate(const ProjectRecord &project, const std::vector<PreviewSourceGroup> &groups,
                                           bool nativeOnly);

    friend bool operator==(const PreviewStorageEstimate &, const PreviewStorageEstimate &) = default;
};

// "0.5–1.2 GB": both ends in the unit chosen by the upper one, one decimal,
// in the user's locale; "0 MB" when the upper end is not positive.
QString formatStorageBytes(std::int64_t lower, std::int64_t upper);

} // namespace quillmere
