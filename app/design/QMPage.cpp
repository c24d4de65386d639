/*
 * Stacks views in a width-limited column inside a scroll area and keeps that column centred by
 * changing the body's margins. Each resize recomputes margins and spacing from the viewport before
 * the base class lays out the body. A separate helper scrolls a widget into view after pending
 * layout work.
 */
#include "design/QMPage.h"

#include "design/QMPalette.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quillmere {

QMPage::QMPage(const QList<QWidget *> &content, QWidget *parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("QMPage"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    m_body = new QWidget;
    auto *bodyLayout = new QHBoxLayout(m_body);
    bodyLayout->setContentsMargins(padding, padding, padding, padding);
    bodyLayout->setSpacing(0);

    m_column = new QWidget(m_body);
    m_column->setObjectName(QStringLiteral("QMPageColumn"));
    m_column->setMaximumWidth(maximumColumnWidth);
    m_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(0, 0, 0, 0);
    m_columnLayout->setSpacing(spacing);
    m_columnLayout->addStretch(1);
    bodyLayout->addWidget(m_column, 0, Qt::AlignTop);

    // Takes ownership of the body and turns its background filling on, so the fill can only be
    // switched off after this call.
    setWidget(m_body);
    // The canvas is painted once, on the viewport, under everything.
    m_body->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);

    for (QWidget *view : content)
        addContent(view);
}

void QMPage::addContent(QWidget *view)
{
    if (!view)
        return;
    // The last item is the stretch added in the constructor; inserting before it keeps the views
    // packed at the top, in call order.
    m_columnLayout->insertWidget(m_columnLayout->count() - 1, view);
}

void QMPage::layoutColumn()
{
    // Left and right margins grow equally once the window is wider than the
    // column plus its padding, which centres the column.
    const int available = viewport()->width() - 2 * padding;
    // At a viewport width of 1201, 1129 is available and 169 is extra: the margins become 36 + 84
    // and 36 + 85, leaving exactly 960 for the column.
    const int extra = qMax(0, available - maximumColumnWidth);
    const bool isShort = viewport()->height() < shortHeight;
    const int vertical = isShort ? shortPadding : padding;
    auto *layout = static_cast<QHBoxLayout *>(m_body->layout());
    layout->setContentsMargins(padding + extra / 2, vertical, padding + (extra - extra / 2), vertical);
    m_columnLayout->setSpacing(isShort ? shortSpacing : spacing);
}

void QMPage::resizeEvent(QResizeEvent *event)
{
    layoutColumn();
    QScrollArea::resizeEvent(event);
}

bool QMPage::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Paint) {
        QPainter p(viewport());
        // Filled before the base class handles the event, so the canvas lies beneath whatever is
        // drawn later.
        p.fillRect(viewport()->rect(), QMPalette::canvas.resolve(this));
    } else if (event->type() == QEvent::Resize) {
        layoutColumn();
    }
    return QScrollArea::viewportEvent(event);
}

void qmScrollIntoView(QWidget *widget, int margin)
{
    if (!widget)
        return;
    // Queued behind the layout requests the change posted.
    QMetaObject::invokeMethod(
        widget,
        [shown = QPointer<QWidget>(widget), margin] {
            // The widget may have been deleted or hidden again between the request and this queued
            // call.
            if (!shown || shown->isHidden())
                return;
            QScrollArea *area = nullptr;
            // Starts at the parent and stops at the nearest scroll area; outer ones are not
            // scrolled.
            for (QWidget *up = shown->parentWidget(); up && !area; up = up->parentWidget())
                area = qobject_cast<QScrollArea *>(up);
            if (!area || !area->widget())
                return;
            // Applies pending geometry now, since ensureWidgetVisible works from the widget's
            // current position.
            if (QLayout *layout = area->widget()->layout())
                layout->activate();
            area->ensureWidgetVisible(shown, 0, margin);
        },
        Qt::QueuedConnection);
}

} // namespace quillmere
