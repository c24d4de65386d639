#pragma once

#include "quillmere/rawkit/RAWOrientation.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere::worker {

// EXIF orientation (1..8) for a LibRaw flip value; unknown values mean "as stored".
int orientationFromFlip(int flip) noexcept;

// The turn of focus points is shared with the application.
using OrientedPoint = rawkit::RAWOrientedPoint;
using rawkit::mapOrientedPoint;

struct StoredPixel {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const StoredPixel &, const StoredPixel &) = default;
};

// Which stored pixel shows at the displayed pixel (dx, dy); W and H are the stored sides.
StoredPixel storedPixelFor(int orientation, std::int64_t storedWidth, std::int64_t storedHeight, std::int64_t dx,
                           std::int64_t dy) noexcept;

// True for orientations whose displayed frame swaps width and height.
constexpr bool swapsSides(int orientation) noexcept
{
    return orientation >= 5 && orientation <= 8;
}

// A packed RGB8 image seen in its displayed orientation, without copying:
// the stored byte offset of a displayed pixel is linear in dx and dy.
class OrientedImage {
public:
    OrientedImage(const std::uint8_t *rgb, int storedWidth, int storedHeight, int orientation) noexcept;

    int displayedWidth() const noexcept { return m_displayedWidth; }
    int displayedHeight() const noexcept { return m_displayedHeight; }
    const std::uint8_t *pixel(std::int64_t dx, std::int64_t dy) const noexcept
    {
        return m_rgb + m_origin + dx * m_stepX + dy * m_stepY;
    }

private:
    const std::uint8_t *m_rgb;
    int m_displayedWidth;
    int m_displayedHeight;
    std::ptrdiff_t m_origin = 0;
    std::ptrdiff_t m_stepX = 0;
    std::ptrdiff_t m_stepY = 0;
};

// Receives one finished output row; false means fewer bytes were written.
using RowSink = std::function<bool(const std::uint8_t *bytes, std::size_t count)>;

// Area-weighted box filter from the displayed image to width x height,
// streamed row by row through one reused row buffer. False after a short write.
bool writePreviewRows(const OrientedImage &image, int width, int height, const RowSink &sink);

struct FocusRegion {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Where a focus crop lies in the displayed frame and where the region lies in it.
struct FocusCropGeometry {
    int width = 0;
    int height = 0;
    int nativeWidth = 0;
    int nativeHeight = 0;
    int cropX = 0;
    int cropY = 0;
    bool hasAF = false;
    double afX = 0;
    double afY = 0;
    double afWidth = 0;
    double afHeight = 0;
    friend bool operator==(const FocusCropGeometry &, const FocusCropGeometry &) = default;
};

FocusCropGeometry computeFocusCrop(int displayedWidth, int displayedHeight, const FocusRegion &region, int orientation,
                                   int edge) noexcept;

// Exact copy of the crop's displayed pixels, row by row. False after a short write.
bool writeCropRows(const OrientedImage &image, const FocusCropGeometry &crop, const RowSink &sink);

struct PreviewHeader {
    int width = 0;
    int height = 0;
    int nativeWidth = 0;
    int nativeHeight = 0;
    int orientation = 1;
    int longEdge = 0;
};

// The header lines of standard output, line feed included. The decoder text
// is "LibRaw " plus the version and is written without escaping.
std::string formatPreviewHeader(std::string_view decoder, const PreviewHeader &header);
std::string formatFocusHeader(std::string_view decoder, const FocusCropGeometry &crop, int orientation);

} // namespace quillmere::worker
