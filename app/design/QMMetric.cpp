/*
 * Shows a figure with a symbol above it and a caption below, inside a panel. The figure is drawn
 * by a text widget that first shrinks its font to fit the width and, once at its smallest scale,
 * elides what is left. Size and elision are worked out again from the current width at each paint,
 * so a resize needs no stored state.
 */
#include "design/QMMetric.h"

#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace quillmere {

QMFittingText::QMFittingText(const QString &text, const QFont &font, qreal minimumScale, QWidget *parent)
    : QWidget(parent), m_text(text), m_font(font), m_minimumScale(minimumScale)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void QMFittingText::setText(const QString &text)
{
    m_text = text;
    // The accessible name carries the full text even when the drawn text is elided.
    setAccessibleName(text);
    updateGeometry();
    update();
}

QFont QMFittingText::fontAt(qreal pixelSize) const
{
    QFont f = m_font;
    // QFont takes whole pixel sizes above zero, so the size is rounded down and kept at 1 or more.
    f.setPixelSize(qMax(1, static_cast<int>(std::floor(pixelSize))));
    return f;
}

// Scales the font by the ratio of available to needed width, but not below the minimum scale. At
// 30 pixels with a scale of 0.6, text 150 wide in a width of 100 gets 20; in a width of 80 it
// would need 16 and gets 18. The base font must be sized in pixels, as QFont reports -1 for one
// sized in points.
qreal QMFittingText::effectivePixelSize() const
{
    const qreal full = m_font.pixelSize();
    const qreal textWidth = QFontMetricsF(fontAt(full)).horizontalAdvance(m_text);
    if (textWidth <= width() || textWidth <= 0)
        return full;
    const qreal fitted = full * width() / textWidth;
    return std::floor(qMax(full * m_minimumScale, fitted));
}

QString QMFittingText::displayedText() const
{
    // Measures with the same font that paintEvent draws with, so the ellipsis falls where the
    // drawn text runs out of room.
    const QFontMetricsF metrics(fontAt(effectivePixelSize()));
    return metrics.elidedText(m_text, Qt::ElideRight, width());
}

QSize QMFittingText::sizeHint() const
{
    const QFontMetricsF metrics(m_font);
    return QSize(qCeil(metrics.horizontalAdvance(m_text)), qCeil(metrics.height()));
}

QSize QMFittingText::minimumSizeHint() const
{
    // Zero minimum width lets a layout squeeze the text so that shrinking can take place. The
    // height stays that of the full-size font, so the row does not jump as the text scales.
    return QSize(0, qCeil(QFontMetricsF(m_font).height()));
}

void QMFittingText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(fontAt(effectivePixelSize()));
    p.setPen(palette().color(foregroundRole()));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, displayedText());
}

QMMetric::QMMetric(const QString &value, const QString &label, const QString &symbol, QWidget *parent)
    : QMPanel(nullptr, parent)
{
    setObjectName(QStringLiteral("QMMetric"));
    auto *holder = new QWidget;
    auto *stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    m_symbol = new QMSymbolView(symbol, 16, QMPalette::accent, QSize(16, 16), holder);
    stack->addWidget(m_symbol, 0, Qt::AlignLeft);

    // The desktop's interface font stands in for a rounded design; digits of
    // the common interface families are tabular already.
    m_value = new QMFittingText(value, QMFont::system(30, QFont::Medium), 0.6, holder);
    m_value->setObjectName(QStringLiteral("value"));
    stack->addWidget(m_value);

    m_label = qmLabel(label, QMFont::style(QMTextStyle::callout), holder);
    m_label->setObjectName(QStringLiteral("label"));
    qmSetSecondary(m_label);
    stack->addWidget(m_label);

    setContent(holder);
    qmAccessibilityCombine(this);
}

} // namespace quillmere
