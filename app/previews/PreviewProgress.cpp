/*
 * Derives the handled count and the time left from raw counters that may contradict each other.
 */
#include "previews/PreviewProgress.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

qint64 PreviewProgress::completedCount() const
{
    const qint64 t = std::max<qint64>(total, 0);
    const qint64 d = std::clamp<qint64>(done, 0, t);
    // Failures get only the room that successes leave: total 10, done 8 and failed 5 give 8 + 2 =
    // 10.
    const qint64 f = std::min<qint64>(std::max<qint64>(failed, 0), t - d);
    return d + f;
}

std::optional<double> PreviewProgress::estimatedSecondsRemaining() const
{
    if (total <= 0)
        return std::nullopt;
    if (!std::isfinite(rateImagesPerSecond) || rateImagesPerSecond <= 0)
        return std::nullopt;
    const qint64 remaining = std::max<qint64>(total - completedCount(), 0);
    const double seconds = static_cast<double>(remaining) / rateImagesPerSecond;
    if (!std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

} // namespace quillmere
