/*
 * Ties each generated-file tier to the name of its folder, in both directions and usable at
 * compile time. toString holds the names; previewStorageTierFromString searches them through
 * allPreviewStorageTiers, so a new tier has to be added to the enum, the array and the switch to
 * be found again.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere {

// The generated-file tiers, each named after its folder under
// `.Quillmere/previews`.
enum class PreviewStorageTier { screen, compare, native, ai, focus, other };

// The size is written out, so raising it without a matching entry would fill the gap with screen.
inline constexpr std::array<PreviewStorageTier, 6> allPreviewStorageTiers = {
    PreviewStorageTier::screen, PreviewStorageTier::compare, PreviewStorageTier::native,
    PreviewStorageTier::ai,     PreviewStorageTier::focus,   PreviewStorageTier::other};

constexpr std::string_view toString(PreviewStorageTier tier)
{
    switch (tier) {
    case PreviewStorageTier::screen: return "full";
    case PreviewStorageTier::compare: return "compare";
    case PreviewStorageTier::native: return "native";
    case PreviewStorageTier::ai: return "ai";
    case PreviewStorageTier::focus: return "focus-crops";
    case PreviewStorageTier::other: return "other";
    }
    return "other";
}

// Matches whole names exactly: "full" gives screen, but "screen" gives nullopt.
constexpr std::optional<PreviewStorageTier> previewStorageTierFromString(std::string_view folderName)
{
    for (PreviewStorageTier tier : allPreviewStorageTiers)
        if (toString(tier) == folderName)
            return tier;
    return std::nullopt;
}

// One measured tier.
struct PreviewStorageBucket {
    std::int64_t bytes = 0;
    std::int64_t files = 0;

    friend bool operator==(const PreviewStorageBucket &, const PreviewStorageBucket &) = default;
};

} // namespace quillmere
