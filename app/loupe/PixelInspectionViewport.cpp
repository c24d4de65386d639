/*
 * Paints an image pixel for pixel and lets the user drag it about. The position is kept in
 * m_center as a fraction of the image, so it stays meaningful when the view or the display scale
 * changes. Painting and dragging both use displaySize and clampedCenter, so they agree on how far
 * the image can go. A press is only recorded; moving past the threshold turns it into a drag, and
 * the release ends it.
 */
#include "loupe/PixelInspectionViewport.h"

#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

qreal clampAxis(qreal center, qreal content, qreal view)
{
    // Written as negations so that NaN also ends up here. Past this point half is below 0.5, which
    // keeps the bounds of the clamp in order.
    if (!(content > view) || !(view > 0))
        return 0.5;
    const qreal value = std::isfinite(center) ? center : 0.5;
    // Half the view as a fraction of the content: a view of 400 on a content of 1000 gives 0.2, so
    // the centre may lie from 0.2 to 0.8.
    const qreal half = view / (2 * content);
    return std::clamp(value, half, 1 - half);
}

// Halves away from zero, as the device-pixel grid is meant.
qreal snapped(qreal value, qreal scale)
{
    // At scale 2, 10.3 points are 20.6 device pixels, which round to 21 and return as 10.5 points.
    // The scale must not be zero; layout passes one that went through usableScale.
    return std::round(value * scale) / scale;
}

} // namespace

PixelInspectionViewport::PixelInspectionViewport(QImage image, std::optional<QRectF> indicator, QColor indicatorColor,
                                                 QWidget *parent)
    : QWidget(parent), m_image(std::move(image)), m_indicator(indicator), m_indicatorColor(indicatorColor)
{
    setObjectName(QStringLiteral("pixelInspectionViewport"));
    setAccessibleName(QStringLiteral("Focus detail at actual pixels. Drag to pan."));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCursor(Qt::OpenHandCursor);
}

void PixelInspectionViewport::setIndicator(std::optional<QRectF> indicator)
{
    m_indicator = indicator;
    update();
}

QSize PixelInspectionViewport::sizeHint() const
{
    return displaySize(m_image.size(), displayScale()).toSize();
}

qreal PixelInspectionViewport::usableScale(qreal displayScale)
{
    return std::isfinite(displayScale) && displayScale > 0 ? displayScale : 1.0;
}

QSizeF PixelInspectionViewport::displaySize(QSize pixels, qreal displayScale)
{
    const qreal scale = usableScale(displayScale);
    // 3000 by 2000 pixels at scale 2 take 1500 by 1000 points.
    return {pixels.width() / scale, pixels.height() / scale};
}

QPointF PixelInspectionViewport::clampedCenter(QPointF center, QSizeF content, QSizeF view)
{
    return {clampAxis(center.x(), content.width(), view.width()),
            clampAxis(center.y(), content.height(), view.height())};
}

PixelInspectionViewport::Layout PixelInspectionViewport::layout(QSize pixels, QSizeF view, QPointF center,
                                                                qreal displayScale,
                                                                const std::optional<QRectF> &indicator)
{
    const qreal scale = usableScale(displayScale);
    const QSizeF size = displaySize(pixels, scale);
    const QPointF c = clampedCenter(center, size, view);
    // Puts the centre point in the middle of the view. For a view of 400 and an image of 1000
    // points, centre 0.2 gives 0, the left edge, and 0.8 gives -600, which brings the right edge
    // to 400.
    const qreal x = snapped(view.width() * 0.5 - c.x() * size.width(), scale);
    const qreal y = snapped(view.height() * 0.5 - c.y() * size.height(), scale);
    Layout result{QRectF(QPointF(x, y), size), std::nullopt};
    // Measured from the snapped origin, so the outline shifts together with the image.
    if (indicator)
        result.indicator = QRectF(x + size.width() * indicator->x(), y + size.height() * indicator->y(),
                                  indicator->width() * size.width(), indicator->height() * size.height());
    return result;
}

qreal PixelInspectionViewport::displayScale() const
{
    return usableScale(devicePixelRatioF());
}

void PixelInspectionViewport::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The scale of the device actually painted on: a screen, or an image
    // rendered at another ratio.
    const QPaintDevice *device = p.paintEngine() ? p.paintEngine()->paintDevice() : p.device();
    const qreal scale = usableScale(device ? device->devicePixelRatioF() : devicePixelRatioF());
    const Layout placed = layout(m_image.size(), size(), m_center, scale, m_indicator);
    p.setClipRect(rect());
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // The ratio is set on a copy, leaving m_image as it was. Matching it to the device's makes
    // drawImage cover one device pixel with each image pixel.
    QImage shown = m_image;
    shown.setDevicePixelRatio(scale);
    p.drawImage(placed.image.topLeft(), shown);
    if (placed.indicator) {
        QPen pen(m_indicatorColor, 1);
        // The pen is one point wide, not one device pixel, so at scale 2 the outline is two device
        // pixels thick.
        pen.setCosmetic(false);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRect(*placed.indicator);
    }
}

void PixelInspectionViewport::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressAt = event->position();
    event->accept();
}

void PixelInspectionViewport::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressAt)
        return QWidget::mouseMoveEvent(event);
    // Measured from the press, not from the last move, so clamping loses nothing: after pulling
    // past an edge, the image moves again only once the pointer is back where the edge was
    // reached.
    const QPointF translation = event->position() - *m_pressAt;
    // A move of (2, 3) is about 3.6 points and is ignored; (3, 3) is about 4.2 and starts the
    // drag. Once started, returning close to the press still pans.
    if (!m_dragStart && std::hypot(translation.x(), translation.y()) < dragThreshold)
        return;
    const QSizeF content = displaySize(m_image.size(), displayScale());
    if (!m_dragStart) {
        // From the centre actually shown, so a view that grew since the
        // last drag does not make the image jump.
        m_dragStart = clampedCenter(m_center, content, size());
        setCursor(Qt::ClosedHandCursor);
    }
    // Subtracted because pulling the image right reveals what lies to its left: 100 points on a
    // content of 1000 take the centre from 0.5 to 0.4. An empty image makes the division
    // meaningless, but clampedCenter then answers 0.5.
    m_center = clampedCenter(QPointF(m_dragStart->x() - translation.x() / content.width(),
                                     m_dragStart->y() - translation.y() / content.height()),
                             content, size());
    update();
    event->accept();
}

void PixelInspectionViewport::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    // m_center is kept, so the next drag continues from the position reached.
    m_pressAt.reset();
    m_dragStart.reset();
    setCursor(Qt::OpenHandCursor);
    event->accept();
}

} // namespace quillmere
