/*
 * Lays the photograph's name, path, marks and capture time over a rounded shade. The constructor
 * builds every label, badge and star once; setPhotograph then refills, shows or hides them and
 * moves the badge row between the two columns as the HUD level changes. Preferences are read at
 * each setPhotograph call and each paint, and nothing here listens for their changes, so a changed
 * preference shows only after the next call or repaint.
 */
#include "loupe/LoupeHeader.h"

#include "design/QMFixedColor.h"
#include "design/QMPalette.h"
#include "design/QMText.h"
#include "loupe/LoupeControls.h"
#include "preferences/Preferences.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>

#include <chrono>

namespace quillmere {

namespace {

const QColor yellow(255, 204, 0);
// An empty star of the header is a control's outline: at half white it keeps
// 3:1 against the header's shade over the backdrop and over mid-tone
// photographs, where four tenths fell short.
const QColor emptyStar(255, 255, 255, 128);
// Seven tenths of full white: 255 x 0.7 = 178.5, rounded up.
const QColor white70(255, 255, 255, 179);

// A symbol and a title side by side: the flag badges.
QWidget *flagBadge(const QString &symbol, const QString &title, const QColor &color, QWidget *parent)
{
    auto *badge = new QWidget(parent);
    auto *row = new QHBoxLayout(badge);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    row->addWidget(new LoupeSymbol(symbol, 11, color, badge));
    row->addWidget(passiveLabel(title, QMFont::style(QMTextStyle::caption, QFont::DemiBold), color, badge));
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    return badge;
}

QString captureTimeText(Timestamp time)
{
    // Anything finer than a millisecond is dropped, then the moment is turned into the computer's
    // own time zone and written in the locale's short date and time.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    const QLocale locale;
    return locale.toString(local.date(), QLocale::ShortFormat) + QStringLiteral(", ")
        + locale.toString(local.time(), QLocale::ShortFormat);
}

} // namespace

LoupeHeader::LoupeHeader(Preferences &preferences, QWidget *parent) : QWidget(parent), m_preferences(preferences)
{
    // Clicks and drags over the header have to reach the photograph beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(this);
    // The shade is painted 14 in from the edges, so 26 leaves 12 between its border and the text.
    // Change the two together.
    row->setContentsMargins(26, 26, 26, 26);
    row->setSpacing(8);

    m_left = new QWidget(this);
    auto *left = new QVBoxLayout(m_left);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(2);
    m_filename = passiveLabel(QString(), QMFont::style(QMTextStyle::callout, QFont::DemiBold), Qt::white, m_left);
    left->addWidget(m_filename);
    m_path = new QMElidedLabel(QString(), QMFont::style(QMTextStyle::caption), m_left);
    qmSetTextColor(m_path, white70);
    left->addWidget(m_path);
    // The left column takes the free width, so the path is cut only where
    // the row has no room.
    row->addWidget(m_left, 1, Qt::AlignVCenter);

    m_right = new QWidget(this);
    auto *right = new QVBoxLayout(m_right);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(2);
    // The row starts in the right column, its place at the full level; setPhotograph moves it when
    // the level asks for the left.
    m_badges = new QWidget(m_right);
    auto *badges = new QHBoxLayout(m_badges);
    badges->setContentsMargins(0, 0, 0, 0);
    badges->setSpacing(4);
    m_rejectBadge = flagBadge(QStringLiteral("xmark.circle.fill"), QStringLiteral("Reject"),
                              QMPalette::systemRed.darkColor(), m_badges);
    m_pickBadge =
        flagBadge(QStringLiteral("flag.fill"), QStringLiteral("Pick"), QMPalette::systemGreen.darkColor(), m_badges);
    badges->addWidget(m_rejectBadge);
    badges->addWidget(m_pickBadge);
    // The symbols are kept in m_stars so that a new rating only swaps their shape and colour,
    // without touching the layout.
    for (std::size_t n = 0; n < m_stars.size(); ++n) {
        m_stars[n] = new LoupeSymbol(QStringLiteral("star"), 12, emptyStar, m_badges);
        badges->addWidget(m_stars[n]);
    }
    right->addWidget(m_badges, 0, Qt::AlignRight);
    m_captureTime = passiveLabel(QString(), QMFont::style(QMTextStyle::caption), white70, m_right);
    right->addWidget(m_captureTime, 0, Qt::AlignRight);
    row->addWidget(m_right, 0, Qt::AlignVCenter);
}

void LoupeHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // High contrast makes the shade solid black, so the photograph cannot weaken the text;
    // otherwise it is 45 percent black, an alpha of 115.
    painter.setBrush(m_preferences.highContrastOverlays() ? QColor(0, 0, 0) : QColor(0, 0, 0, qRound(255 * 0.45)));
    painter.drawRoundedRect(QRectF(rect()).adjusted(14, 14, -14, -14), 10, 10);
}

void LoupeHeader::setPhotograph(const std::optional<ImageRecord> &current, const std::optional<RatingRecord> &rating)
{
    const bool full = m_preferences.hudLevel() == HUDLevel::full;
    // The badges sit at the left at the minimal level, at the right at full.
    // Moved only when the level changes: a move relays the header out once
    // more after the paint, which paints the photograph under it again.
    QWidget *column = full ? m_right : m_left;
    if (m_badges->parentWidget() != column) {
        auto *leftLayout = static_cast<QVBoxLayout *>(m_left->layout());
        auto *rightLayout = static_cast<QVBoxLayout *>(m_right->layout());
        // Taken out of both layouts, so the code need not know which one held it; removing a
        // widget that a layout does not hold does nothing.
        leftLayout->removeWidget(m_badges);
        rightLayout->removeWidget(m_badges);
        // setParent hides the widget it moves, so the setVisible calls below have to come after
        // this block.
        m_badges->setParent(column);
        static_cast<QVBoxLayout *>(column->layout())
            ->insertWidget(0, m_badges, 0, full ? Qt::AlignRight : Qt::AlignLeft);
    }
    m_badges->setVisible(current.has_value());
    m_left->setVisible(current.has_value());
    m_right->setVisible(current.has_value() && full);

    // At the minimal level these three are all hidden, which leaves only the badge row in the left
    // column.
    m_filename->setVisible(full && current && m_preferences.showFilename());
    m_path->setVisible(full && current && m_preferences.showFolder());
    m_captureTime->setVisible(full && current && m_preferences.showCaptureTime() && current->captureTime);
    // The old texts may stay, because both columns are hidden without a photograph.
    if (!current)
        return;
    m_filename->setText(QString::fromStdString(current->filename));
    m_path->setFullText(QString::fromStdString(current->relativePath));
    if (current->captureTime)
        m_captureTime->setText(captureTimeText(*current->captureTime));
    // A missing rating record reads as no flag and no stars. A flag other than the two compared
    // here hides both badges.
    const std::string flag = rating ? rating->flag : std::string();
    m_rejectBadge->setVisible(flag == "reject");
    m_pickBadge->setVisible(flag == "pick");
    const std::int64_t stars = rating ? rating->rating : 0;
    for (std::size_t n = 0; n < m_stars.size(); ++n) {
        // Star n stands for rating n + 1: a rating of 3 fills indexes 0 to 2, 0 fills none, and a
        // rating above the number of stars fills them all.
        const bool filled = static_cast<std::int64_t>(n + 1) <= stars;
        m_stars[n]->setSymbol(filled ? QStringLiteral("star.fill") : QStringLiteral("star"),
                              filled ? yellow : emptyStar);
    }
}

} // namespace quillmere
