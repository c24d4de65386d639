/*
 * Draws a key name centred on a rounded cap sized to its text. Fill, outline and text all derive
 * from the widget's WindowText colour, so the cap follows its palette.
 */
#include "design/QMKey.h"

#include "design/QMAccessibility.h"
#include "design/QMText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace quillmere {

QMKey::QMKey(const QString &text, QWidget *parent) : QWidget(parent), m_text(text)
{
    setObjectName(QStringLiteral("QMKey"));
    setFont(QMFont::monospaced(10, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    qmAccessibilityHidden(this);
}

QSize QMKey::sizeHint() const
{
    const QFontMetricsF metrics(font());
    // An advance of 7.2 gives 8 + 10 = 18, which is raised to the minimum of 20; an advance of
    // 23.4 gives 34.
    const int w = qCeil(metrics.horizontalAdvance(m_text)) + 2 * horizontalPadding;
    return QSize(qMax(minimumSide, w), qMax(minimumSide, qCeil(metrics.height())));
}

void QMKey::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor primary = palette().color(QPalette::WindowText);
    const qreal alpha = primary.alphaF();
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    // Scales the text colour's own alpha instead of replacing it: a text alpha of 0.8 gives a fill
    // of 0.048.
    primary.setAlphaF(static_cast<float>(alpha * fillOpacity));
    p.fillPath(shape, primary);
    primary.setAlphaF(static_cast<float>(alpha * outlineOpacity));
    p.setPen(QPen(primary, 1.0));
    // The outline is inset by half its pen width, and its radius shrinks by the same amount to
    // stay parallel to the fill's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, m_text);
}

} // namespace quillmere
