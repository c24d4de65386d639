/*
 * Turns seconds into the short duration, menu and pace texts of a timed pass.
 */
#include "keeper/PlayModeFormat.h"

#include "keeper/PlayModeEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillmere {

QString formatDuration(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return QStringLiteral("0s");
    // Capped before the cast so that the value fits, and rounded before a form is chosen: 59.6
    // becomes 60 and reads "1m0s", not "60s".
    const auto s = static_cast<std::int64_t>(std::round(std::min(seconds, PlayModeEngine::maximumSeconds)));
    if (s < 60)
        return QStringLiteral("%1s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1m%2s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1h%2m").arg(s / 3600).arg((s % 3600) / 60);
}

QString speedOptionLabel(double seconds)
{
    return seconds < 1 ? QString::asprintf("%.2fs", seconds) : QString::asprintf("%.1fs", seconds);
}

QString speedText(double seconds)
{
    return QString::asprintf("%.2fs/image", seconds);
}

} // namespace quillmere
