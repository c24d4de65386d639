/*
 * Draws the page shown while a shoot is being opened and turns a progress record into its texts,
 * bar and clock. The static functions derive each string or fraction from their arguments alone;
 * the widget stores the latest record and pushes those results into its labels. Changes arrive
 * from two directions: setProgress replaces the record and refreshes everything, while a
 * self-rearming timer refreshes only the texts that depend on time. Both paths end in applyTick
 * followed by scheduleTick, so the time texts are current before the next wait is computed.
 * Cancelling is only requested here, through the callback; the page shows it once a record with
 * isCancelling set comes in.
 */
#include "projects/ProjectOpeningView.h"

#include "design/ActivityIndicatorView.h"
#include "design/PathTextView.h"
#include "design/QMAccessibility.h"
#include "design/QMAppIcon.h"
#include "design/QMCanvas.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace quillmere {

namespace {

// Last component of the path, for the large title. Cleaning first matters because QFileInfo gives
// an empty file name for a path ending in a slash: "/shoots/june/" becomes "/shoots/june" and
// yields "june". The root "/" has no last component, so the cleaned path itself is returned.
QString folderName(const QString &rootPath)
{
    const QString clean = QDir::cleanPath(rootPath);
    const QString name = QFileInfo(clean).fileName();
    return name.isEmpty() ? clean : name;
}

// Turns the enumerator's raw value into the one-based number shown to the user, so a raw value of
// 0 reads as step 1. Reordering the enumerators would therefore renumber the steps on the page.
int stagePosition(ProjectOpenStage stage)
{
    return rawValue(stage) + 1;
}

QLabel *monospacedDigits(QLabel *label)
{
    // Tabular figures keep counts and clocks from jittering as they change;
    // the interface fonts of this desktop draw their digits that way already.
    return label;
}

} // namespace

// --- derived texts ---

QString ProjectOpeningView::stageTitle(ProjectOpenStage stage, bool firstOpening)
{
    // Both switches leave out a default label so that a compiler with switch warnings can report a
    // stage that was added without a title. The empty return after each is reached only by a value
    // outside the listed stages.
    if (firstOpening) {
        switch (stage) {
        case ProjectOpenStage::catalogue: return tr("Setting up this shoot");
        case ProjectOpenStage::paths: return tr("Checking file paths");
        case ProjectOpenStage::sources: return tr("Finding your photographs");
        case ProjectOpenStage::previews: return tr("Checking previews");
        case ProjectOpenStage::finishing: return tr("Getting your workspace ready");
        }
        return {};
    }
    switch (stage) {
    case ProjectOpenStage::catalogue: return tr("Opening your saved catalogue");
    case ProjectOpenStage::paths: return tr("Checking saved file paths");
    case ProjectOpenStage::sources: return tr("Checking the source folders");
    case ProjectOpenStage::previews: return tr("Checking saved previews");
    case ProjectOpenStage::finishing: return tr("Getting your workspace ready");
    }
    return {};
}

QString ProjectOpeningView::stageTitle(const ProjectOpeningProgress &progress)
{
    return stageTitle(progress.update.stage, progress.isFirstOpening);
}

QString ProjectOpeningView::stageExplanation(ProjectOpenStage stage, bool firstOpening)
{
    // The first two stages share one text per kind of opening, since their explanation does not
    // differ. The last two ignore firstOpening.
    switch (stage) {
    case ProjectOpenStage::catalogue:
    case ProjectOpenStage::paths:
        if (firstOpening)
            return tr("Making the catalogue in a hidden .Quillmere folder inside the shoot. Your photographs are "
                      "not changed.");
        return tr("Restoring the catalogue and checking that saved paths still belong to this shoot.");
    case ProjectOpenStage::sources:
        if (firstOpening)
            return tr("Looking for RAW and JPEG photos. Large shoots and external drives can take longer.");
        return tr("Looking for new, changed or missing photos. Large shoots and external drives can "
                  "take longer.");
    case ProjectOpenStage::previews: return tr("Checking preview files. Images load in full as you view them.");
    case ProjectOpenStage::finishing:
        return tr("The checks have finished. Your shoot will open on the appropriate workflow page.");
    }
    return {};
}

QString ProjectOpeningView::footerNote(const ProjectOpeningProgress &progress)
{
    if (progress.isFirstOpening)
        return tr("Your photographs are not changed. No previews are being generated.");
    return tr("Your saved ratings are kept. No previews are being generated.");
}

QString ProjectOpeningView::progressLine(const ProjectOpeningProgress &progress)
{
    const ProjectOpenUpdate &update = progress.update;
    const QLocale locale;
    // A negative count is shown as 0. The default locale formats the number, so large counts get
    // its digit grouping.
    const QString count = locale.toString(qMax<qint64>(update.completed, 0));
    // Without a usable total there is no "x of y" to show. A total of 0 counts as unknown here and
    // in barFraction, so the line and the bar switch between their two forms together.
    if (!update.total || *update.total < 1) {
        switch (update.stage) {
        case ProjectOpenStage::sources: return count + QStringLiteral(" photos checked · discovering folders");
        case ProjectOpenStage::finishing: return QStringLiteral("Restoring the workspace");
        case ProjectOpenStage::catalogue:
        case ProjectOpenStage::paths:
        case ProjectOpenStage::previews:
            return progress.isFirstOpening ? QStringLiteral("Setting up") : QStringLiteral("Reading saved work");
        }
        return {};
    }
    // The unit follows what the stage counts: 30 of 120 reads "30 of 120 photos checked" during
    // sources or previews, and "entries" in the other stages.
    const bool photos = update.stage == ProjectOpenStage::sources || update.stage == ProjectOpenStage::previews;
    return count + QStringLiteral(" of ") + locale.toString(*update.total) + QLatin1Char(' ')
        + (photos ? QStringLiteral("photos") : QStringLiteral("entries")) + QStringLiteral(" checked");
}

// Formats a time span as minutes and two-digit seconds, without an hours field. Fractions are cut
// off rather than rounded: 65.9 seconds gives "1:05". An invalid time at either end, or an end
// before the start, gives "0:00".
QString ProjectOpeningView::elapsedText(const QDateTime &start, const QDateTime &end)
{
    double seconds = 0;
    if (start.isValid() && end.isValid()) {
        const double d = double(start.msecsTo(end)) / 1000.0;
        // The upper limit is applied while the value is still a double, before it is narrowed to
        // integers for printing.
        if (std::isfinite(d))
            seconds = std::clamp(d, 0.0, elapsedLimitSeconds);
    }
    const qint64 whole = qint64(seconds);
    return QString::asprintf("%d:%02d", int(whole / 60), int(whole % 60));
}

QString ProjectOpeningView::stageDetail(const ProjectOpeningProgress &progress, const QDateTime &tick)
{
    // Cancelling is tested first, so a stalled drive does not replace the stopping message with
    // one that still offers to cancel.
    if (progress.isCancelling)
        return tr("Stopping after the current disk operation. If the drive is slow or disconnected, "
                  "the system may take a moment to return.");
    // The tick is cut to whole seconds since the start, so it can lie slightly before updatedAt.
    // The difference is then negative and does not count as a stall. A new record with a later
    // updatedAt brings the normal explanation back.
    if (progress.updatedAt.isValid() && tick.isValid()
        && progress.updatedAt.msecsTo(tick) >= qint64(stallSeconds * 1000))
        return (progress.isFirstOpening ? tr("No new disk result for %1. The drive may be slow or unavailable. You "
                                             "can cancel; nothing in the shoot is changed.")
                                        : tr("No new disk result for %1. The drive may be slow or unavailable. You "
                                             "can cancel; saved ratings will be kept."))
            .arg(elapsedText(progress.updatedAt, tick));
    return stageExplanation(progress.update.stage, progress.isFirstOpening);
}

QString ProjectOpeningView::stepLine(const ProjectOpeningProgress &progress)
{
    return tr("Step %1 of %2").arg(stagePosition(progress.update.stage)).arg(stageCount);
}

// Share of the work done, or none when the total is unknown, which applyProgress shows as a bar
// without range. The clamp keeps the result within 0 to 1 even when the count runs past the total:
// 30 of 120 gives 0.25, 130 of 120 gives 1.
std::optional<double> ProjectOpeningView::barFraction(const ProjectOpeningProgress &progress)
{
    const ProjectOpenUpdate &update = progress.update;
    if (!update.total || *update.total < 1)
        return std::nullopt;
    const qint64 done = std::clamp<qint64>(update.completed, 0, *update.total);
    return double(done) / double(*update.total);
}

// --- the view ---

ProjectOpeningView::ProjectOpeningView(ProjectOpeningProgress progress, std::function<void()> cancel, QWidget *parent)
    : QWidget(parent), m_progress(std::move(progress)), m_cancelAction(std::move(cancel)),
      m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    // The widgets are built once and later only updated in place. Labels whose text depends on the
    // stage or the time start empty and are filled by the applyProgress call at the end, which
    // needs all of them to exist.
    setObjectName(QStringLiteral("ProjectOpeningView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto *body = new QMCanvas;
    // Below this height the scroll area scrolls vertically instead of squeezing the page; above
    // it, the equal stretches over and under the column keep it centred.
    body->setMinimumHeight(620);
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    auto *centre = new QHBoxLayout;
    bodyLayout->addStretch(1);
    bodyLayout->addLayout(centre);
    bodyLayout->addStretch(1);

    auto *column = new QWidget(body);
    column->setObjectName(QStringLiteral("openingColumn"));
    // The limit includes the column's own side margins: 720 for the content plus 48 on each side
    // makes 816.
    column->setMaximumWidth(720 + 2 * 48);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centre->addStretch(1);
    // The large stretch factor gives the column nearly all the width of a narrow window. Once it
    // reaches its maximum width, the two outer stretches share what is left and centre it.
    centre->addWidget(column, 100);
    centre->addStretch(1);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(48, 48, 48, 48);
    stack->setSpacing(28);

    // Header row.
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new QMAppIcon(40, column));
    QFont eyebrowFont = QMFont::system(11, QFont::Bold);
    eyebrowFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    QLabel *eyebrow = qmLabel(tr("OPENING YOUR SHOOT"), eyebrowFont, column);
    eyebrow->setObjectName(QStringLiteral("eyebrow"));
    qmBindColor(eyebrow, QPalette::WindowText, QMPalette::accent);
    header->addWidget(eyebrow);
    header->addStretch(1);
    stack->addLayout(header);

    // Title block.
    auto *titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(10);
    m_name = new PathTextView(folderName(m_progress.rootPath()), QMFont::system(32, QFont::DemiBold), column);
    m_name->setObjectName(QStringLiteral("folderName"));
    m_name->setMaximumLines(2);
    m_name->setSecondary(false);
    qmAccessibilityHeading(m_name);
    titleBlock->addWidget(m_name);
    auto *path = new PathTextView(m_progress.rootPath(), QMFont::monospaced(QMFont::calloutSize), column);
    // setProgress finds this view by its object name, because no member points to it. Renaming it
    // in one place only would leave the old path on screen without any error.
    path->setObjectName(QStringLiteral("rootPath"));
    path->setSelectable(true);
    titleBlock->addWidget(path);
    stack->addLayout(titleBlock);

    // Progress panel.
    auto *panelStack = new QVBoxLayout;
    panelStack->setSpacing(18);
    auto *headingRow = new QHBoxLayout;
    headingRow->setSpacing(12);
    headingRow->addWidget(new ActivityIndicatorView(20));
    m_heading = qmLabel(QString(), QMFont::style(QMTextStyle::title3, QFont::DemiBold));
    m_heading->setObjectName(QStringLiteral("heading"));
    m_heading->setWordWrap(true);
    qmAccessibilityHeading(m_heading);
    headingRow->addWidget(m_heading, 1);
    panelStack->addLayout(headingRow);

    m_step = qmLabel(QString(), QMFont::style(QMTextStyle::caption));
    m_step->setObjectName(QStringLiteral("stepLine"));
    qmSetSecondary(m_step);
    panelStack->addWidget(m_step);

    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("progressBar"));
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    qmBindColor(m_bar, QPalette::Highlight, QMPalette::accent);
    panelStack->addWidget(m_bar);

    auto *countRow = new QHBoxLayout;
    m_progressLine = monospacedDigits(qmLabel(QString(), QMFont::style(QMTextStyle::callout)));
    m_progressLine->setObjectName(QStringLiteral("progressLine"));
    countRow->addWidget(m_progressLine);
    countRow->addStretch(1);
    m_elapsed = monospacedDigits(qmLabel(QString(), QMFont::style(QMTextStyle::caption)));
    m_elapsed->setObjectName(QStringLiteral("elapsed"));
    qmSetSecondary(m_elapsed);
    countRow->addWidget(m_elapsed);
    panelStack->addLayout(countRow);

    m_currentPath = new PathTextView(QString(), QMFont::monospaced(QMFont::captionSize));
    m_currentPath->setObjectName(QStringLiteral("currentPath"));
    m_currentPath->setMaximumLines(2);
    // Reserves a fixed minimum so that a short path does not shrink the row below it and shift the
    // text underneath.
    m_currentPath->setMinimumHeight(28);
    panelStack->addWidget(m_currentPath);

    m_detail = qmLabel(QString(), QMFont::style(QMTextStyle::callout));
    m_detail->setObjectName(QStringLiteral("stageDetail"));
    m_detail->setWordWrap(true);
    qmSetSecondary(m_detail);
    panelStack->addWidget(m_detail);

    QMPanel *panel = qmPanel(panelStack, column);
    panel->setObjectName(QStringLiteral("progressPanel"));
    stack->addWidget(panel);

    // Footer row.
    auto *footer = new QHBoxLayout;
    auto *shield =
        new QMSymbolView(QStringLiteral("checkmark.shield"), 14, QMPalette::secondaryText, QSize(18, 18), column);
    footer->addWidget(shield);
    m_footer = qmLabel(footerNote(m_progress), QMFont::style(QMTextStyle::callout), column);
    m_footer->setObjectName(QStringLiteral("footerNote"));
    m_footer->setWordWrap(true);
    qmSetSecondary(m_footer);
    footer->addWidget(m_footer, 1);
    footer->addSpacing(20);
    m_cancel = new QPushButton(column);
    m_cancel->setObjectName(QStringLiteral("cancelOpening"));
    m_cancel->setMinimumHeight(32);
    // Inside a dialog, an auto-default button could be pressed by the Return key; cancelling
    // should take a deliberate click or Escape.
    m_cancel->setAutoDefault(false);
    // A shortcut of its own: a button's shortcut follows its title.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape goes through the button's click, so keyboard and mouse share one path to the cancel
    // action. While a cancel is under way the button is disabled and Escape does nothing.
    connect(
        escape, &QShortcut::activated, m_cancel,
        [this] {
            if (m_cancel->isEnabled())
                m_cancel->click();
        });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function would throw, so a page built without a cancel action
        // ignores the click.
        if (m_cancelAction)
            m_cancelAction();
    });
    footer->addWidget(m_cancel);
    stack->addLayout(footer);

    // The body is handed over only after its layout is in place, as QScrollArea requires to size
    // and show it properly. The scroll area owns it from here on.
    scroll->setWidget(body);

    m_tickTimer = new QTimer(this);
    // Single shot, because each wait is computed afresh from the clock. A repeating timer would
    // carry any delay forward and drift away from the second boundaries of the opening.
    m_tickTimer->setSingleShot(true);
    // A coarse timer may fire a little early, before the displayed second has changed, and the
    // text would then lag until the following tick.
    m_tickTimer->setTimerType(Qt::PreciseTimer);
    connect(m_tickTimer, &QTimer::timeout, this, [this] {
        applyTick();
        scheduleTick();
    });

    applyProgress();
    scheduleTick();
}

ProjectOpeningView::~ProjectOpeningView() = default;

void ProjectOpeningView::setProgress(ProjectOpeningProgress progress)
{
    // The ids must be compared before the move, which overwrites the old record. The folder name
    // and path are rewritten only for a different opening; within one opening they are left as
    // they are.
    const bool sameOpening = progress.id() == m_progress.id();
    m_progress = std::move(progress);
    if (!sameOpening) {
        m_name->setText(folderName(m_progress.rootPath()));
        if (auto *path = findChild<PathTextView *>(QStringLiteral("rootPath")))
            path->setText(m_progress.rootPath());
    }
    applyProgress();
    // Rearms the running timer, since the new record may carry a different start time and with it
    // different second boundaries.
    scheduleTick();
}

void ProjectOpeningView::setClock(Clock clock)
{
    // An empty clock restores the system time in UTC. Together with the constructor's default this
    // keeps m_clock callable, which currentTick and scheduleTick rely on without checking.
    m_clock = clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); });
    applyTick();
    scheduleTick();
}

// The current time cut back to whole seconds since the start. With a start at 10:00:00.400 and a
// clock at 10:00:02.900 the result is 10:00:02.400, so the elapsed text reads "0:02". A clock
// behind the start yields the start itself; an invalid start is returned as it is and shows as
// "0:00".
QDateTime ProjectOpeningView::currentTick() const
{
    const QDateTime now = m_clock();
    const QDateTime &start = m_progress.startedAt;
    if (!start.isValid() || !now.isValid() || now < start)
        return start;
    return start.addSecs(start.secsTo(now));
}

void ProjectOpeningView::applyProgress()
{
    const bool cancelling = m_progress.isCancelling;
    // Kept apart from the heading because the bar's accessible name stays the stage title even
    // while the heading says that the opening is being cancelled.
    const QString title = stageTitle(m_progress);
    m_heading->setText(cancelling ? tr("Cancelling…") : title);
    m_step->setText(stepLine(m_progress));

    const std::optional<double> fraction = barFraction(m_progress);
    m_bar->setAccessibleName(title);
    if (fraction) {
        // The bar counts in integers, so the fraction is scaled to thousandths: 0.25 becomes 250.
        // The range is set again each time because an earlier record without a total may have left
        // it at 0 to 0.
        m_bar->setRange(0, 1000);
        m_bar->setValue(qRound(*fraction * 1000));
        qmAccessibilityValue(m_bar, progressLine(m_progress));
    } else {
        m_bar->setRange(0, 0); // Qt animates a bar without range
        // Clears the spoken count left from an earlier stage that had a total.
        qmAccessibilityValue(m_bar, QString());
    }
    m_progressLine->setText(progressLine(m_progress));
    updateCurrentPath();

    m_footer->setText(footerNote(m_progress));
    m_cancel->setText(cancelling ? tr("Cancelling…") : tr("Cancel opening"));
    m_cancel->setEnabled(!cancelling);
    // The detail text depends on the stage and on isCancelling as well as on time, so it is
    // refreshed now rather than at the next tick. Starting the timer is left to the caller.
    applyTick();
}

void ProjectOpeningView::applyTick()
{
    // One tick serves both texts, so they cannot disagree about the current second.
    const QDateTime tick = currentTick();
    m_elapsed->setText(tr("Elapsed %1").arg(elapsedText(m_progress.startedAt, tick)));
    m_detail->setText(stageDetail(m_progress, tick));
}

void ProjectOpeningView::scheduleTick()
{
    const QDateTime now = m_clock();
    const QDateTime &start = m_progress.startedAt;
    qint64 wait = tickIntervalMs;
    if (start.isValid() && now.isValid()) {
        const qint64 since = start.msecsTo(now);
        // Waits for the next interval boundary counted from the start, not from now. If the
        // interval is 1000 ms and 2300 ms have passed, the wait is 700 ms; exactly on a boundary
        // it is a full interval. With the clock still before the start, it waits for the start.
        wait = since < 0 ? -since : tickIntervalMs - since % tickIntervalMs;
    }
    // The upper bound makes a clock far behind the start be read again after one interval instead
    // of sleeping through the whole gap. It also keeps the value within int.
    m_tickTimer->start(int(std::clamp<qint64>(wait, 1, tickIntervalMs)));
}

void ProjectOpeningView::updateCurrentPath()
{
    const QString path = m_progress.update.currentPath.isEmpty() ? tr("Preparing…") : m_progress.update.currentPath;
    m_currentPath->setText(path);
    // The tooltip takes the reported path rather than the placeholder, so no tooltip appears while
    // there is no path.
    m_currentPath->setToolTip(m_progress.update.currentPath);
}

} // namespace quillmere
