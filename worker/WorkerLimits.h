#pragma once

#include <cstdint>

namespace quillmere::worker {

// The worker's fixed bounds. The rendering library keeps the same numbers on
// its side; both must move together.
inline constexpr std::int64_t kInputByteLimit = 536'870'912; // 512 MiB
inline constexpr std::int64_t kMinimumInputBytes = 16;
inline constexpr std::int64_t kPixelLimit = 80'000'000;
inline constexpr int kEdgeLimit = 12'000;
inline constexpr unsigned kLibRawAllocationLimitMiB = 512;
inline constexpr int kCropEdgeLimit = 2'048;
inline constexpr int kMinimumEdge = 32;
inline constexpr int kCpuLimitSeconds = 45;

/// True when both sides are 1..kEdgeLimit and their product is within kPixelLimit.
constexpr bool dimensionsWithinLimits(std::int64_t width, std::int64_t height) noexcept
{
    return width >= 1 && height >= 1 && width <= kEdgeLimit && height <= kEdgeLimit
        && width * height <= kPixelLimit;
}

/// CPU-time limit (soft and hard) and no core files. False when either call fails.
bool applyProcessLimits() noexcept;

} // namespace quillmere::worker
