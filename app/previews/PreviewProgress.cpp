#include "previews/PreviewProgress.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

std::int64_t PreviewProgress::completedCount() const
{
    const std::int64_t totalCount = std::max<std::int64_t>(total, 0);
    const std::int64_t clampedDone = std::clamp<std::int64_t>(done, 0, totalCount);
    const std::int64_t clampedFailed = std::clamp<std::int64_t>(failed, 0, totalCount - clampedDone);
    return clampedDone + clampedFailed;
}

std::optional<double> PreviewProgress::estimatedSecondsRemaining() const
{
    if (total <= 0 || !std::isfinite(rateImagesPerSecond) || rateImagesPerSecond <= 0)
        return std::nullopt;
    const double remaining = static_cast<double>(std::max<std::int64_t>(total - completedCount(), 0));
    const double seconds = remaining / rateImagesPerSecond;
    if (!std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

} // namespace quillmere
