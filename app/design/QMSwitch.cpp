/*
 * Paints a checkable button as a track and knob, leaving toggling, keyboard and focus handling to
 * QAbstractButton. All geometry derives from the track rectangle.
 */
#include "design/QMSwitch.h"

#include "design/QMPalette.h"

#include <QPainter>
#include <QPainterPath>

namespace quillmere {

QMSwitch::QMSwitch(const QString &accessibleLabel, QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setText(accessibleLabel);
    setAccessibleName(accessibleLabel);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void QMSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before any drawing, so it fades track, knob and focus ring alike.
    if (!isEnabled())
        painter.setOpacity(0.5);
    // Centred if the widget is larger, then inset for the pen: 38 by 22 becomes 37 by 21, with a
    // radius of 10.5.
    const QRectF track = QRectF(0, 0, trackWidth, trackHeight)
                             .translated((width() - trackWidth) / 2.0, (height() - trackHeight) / 2.0)
                             .adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    const QColor fill = isChecked() ? QMPalette::actionTint.resolve(this) : QMPalette::inset.resolve(this);
    painter.setPen(QPen(QMPalette::stroke.resolve(this), 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);

    // Leaves a gap of 2 on every side: the knob is 17 wide, at x 2.5 when off and 18.5 when on.
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));

    if (hasFocus()) {
        painter.setPen(QPen(QMPalette::accent.resolve(this), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5, radius + 1.5);
    }
}

} // namespace quillmere
