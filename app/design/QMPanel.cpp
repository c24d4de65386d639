/*
 * Draws rounded surfaces behind child widgets: panels with fixed padding and outline, and plainer
 * surfaces whose fill and outline the caller chooses. Colours and the contrast setting are looked
 * up during painting. The qmPanel() helpers wrap a widget, or a layout placed in a holder widget,
 * as a panel's single content.
 */
#include "design/QMPanel.h"

#include "design/QMPalette.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmere {

QMPanel::QMPanel(QWidget *content, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QMPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Needs the layout created above, to which it adds the content.
    setContent(content);
}

void QMPanel::setContent(QWidget *content)
{
    // Without this check, setting the same widget again would schedule the content for deletion.
    if (content == m_content)
        return;
    if (m_content) {
        layout()->removeWidget(m_content);
        // Deferred to the event loop, so a handler running inside the old content can replace it.
        // Null content leaves the panel empty.
        m_content->deleteLater();
    }
    m_content = content;
    if (content)
        static_cast<QVBoxLayout *>(layout())->addWidget(content);
}

qreal QMPanel::outlineOpacity() const
{
    return QMPalette::increasedContrast() ? outlineOpacityIncreased : outlineOpacityNormal;
}

void QMPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
    p.fillPath(shape, QMPalette::panel.resolve(this));
    // A one-point line inside the edge: the pen runs half a point in.
    QPen pen(QMPalette::stroke.resolve(this, outlineOpacity()), 1.0);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The radius shrinks by the same half point, 16 to 15.5, so the line runs parallel to the
    // fill's edge.
    p.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
}

QMPanel *qmPanel(QWidget *content, QWidget *parent)
{
    return new QMPanel(content, parent);
}

QMPanel *qmPanel(QLayout *content, QWidget *parent)
{
    auto *holder = new QWidget;
    // The panel already pads by 22, and the layout's own margins would add to that.
    content->setContentsMargins(0, 0, 0, 0);
    holder->setLayout(content);
    return new QMPanel(holder, parent);
}

QMSurface::QMSurface(const QMDynamicColor &fill, qreal fillOpacity, qreal cornerRadius, QWidget *parent)
    : QWidget(parent), m_fill(fill), m_fillOpacity(fillOpacity), m_cornerRadius(cornerRadius)
{
}

void QMSurface::setOutline(const QMDynamicColor &color)
{
    m_outline = color;
    update();
}

void QMSurface::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // An outline is drawn on the half pixel, so its line falls inside the edge.
    const QRectF bounds = m_outline ? QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5) : QRectF(rect());
    shape.addRoundedRect(bounds, m_cornerRadius, m_cornerRadius);
    p.fillPath(shape, m_fill.resolve(this, m_fillOpacity));
    if (m_outline) {
        p.setPen(QPen(m_outline->resolve(this), 1.0));
        // The painter's brush is still unset, so this strokes the line without filling again.
        p.drawPath(shape);
    }
}

} // namespace quillmere
