/*
 * Places a focus box on an upright image and cuts a detail around it. make asks targetRect for the
 * box in image pixels, and targetRect sends two corners of the recorded box through mapPoint.
 * mapRect goes the other way, from the upright image to the recorded frame. Nothing here holds
 * state.
 */
#include "focus/FocusCrop.h"

#include "imaging/ImageLimits.h"

#include <quillmere/rawkit/RAWOrientation.h>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

// Takes opposite corners in any order, since a turn or mirroring can move the top-left corner to
// another side.
QRectF boundingRect(QPointF a, QPointF b)
{
    const double x = std::min(a.x(), b.x());
    const double y = std::min(a.y(), b.y());
    return QRectF(x, y, std::abs(a.x() - b.x()), std::abs(a.y() - b.y()));
}

} // namespace

QPointF FocusCrop::mapPoint(int orientation, double x, double y)
{
    const rawkit::RAWOrientedPoint p = rawkit::mapOrientedPoint(orientation, x, y);
    return {p.x, p.y};
}

std::optional<QRectF> FocusCrop::mapRect(int orientation, const QRectF &rect)
{
    if (orientation < 1 || orientation > 8)
        return std::nullopt;
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h))
        return std::nullopt;
    // The edges are included, so the full rectangle 0, 0, 1, 1 is accepted, while a width or
    // height of zero is not.
    if (!(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= 1 && y + h <= 1))
        return std::nullopt;
    // A quarter turn is undone by the opposite one; the rest undo themselves.
    const int inverse = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
    return boundingRect(mapPoint(inverse, x, y), mapPoint(inverse, x + w, y + h));
}

std::optional<QRectF> FocusCrop::targetRect(const std::optional<AFRegion> &region, int orientation, double targetWidth,
                                            double targetHeight)
{
    // Only a box that lies wholly inside its recorded frame is placed.
    const std::optional<AFRegion> inside = AFRegion::validated(region);
    if (!inside)
        return std::nullopt;
    const AFRegion &r = *inside;
    // Dividing by the recorded grid makes the box independent of the image's size. With
    // orientation 1, a 600 by 400 box at 1500, 1000 in a 6000 by 4000 grid lands on a 3000 by 2000
    // image as 300 by 200 at 750, 500.
    const double W = static_cast<double>(r.imageWidth);
    const double H = static_cast<double>(r.imageHeight);
    const QPointF a = mapPoint(orientation, r.x / W, r.y / H);
    const QPointF b = mapPoint(orientation, (r.x + r.width) / W, (r.y + r.height) / H);
    const QRectF unit = boundingRect(a, b);
    return QRectF(unit.x() * targetWidth, unit.y() * targetHeight, unit.width() * targetWidth,
                  unit.height() * targetHeight);
}

std::optional<FocusCrop> FocusCrop::make(const QImage &source, const std::optional<AFRegion> &region, int orientation,
                                         int side)
{
    if (side <= 0)
        return std::nullopt;
    const int w = source.width();
    const int h = source.height();
    if (!ImageLimits::withinPixelLimits(w, h))
        return std::nullopt;

    const std::optional<QRectF> box = targetRect(region, orientation, w, h);
    const int edge = std::min(side, ImageLimits::maxPixelSide);
    const int cropWidth = std::min(edge, w);
    const int cropHeight = std::min(edge, h);
    const QPointF centre = box ? box->center() : QPointF(w / 2.0, h / 2.0);
    // Slides the crop back inside the image. With a limit of 3000 and a crop of 1000, centre 2900
    // gives 2400, lowered to 2000, and centre 100 gives -400, raised to 0. The crop is never
    // larger than the limit, so both bounds can hold.
    const auto origin = [](double centre, int crop, int limit) {
        double value = std::round(centre - crop * 0.5);
        value = std::min(value, static_cast<double>(limit - crop));
        return static_cast<int>(std::max(value, 0.0));
    };
    const int originX = origin(centre.x(), cropWidth, w);
    const int originY = origin(centre.y(), cropHeight, h);

    FocusCrop crop;
    crop.image = source.copy(originX, originY, cropWidth, cropHeight);
    if (crop.image.isNull())
        return std::nullopt;
    // The box is clipped to the cut and then measured from its corner. A 300 by 200 box at 750,
    // 500 in a 1000 by 1000 crop starting at 400, 100 becomes 0.35, 0.4, 0.3, 0.2.
    if (box) {
        const QRectF cut(originX, originY, cropWidth, cropHeight);
        const QRectF overlap = box->intersected(cut);
        if (!overlap.isEmpty())
            crop.indicator = QRectF((overlap.x() - originX) / cropWidth, (overlap.y() - originY) / cropHeight,
                                    overlap.width() / cropWidth, overlap.height() / cropHeight);
    }
    return crop;
}

} // namespace quillmere
