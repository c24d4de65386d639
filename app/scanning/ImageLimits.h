#pragma once

// The limits that protect every decode in the program from damaged files and
// from images that would exhaust memory.

namespace quillmere::ImageProcessor {

inline constexpr int maxPixelSide = 12'000;
inline constexpr double maxPixelArea = 64'000'000.0;
// Largest decode allowed when a source does not say how big it is.
inline constexpr int sizelessMaxPixelSize = 8'000;
// Share of the wanted long edge an image already at hand must reach to be used.
inline constexpr double embeddedPreviewThreshold = 0.95;
// Long edge of the test decode that proves a JPEG decodes completely.
inline constexpr int verificationPixelSize = 64;

// True when a decoded image of this size is within the side and area limits.
constexpr bool withinPixelLimits(long long width, long long height)
{
    return width >= 1 && height >= 1 && width <= maxPixelSide && height <= maxPixelSide
        && static_cast<double>(width) * static_cast<double>(height) <= maxPixelArea;
}

} // namespace quillmere::ImageProcessor
