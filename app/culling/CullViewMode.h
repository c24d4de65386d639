#pragma once

#include <QString>

#include <array>
#include <optional>

namespace quillmere {

// The culling workspace's view modes, stored and compared as their texts.
enum class CullViewMode { loupe, grid, compare, play, keeper };

inline constexpr std::array<CullViewMode, 5> allCullViewModes = {
    CullViewMode::loupe, CullViewMode::grid, CullViewMode::compare, CullViewMode::play, CullViewMode::keeper};

QString toString(CullViewMode mode);
// Exact, case-sensitive; none for any other text.
std::optional<CullViewMode> cullViewModeFromString(const QString &text);

} // namespace quillmere
