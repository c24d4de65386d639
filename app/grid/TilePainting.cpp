/*
 * Paints an image letterboxed on black, with a rounded clip for tiles.
 */
#include "grid/TilePainting.h"

#include <QImage>
#include <QPainter>

namespace quillmere {

QPainterPath roundedPath(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

void drawFittedPicture(QPainter &painter, const QRect &area, const QImage &image)
{
    painter.fillRect(area, Qt::black);
    // A 300 by 200 image in a 150 by 150 area becomes 150 by 100, with 25 black rows above and
    // below.
    const QSize fitted = image.size().scaled(area.size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), fitted);
    target.moveCenter(area.center());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
}

void drawRoundedTilePicture(QPainter &painter, const QRect &area, const QImage &image)
{
    painter.setRenderHint(QPainter::Antialiasing);
    // The clip stays set on return, so a caller that paints on must save and restore the painter.
    painter.setClipPath(roundedPath(area, 8));
    drawFittedPicture(painter, area, image);
}

} // namespace quillmere
