#pragma once

#include <QPainterPath>
#include <QRect>

class QImage;
class QPainter;

namespace quillmere {

// A rectangle with corners of `radius` points.
QPainterPath roundedPath(const QRectF &rect, qreal radius);

// The image fitted whole and centred in area, on black.
void drawFittedPicture(QPainter &painter, const QRect &area, const QImage &image);

// A photograph tile's picture: the image fitted whole and centred in area,
// the tile clipped to its rounded shape and black where the photograph's
// shape differs from the tile's.
void drawRoundedTilePicture(QPainter &painter, const QRect &area, const QImage &image);

} // namespace quillmere
