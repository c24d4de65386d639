#pragma once

// The limits that protect every decode in the program from damaged files and
// from images that would exhaust memory.

#include <quillmere/rawkit/RAWLimits.h>
#include <quillmere/rawkit/RAWPreviewSizing.h>

namespace quillmere::ImageLimits {

// The same bounds as the RAW decoder's, so no tier is refused on one side
// and made on the other.
inline constexpr int maxPixelSide = rawkit::RAWEdgeLimit;
inline constexpr double maxPixelArea = rawkit::RAWPreviewMaximumPixels;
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

} // namespace quillmere::ImageLimits
