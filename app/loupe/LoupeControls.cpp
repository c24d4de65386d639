/*
 * Paints the loupe's small controls by hand: symbols, symbol buttons, capsule text buttons and
 * frames drawn by a supplied function. The symbol widget and the symbol button share one drawing
 * helper, and the setters schedule a repaint only when a value really changes. The buttons replace
 * the style's painting entirely, so their disabled, pressed and selected looks exist only as the
 * opacities chosen here.
 */
#include "loupe/LoupeControls.h"

#include "design/QMAccessibility.h"
#include "design/QMFixedColor.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QLabel>
#include <QPainter>

namespace quillmere {

namespace {

void drawSymbol(QWidget &widget, const QString &name, qreal pointSize, const QColor &color, qreal opacity)
{
    // The pixmap is requested for the widget's pixel ratio but drawn into a square measured in
    // logical units, so its place does not depend on the screen. A 16 point symbol in a 32 wide
    // widget starts at 8.
    const QPixmap pixmap = qmSymbolPixmap(name, pointSize, color, widget.devicePixelRatioF());
    if (pixmap.isNull())
        return;
    QPainter painter(&widget);
    painter.setOpacity(opacity);
    const QSizeF side(pointSize, pointSize);
    painter.drawPixmap(
        QRectF(QPointF((widget.width() - side.width()) / 2, (widget.height() - side.height()) / 2), side), pixmap,
        QRectF(pixmap.rect()));
}

} // namespace

// The paint function must be set, since calling an empty std::function throws; onResize may be
// left empty.
void PaintedFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    m_paint(painter, rect());
}

void PaintedFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (onResize)
        onResize();
}

QLabel *passiveLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    QLabel *label = qmColoredLabel(text, font, color, parent);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

LoupeSymbol::LoupeSymbol(const QString &name, qreal pointSize, const QColor &color, QWidget *parent)
    : QWidget(parent), m_name(name), m_pointSize(pointSize), m_color(color)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    qmAccessibilityHidden(this);
}

void LoupeSymbol::setSymbol(const QString &name, const QColor &color)
{
    if (name == m_name && color == m_color)
        return;
    m_name = name;
    m_color = color;
    update();
}

QSize LoupeSymbol::sizeHint() const
{
    // Rounded up with one pixel to spare on each side: 11 points give a 13 x 13 hint.
    const int side = qCeil(m_pointSize) + 2;
    return {side, side};
}

void LoupeSymbol::paintEvent(QPaintEvent *)
{
    drawSymbol(*this, m_name, m_pointSize, m_color, 1.0);
}

LoupeSymbolButton::LoupeSymbolButton(const QString &symbol, const QColor &color, const QString &label,
                                     const QString &help, QWidget *parent)
    : QPushButton(parent), m_symbol(symbol), m_color(color)
{
    setFlat(true);
    // Clicking must not take keyboard focus, so key presses keep going to the widget that had it.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    if (!help.isEmpty())
        setToolTip(help);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LoupeSymbolButton::setSymbol(const QString &name, const QColor &color)
{
    if (name == m_symbol && color == m_color)
        return;
    m_symbol = name;
    m_color = color;
    update();
}

void LoupeSymbolButton::paintEvent(QPaintEvent *)
{
    drawSymbol(*this, m_symbol, 16, m_color, isEnabled() ? (isDown() ? 0.6 : 1.0) : 0.35);
}

LoupeCapsuleButton::LoupeCapsuleButton(const QString &title, Style style, QWidget *parent)
    : QPushButton(title, parent), m_style(style)
{
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(QMFont::system(11, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (style == Style::chip)
        setCheckable(false);
}

void LoupeCapsuleButton::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
}

QSize LoupeCapsuleButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int horizontal = m_style == Style::chip ? 9 : 8;
    // Text 40 wide in a font 14 high makes a chip 58 x 32: 40 plus twice 9, and 24 raised to the
    // minimum.
    return {qMax(32, metrics.horizontalAdvance(text()) + 2 * horizontal), qMax(32, metrics.height() + 10)};
}

void LoupeCapsuleButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal opacity = isEnabled() ? 1.0 : 0.4;
    painter.setOpacity(opacity);
    const QFontMetrics metrics(font());
    // The capsule follows the font, not the widget: 24 high in a 32 high button, it starts 4 down,
    // and the rest is clickable margin.
    const int capsuleHeight = metrics.height() + 10;
    const QRectF capsule(0.5, (height() - capsuleHeight) / 2.0, width() - 1.0, capsuleHeight);
    // A pill is always filled faintly; a chip has a capsule only while selected.
    const double fill = m_style == Style::pill ? 0.08 : (m_selected ? 0.16 : 0.0);
    if (fill > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, qRound(255 * fill)));
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    }
    // This multiplies with the painter's opacity, so a disabled pill's text ends at 0.8 x 0.4 =
    // 0.32.
    const double textOpacity = m_style == Style::pill ? 0.8 : (m_selected ? 1.0 : 0.6);
    painter.setPen(QColor(255, 255, 255, qRound(255 * textOpacity)));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace quillmere
