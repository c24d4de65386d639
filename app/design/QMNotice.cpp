/*
 * Builds a row of symbol and stacked labels, then paints a rounded wash behind them. The colour is
 * kept unresolved, so each paint picks its light or dark value from the palette the notice has at
 * that moment.
 */
#include "design/QMNotice.h"

#include "design/QMAccessibility.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmere {

QMNotice::QMNotice(const QString &title, const std::optional<QString> &detail, const QString &symbol,
                   const QMDynamicColor &color, QWidget *parent)
    : QWidget(parent), m_color(color)
{
    setObjectName(QStringLiteral("QMNotice"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);

    m_symbol = new QMSymbolView(symbol, 16, color, QSize(20, 20), this);
    row->addWidget(m_symbol, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(4);
    m_title = qmLabel(title, QMFont::style(QMTextStyle::callout, QFont::Medium), this);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setWordWrap(true);
    texts->addWidget(m_title);
    // Tests presence, not content: an empty string still gets a label, while nullopt leaves
    // m_detail null and adds no spacing.
    if (detail) {
        m_detail = qmLabel(*detail, QMFont::style(QMTextStyle::caption), this);
        m_detail->setObjectName(QStringLiteral("detail"));
        m_detail->setWordWrap(true);
        m_detail->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        qmSetSecondary(m_detail);
        texts->addWidget(m_detail);
    }
    // Stretch 1 against the symbol's 0 hands the texts all spare width, which the wrapping labels
    // need.
    row->addLayout(texts, 1);
    row->setAlignment(texts, Qt::AlignTop);

    qmAccessibilityCombine(this);
}

void QMNotice::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    // The opacity multiplies the colour's own alpha, so an opaque colour is drawn at 0.07.
    p.fillPath(shape, m_color.resolve(this, backgroundOpacity));
}

} // namespace quillmere
