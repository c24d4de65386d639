#pragma once

#include "catalogue/CatalogueConnection.h"
#include "files/PreviewStorageTier.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The `previews` row of one image: per tier (screen, compare, focus crop,
// native) where the file lies, how far its generation came and when it was
// written. A tier to be made again is "pending" with no path and no time.
struct PreviewRecord {
    std::string imageID;
    std::optional<std::string> fullPreviewPath;
    std::optional<std::string> comparePreviewPath;
    std::optional<std::string> focusCropPath;
    std::optional<std::string> nativePreviewPath;
    std::string fullStatus = "pending";
    std::string compareStatus = "pending";
    std::string focusStatus = "pending";
    std::string nativeStatus = "pending";
    std::optional<Timestamp> fullGeneratedAt;
    std::optional<Timestamp> compareGeneratedAt;
    std::optional<Timestamp> focusGeneratedAt;
    std::optional<Timestamp> nativeGeneratedAt;
    std::optional<std::string> errorMessage;

    static constexpr std::string_view databaseTableName = "previews";
    static constexpr std::array<std::string_view, 14> databaseColumns = {"image_id",
                                                                         "full_preview_path",
                                                                         "compare_preview_path",
                                                                         "focus_crop_path",
                                                                         "native_preview_path",
                                                                         "full_status",
                                                                         "compare_status",
                                                                         "focus_status",
                                                                         "native_status",
                                                                         "full_generated_at",
                                                                         "compare_generated_at",
                                                                         "focus_generated_at",
                                                                         "native_generated_at",
                                                                         "error_message"};
    std::vector<DatabaseValue> databaseValues() const;
    static PreviewRecord fromRow(const Row &row);

    friend bool operator==(const PreviewRecord &, const PreviewRecord &) = default;
};

// Catalogued images of one size and kind; the input of the storage estimate.
struct PreviewSourceGroup {
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::int64_t count = 0;
    bool isJPEG = false;

    friend bool operator==(const PreviewSourceGroup &, const PreviewSourceGroup &) = default;
};

// Bytes and files measured per storage tier. A tier with nothing measured may
// be missing; one present with zero counts is still a different measurement.
struct PreviewStorageUsage {
    std::map<PreviewStorageTier, PreviewStorageBucket> tiers;

    // Never negative: negative buckets add nothing and the sum stops at the
    // largest 64-bit value instead of wrapping.
    std::int64_t totalBytes() const;

    friend bool operator==(const PreviewStorageUsage &, const PreviewStorageUsage &) = default;
};

} // namespace quillmere
