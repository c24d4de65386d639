/*
 * Stacks a tinted symbol tile, a title and a wrapping message into one centred column. The
 * constructor does all the assembly, and the parts are children of the block, so they live as long
 * as it does. The tile paints its own background at each paint, with the symbol view lying on top
 * of it.
 */
#include "design/QMEmptyState.h"

#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// Rounded background square behind the symbol. Its colour is resolved during painting rather than
// stored, so a repaint picks up the current appearance.
class SymbolTile : public QWidget {
public:
    explicit SymbolTile(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(QMEmptyState::tileSide, QMEmptyState::tileSide);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), QMEmptyState::tileRadius, QMEmptyState::tileRadius);
        p.fillPath(shape, QMPalette::accent.resolve(this, QMEmptyState::tileOpacity));
    }
};

} // namespace

QMEmptyState::QMEmptyState(const QString &symbol, const QString &title, const QString &message, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("QMEmptyState"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(14);

    m_tile = new SymbolTile(this);
    m_tile->setObjectName(QStringLiteral("tile"));
    auto *tileLayout = new QVBoxLayout(m_tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    // The symbol view is as large as the tile and the layout has no margins, so the two cover the
    // same 72 x 72 square.
    m_symbol = new QMSymbolView(symbol, 30, QMPalette::accent, QSize(tileSide, tileSide), m_tile);
    tileLayout->addWidget(m_symbol);
    qmAccessibilityHidden(m_tile);
    stack->addWidget(m_tile, 0, Qt::AlignHCenter);

    m_title = qmLabel(title, QMFont::style(QMTextStyle::title3, QFont::DemiBold), this);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setAlignment(Qt::AlignHCenter);
    stack->addWidget(m_title, 0, Qt::AlignHCenter);

    m_message = qmLabel(message, QMFont::style(QMTextStyle::callout), this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignHCenter);
    m_message->setMaximumWidth(messageMaximumWidth);
    qmSetSecondary(m_message);
    // Centred between stretches rather than by layout alignment, so the
    // wrapping message still gets the height of all its lines.
    auto *messageRow = new QHBoxLayout;
    messageRow->setContentsMargins(0, 0, 0, 0);
    messageRow->addStretch(1);
    // The 1:100:1 weights give the message nearly all of the row until it reaches its maximum of
    // 340. Beyond that the outer stretches share the rest equally: in a row 400 wide, each side
    // gets 30.
    messageRow->addWidget(m_message, 100);
    messageRow->addStretch(1);
    stack->addLayout(messageRow);
}

} // namespace quillmere
