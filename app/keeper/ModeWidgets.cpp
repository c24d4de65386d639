/*
 * Supplies the small widgets and helpers shared by screens of this kind: text styles, buttons,
 * capsule labels, a rounded background and a row of stars. The two painted widgets draw themselves
 * from stored values, so a change of value has to be followed by a repaint.
 */
#include "keeper/ModeWidgets.h"

#include "catalogue/RatingRecord.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QLayout>
#include <QPainter>

namespace quillmere {

QFont callout(QFont::Weight weight)
{
    return QMFont::style(QMTextStyle::callout, weight);
}

QFont calloutDigits(QFont::Weight weight)
{
    return QMFont::monospaced(QMFont::calloutSize, weight);
}

QPushButton *borderedButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    // Without focus a button cannot take key presses, so the keyboard stays with the screen even
    // after a click.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// Empties the layout but keeps the layout itself. Widgets are deleted at once, not later, so it
// must not run from a signal of a widget inside the layout.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        // Deleting a layout item does not delete its widget, so that is done separately. For a
        // nested layout the item is the layout itself: its contents go first, then the delete
        // below frees it.
        if (QWidget *w = item->widget())
            delete w;
        else if (QLayout *inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

QLabel *capsuleLabel(const QString &text, const QFont &font, const QColor &fill, QWidget *parent)
{
    QLabel *label = qmLabel(text, font, parent);
    // Half the label's height, which is the text plus 3 pixels of padding above and below: a font
    // height of 18 gives (18 + 6) / 2 = 12 and fully round ends.
    const int radius = (QFontMetrics(font).height() + 6) / 2;
    label->setStyleSheet(QStringLiteral("QLabel { color: white; background-color: rgba(%1, %2, %3, %4); "
                                        "border-radius: %5px; padding: 3px 8px; }")
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(fill.alpha())
                             .arg(radius));
    // The radius suits this one height, so a layout must not stretch the label, or the ends would
    // no longer be half circles.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

RoundedPanel::RoundedPanel(const QColor &fill, qreal radius, QWidget *parent)
    : QWidget(parent), m_fill(fill), m_radius(radius)
{
}

void RoundedPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // An outline with zero alpha means no outline, and the pen is left out altogether.
    p.setPen(m_outline.alpha() > 0 ? QPen(m_outline, 1) : Qt::NoPen);
    p.setBrush(m_fill);
    // The half-pixel inset puts the centre of a 1-wide pen in the middle of the edge pixels, so
    // the line is crisp and not cut off.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

StarRowView::StarRowView(int pointSize, qreal outlineOpacity, QWidget *parent)
    : QWidget(parent), m_pointSize(pointSize), m_outlineOpacity(outlineOpacity)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setRating(0);
}

void StarRowView::setRating(std::int64_t rating)
{
    m_rating = int(RatingRecord::clampedStars(rating));
    // The stars are only painted, so this name is what a screen reader has to go by.
    setAccessibleName(QStringLiteral("%1 of 5 stars").arg(m_rating));
    update();
}

QSize StarRowView::sizeHint() const
{
    // Five stars with four gaps of 1 between them: at size 10 that is 54. paintEvent steps by 11,
    // so the last star starts at 44 and ends exactly at 54.
    return {5 * m_pointSize + 4, m_pointSize};
}

void StarRowView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    for (int value = 1; value <= 5; ++value) {
        const bool filled = value <= m_rating;
        // Passing the device pixel ratio keeps the stars sharp on high-density screens. With a
        // rating of 3, stars 1 to 3 are filled and 4 and 5 are outlines.
        const QPixmap star = qmSymbolPixmap(filled ? QStringLiteral("star.fill") : QStringLiteral("star"), m_pointSize,
                                            filled ? systemYellow : qmWhiteAt(m_outlineOpacity), devicePixelRatioF());
        p.drawPixmap(QPointF((value - 1) * (m_pointSize + 1), 0), star);
    }
}

} // namespace quillmere
