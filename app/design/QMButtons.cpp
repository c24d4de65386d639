/*
 * Paints the application's own buttons. The prominent, link, symbol and label buttons draw
 * themselves entirely, reading the pressed, hovered, focused and enabled states at each paint and
 * sharing the small helpers below; the menu button leaves the drawing to the style and only makes
 * room for its arrow. Where a class measures itself in sizeHint(), its paintEvent uses the same
 * widths and gaps, so the two must be changed together or the text is cut off or sits off centre.
 */
#include "design/QMButtons.h"

#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace quillmere {

namespace {

void drawSymbol(QPainter &p, const QWidget *widget, const QString &name, qreal pointSize, const QColor &color,
                QPointF centre)
{
    const QPixmap pixmap = qmSymbolPixmap(name, pointSize, color, widget->devicePixelRatioF());
    if (pixmap.isNull())
        return;
    // The pixmap is made for the screen's pixel ratio, so its size is taken in logical units: 32
    // pixels at ratio 2 are centred as 16.
    const QSizeF size = pixmap.deviceIndependentSize();
    p.drawPixmap(QPointF(centre.x() - size.width() / 2, centre.y() - size.height() / 2), pixmap);
}

qreal stateOpacity(const QWidget *widget)
{
    // Disabled buttons draw everything at half strength, the fill as well as the text.
    return widget->isEnabled() ? 1.0 : 0.5;
}

void drawFocusRing(QPainter &p, const QWidget *widget, const QRectF &shape, qreal radius)
{
    if (!widget->hasFocus())
        return;
    p.setPen(QPen(QMPalette::accent.resolve(widget, 0.6), 2));
    p.setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on its path, so an inset of 1 keeps the whole ring inside the
    // widget, which would clip the rest.
    p.drawRoundedRect(shape.adjusted(1, 1, -1, -1), radius, radius);
}

} // namespace

// --- prominent ---

QMProminentButton::QMProminentButton(const QString &symbol, const QString &text, QWidget *parent)
    : QPushButton(text, parent), m_symbol(symbol)
{
    setFont(QMFont::system(QMFont::bodySize, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize QMProminentButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // A slot of 16 for the symbol and a gap of 7 before the text; without a symbol the text takes
    // the full content width.
    const int symbolWidth = m_symbol.isEmpty() ? 0 : 16 + 7;
    // The label's own 12-point inset plus the bezel's margin on each side.
    return {symbolWidth + metrics.horizontalAdvance(text()) + 2 * (horizontalPadding + 8), controlHeight};
}

void QMProminentButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(stateOpacity(this));
    const QRectF bounds = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
    QColor fill = QMPalette::actionTint.resolve(this);
    // Pressed is tested first, since the pointer is usually over the button then as well.
    if (isDown())
        fill = fill.darker(120);
    else if (underMouse() && isEnabled())
        fill = fill.lighter(108);
    p.fillPath(shape, fill);
    drawFocusRing(p, this, bounds, cornerRadius);

    const QFontMetrics metrics(font());
    const int symbolWidth = m_symbol.isEmpty() ? 0 : 16 + 7;
    const qreal contentWidth = symbolWidth + metrics.horizontalAdvance(text());
    // Symbol and text are centred as one block. At width 200 with a text of 100 the content is 123
    // wide, so x is 38.5, the symbol is centred at 46.5 and the text starts at 61.5.
    qreal x = (width() - contentWidth) / 2;
    if (!m_symbol.isEmpty()) {
        drawSymbol(p, this, m_symbol, 15, Qt::white, QPointF(x + 8, height() / 2.0));
        x += symbolWidth;
    }
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// --- link ---

QMLinkButton::QMLinkButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    setFont(QMFont::system(QMFont::bodySize));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFlat(true);
}

QSize QMLinkButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 4};
}

void QMLinkButton::enterEvent(QEnterEvent *event)
{
    // The underline depends on hovering, so entering and leaving both have to ask for a repaint.
    m_hovering = true;
    update();
    QPushButton::enterEvent(event);
}

void QMLinkButton::leaveEvent(QEvent *event)
{
    m_hovering = false;
    update();
    QPushButton::leaveEvent(event);
}

void QMLinkButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setOpacity(stateOpacity(this));
    QFont f = font();
    // Keyboard focus shows as the same underline instead of a ring; a disabled link does not react
    // to the pointer.
    f.setUnderline((m_hovering && isEnabled()) || hasFocus());
    p.setFont(f);
    p.setPen(QMPalette::accent.resolve(this, isDown() ? 0.7 : 1.0));
    // The inset of 2 on each side is the 4 that sizeHint() adds to the text's width.
    p.drawText(rect().adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// --- symbol ---

QMSymbolButton::QMSymbolButton(const QString &symbol, const QString &label, qreal pointSize,
                               const QMDynamicColor &color, QWidget *parent)
    : QPushButton(parent), m_symbol(symbol), m_pointSize(pointSize), m_color(color)
{
    // The button shows no text, so the label reaches the user through screen readers and the
    // tooltip.
    setAccessibleName(label);
    setToolTip(label);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Keeps the area to click usable even when the symbol is small.
    setMinimumSize(minimumSide, minimumSide);
}

void QMSymbolButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(stateOpacity(this));
    const QRectF bounds = QRectF(rect());
    // The backdrop appears only while hovered or pressed; at rest the symbol stands alone.
    // Pressing doubles its opacity from 0.06 to 0.12.
    if ((underMouse() && isEnabled()) || isDown()) {
        QPainterPath shape;
        shape.addRoundedRect(bounds, 6, 6);
        p.fillPath(shape, QMPalette::primaryText.resolve(this, isDown() ? 0.12 : 0.06));
    }
    drawFocusRing(p, this, bounds, 6);
    drawSymbol(p, this, m_symbol, m_pointSize, m_color.resolve(this), bounds.center());
}

// --- label ---

QMLabelButton::QMLabelButton(const QString &symbol, const QString &text, const QFont &font, QWidget *parent)
    : QPushButton(text, parent), m_symbol(symbol)
{
    setFont(font);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // Takes the width its row offers, so the area to click reaches beyond the end of the text.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize QMLabelButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The symbol's square follows the font: at a text height of 16 it is 18 wide, and paintEvent
    // draws a 16-point symbol centred at 9 in it.
    const int symbolSide = metrics.height() + 2;
    return {symbolSide + spacing + metrics.horizontalAdvance(text()) + 4, qMax(minimumHeight, metrics.height() + 8)};
}

QSize QMLabelButton::minimumSizeHint() const
{
    // Keeps layouts from squeezing the button until its text is cut off.
    return sizeHint();
}

void QMLabelButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(stateOpacity(this));
    const QColor color = QMPalette::secondaryText.resolve(this, isDown() ? 0.7 : 1.0);
    const QFontMetrics metrics(font());
    const int symbolSide = metrics.height() + 2;
    drawSymbol(p, this, m_symbol, symbolSide - 2, color, QPointF(symbolSide / 2.0, height() / 2.0));
    QFont f = font();
    f.setUnderline(hasFocus());
    p.setFont(f);
    // Hovering changes only the text's colour; the symbol above keeps the secondary one.
    p.setPen((underMouse() && isEnabled()) ? QMPalette::primaryText.resolve(this) : color);
    p.drawText(QRectF(symbolSide + spacing, 0, width() - symbolSide - spacing, height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- QMMenuButton ----

QMMenuButton::QMMenuButton(QWidget *parent) : QToolButton(parent)
{
    // A click anywhere on the button opens the menu at once, so the arrow is a hint and not a
    // separate target.
    setPopupMode(QToolButton::InstantPopup);
}

QStyleOptionToolButton QMMenuButton::labelOption() const
{
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // The style would draw the arrow over the label's corner.
    option.features &= ~QStyleOptionToolButton::HasMenu;
    return option;
}

QSize QMMenuButton::sizeHint() const
{
    // The label's own size, and the arrow's room beside it.
    const QSize label = QToolButton::sizeHint();
    return {label.width() + arrowGap + arrowWidth, label.height()};
}

QSize QMMenuButton::minimumSizeHint() const
{
    // The arrow's room belongs to the minimum too, or a narrow layout would push the label under
    // it.
    return sizeHint();
}

QRect QMMenuButton::arrowRect() const
{
    // Half the style's button margin plus 2 keeps the arrow clear of the bevel's right edge.
    const int margin = style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, this) / 2 + 2;
    return {width() - margin - arrowWidth, (height() - arrowWidth) / 2, arrowWidth, arrowWidth};
}

void QMMenuButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option = labelOption();
    // The bevel over the whole button, the label in what the arrow leaves.
    QStyleOptionToolButton bevel = option;
    // Text and icon are cleared for the bevel only; otherwise the label would be drawn twice, once
    // across the arrow's space.
    bevel.text.clear();
    bevel.icon = QIcon();
    painter.drawComplexControl(QStyle::CC_ToolButton, bevel);
    // Moves only the right edge, so the label is laid out in the space left of the arrow, half a
    // gap away from it.
    option.rect.setRight(arrowRect().left() - arrowGap / 2);
    painter.drawControl(QStyle::CE_ToolButtonLabel, option);
    QStyleOption arrow;
    arrow.initFrom(this);
    // Set after initFrom(), which fills in the whole widget's rectangle.
    arrow.rect = arrowRect();
    painter.drawPrimitive(QStyle::PE_IndicatorArrowDown, arrow);
}

} // namespace quillmere
