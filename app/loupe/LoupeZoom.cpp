/*
 * Turns a zoom choice, an image size in pixels and a view size in points into the rectangle where
 * the image is drawn, and turns drags and pinches back into a new centre or zoom. loupeGeometry
 * runs the chain: effective scale, then drawn size, then clamped centre, then rectangle, each step
 * needing the one before. The centre is a fraction of the image, 0 to 1 per axis, so it does not
 * depend on the scale. Apart from LoupeZoomState, which holds the shared zoom, everything here is
 * computed from the arguments alone.
 */
#include "loupe/LoupeZoom.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

bool positiveFinite(double value)
{
    return std::isfinite(value) && value > 0;
}

bool validSize(QSizeF size)
{
    return positiveFinite(size.width()) && positiveFinite(size.height());
}

double clampAxis(double center, double content, double view)
{
    if (!(std::isfinite(content) && std::isfinite(view) && content > view && view > 0))
        return 0.5;
    // Half the view as a fraction of the content: 500 points over 2000 give 0.125, so the centre
    // stays within 0.125 to 0.875 and no edge comes inside the view.
    const double margin = view / (content + content);
    const double value = std::isfinite(center) ? center : 0.5;
    return std::max(std::min(value, 1.0 - margin), margin);
}

double normalizedAxis(double point, double minimum, double extent)
{
    const double n = (point - minimum) / extent;
    // A NaN fails the comparison and so becomes 1, as a far click would.
    const double limited = n <= 1.0 ? n : 1.0;
    return std::max(limited, 0.0);
}

} // namespace

double usableDisplayScale(double displayScale)
{
    return positiveFinite(displayScale) ? displayScale : 1.0;
}

double LoupeZoom::effectiveScale(QSizeF pixelSize, QSizeF viewSize, double displayScale) const
{
    if (!validSize(pixelSize) || !validSize(viewSize))
        return 1.0;
    switch (m_kind) {
    case Kind::fit:
        // The tighter axis wins: 6000 x 4000 pixels in 1200 x 1000 points at display scale 2 give
        // min(0.25, 0.2) * 2 = 0.4, drawn 1200 x 800 points.
        return std::min(viewSize.height() / pixelSize.height(), viewSize.width() / pixelSize.width())
            * usableDisplayScale(displayScale);
    case Kind::actualSize: return 1.0;
    case Kind::custom:
        if (!std::isfinite(m_scale))
            return 1.0;
        return std::max(std::min(m_scale, maximumScale), minimumScale);
    }
    return 1.0;
}

LoupeZoom LoupeZoom::toggled() const
{
    return m_kind == Kind::fit ? actualSize() : fit();
}

LoupeZoom LoupeZoom::cycled() const
{
    switch (m_kind) {
    case Kind::fit: return actualSize();
    case Kind::actualSize: return custom(0.5);
    case Kind::custom: return fit();
    }
    return fit();
}

QSizeF loupeDisplaySize(QSizeF pixelSize, double scale, double displayScale)
{
    if (!validSize(pixelSize) || !positiveFinite(scale))
        return {0, 0};
    const double d = usableDisplayScale(displayScale);
    return {scale * pixelSize.width() / d, scale * pixelSize.height() / d};
}

QPointF clampLoupeCenter(QPointF center, QSizeF contentSize, QSizeF viewSize)
{
    return {clampAxis(center.x(), contentSize.width(), viewSize.width()),
            clampAxis(center.y(), contentSize.height(), viewSize.height())};
}

QPointF normalizedLoupePoint(QPointF point, QRectF rect)
{
    const QRectF r = rect.normalized();
    if (!(r.width() > 0) || !(r.height() > 0))
        return {0.5, 0.5};
    return {normalizedAxis(point.x(), r.left(), r.width()), normalizedAxis(point.y(), r.top(), r.height())};
}

LoupeGeometry loupeGeometry(const LoupeZoom &zoom, QSizeF pixelSize, QSizeF viewSize, double displayScale,
                            QPointF requestedCenter)
{
    LoupeGeometry g;
    g.scale = zoom.effectiveScale(pixelSize, viewSize, displayScale);
    g.displaySize = loupeDisplaySize(pixelSize, g.scale, displayScale);
    g.center = clampLoupeCenter(zoom.isFit() ? QPointF(0.5, 0.5) : requestedCenter, g.displaySize, viewSize);
    g.imageRect = QRectF(QPointF(viewSize.width() / 2 - g.center.x() * g.displaySize.width(),
                                 viewSize.height() / 2 - g.center.y() * g.displaySize.height()),
                         g.displaySize);
    return g;
}

QPointF pannedLoupeCenter(QPointF dragStart, QPointF translation, QSizeF displaySize, QSizeF viewSize)
{
    // Dragging right by 100 points across a drawn width of 2000 lowers the centre by 0.05. A zero
    // drawn size divides to a non-finite value, which the clamp turns into 0.5.
    const QPointF moved(dragStart.x() - translation.x() / displaySize.width(),
                        dragStart.y() - translation.y() / displaySize.height());
    return clampLoupeCenter(moved, displaySize, viewSize);
}

LoupeZoom magnifiedLoupeZoom(double startScale, double magnification, double fitScale)
{
    double product = startScale * magnification;
    // Zero times infinity is NaN; left alone, it would come out of the min and max below as the
    // lower bound.
    if (std::isnan(product))
        product = LoupeZoom::maximumScale;
    // The result is custom even when it stops at the fit scale, so it no longer follows the view's
    // size as fit does.
    return LoupeZoom::custom(std::max(std::min(1.0, fitScale), std::min(product, LoupeZoom::maximumScale)));
}

void LoupeZoomState::setZoom(const LoupeZoom &zoom)
{
    if (zoom == m_zoom)
        return;
    // Stored before the signal, so a slot that reads zoom() sees the new value.
    m_zoom = zoom;
    Q_EMIT zoomChanged();
}

} // namespace quillmere
