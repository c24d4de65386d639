/*
 * Builds the widgets for entering and leaving Keeper Mode: the selection guide, the promotion
 * toast and the preflight sheet. The guide and the toast only emit dismissed() when their button
 * is clicked, so their owner decides what happens next. The toast keeps one number for how far it
 * is revealed, and its opacity, height and row position all follow from it. The sheet is built
 * once from a preflight value and reports the answer as accepted or rejected.
 */
#include "cullscreen/KeeperEntryViews.h"

#include "design/QMButtons.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

QPushButton *borderlessButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    // Clicking the button leaves keyboard focus where it was, so the screen's keys keep working.
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

KeeperSelectionGuide::KeeperSelectionGuide(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("keeperSelectionGuide"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(22, 10, 22, 10);
    row->setSpacing(12);
    row->addWidget(new QMSymbolView(QStringLiteral("trophy"), 14, QMPalette::accent, QSize(18, 18), this));
    m_message = qmLabel(QString(), QMFont::style(QMTextStyle::callout), this);
    m_message->setWordWrap(true);
    row->addWidget(m_message, 1);
    row->addSpacing(8);
    m_dismiss = borderlessButton(QStringLiteral("Dismiss"), this);
    row->addWidget(m_dismiss);
    connect(m_dismiss, &QAbstractButton::clicked, this, &KeeperSelectionGuide::dismissed);
    // Gives the label its guidance text before the first real count arrives.
    setSelectedCount(0);
}

void KeeperSelectionGuide::setSelectedCount(std::size_t count)
{
    m_message->setText(keeperSelectionGuideMessage(count));
}

void KeeperSelectionGuide::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QMPalette::accent.resolve(this, 0.08));
}

PromotionToastView::PromotionToastView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("promotionToast"));
    // The row is laid out at its full height and slid under the toast's top
    // edge while the toast opens, so it moves in rather than being squeezed.
    m_row = new QWidget(this);
    auto *row = new QHBoxLayout(m_row);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(10);
    static constexpr QMDynamicColor yellow{qmHex(0xB38600), qmHex(0xFFD60A)};
    row->addWidget(new QMSymbolView(QStringLiteral("trophy.fill"), 14, yellow, QSize(18, 18), m_row));
    m_message = qmLabel(QString(), QMFont::style(QMTextStyle::callout, QFont::Medium), m_row);
    row->addWidget(m_message);
    row->addStretch(1);
    m_dismiss = new QMSymbolButton(QStringLiteral("xmark.circle.fill"), QStringLiteral("Dismiss promotion message"), 14,
                                   QMPalette::secondaryText, m_row);
    m_dismiss->setToolTip(QStringLiteral("Dismiss"));
    m_dismiss->setFocusPolicy(Qt::NoFocus);
    row->addWidget(m_dismiss);
    connect(m_dismiss, &QAbstractButton::clicked, this, &PromotionToastView::dismissed);

    m_opacity = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(m_opacity);
    m_transition = new QVariantAnimation(this);
    m_transition->setDuration(transitionMilliseconds);
    m_transition->setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step passes through reveal(), which keeps opacity, height and row position in
    // step.
    connect(
        m_transition, &QVariantAnimation::valueChanged, this,
        [this](const QVariant &value) { reveal(value.toDouble()); });
    // The animation finishes after opening as well as after closing, so the flag decides: only a
    // finished closing hides the widget and reports that it has left.
    connect(m_transition, &QAbstractAnimation::finished, this, [this] {
        if (!m_presented) {
            hide();
            Q_EMIT shownChanged(false);
        }
    });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Starts fully closed, with zero height, so the first presentation grows from nothing. It has
    // to come after the row and the opacity effect exist, since reveal() uses both.
    reveal(0);
    hide();
}

// A new text can change the row's preferred height without changing the toast's own size, so no
// resize event need follow. The handler is called directly to place the row again; it ignores its
// event argument, which is why null will do.
void PromotionToastView::setMessage(const QString &message)
{
    m_message->setText(message);
    updateGeometry();
    resizeEvent(nullptr);
}

bool PromotionToastView::isMoving() const
{
    return m_transition->state() == QAbstractAnimation::Running;
}

// Can be called at any moment, also in the middle of a transition. Asking for the state already
// requested does nothing, so a running animation isn't restarted.
void PromotionToastView::setPresented(bool presented)
{
    if (presented == m_presented)
        return;
    m_presented = presented;
    m_transition->stop();
    // Starting from the present amount avoids a jump on reversal: a toast dismissed when 0.4
    // revealed runs from 0.4 to 0, still over the full duration.
    m_transition->setStartValue(m_revealed);
    m_transition->setEndValue(presented ? 1.0 : 0.0);
    // A toast called back while it is closing was never hidden, so shownChanged(true) isn't sent a
    // second time. It must be shown before the animation starts, or the opening would run unseen.
    if (presented && isHidden()) {
        show();
        Q_EMIT shownChanged(true);
    }
    m_transition->start();
}

// The single place where the revealed amount changes. updateGeometry() makes the surrounding
// layout read sizeHint() again, which is what makes the toast grow or shrink.
void PromotionToastView::reveal(double amount)
{
    m_revealed = std::clamp(amount, 0.0, 1.0);
    m_opacity->setOpacity(m_revealed);
    updateGeometry();
    resizeEvent(nullptr);
}

QSize PromotionToastView::sizeHint() const
{
    const QSize full = m_row->sizeHint();
    // Only the height scales: a row 36 high gives 18 when half revealed. With the fixed vertical
    // size policy the layout follows this value.
    return {full.width(), int(std::lround(full.height() * m_revealed))};
}

QSize PromotionToastView::minimumSizeHint() const
{
    // The minimum height follows the revealed height too; the row's full minimum would keep the
    // layout from closing the toast.
    return {m_row->minimumSizeHint().width(), sizeHint().height()};
}

void PromotionToastView::resizeEvent(QResizeEvent *)
{
    const int full = m_row->sizeHint().height();
    // The row's bottom edge stays on the toast's bottom edge. With a 36 high row and a toast 18
    // high, the row sits at y = -18 and its lower half shows; fully open, it sits at 0.
    m_row->setGeometry(0, height() - full, width(), full);
}

void PromotionToastView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    static constexpr QMDynamicColor yellow{qmHex(0xFFCC00), qmHex(0xFFD60A)};
    p.fillRect(rect(), yellow.resolve(this, 0.12));
}

// Fills the column from top to bottom, recording each text in m_texts as it is added. A new piece
// of text must be recorded as well, or texts() no longer matches the sheet.
KeeperPreflightSheet::KeeperPreflightSheet(const KeeperPreflight &preflight, QWidget *parent)
    : QDialog(parent), m_preflight(preflight)
{
    setObjectName(QStringLiteral("keeperPreflight"));
    setWindowModality(Qt::WindowModal);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto heading = [&](const QString &symbol, const QString &text) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(new QMSymbolView(symbol, 15, QMPalette::primaryText, QSize(20, 20), this));
        row->addWidget(qmLabel(text, QMFont::style(QMTextStyle::title3, QFont::DemiBold), this), 1);
        column->addLayout(row);
        m_texts << text;
    };
    auto line = [&](const QString &text, QMTextStyle style, QFont::Weight weight, bool secondary) {
        // The wording functions return an empty string for a line that doesn't apply; skipping it
        // here avoids an empty label and its extra spacing.
        if (text.isEmpty())
            return;
        QLabel *label = qmLabel(text, QMFont::style(style, weight), this);
        label->setWordWrap(true);
        if (secondary)
            qmSetSecondary(label);
        column->addWidget(label);
        m_texts << text;
    };
    // Created early so both branches can fill it, but added to the column last, which puts the
    // buttons below the text.
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (const auto *notEnough = std::get_if<KeeperNotEnough>(&preflight)) {
        setFixedWidth(380);
        heading(QStringLiteral("exclamationmark.triangle"), QStringLiteral("Not enough images for Keeper Mode"));
        line(QStringLiteral("Select at least two non-5★ images to use Keeper Mode."), QMTextStyle::body, QFont::Normal,
             false);
        line(keeperNotEnoughDetail(*notEnough), QMTextStyle::callout, QFont::Normal, true);
        auto *ok = new QMProminentButton(QString(), QStringLiteral("OK"), this);
        ok->setObjectName(QStringLiteral("ok"));
        ok->setDefault(true);
        // OK rejects on purpose: there is nothing to start, so this sheet never reports
        // acceptance.
        connect(ok, &QAbstractButton::clicked, this, &QDialog::reject);
        buttons->addWidget(ok);
        m_texts << ok->text();
    } else {
        // The variant has just two cases, so this must be the confirm one. With a third case
        // added, std::get would throw here.
        const auto &confirm = std::get<KeeperConfirm>(preflight);
        setFixedWidth(460);
        heading(QStringLiteral("trophy"), QStringLiteral("Open Keeper Mode?"));
        line(keeperExclusionLine(confirm), QMTextStyle::body, QFont::Normal, true);
        line(keeperCostNote(confirm), QMTextStyle::body, QFont::Normal, true);
        line(keeperConfirmQuestion(confirm), QMTextStyle::callout, QFont::Medium, false);
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
        cancel->setObjectName(QStringLiteral("cancel"));
        connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
        auto *go = new QMProminentButton(QString(), QStringLiteral("Continue"), this);
        go->setObjectName(QStringLiteral("continue"));
        // Return continues, while Escape rejects as in any QDialog.
        go->setDefault(true);
        connect(go, &QAbstractButton::clicked, this, &QDialog::accept);
        buttons->addWidget(cancel);
        buttons->addWidget(go);
        m_texts << cancel->text() << go->text();
    }
    column->addLayout(buttons);
}

QStringList KeeperPreflightSheet::texts() const
{
    return m_texts;
}

} // namespace quillmere
