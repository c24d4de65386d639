/*
 * Draws one checkable sidebar row and answers its mouse and focus events. The checked state of
 * QAbstractButton is the selection: setSelected writes it, paintEvent reads it, and a click leaves
 * it alone because nextCheckState does nothing, so the owner must call setSelected when the step
 * changes. sizeHint and paintEvent share one horizontal layout of symbol, title and bar, and their
 * numbers must change together.
 */
#include "shell/WorkflowStepButton.h"

#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

namespace quillmere {

QString WorkflowStepButton::title(WorkflowStep step)
{
    // There is no default case, so compilers can warn when a new step lacks a title; a value
    // outside the enumeration gives an empty string.
    switch (step) {
    case WorkflowStep::scan: return tr("Scan");
    case WorkflowStep::generate: return tr("Generate Previews");
    case WorkflowStep::cull: return tr("Cull");
    case WorkflowStep::sync: return tr("Sync");
    case WorkflowStep::cleanup: return tr("Clean Up");
    }
    return {};
}

QString WorkflowStepButton::symbol(WorkflowStep step)
{
    switch (step) {
    case WorkflowStep::scan: return QStringLiteral("magnifyingglass");
    case WorkflowStep::generate: return QStringLiteral("photo.on.rectangle.angled");
    case WorkflowStep::cull: return QStringLiteral("rectangle.stack");
    case WorkflowStep::sync: return QStringLiteral("arrow.triangle.2.circlepath");
    case WorkflowStep::cleanup: return QStringLiteral("trash");
    }
    return {};
}

WorkflowStepButton::WorkflowStepButton(WorkflowStep step, QWidget *parent) : QAbstractButton(parent), m_step(step)
{
    setObjectName(QStringLiteral("step-") + toString(step));
    setText(title(step));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void WorkflowStepButton::setSelected(bool selected)
{
    setChecked(selected);
    update();
}

QSize WorkflowStepButton::sizeHint() const
{
    // Measured in the weight of the selected state, so that selecting a row needs no more width. A
    // title 80 wide gives 20 + 12 + 80 + 12 + 3 + 24 = 151.
    const QFontMetrics metrics(QMFont::system(13, QFont::DemiBold));
    return {20 + 12 + metrics.horizontalAdvance(text()) + 12 + 3 + 2 * padding,
            qMax(20, metrics.height()) + 2 * padding};
}

void WorkflowStepButton::focusInEvent(QFocusEvent *event)
{
    // The ring marks keyboard focus only; a click needs no ring.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

bool WorkflowStepButton::hitButton(const QPoint &pos) const
{
    // The corners outside the rounded shape take no clicks.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    return shape.contains(pos);
}

void WorkflowStepButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = isSelected();
    // The opacity stays set on the painter, so it fades everything drawn below.
    if (!isEnabled())
        p.setOpacity(0.45);
    const QRectF bounds = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
    if (selected)
        p.fillPath(shape, QMPalette::accent.resolve(this, 0.1));
    else if (isEnabled() && (underMouse() || isDown()))
        p.fillPath(shape, QMPalette::primaryText.resolve(this, isDown() ? 0.08 : 0.04));
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(QMPalette::accent.resolve(this, 0.6), 1.5));
        p.drawPath(shape);
    }

    const QColor foreground = selected ? QMPalette::accent.resolve(this) : QMPalette::primaryText.resolve(this);
    const qreal centreY = height() / 2.0;
    // The symbol's weight follows the selection; our symbols come in one
    // weight, so the selected one draws a little larger instead.
    const QPixmap glyph = qmSymbolPixmap(symbol(m_step), selected ? 16 : 15, foreground, devicePixelRatioF());
    if (!glyph.isNull()) {
        // The pixmap is made for the screen's pixel ratio, so its logical size is used to centre
        // it: a symbol 16 wide in the 20 wide column starts at 12 + 2 = 14.
        const QSizeF size = glyph.deviceIndependentSize();
        p.drawPixmap(QPointF(padding + (20 - size.width()) / 2, centreY - size.height() / 2), glyph);
    }
    p.setPen(foreground);
    p.setFont(QMFont::system(13, selected ? QFont::DemiBold : QFont::Normal));
    const qreal textX = padding + 20 + 12;
    // In a row 151 wide, as worked out in sizeHint, the title 80 wide gets 151 - 44 - 12 - 3 - 8 =
    // 84 and fits.
    p.drawText(QRectF(textX, 0, width() - textX - padding - 3 - 8, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (selected) {
        QPainterPath bar;
        bar.addRoundedRect(QRectF(width() - padding - 3, centreY - 8, 3, 16), 2, 2);
        p.fillPath(bar, QMPalette::accent.resolve(this));
    }
}

} // namespace quillmere
