#pragma once

// The bounds of one RAW render. The worker enforces them and the rendering
// library checks requests and everything it reads back against them, so both
// take them from here and cannot drift apart. Keep it free of Qt and of
// anything else the worker does not link.

#include <cstdint>

namespace quillmere::rawkit {

// Largest input file, 512 MiB.
inline constexpr std::int64_t RAWInputByteLimit = 536'870'912;
// Smallest input file worth opening.
inline constexpr std::int64_t RAWMinimumInputBytes = 16;
// Largest pixel count of a sensor, visible or rendered image.
inline constexpr int RAWPixelLimit = 80'000'000;
// Largest side of a sensor, visible or rendered image, and largest preview long edge.
inline constexpr int RAWEdgeLimit = 12'000;
// Smallest preview long edge and smallest focus-crop side.
inline constexpr int RAWMinimumEdge = 32;
// Largest focus-crop side.
inline constexpr int RAWCropEdgeLimit = 2'048;
// The decoder's guard on its raw allocations; not a bound on the whole process.
inline constexpr int RAWAllocationLimitMiB = 512;
// CPU time of one worker run, below the library's wall-clock limit so a busy
// decoder is stopped by its own limit first.
inline constexpr int RAWCPULimitSeconds = 45;
// Wall-clock time the library gives one worker run.
inline constexpr int RAWWallLimitSeconds = 60;

// Both sides 1..RAWEdgeLimit and their product at most RAWPixelLimit.
constexpr bool RAWDimensionsWithinLimits(std::int64_t width, std::int64_t height) noexcept
{
    return width >= 1 && height >= 1 && width <= RAWEdgeLimit && height <= RAWEdgeLimit
        && width * height <= RAWPixelLimit;
}

} // namespace quillmere::rawkit
