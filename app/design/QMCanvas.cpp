/*
 * Fills the whole widget with the palette's canvas colour, resolved at every paint.
 */
#include "design/QMCanvas.h"

#include "design/QMPalette.h"

#include <QPainter>

namespace quillmere {

void QMCanvas::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), QMPalette::canvas.resolve(this));
}

} // namespace quillmere
