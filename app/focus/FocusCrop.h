#pragma once

#include "focus/AFRegion.h"

#include <QImage>
#include <QPointF>
#include <QRectF>

#include <optional>

namespace quillmere {

// A square detail cut from an upright image around the focus box, with the
// box normalised to the crop (0 to 1 across its width and height) when it
// overlaps it. The geometry below is pure and refuses silently.
struct FocusCrop {
    QImage image;
    std::optional<QRectF> indicator;

    // A normalised point of the recorded frame in the upright image; an
    // orientation outside 2 to 8 leaves it as it is.
    static QPointF mapPoint(int orientation, double x, double y);
    // A normalised rectangle of the upright image in the recorded frame;
    // none for an orientation outside 1 to 8 or a rectangle not within 0 to 1.
    static std::optional<QRectF> mapRect(int orientation, const QRectF &rect);
    // The region's box in pixels of an upright image of the target size;
    // none when the region is absent or its box leaves its recorded frame.
    static std::optional<QRectF> targetRect(const std::optional<AFRegion> &region, int orientation, double targetWidth,
                                            double targetHeight);
    // The crop of side pixels (12000 at most) centred on the box, or on the
    // image's centre without one, moved to lie wholly inside the image.
    static std::optional<FocusCrop> make(const QImage &source, const std::optional<AFRegion> &region, int orientation,
                                         int side);
};

} // namespace quillmere
