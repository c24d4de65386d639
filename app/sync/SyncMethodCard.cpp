/*
 * Shows one choice as a clickable card whose look is settled when it is built. The constructor
 * takes the symbol, its colour and the check state from the one selection flag, and painting reads
 * the same flag, so a changed selection needs a new card. The size functions pass the question to
 * the inner layout and put a floor under its answer.
 */
#include "sync/SyncMethodCard.h"

#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "sync/SyncPageParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere {

SyncMethodCard::SyncMethodCard(SyncMethod method, bool selected, QWidget *parent)
    : QAbstractButton(parent), m_selected(selected)
{
    // SyncView::methodCard() finds a card by this name, so the prefix must stay the same in both
    // places.
    setObjectName(QStringLiteral("methodCard-") + toString(method));
    setCheckable(true);
    setChecked(selected);
    setText(displayLabel(method));
    setAccessibleName(displayLabel(method));
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(minimumCardHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    auto *symbol = new QMSymbolView(selected ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"), 15,
                                    selected ? QMPalette::accent : QMPalette::secondaryText, QSize(18, 18));
    layout->addWidget(symbol, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    QLabel *title = qmLabel(displayLabel(method), QMFont::style(QMTextStyle::callout, QFont::DemiBold));
    texts->addWidget(title);
    QLabel *subtitle = syncWrappingLabel(method == SyncMethod::lightroomPlugin
                                             ? QStringLiteral("Transfer stars only. Keep Lightroom edits untouched.")
                                             : QStringLiteral("Save beside your RAWs, then read metadata in your "
                                                              "photo app."),
                                         QMFont::style(QMTextStyle::caption), true);
    texts->addWidget(subtitle);
    texts->addStretch(1);
    layout->addLayout(texts, 1);
    // Clicks on the symbol or the texts fall through to the card, which keeps its whole area one
    // button. Assistive tools skip them because the card carries the name itself.
    for (QWidget *child :
         {static_cast<QWidget *>(symbol), static_cast<QWidget *>(title), static_cast<QWidget *>(subtitle)}) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
        qmAccessibilityHidden(child);
    }
}

QSize SyncMethodCard::sizeHint() const
{
    return layout()->sizeHint().expandedTo({0, minimumCardHeight});
}

bool SyncMethodCard::hasHeightForWidth() const
{
    return layout()->hasHeightForWidth();
}

int SyncMethodCard::heightForWidth(int width) const
{
    // A narrow card wraps its subtitle onto more lines and grows: a layout height of 104 is kept,
    // while 70 becomes 88.
    return std::max(minimumCardHeight, layout()->heightForWidth(width));
}

void SyncMethodCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.5);
    // A one-pixel pen is centred on its path, so half a pixel is taken off each side to keep the
    // outline inside the widget.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(bounds, 10, 10);
    p.fillPath(shape, m_selected ? QMPalette::accent.resolve(this, 0.08) : QMPalette::inset.resolve(this, 0.4));
    p.setPen(QPen(m_selected ? QMPalette::accent.resolve(this) : QMPalette::stroke.resolve(this), 1));
    p.drawPath(shape);
}

} // namespace quillmere
