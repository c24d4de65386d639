#pragma once

// The size of a RAW preview, from the displayed sides of the decoded image and
// the requested long edge. The worker sizes its output with this function and
// the rendering library checks the worker's header against the very same
// function, so the two sides can compare sizes exactly. Keep it free of Qt and
// of anything else the worker does not link.

#include <algorithm>
#include <cmath>

namespace quillmere::rawkit {

// The pixel budget of one preview, whatever the long edge asked for.
inline constexpr int RAWPreviewMaximumPixels = 64'000'000;

struct RAWPreviewSize {
    int width = 0;
    int height = 0;

    friend bool operator==(const RAWPreviewSize &, const RAWPreviewSize &) = default;
};

// Never enlarges, never exceeds the long edge, never exceeds
// RAWPreviewMaximumPixels; each side is at least 1. All arithmetic is in
// double precision so that both users of the rule get bit-identical answers.
// Sides below 1 (which no valid header carries) give 1 x 1 rather than
// undefined arithmetic.
inline RAWPreviewSize expectedPreviewSize(int nativeWidth, int nativeHeight, int longEdge) noexcept
{
    if (nativeWidth < 1 || nativeHeight < 1)
        return {1, 1};
    const double w = static_cast<double>(nativeWidth);
    const double h = static_cast<double>(nativeHeight);
    const double l = static_cast<double>(longEdge);
    const double pixelCapScale = std::sqrt(static_cast<double>(RAWPreviewMaximumPixels) / (w * h));
    const double edgeScale = std::min(l / std::max(w, h), 1.0);
    const double scale = std::min(pixelCapScale, edgeScale);
    const double outW = std::floor(w * scale);
    const double outH = std::floor(h * scale);
    return {outW < 1.0 ? 1 : static_cast<int>(outW), outH < 1.0 ? 1 : static_cast<int>(outH)};
}

} // namespace quillmere::rawkit
