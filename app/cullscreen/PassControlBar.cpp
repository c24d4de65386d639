/*
 * Shows the five culling passes as a row of buttons, each with its live photograph count. A table
 * defines the passes, and each button paints one of them. Clicking one sets the controller's
 * filter and goes to the first image; the controller's filter and funnel signals then bring the
 * bar up to date. The bar keeps no selected pass of its own: the highlight is worked out from the
 * controller's current filter at each refresh.
 */
#include "cullscreen/PassControlBar.h"

#include "culling/CullController.h"
#include "design/QMPalette.h"
#include "design/QMText.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>

namespace quillmere {

namespace {

constexpr int titleSize = 12;
constexpr int detailSize = 10;
constexpr int lineSpacing = 6;
// Used for both measuring and painting, like the fonts below, so the text fits the size the button
// asks for.
constexpr QMargins labelMargins{10, 9, 10, 9};

QFont titleFont()
{
    return QMFont::system(titleSize, QFont::DemiBold);
}

QFont subtitleFont()
{
    return QMFont::system(detailSize);
}

QFont countFont()
{
    return QMFont::monospaced(detailSize);
}

} // namespace

// Pass n works on photographs with at least n - 1 stars and aims to raise them to n; pass 1 takes
// all. The filter and the count function of an entry must use the same threshold, or the button
// would show a number other than what a click brings up. The table is built on the first call and
// lives until the program ends, so references to its entries stay valid.
const std::array<CullPass, 5> &cullPasses()
{
    static const std::array<CullPass, 5> passes = {
        CullPass{1, QStringLiteral("Pass 1"), QStringLiteral("All → 1★"), RatingFilter::all(),
                 [](const RatingFunnel &f) { return f.total; }},
        CullPass{2, QStringLiteral("Pass 2"), QStringLiteral("≥1★ → 2★"), RatingFilter::ratingAtLeast(1),
                 [](const RatingFunnel &f) { return f.atLeastOne; }},
        CullPass{3, QStringLiteral("Pass 3"), QStringLiteral("≥2★ → 3★"), RatingFilter::ratingAtLeast(2),
                 [](const RatingFunnel &f) { return f.atLeastTwo; }},
        CullPass{4, QStringLiteral("Pass 4"), QStringLiteral("≥3★ → 4★"), RatingFilter::ratingAtLeast(3),
                 [](const RatingFunnel &f) { return f.atLeastThree; }},
        CullPass{5, QStringLiteral("Pass 5"), QStringLiteral("≥4★ → 5★"), RatingFilter::ratingAtLeast(4),
                 [](const RatingFunnel &f) { return f.atLeastFour; }},
    };
    return passes;
}

PassButton::PassButton(const CullPass &pass, QWidget *parent) : QAbstractButton(parent), m_pass(pass)
{
    setObjectName(QStringLiteral("pass%1").arg(pass.id));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(QStringLiteral("Show ") + pass.subtitle + QStringLiteral(" — start culling from the first image"));
    // Sets the count text, names and checked state before the first paint or size request.
    show(0, false);
}

void PassButton::show(std::int64_t count, bool selected)
{
    // The painted count follows the user's locale, such as 12,345 in US English, while the
    // accessible name below uses plain digits.
    m_countText = QLocale().toString(qlonglong(count));
    m_selected = selected;
    setText(m_pass.title);
    setAccessibleName(m_pass.title + QStringLiteral(", ") + m_pass.subtitle + QStringLiteral(", ")
                      + QString::number(count) + QStringLiteral(" photographs"));
    // Checkable only so that assistive technology reads the selected state.
    setCheckable(true);
    setChecked(selected);
    update();
}

QSize PassButton::sizeHint() const
{
    const QFontMetrics title(titleFont());
    const QFontMetrics subtitle(subtitleFont());
    const QFontMetrics count(countFont());
    // The wider line decides. With a title of 40, a count of 30 and a subtitle of 60, the first
    // line needs 40 + 4 + 30 = 74, and the margins make it 94. The 4 keeps title and count apart.
    const int width = std::max(title.horizontalAdvance(m_pass.title) + 4 + count.horizontalAdvance(m_countText),
                               subtitle.horizontalAdvance(m_pass.subtitle));
    const int height = title.height() + lineSpacing + subtitle.height();
    return {width + labelMargins.left() + labelMargins.right(), height + labelMargins.top() + labelMargins.bottom()};
}

QSize PassButton::minimumSizeHint() const
{
    return sizeHint();
}

void PassButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel border on whole pixels, so it is drawn sharp and
    // isn't cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 8, 8);
    p.fillPath(shape, m_selected ? QMPalette::accent.resolve(this, 0.09) : QMPalette::panel.resolve(this));

    const QColor label = m_selected ? QMPalette::accent.resolve(this) : QMPalette::primaryText.resolve(this);
    QColor secondary = label;
    // Scaled from the label's own alpha, so a colour that is already translucent stays fainter in
    // proportion.
    secondary.setAlphaF(label.alphaF() * 0.62);

    const QRect inner = rect().marginsRemoved(labelMargins);
    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics countMetrics(countFont());
    p.setFont(titleFont());
    p.setPen(label);
    const QRect firstLine(inner.left(), inner.top(), inner.width(), titleMetrics.height());
    p.drawText(firstLine, Qt::AlignLeft | Qt::AlignVCenter, m_pass.title);
    p.setFont(countFont());
    p.setPen(secondary);
    p.drawText(firstLine, Qt::AlignRight | Qt::AlignVCenter, m_countText);
    p.setFont(subtitleFont());
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. A first line at 9 with
    // height 15 ends at 23, and the second begins at 30.
    const QRect secondLine(inner.left(), firstLine.bottom() + 1 + lineSpacing, inner.width(),
                           QFontMetrics(subtitleFont()).height());
    p.drawText(secondLine, Qt::AlignLeft | Qt::AlignVCenter, m_pass.subtitle);

    // The border goes on last, so the fill doesn't cover its inner half.
    p.setPen(QPen(m_selected ? QMPalette::accent.resolve(this, 0.6) : QMPalette::stroke.resolve(this, 0.7), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
}

void PassControlBar::setCompact(bool compact)
{
    // Only the vertical margins change, so compact makes the bar 12 pixels shorter. It relies on
    // the layout made in the constructor.
    layout()->setContentsMargins(20, compact ? 6 : 12, 20, compact ? 6 : 12);
}

PassControlBar::PassControlBar(CullController &controller, QWidget *parent) : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("PassControlBar"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(6);
    for (std::size_t i = 0; i < cullPasses().size(); ++i) {
        const CullPass &pass = cullPasses()[i];
        m_buttons[i] = new PassButton(pass, this);
        row->addWidget(m_buttons[i], 1, Qt::AlignVCenter);
        // Capturing the pass by reference works because it points into the static table, not at a
        // local copy.
        connect(m_buttons[i], &QAbstractButton::clicked, this, [this, &pass] {
            selectPass(m_controller, pass);
            // A click toggles a checkable button by itself, so clicking the selected pass would
            // uncheck it. Refreshing here restores the state even if the filter didn't change and
            // no signal came.
            refresh();
        });
    }
    connect(&controller, &CullController::filterChanged, this, &PassControlBar::refresh);
    connect(&controller, &CullController::funnelChanged, this, &PassControlBar::refresh);
    // Must follow the loop, as refresh() goes through all the buttons.
    refresh();
}

// Looks up by pass id, which starts at 1, not by position; an unknown id gives null.
PassButton *PassControlBar::button(int passID) const
{
    for (PassButton *button : m_buttons)
        if (button->pass().id == passID)
            return button;
    return nullptr;
}

// The filter is set first, so that index 0 is the first image of this pass. Loupe and play are
// kept as they are; other modes, such as the grid, switch to loupe.
void PassControlBar::selectPass(CullController &controller, const CullPass &pass)
{
    controller.setFilter(pass.filter);
    controller.setCurrentIndex(0);
    controller.setCompareActiveTile(0);
    if (controller.mode() != CullViewMode::loupe && controller.mode() != CullViewMode::play)
        controller.setMode(CullViewMode::loupe);
}

void PassControlBar::refresh()
{
    // Selection is a comparison of filters, so the same filter set elsewhere highlights its pass
    // too, and one that matches no pass leaves them all unselected.
    for (PassButton *button : m_buttons)
        button->show(button->pass().count(m_controller.funnel()), m_controller.filter() == button->pass().filter);
}

void PassControlBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QMPalette::canvas.resolve(this));
}

} // namespace quillmere
