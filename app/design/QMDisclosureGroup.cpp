/*
 * Builds a collapsible section from a clickable header row and a holder around the content. The
 * group owns the open state: a click on the row passes the opposite state to setExpanded, which
 * stores it, has apply push it to the chevron, the accessibility value and the holder's
 * visibility, and then emits expandedChanged. The row stores only its hover flag and reads the
 * enabled, pressed and focus state from Qt while painting.
 */
#include "design/QMDisclosureGroup.h"

#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmere {

// A null label is allowed: the row then holds just the chevron, and label() returns null.
QMDisclosureButtonLabel::QMDisclosureButtonLabel(QWidget *label, QWidget *parent)
    : QAbstractButton(parent), m_label(label)
{
    setObjectName(QStringLiteral("QMDisclosureButtonLabel"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setMinimumHeight(QMDisclosureGroupStyle::rowMinimumHeight);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(QMDisclosureGroupStyle::rowHorizontalPadding, 0,
                            QMDisclosureGroupStyle::rowHorizontalPadding, 0);
    row->setSpacing(QMDisclosureGroupStyle::rowSpacing);
    // Caption-size chevron in a 12-point-wide frame.
    m_chevron = new QMSymbolView(
        QString::fromLatin1(QMDisclosureGroupStyle::collapsedSymbol), QMFont::captionSize, QMPalette::primaryText,
        QSize(QMDisclosureGroupStyle::chevronWidth, QMDisclosureGroupStyle::rowMinimumHeight), this);
    row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    if (label) {
        label->setParent(this);
        // Clicks on the label belong to the row.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label, 0, Qt::AlignVCenter);
    }
    // The stretch takes the spare width, which keeps the chevron and label at the leading edge
    // however wide the row grows.
    row->addStretch(1);
    updateOpacity();
}

bool QMDisclosureButtonLabel::isHighlighted() const
{
    return isEnabled() && (m_hovering || isDown());
}

qreal QMDisclosureButtonLabel::rowOpacity() const
{
    return isEnabled() ? 1.0 : QMDisclosureButtonStyle::disabledOpacity;
}

void QMDisclosureButtonLabel::setExpandedAppearance(bool expanded)
{
    m_chevron->setSymbolName(QString::fromLatin1(expanded ? QMDisclosureGroupStyle::expandedSymbol
                                                          : QMDisclosureGroupStyle::collapsedSymbol));
    qmAccessibilityValue(this, expanded ? tr("Expanded") : tr("Collapsed"));
}

QSize QMDisclosureButtonLabel::sizeHint() const
{
    QSize s = layout() ? layout()->sizeHint() : QSize();
    // Only the height has a floor: a layout hint of 120 x 28 becomes 120 x 36, while 120 x 44
    // stays as it is.
    return s.expandedTo(QSize(0, QMDisclosureGroupStyle::rowMinimumHeight));
}

QSize QMDisclosureButtonLabel::minimumSizeHint() const
{
    QSize s = layout() ? layout()->minimumSize() : QSize();
    return s.expandedTo(QSize(0, QMDisclosureGroupStyle::rowMinimumHeight));
}

void QMDisclosureButtonLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isHighlighted()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), QMDisclosureButtonStyle::highlightRadius,
                             QMDisclosureButtonStyle::highlightRadius);
        p.fillPath(shape, QMPalette::accent.resolve(this, QMDisclosureButtonStyle::highlightOpacity));
    }
    if (hasFocus()) {
        QPen pen(QMPalette::accent.resolve(this, 0.6), 1.0);
        p.setPen(pen);
        // Half a pixel of inset keeps the one-pixel pen inside the widget, where it would
        // otherwise be clipped to half its width: on a row 200 wide the ring runs from 0.5 to
        // 199.5.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), QMDisclosureButtonStyle::highlightRadius,
                          QMDisclosureButtonStyle::highlightRadius);
    }
}

void QMDisclosureButtonLabel::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    update();
    QAbstractButton::enterEvent(event);
}

void QMDisclosureButtonLabel::leaveEvent(QEvent *event)
{
    m_hovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void QMDisclosureButtonLabel::changeEvent(QEvent *event)
{
    // Qt also sends this event when an ancestor is enabled or disabled, so the row fades along
    // with a disabled group.
    if (event->type() == QEvent::EnabledChange)
        updateOpacity();
    QAbstractButton::changeEvent(event);
}

// Fades the row through a graphics effect, which covers the child widgets too, so the chevron and
// label dim together with what paintEvent draws. The widget owns its effect, and Qt deletes the
// old one when a new one or null is set.
void QMDisclosureButtonLabel::updateOpacity()
{
    if (isEnabled()) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto *effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(QMDisclosureButtonStyle::disabledOpacity);
    setGraphicsEffect(effect);
}

// The text label is created without a parent; the header row adopts it in its constructor.
QMDisclosureGroup::QMDisclosureGroup(const QString &label, QWidget *content, bool expanded, QWidget *parent)
    : QMDisclosureGroup(qmLabel(label, QMFont::style(QMTextStyle::body)), content, expanded, parent)
{
}

QMDisclosureGroup::QMDisclosureGroup(QWidget *label, QWidget *content, bool expanded, QWidget *parent)
    : QWidget(parent), m_content(content), m_expanded(expanded)
{
    setObjectName(QStringLiteral("QMDisclosureGroup"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(QMDisclosureGroupStyle::spacing);

    m_row = new QMDisclosureButtonLabel(label, this);
    stack->addWidget(m_row);
    // The lambda reads m_expanded at the time of the click, so clicks stay in step with state set
    // from code.
    connect(m_row, &QAbstractButton::clicked, this, [this] { setExpanded(!m_expanded); });

    // Visibility is switched on this holder and not on the content, so the content's own shown or
    // hidden flag is left to the caller. While hidden, the holder takes no room in the stack,
    // indent included.
    m_contentHolder = new QWidget(this);
    auto *indent = new QVBoxLayout(m_contentHolder);
    indent->setContentsMargins(QMDisclosureGroupStyle::contentIndent, 0, 0, 0);
    indent->setSpacing(0);
    // Adding the content to the layout makes it a child of the holder, so it is destroyed with the
    // group. With null content the section opens onto an empty holder.
    if (content)
        indent->addWidget(content);
    stack->addWidget(m_contentHolder);
    // Sets up the starting look without a signal, and must come after the row and holder exist
    // because apply uses both.
    apply();
}

void QMDisclosureGroup::setExpanded(bool expanded)
{
    // Setting the current state again does nothing, so expandedChanged reports real changes only
    // and a slot that writes the same value back cannot loop.
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    apply();
    // Emitted last, so slots already see the new state and the updated widgets.
    Q_EMIT expandedChanged(expanded);
}

void QMDisclosureGroup::apply()
{
    m_row->setExpandedAppearance(m_expanded);
    m_contentHolder->setVisible(m_expanded);
}

} // namespace quillmere
