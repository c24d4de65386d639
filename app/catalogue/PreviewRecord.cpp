/*
 * Converts a preview row to and from its database form and adds up measured storage. Writing
 * relies on position and reading on column names, so a new column has to be added to the header's
 * column list and to both conversions.
 */
#include "catalogue/PreviewRecord.h"

#include <limits>

namespace quillmere {

std::vector<DatabaseValue> PreviewRecord::databaseValues() const
{
    // These values carry no names, so their order must be that of databaseColumns. Swapping two
    // statuses would still compile and would store each under the other's column.
    return {
        toDatabaseValue(imageID),           toDatabaseValue(fullPreviewPath),    toDatabaseValue(comparePreviewPath),
        toDatabaseValue(focusCropPath),     toDatabaseValue(nativePreviewPath),  toDatabaseValue(fullStatus),
        toDatabaseValue(compareStatus),     toDatabaseValue(focusStatus),        toDatabaseValue(nativeStatus),
        toDatabaseValue(fullGeneratedAt),   toDatabaseValue(compareGeneratedAt), toDatabaseValue(focusGeneratedAt),
        toDatabaseValue(nativeGeneratedAt), toDatabaseValue(errorMessage)};
}

PreviewRecord PreviewRecord::fromRow(const Row &row)
{
    PreviewRecord r;
    r.imageID = row.text("image_id");
    r.fullPreviewPath = row.optionalText("full_preview_path");
    r.comparePreviewPath = row.optionalText("compare_preview_path");
    r.focusCropPath = row.optionalText("focus_crop_path");
    r.nativePreviewPath = row.optionalText("native_preview_path");
    r.fullStatus = row.text("full_status");
    r.compareStatus = row.text("compare_status");
    r.focusStatus = row.text("focus_status");
    r.nativeStatus = row.text("native_status");
    r.fullGeneratedAt = row.optionalTimestamp("full_generated_at");
    r.compareGeneratedAt = row.optionalTimestamp("compare_generated_at");
    r.focusGeneratedAt = row.optionalTimestamp("focus_generated_at");
    r.nativeGeneratedAt = row.optionalTimestamp("native_generated_at");
    r.errorMessage = row.optionalText("error_message");
    return r;
}

std::int64_t PreviewStorageUsage::totalBytes() const
{
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t total = 0;
    for (const auto &[tier, bucket] : tiers) {
        // Skipping negative buckets keeps the total at zero or above, so the subtraction below
        // can't overflow.
        if (bucket.bytes < 0)
            continue;
        // Compares with the room left before adding: with 10 left, a bucket of 25 sets the total
        // to the maximum, and later buckets leave it there.
        total = bucket.bytes > largest - total ? largest : total + bucket.bytes;
    }
    return total;
}

} // namespace quillmere
