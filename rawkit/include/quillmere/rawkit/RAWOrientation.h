#pragma once

// Where a point of an image as stored lands once its EXIF orientation is
// applied. The worker crops around focus points with it and the application
// draws them with it, so both must turn points the same way. Keep it free of
// Qt and of anything else the worker does not link.

namespace quillmere::rawkit {

// A point in fractions of an image's width and height, origin top left.
struct RAWOrientedPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const RAWOrientedPoint &, const RAWOrientedPoint &) = default;
};

// A point of the stored frame to the same point of the displayed frame for
// EXIF orientation 2 to 8 (the inverse of the pixel lookup); any other
// orientation leaves it as stored.
constexpr RAWOrientedPoint mapOrientedPoint(int orientation, double x, double y) noexcept
{
    switch (orientation) {
    case 2: return {1 - x, y};
    case 3: return {1 - x, 1 - y};
    case 4: return {x, 1 - y};
    case 5: return {y, x};
    case 6: return {1 - y, x};
    case 7: return {1 - y, 1 - x};
    case 8: return {y, 1 - x};
    default: return {x, y};
    }
}

} // namespace quillmere::rawkit
