#include "keeper/ModeWidgets.h"

#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QPainter>

#include <algorithm>

namespace quillmere {

QMDynamicColor fixedColor(const QColor &color)
{
    const QMDynamicColor::Components c{float(color.redF()), float(color.greenF()), float(color.blueF()),
                                       float(color.alphaF())};
    return {c, c};
}

QLabel *modeLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    QLabel *label = qmLabel(text, font, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QLabel *capsuleLabel(const QString &text, const QFont &font, const QColor &fill, QWidget *parent)
{
    QLabel *label = qmLabel(text, font, parent);
    const int radius = (QFontMetrics(font).height() + 6) / 2;
    label->setStyleSheet(QStringLiteral("QLabel { color: white; background-color: rgba(%1, %2, %3, %4); "
                                        "border-radius: %5px; padding: 3px 8px; }")
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(fill.alpha())
                             .arg(radius));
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
    p.setPen(m_outline.alpha() > 0 ? QPen(m_outline, 1) : Qt::NoPen);
    p.setBrush(m_fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

StarRowView::StarRowView(int pointSize, qreal outlineOpacity, QWidget *parent)
    : QWidget(parent), m_pointSize(pointSize), m_outlineOpacity(outlineOpacity)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setRating(0);
}

void StarRowView::setRating(int rating)
{
    m_rating = std::clamp(rating, 0, 5);
    setAccessibleName(QStringLiteral("%1 of 5 stars").arg(m_rating));
    update();
}

QSize StarRowView::sizeHint() const
{
    return {5 * m_pointSize + 4, m_pointSize};
}

void StarRowView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    for (int value = 1; value <= 5; ++value) {
        const bool filled = value <= m_rating;
        const QPixmap star = qmSymbolPixmap(filled ? QStringLiteral("star.fill") : QStringLiteral("star"), m_pointSize,
                                            filled ? systemYellow : whiteAt(m_outlineOpacity), devicePixelRatioF());
        p.drawPixmap(QPointF((value - 1) * (m_pointSize + 1), 0), star);
    }
}

} // namespace quillmere
