/*
 * Builds the widgets that surround or replace the photographs on the culling screen: title, mode
 * picker, count strip and empty state. The first three read the controller again in refresh
 * whenever it signals a change they show, and each constructor ends with a refresh so that the
 * first paint is right. Clicks in the picker and the strip go to the controller as a new mode or
 * filter. The empty state does not know the controller: it is handed its content through show and
 * reports its button as a signal.
 */
#include "cullscreen/CullModeViews.h"

#include "culling/CullController.h"
#include "design/QMButtons.h"
#include "design/QMEmptyState.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmere {

QString modeLabel(CullViewMode mode)
{
    switch (mode) {
    case CullViewMode::loupe: return QStringLiteral("Loupe");
    case CullViewMode::grid: return QStringLiteral("Grid");
    case CullViewMode::compare: return QStringLiteral("Compare");
    case CullViewMode::play: return QStringLiteral("Play");
    case CullViewMode::keeper: return QStringLiteral("Keeper");
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new mode lacks a label.
    return {};
}

QString modeSymbol(CullViewMode mode)
{
    switch (mode) {
    case CullViewMode::loupe: return QStringLiteral("rectangle.portrait");
    case CullViewMode::grid: return QStringLiteral("square.grid.3x3");
    case CullViewMode::compare: return QStringLiteral("rectangle.split.2x2");
    case CullViewMode::play: return QStringLiteral("play.rectangle");
    case CullViewMode::keeper: return QStringLiteral("trophy");
    }
    return {};
}

// ---- Title block ------------------------------------------------------------

CullHeaderTitle::CullHeaderTitle(CullController &controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("headerTitle"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    QFont titleFont = QMFont::system(19, QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    m_title = qmLabel(QString(), titleFont, this);
    m_subtitle = qmLabel(QString(), QMFont::style(QMTextStyle::caption), this);
    qmSetSecondary(m_subtitle);
    stack->addWidget(m_title);
    stack->addWidget(m_subtitle);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The texts depend on these three things only: the mode picks the wording, the list gives the
    // count and the filter gives the label.
    connect(&controller, &CullController::modeChanged, this, &CullHeaderTitle::refresh);
    connect(&controller, &CullController::imagesChanged, this, &CullHeaderTitle::refresh);
    connect(&controller, &CullController::filterChanged, this, &CullHeaderTitle::refresh);
    refresh();
}

void CullHeaderTitle::refresh()
{
    const bool keeper = m_controller.mode() == CullViewMode::keeper;
    m_title->setText(keeper ? QStringLiteral("Choose your keeper") : QStringLiteral("Find your favourites"));
    // The count is grouped by the user's locale, so 1234 photographs read "1,234 photographs · "
    // and the filter's label in English. Keeper mode shows neither count nor filter.
    m_subtitle->setText(keeper ? QStringLiteral("One frame at a time.")
                               : QLocale().toString(qlonglong(m_controller.images().size()))
                                + QStringLiteral(" photographs · ") + m_controller.filter().label());
}

// ---- Mode picker ------------------------------------------------------------

namespace {

// One segment of the picker, painted wholly by hand from its mode's label and symbol. The checked
// state alone decides the raised shape, the accent colour and the heavier font.
class ModeSegment : public QAbstractButton {
public:
    ModeSegment(CullViewMode mode, QWidget *parent) : QAbstractButton(parent), m_mode(mode)
    {
        setText(modeLabel(mode));
        setObjectName(QStringLiteral("mode-") + toString(mode));
        setCheckable(true);
        // A click must not take the keyboard focus away from the widget that has it.
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // An even share of the picker, 320 / 5 = 64 wide; the expanding policy then fits the segments
    // to the 318 that the track's margins leave.
    QSize sizeHint() const override { return {CullModePicker::width / 5, 28}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled())
            p.setOpacity(0.5);
        if (isChecked()) {
            QPainterPath shape;
            // The inset of 2 on each side leaves a rim of the track visible round the checked
            // segment.
            shape.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 5, 5);
            p.fillPath(shape, QMPalette::panel.resolve(this));
            p.setPen(QPen(QMPalette::stroke.resolve(this), 1));
            p.drawPath(shape);
        }
        const QColor colour = isChecked() ? QMPalette::accent.resolve(this) : QMPalette::primaryText.resolve(this);
        const QFont font = QMFont::style(QMTextStyle::callout, isChecked() ? QFont::DemiBold : QFont::Normal);
        // Measured in the font actually drawn. The checked font is heavier, so a tight segment can
        // lose its symbol when it becomes checked.
        const int textWidth = QFontMetrics(font).horizontalAdvance(text());
        // The symbol goes first where the segment has room for both.
        const bool withSymbol = 12 + 4 + textWidth + 8 <= width();
        // Symbol and text are centred as one block, the symbol taking 12 plus a gap of 4. In a
        // segment 64 wide, a text of 30 gives a total of 46, so the block starts at 9 and the text
        // at 25. A text wider than 40 fails the test above and is centred alone.
        const int total = (withSymbol ? 16 : 0) + textWidth;
        const int x = (width() - total) / 2;
        if (withSymbol) {
            const QPixmap symbol = qmSymbolPixmap(modeSymbol(m_mode), 12, colour, devicePixelRatioF());
            // The pixmap's height is in device pixels and the painter works in logical ones: at a
            // ratio of 2, a height of 24 counts as 12.
            p.drawPixmap(QPointF(x, (height() - symbol.height() / devicePixelRatioF()) / 2.0), symbol);
        }
        p.setFont(font);
        p.setPen(colour);
        p.drawText(QRect(x + (withSymbol ? 16 : 0), 0, textWidth + 2, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   text());
    }

private:
    CullViewMode m_mode;
};

// The rounded background behind the segments. They are its children, so it is painted before them
// and shows through wherever they paint nothing.
class SegmentTrack : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        p.fillPath(shape, QMPalette::inset.resolve(this));
    }
};

} // namespace

CullModePicker::CullModePicker(CullController &controller, QWidget *parent) : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("modePicker"));
    setAccessibleName(QStringLiteral("View mode"));
    setFixedWidth(width);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *track = new SegmentTrack(this);
    outer->addWidget(track);
    auto *row = new QHBoxLayout(track);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    // m_segments runs parallel to allCullViewModes, and segment and refresh rely on the same
    // index. The array has five slots, so the list of modes must not grow without it.
    for (std::size_t i = 0; i < allCullViewModes.size(); ++i) {
        const CullViewMode mode = allCullViewModes[i];
        m_segments[i] = new ModeSegment(mode, track);
        group->addButton(m_segments[i]);
        row->addWidget(m_segments[i]);
        // clicked comes from a click and not from setChecked, so refresh can set the segments
        // without calling setMode again.
        connect(m_segments[i], &QAbstractButton::clicked, this, [this, mode] { m_controller.setMode(mode); });
    }
    connect(&controller, &CullController::modeChanged, this, &CullModePicker::refresh);
    refresh();
}

// Finds the segment by its mode's place in allCullViewModes; a mode that is not in that list gives
// nullptr.
QAbstractButton *CullModePicker::segment(CullViewMode mode) const
{
    for (std::size_t i = 0; i < allCullViewModes.size(); ++i)
        if (allCullViewModes[i] == mode)
            return m_segments[i];
    return nullptr;
}

void CullModePicker::refresh()
{
    // An exclusive group does not let its checked button be unchecked directly. The old segment
    // goes off when the loop checks the new one, whichever of the two comes first.
    for (std::size_t i = 0; i < allCullViewModes.size(); ++i)
        m_segments[i]->setChecked(allCullViewModes[i] == m_controller.mode());
    // Disabling the picker disables its segments too, which then paint at half opacity.
    setEnabled(m_controller.mode() != CullViewMode::keeper);
}

// ---- Count strip ------------------------------------------------------------

CountChip::CountChip(const QString &label, RatingFilter filter, QWidget *parent)
    : QAbstractButton(parent), m_label(label), m_filter(filter)
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setCheckable(true);
    // Gives the chip its texts and a usable size hint before the strip's first refresh. This is
    // the chip's own show, which fills in content; it hides QWidget::show by name.
    show(0, false);
}

void CountChip::show(std::int64_t count, bool active)
{
    m_countText = QLocale().toString(qlonglong(count));
    m_active = active;
    // A click toggles a checkable button by itself, so the checked state is set again from the
    // filter here.
    setChecked(active);
    setText(m_label);
    setAccessibleName(m_label + QStringLiteral(", ") + QString::number(count) + QStringLiteral(" photographs"));
    // The size hint depends on the digits: going from 999 to 1,000 can widen the chip, and the
    // layout has to hear of it.
    updateGeometry();
    update();
}

QSize CountChip::sizeHint() const
{
    const QFontMetrics count(QMFont::system(13, QFont::DemiBold));
    const QFontMetrics label(QMFont::style(QMTextStyle::caption));
    const int w = std::max(count.horizontalAdvance(m_countText), label.horizontalAdvance(m_label));
    return {w + 20, count.height() + 2 + label.height() + 10};
}

void CountChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_active) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 7, 7);
        p.fillPath(shape, QMPalette::accent.resolve(this, 0.09));
    }
    const QFont countFont = QMFont::system(13, QFont::DemiBold);
    const QFont labelFont = QMFont::style(QMTextStyle::caption);
    const int countHeight = QFontMetrics(countFont).height();
    p.setFont(countFont);
    p.setPen(QMPalette::primaryText.resolve(this));
    p.drawText(QRect(10, 5, width() - 20, countHeight), Qt::AlignLeft | Qt::AlignVCenter, m_countText);
    p.setFont(labelFont);
    p.setPen(QMPalette::secondaryText.resolve(this));
    p.drawText(QRect(10, 5 + countHeight + 2, width() - 20, QFontMetrics(labelFont).height()),
               Qt::AlignLeft | Qt::AlignVCenter, m_label);
}

namespace {

// Ties a chip's label and filter to the funnel count it shows, through a pointer to member, so
// refresh needs no case for each chip.
struct ChipSpec {
    const char16_t *label;
    RatingFilter filter;
    std::int64_t RatingFunnel::*count;
};

// The order here is the order on screen and the index into m_chips. The table is built on the
// first call and shared by all strips.
const std::array<ChipSpec, 8> &chipSpecs()
{
    static const std::array<ChipSpec, 8> specs = {
        ChipSpec{u"All", RatingFilter::all(), &RatingFunnel::total},
        ChipSpec{u"≥1★", RatingFilter::ratingAtLeast(1), &RatingFunnel::atLeastOne},
        ChipSpec{u"≥2★", RatingFilter::ratingAtLeast(2), &RatingFunnel::atLeastTwo},
        ChipSpec{u"≥3★", RatingFilter::ratingAtLeast(3), &RatingFunnel::atLeastThree},
        ChipSpec{u"≥4★", RatingFilter::ratingAtLeast(4), &RatingFunnel::atLeastFour},
        ChipSpec{u"5★", RatingFilter::ratingEquals(5), &RatingFunnel::fiveStar},
        ChipSpec{u"Picked", RatingFilter::picked(), &RatingFunnel::picked},
        ChipSpec{u"Rejected", RatingFilter::rejected(), &RatingFunnel::rejected},
    };
    return specs;
}

} // namespace

RatingCountStrip::RatingCountStrip(CullController &controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("ratingCountStrip"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(6);
    for (std::size_t i = 0; i < chipSpecs().size(); ++i) {
        // Index 6 is "Picked": the divider parts the star chips from the two flag chips. A chip
        // added before it moves this number.
        if (i == 6) {
            auto *divider = new QFrame(this);
            divider->setFrameShape(QFrame::VLine);
            divider->setFrameShadow(QFrame::Plain);
            divider->setFixedSize(1, 24);
            qmBindColor(divider, QPalette::WindowText, QMPalette::stroke);
            row->addWidget(divider, 0, Qt::AlignVCenter);
        }
        const ChipSpec &spec = chipSpecs()[i];
        m_chips[i] = new CountChip(QString::fromUtf16(spec.label), spec.filter, this);
        row->addWidget(m_chips[i], 0, Qt::AlignVCenter);
        const RatingFilter filter = spec.filter;
        connect(m_chips[i], &QAbstractButton::clicked, this, [this, filter] {
            m_controller.setFilter(filter);
            // A click on the chip already active unchecks it while the filter stays the same, so
            // the strip is refreshed here without waiting for filterChanged.
            refresh();
        });
    }
    row->addStretch(1);
    QFont positionFont = QMFont::style(QMTextStyle::callout);
    // Only the family is taken from the monospaced font. Digits of equal width keep the position
    // from shifting as it counts.
    positionFont.setFamily(QMFont::monospaced(QMFont::calloutSize).family());
    m_position = qmLabel(QString(), positionFont, this);
    m_position->setObjectName(QStringLiteral("position"));
    qmSetSecondary(m_position);
    row->addWidget(m_position, 0, Qt::AlignVCenter);
    connect(&controller, &CullController::funnelChanged, this, &RatingCountStrip::refresh);
    connect(&controller, &CullController::filterChanged, this, &RatingCountStrip::refresh);
    connect(&controller, &CullController::imagesChanged, this, &RatingCountStrip::refresh);
    connect(&controller, &CullController::currentIndexChanged, this, &RatingCountStrip::refresh);
    connect(&controller, &CullController::modeChanged, this, &RatingCountStrip::refresh);
    connect(&controller, &CullController::compareActiveTileChanged, this, &RatingCountStrip::refresh);
    refresh();
}

void RatingCountStrip::refresh()
{
    // A chip lights only when its filter equals the controller's, so a filter outside the table
    // leaves all eight unlit.
    const RatingFunnel &funnel = m_controller.funnel();
    for (std::size_t i = 0; i < chipSpecs().size(); ++i)
        m_chips[i]->show(funnel.*chipSpecs()[i].count, m_controller.filter() == chipSpecs()[i].filter);
    const bool any = !m_controller.images().empty();
    m_position->setVisible(any);
    // Position and list size, as in "3 / 120", without grouping. An empty list has no position, so
    // the label is hidden and cleared.
    m_position->setText(any ? QString::number(m_controller.currentPosition()) + QStringLiteral(" / ")
                                + QString::number(m_controller.images().size())
                            : QString());
}

// ---- Empty state ------------------------------------------------------------

CullEmptyStateView::CullEmptyStateView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("emptyState"));
    auto *column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->addStretch(1);
    m_empty = new QMEmptyState(QStringLiteral("photo.on.rectangle"), QStringLiteral("A clear view starts here"),
                               QString(), this);
    column->addWidget(m_empty, 0, Qt::AlignHCenter);
    m_button = new QMProminentButton(QString(), QString(), this);
    m_button->setFocusPolicy(Qt::NoFocus);
    column->addWidget(m_button, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // The action is read from m_state at the moment of the click, so this one connection serves
    // every state shown later.
    connect(m_button, &QAbstractButton::clicked, this, [this] { Q_EMIT actionRequested(m_state.action); });
}

// Fills in the message and button of a new state. It does not make the widget visible: by name it
// hides QWidget::show, so callers use setVisible for that.
void CullEmptyStateView::show(const CullEmptyState &state)
{
    m_state = state;
    m_empty->messageLabel()->setText(state.message);
    m_button->setText(state.button);
    m_button->updateGeometry();
}

} // namespace quillmere
