/*
 * Converts view modes to their stored texts and back; reading searches the texts that writing
 * produces, so the two directions cannot disagree.
 */
#include "culling/CullViewMode.h"

namespace quillmere {

QString toString(CullViewMode mode)
{
    switch (mode) {
    case CullViewMode::loupe: return QStringLiteral("loupe");
    case CullViewMode::grid: return QStringLiteral("grid");
    case CullViewMode::compare: return QStringLiteral("compare");
    case CullViewMode::play: return QStringLiteral("play");
    case CullViewMode::keeper: return QStringLiteral("keeper");
    }
    return {};
}

std::optional<CullViewMode> cullViewModeFromString(const QString &text)
{
    // A mode left out of allCullViewModes could be written but not read back.
    for (CullViewMode mode : allCullViewModes)
        if (toString(mode) == text)
            return mode;
    return std::nullopt;
}

} // namespace quillmere
