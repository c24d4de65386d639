/*
 * Turns one counter into a rotating ring of spokes. Each timer tick advances m_step and asks for a
 * repaint, and paintEvent works out every spoke's fade from that number alone. The timer starts in
 * showEvent and stops in hideEvent, so a hidden indicator causes no wake-ups and resumes at the
 * step where it stopped.
 */
#include "design/ActivityIndicatorView.h"

#include "design/QMAccessibility.h"
#include "design/QMPalette.h"

#include <QPainter>
#include <QTimer>

namespace quillmere {

ActivityIndicatorView::ActivityIndicatorView(int side, QWidget *parent)
    : QWidget(parent), m_side(side), m_timer(new QTimer(this))
{
    setFixedSize(side, side);
    m_timer->setInterval(stepIntervalMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Wraps from 11 to 0; a full turn takes 12 x 80 = 960 ms.
        m_step = (m_step + 1) % spokeCount;
        update();
    });
    // The heading beside it says what is running.
    qmAccessibilityHidden(this);
}

void ActivityIndicatorView::setTint(const QColor &tint)
{
    m_tint = tint;
    update();
}

void ActivityIndicatorView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void ActivityIndicatorView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

void ActivityIndicatorView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const qreal radius = m_side / 2.0;
    const qreal spokeWidth = qMax(1.5, m_side / 10.0);
    for (int i = 0; i < spokeCount; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade.
        const int age = (m_step - i + spokeCount) % spokeCount;
        // Age 0 gives 1.0 and age 11 gives 0.25, so the oldest spoke stays faintly visible.
        const qreal opacity = 1.0 - 0.75 * age / (spokeCount - 1);
        QColor color = m_tint.value_or(QMPalette::secondaryText.resolve(this));
        color.setAlphaF(color.alphaF() * opacity);
        QPen pen(color, spokeWidth, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.save();
        p.rotate(360.0 * i / spokeCount);
        // For side 20 the line runs from -4.5 to -9, and its round cap, 1 wide, ends exactly on
        // the radius of 10.
        p.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius + spokeWidth / 2));
        p.restore();
    }
}

} // namespace quillmere
