/*
 * Builds and paints one clickable card for a stored shoot, with a folder symbol, the shoot's texts
 * and an arrow. The constructor puts the parts into a layout, and the size methods then ask that
 * layout, so the row's height follows how the texts wrap at a given width. Painting and hit
 * testing use the same rounded shape. Focus events record how the focus arrived, and painting
 * reads that to choose the outline colour.
 */
#include "projects/RecentShootRow.h"

#include "design/PathTextView.h"
#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "projects/ProjectPickerModel.h"
#include "projects/ProjectPickerView.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// The stretch below the symbol keeps it level with the first line of text when wrapped texts make
// the row taller. The holder becomes the symbol's parent and so deletes it.
QWidget *symbolWithTopPadding(QMSymbolView *symbol, int top, QWidget *parent)
{
    auto *holder = new QWidget(parent);
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, top, 0, 0);
    layout->setSpacing(0);
    symbol->setParent(holder);
    layout->addWidget(symbol);
    layout->addStretch(1);
    holder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    qmAccessibilityHidden(holder);
    return holder;
}

} // namespace

RecentShootRow::RecentShootRow(const StoredProject &project, QWidget *parent)
    : QAbstractButton(parent), m_project(project)
{
    setObjectName(QStringLiteral("recentShootRow"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(ProjectPickerModel::rowToolTip(project));
    setAccessibleName(ProjectPickerModel::rowAccessibilityLabel(project));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(padding, padding, padding, padding);
    row->setSpacing(12);

    row->addWidget(symbolWithTopPadding(
        new QMSymbolView(QStringLiteral("folder.fill"), 15, QMPalette::accent, QSize(18, 16)), 3, this));

    auto *texts = new QVBoxLayout;
    texts->setSpacing(5);
    m_name =
        new PathTextView(ProjectPickerModel::folderName(project.rootPath), QMFont::system(14, QFont::DemiBold), this);
    m_name->setObjectName(QStringLiteral("folderName"));
    m_name->setMaximumLines(2);
    m_name->setSecondary(false);
    texts->addWidget(m_name);
    auto *path = new PathTextView(project.rootPath, QMFont::monospaced(10), this);
    path->setObjectName(QStringLiteral("rootPath"));
    texts->addWidget(path);
    m_lastOpened = qmLabel(ProjectPickerModel::lastOpenedText(project.lastOpenedAt), QMFont::system(9), this);
    m_lastOpened->setObjectName(QStringLiteral("lastOpened"));
    qmSetSecondary(m_lastOpened);
    texts->addWidget(m_lastOpened);
    // The stretch factor gives the texts all the width that the two fixed symbols leave.
    row->addLayout(texts, 1);

    row->addWidget(symbolWithTopPadding(
        new QMSymbolView(QStringLiteral("arrow.up.right"), 10, QMPalette::secondaryText, QSize(12, 12)), 2, this));

    // The whole row is the button: its parts never take the pointer.
    for (QWidget *child : findChildren<QWidget *>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RecentShootRow::focusInEvent(QFocusEvent *event)
{
    // Focus that comes back for another reason, such as the window becoming active again, clears
    // the flag, and the outline returns to its plain colour.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

bool RecentShootRow::hasHeightForWidth() const
{
    return true;
}

int RecentShootRow::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}

QSize RecentShootRow::sizeHint() const
{
    // The height depends on the width, so the hint settles on the panel's width first and measures
    // the wrapped texts at that.
    const int width = ProjectPickerView::recentPanelWidth;
    return {width, heightForWidth(width)};
}

QSize RecentShootRow::minimumSizeHint() const
{
    return {120, layout()->totalMinimumSize().height()};
}

bool RecentShootRow::hitButton(const QPoint &pos) const
{
    // With a radius of 12 the corner arc is centred at (12, 12). The point (0, 0) lies about 17
    // away from it, so a press there does not hit the button.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    return shape.contains(pos);
}

void RecentShootRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.6);
    const QRectF bounds = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
    p.fillPath(shape, QMPalette::panel.resolve(this));
    // A press takes precedence over hovering: the tint is 0.1 while the row is held down and 0.05
    // under the pointer alone.
    if (isEnabled() && (underMouse() || isDown()))
        p.fillPath(shape, QMPalette::accent.resolve(this, isDown() ? 0.1 : 0.05));
    const QColor outline =
        m_keyboardFocus && hasFocus() ? QMPalette::accent.resolve(this) : QMPalette::stroke.resolve(this);
    p.setPen(QPen(outline, 1));
    p.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
}

} // namespace quillmere
