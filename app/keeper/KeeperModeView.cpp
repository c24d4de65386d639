/*
 * Shows a Keeper Mode session as one of three stacked pages, chosen by the engine's phase: a short
 * idle notice, the comparison and the summary. Buttons and keys only call the engine or the
 * preferences; their change signals lead back to refresh(), which reads the whole state again and
 * fills the page on show. The pages are therefore built once, with empty labels, before the
 * signals are connected. The ways out meet in discardSession(), which resets the engine and puts
 * the controller back to the grid, and two flags keep that from being started twice.
 */
#include "keeper/KeeperModeView.h"

#include "culling/CullController.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMButtons.h"
#include "design/QMKey.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "keeper/KeeperKeys.h"
#include "keeper/KeeperSummary.h"
#include "keeper/ModeWidgets.h"
#include "preferences/Preferences.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace quillmere {

namespace {

using Phase = KeeperModeEngine::Phase;

} // namespace

// ---- The screen --------------------------------------------------------------

KeeperModeView::KeeperModeView(CullController &controller, KeeperModeEngine &engine, Preferences &preferences,
                               AppliedCallback onApplied, QWidget *parent)
    : QWidget(parent), m_controller(controller), m_engine(engine), m_preferences(preferences),
      m_onApplied(std::move(onApplied))
{
    setObjectName(QStringLiteral("keeperModeView"));
    setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    // The screen itself takes the keyboard, since keyPressEvent() is where the shortcuts arrive.
    // The next line turns off the focus ring macOS would draw around it.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);

    // All three pages must exist before the first refresh(), which switches between them and
    // writes into their labels.
    m_pages = new QStackedLayout(this);
    m_idlePage = buildIdle();
    m_comparisonPage = buildComparison();
    m_summaryPage = buildSummary();
    m_pages->addWidget(m_idlePage);
    m_pages->addWidget(m_comparisonPage);
    m_pages->addWidget(m_summaryPage);

    connect(
        &m_engine, &KeeperModeEngine::changed, this, [this] { refresh(); });
    // The panes take their image files from the controller, so a preview that arrives later has to
    // redraw them.
    connect(
        &m_controller, &CullController::previewsChanged, this, [this] { refresh(); });
    // Toggling the focus crops only writes the preference; this connection is what makes the
    // change visible, whoever made it.
    connect(&m_preferences, &Preferences::focusMonitorVisibleChanged, this, [this] { refresh(); });
    // The widget is not visible yet, so an idle engine does not schedule the return to the grid
    // here; showEvent() does that.
    refresh();
}

KeeperModeView::~KeeperModeView() = default;

// Seen only while the engine is idle, which on a visible screen lasts until the queued return to
// the grid has run. Its texts are fixed, so refresh() has nothing to fill in.
QWidget *KeeperModeView::buildIdle()
{
    auto *page = new QWidget(this);
    auto *column = new QVBoxLayout(page);
    column->setSpacing(8);
    column->addStretch();
    column->addWidget(new QMSymbolView(QStringLiteral("trophy"), 48, qmFixedColor(qmWhiteAt(0.5)), {56, 56}, page), 0,
                      Qt::AlignHCenter);
    column->addWidget(qmColoredLabel(QStringLiteral("Keeper Mode"), QMFont::style(QMTextStyle::title2, QFont::DemiBold),
                                     Qt::white, page),
                      0, Qt::AlignHCenter);
    column->addWidget(qmColoredLabel(QStringLiteral("Returning to grid\u2026"), QMFont::style(QMTextStyle::body),
                                     qmWhiteAt(0.6), page),
                      0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

// Builds the two panes, the strip of saved keepers and the control panel, top to bottom. The
// labels kept as members start empty and get their texts from refreshComparison().
QWidget *KeeperModeView::buildComparison()
{
    auto *page = new QWidget(this);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *panes = new QHBoxLayout;
    panes->setContentsMargins(8, 8, 8, 8);
    panes->setSpacing(8);
    m_keeperPane = new KeeperPane(true, page);
    m_contenderPane = new KeeperPane(false, page);
    // Equal stretch gives both photographs the same width, whatever their own size hints say.
    panes->addWidget(m_keeperPane, 1);
    panes->addWidget(m_contenderPane, 1);
    column->addLayout(panes, 1);

    // The saved-keepers strip.
    auto *strip = new QWidget(page);
    strip->setObjectName(QStringLiteral("savedKeepersStrip"));
    strip->setAutoFillBackground(true);
    QPalette stripPalette = strip->palette();
    // The tone is darkened in the numbers rather than through alpha, so the strip stays opaque:
    // red is 0.075 x 0.35 = 0.026, about 7 of 255. The control panel below uses the same tone at
    // 0.25, which is darker still.
    stripPalette.setColor(QPalette::Window, QColor::fromRgbF(0.075f * 0.35f, 0.083f * 0.35f, 0.080f * 0.35f));
    strip->setPalette(stripPalette);
    auto *stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(14, 6, 14, 6);
    stripRow->setSpacing(8);
    stripRow->addWidget(
        new QMSymbolView(QStringLiteral("trophy.fill"), 13, qmFixedColor(systemYellow), {16, 16}, strip));
    m_savedCount = qmColoredLabel(QString(), calloutDigits(), qmWhiteAt(0.85), strip);
    m_savedCount->setObjectName(QStringLiteral("savedKeepersCount"));
    stripRow->addWidget(m_savedCount);
    m_savedScroll = new QScrollArea(strip);
    m_savedScroll->setFrameShape(QFrame::NoFrame);
    m_savedScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_savedScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_savedScroll->setWidgetResizable(true);
    // One line of caption text plus 8 pixels. With both scroll bars off, chips that do not fit can
    // still be reached by scrolling sideways.
    m_savedScroll->setFixedHeight(QFontMetrics(QMFont::monospaced(QMFont::captionSize)).height() + 8);
    m_savedScroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: "
                                                "transparent; }"));
    // Made without a parent because setWidget() takes ownership. The layout goes in first, as
    // QScrollArea expects of the widget it is given.
    m_savedChips = new QWidget;
    auto *chips = new QHBoxLayout(m_savedChips);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(6);
    m_savedScroll->setWidget(m_savedChips);
    stripRow->addWidget(m_savedScroll, 1);
    // Keeps the count at the left edge while the scroll area is hidden, that is, when no keeper
    // has been saved.
    stripRow->addStretch();
    column->addWidget(strip);

    // The control panel.
    auto *panel = new QWidget(page);
    panel->setAutoFillBackground(true);
    QPalette panelPalette = panel->palette();
    panelPalette.setColor(QPalette::Window, QColor::fromRgbF(0.075f * 0.25f, 0.083f * 0.25f, 0.080f * 0.25f));
    panelPalette.setColor(QPalette::WindowText, Qt::white);
    panel->setPalette(panelPalette);
    auto *controls = new QVBoxLayout(panel);
    controls->setContentsMargins(14, 14, 14, 14);
    controls->setSpacing(6);

    auto *progress = new QHBoxLayout;
    progress->setSpacing(14);
    m_round = qmColoredLabel(QString(), calloutDigits(QFont::DemiBold), Qt::white, panel);
    m_round->setObjectName(QStringLiteral("keeperRound"));
    m_remaining = qmColoredLabel(QString(), calloutDigits(), Qt::white, panel);
    m_remaining->setObjectName(QStringLiteral("keeperRemaining"));
    progress->addWidget(m_round);
    progress->addWidget(qmColoredLabel(QStringLiteral("\u00B7"), callout(), qmWhiteAt(0.5), panel));
    progress->addWidget(m_remaining);
    progress->addWidget(qmColoredLabel(QStringLiteral("\u00B7"), callout(), qmWhiteAt(0.5), panel));
    progress->addWidget(
        qmColoredLabel(QStringLiteral("Keepers: +1\u2605"), callout(QFont::DemiBold), systemYellow, panel));
    progress->addStretch();
    m_undo = borderedButton(QStringLiteral("Undo"), panel);
    connect(m_undo, &QPushButton::clicked, this, [this] { m_engine.undo(); });
    auto *finish = new QMProminentButton(QString(), QStringLiteral("Finish"), panel);
    // Without focus of its own, the button leaves the keyboard with the screen after a click, and
    // the shortcuts go on working.
    finish->setFocusPolicy(Qt::NoFocus);
    connect(finish, &QPushButton::clicked, this, [this] { m_engine.finish(); });
    auto *cancel = borderedButton(QStringLiteral("Cancel"), panel);
    connect(cancel, &QPushButton::clicked, this, [this] { requestCancel(); });
    progress->addWidget(m_undo);
    progress->addWidget(finish);
    progress->addWidget(cancel);
    controls->addLayout(progress);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(10);
    // Makes a button that shows a key cap beside its text. The button's own text is empty, so the
    // content sits in a layout inside it, and the accessible name has to be given separately. The
    // parameter is auto because each action is a lambda of its own type.
    const auto keyButton = [&](const QString &key, const QString &text, auto action) {
        auto *button = borderedButton(QString(), panel);
        auto *inside = new QHBoxLayout(button);
        inside->setContentsMargins(10, 2, 10, 2);
        inside->setSpacing(6);
        inside->addWidget(new QMKey(key, button));
        QLabel *label = qmColoredLabel(text, callout(), Qt::white, button);
        // Lets clicks on the words fall through to the button underneath.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        inside->addWidget(label);
        button->setAccessibleName(text);
        // A QPushButton works out its size from its own text and icon, not from a layout placed
        // inside it; without this minimum the content would be cut off.
        button->setMinimumSize(inside->sizeHint());
        connect(button, &QPushButton::clicked, this, action);
        actions->addWidget(button);
    };
    keyButton(
        QStringLiteral("A"), QStringLiteral("Keep left"), [this] { m_engine.keepLeft(); });
    keyButton(
        QStringLiteral("D"), QStringLiteral("Keep right"), [this] { m_engine.keepRight(); });
    keyButton(QStringLiteral("K"), QStringLiteral("Save keeper"), [this] { m_engine.saveKeeper(); });
    actions->addSpacing(4);
    actions->addStretch();
    auto *crops = new QMSymbolButton(QStringLiteral("scope"), QStringLiteral("Toggle focus crops"), 14,
                                     qmFixedColor(Qt::white), panel);
    crops->setToolTip(QStringLiteral("Focus crops (F)"));
    crops->setFocusPolicy(Qt::NoFocus);
    connect(crops, &QPushButton::clicked, this, [this] { toggleFocusVisible(); });
    auto *zoom = new QMSymbolButton(QStringLiteral("plus.magnifyingglass"), QStringLiteral("Toggle synchronized zoom"),
                                    14, qmFixedColor(Qt::white), panel);
    zoom->setToolTip(QStringLiteral("Toggle 2\u00D7 zoom (Z)"));
    zoom->setFocusPolicy(Qt::NoFocus);
    // Goes through the same setter as the Z key, so both panes always change together.
    connect(zoom, &QPushButton::clicked, this, [this] { setZoomedIn(!m_zoomedIn); });
    actions->addWidget(crops);
    actions->addWidget(zoom);
    controls->addLayout(actions);
    column->addWidget(panel);
    return page;
}

// Builds the card shown once the duel is over. The same page serves completed, applying and
// applied; refreshSummary() changes its figures, its list and which buttons can be used.
QWidget *KeeperModeView::buildSummary()
{
    auto *page = new QWidget(this);
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->addStretch();

    auto *card = new RoundedPanel(qmBlackAt(0.92), 14, page);
    card->setOutline(qmWhiteAt(0.18));
    card->setObjectName(QStringLiteral("keeperSummaryCard"));
    card->setMaximumWidth(520);
    card->setMinimumWidth(420);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(
        new QMSymbolView(QStringLiteral("checkmark.seal.fill"), 28, QMPalette::systemGreen, {32, 32}, card));
    header->addWidget(qmColoredLabel(QStringLiteral("Your keepers, together."),
                                     QMFont::style(QMTextStyle::title2, QFont::DemiBold), Qt::white, card));
    header->addStretch();
    column->addLayout(header);

    auto *figures = new QVBoxLayout;
    figures->setSpacing(4);
    // Adds one row, caption at the left and figure at the right, and returns the figure's label
    // for the caller to keep. The promotion row is not kept, because its text never changes.
    const auto figure = [&](const QString &label, const QColor &color, const QString &name) {
        auto *row = new QHBoxLayout;
        row->addWidget(qmColoredLabel(label, QMFont::style(QMTextStyle::body), qmWhiteAt(0.75), card));
        row->addStretch();
        QLabel *value = qmColoredLabel(QString(), calloutDigits(QFont::DemiBold), color, card);
        value->setObjectName(name);
        row->addWidget(value);
        figures->addLayout(row);
        return value;
    };
    m_reviewed = figure(QStringLiteral("Images reviewed"), Qt::white, QStringLiteral("summaryReviewed"));
    m_comparisons = figure(QStringLiteral("Comparisons made"), Qt::white, QStringLiteral("summaryComparisons"));
    m_keepers = figure(QStringLiteral("Keepers"), Qt::white, QStringLiteral("summaryKeepers"));
    figure(QStringLiteral("Promotion"), systemYellow, QStringLiteral("summaryPromotion"))
        ->setText(QStringLiteral("+1\u2605"));
    m_unchanged = figure(QStringLiteral("Other images unchanged"), Qt::white, QStringLiteral("summaryUnchanged"));
    column->addLayout(figures);

    m_excludedNote = qmColoredLabel(QString(), QMFont::style(QMTextStyle::caption), qmWhiteAt(0.65), card);
    m_excludedNote->setObjectName(QStringLiteral("summaryExcluded"));
    column->addWidget(m_excludedNote);

    // Holds the divider, the heading and the list in one widget, so that a single call hides them
    // all when there is nothing to promote.
    m_promotedBlock = new QWidget(card);
    auto *promoted = new QVBoxLayout(m_promotedBlock);
    promoted->setContentsMargins(0, 0, 0, 0);
    promoted->setSpacing(14);
    auto *divider = new QWidget(m_promotedBlock);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, QColor(51, 51, 51));
    divider->setPalette(dividerPalette);
    promoted->addWidget(divider);
    promoted->addWidget(
        qmColoredLabel(QStringLiteral("To be promoted:"), callout(QFont::DemiBold), qmWhiteAt(0.85), m_promotedBlock));
    auto *scroll = new QScrollArea(m_promotedBlock);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // A long list scrolls inside this height instead of stretching the card.
    scroll->setMaximumHeight(220);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto *rows = new QWidget;
    m_promotedRows = new QVBoxLayout(rows);
    m_promotedRows->setContentsMargins(0, 0, 0, 0);
    m_promotedRows->setSpacing(4);
    scroll->setWidget(rows);
    promoted->addWidget(scroll);
    column->addWidget(m_promotedBlock);

    m_error = qmColoredLabel(QString(), callout(), QMPalette::systemRed.resolve(true), card);
    m_error->setObjectName(QStringLiteral("summaryError"));
    m_error->setWordWrap(true);
    column->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->setContentsMargins(0, 6, 0, 0);
    // In a Qt button text a doubled ampersand shows as one; a single one would mark the next
    // character as a shortcut.
    m_undoResume = borderedButton(QStringLiteral("Undo Last && Resume"), card);
    m_undoResume->setToolTip(QStringLiteral("Undo the most recent decision and continue comparing"));
    // Undo restores a snapshot from phase active, and the refresh that follows brings the
    // comparison page back.
    connect(m_undoResume, &QPushButton::clicked, this, [this] { m_engine.undo(); });
    m_cancel = borderedButton(QStringLiteral("Cancel"), card);
    connect(m_cancel, &QPushButton::clicked, this, [this] { requestCancel(); });
    m_applySpinner = new ActivityIndicatorView(14, card);
    m_applySpinner->setTint(Qt::white);
    m_apply = new QMProminentButton(QString(), QStringLiteral("Apply Promotions"), card);
    m_apply->setObjectName(QStringLiteral("applyPromotions"));
    m_apply->setFocusPolicy(Qt::NoFocus);
    connect(m_apply, &QPushButton::clicked, this, [this] { applyAndReload(); });
    buttons->addWidget(m_undoResume);
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_applySpinner);
    buttons->addWidget(m_apply);
    column->addLayout(buttons);

    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch();
    return page;
}

// Fills the whole screen behind the pages, which shows wherever they paint no background of their
// own.
void KeeperModeView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QMPalette::photoBackdrop.resolve(true));
}

// Takes the keyboard whenever the screen appears. If no session is running by then, there is
// nothing to compare and the screen goes back to the grid.
void KeeperModeView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
    if (m_engine.phase() == Phase::idle)
        scheduleReturnToGrid();
}

// Leaves through the event queue, so that the show event or engine signal that asked for it is
// finished first. The flag allows one pending return at a time, and the call is dropped if this
// view is destroyed before it runs.
void KeeperModeView::scheduleReturnToGrid()
{
    if (m_returnScheduled)
        return;
    m_returnScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_returnScheduled = false;
            // Looks again, because a session may have been started while the call was waiting; in
            // that case the screen stays.
            if (m_engine.phase() == Phase::idle) {
                Q_EMIT returningWithoutComparison();
                discardSession();
            }
        },
        Qt::QueuedConnection);
}

// Runs on every signal connected in the constructor and reads everything afresh, so it may be
// called at any time and any number of times. The return to the grid hangs on the change from
// another phase to idle, which is why the phase last shown is remembered. While discardSession()
// is resetting the engine it is held back, since that method goes to the grid itself.
void KeeperModeView::refresh()
{
    const Phase phase = m_engine.phase();
    switch (phase) {
    case Phase::idle: m_pages->setCurrentWidget(m_idlePage); break;
    case Phase::active:
        m_pages->setCurrentWidget(m_comparisonPage);
        refreshComparison();
        break;
    case Phase::completed:
    case Phase::applying:
    case Phase::applied:
        m_pages->setCurrentWidget(m_summaryPage);
        refreshSummary();
        break;
    }
    // A session that ends while the screen shows goes back to the grid.
    if (phase == Phase::idle && m_shownPhase != Phase::idle && !m_discarding && isVisible())
        scheduleReturnToGrid();
    // Stored only after the comparison above, which needs the previous value.
    m_shownPhase = phase;
}

void KeeperModeView::refreshComparison()
{
    m_round->setText(keeperRoundText(m_engine));
    m_remaining->setText(keeperRemainingText(m_engine));
    // The history is empty before the first decision and again once all have been undone; the
    // button is hidden then.
    m_undo->setVisible(!m_engine.history().empty());

    const bool crops = m_preferences.focusMonitorVisible();
    // Fills either pane from its image, which may be absent: finish() leaves the contender in
    // place, but a drained queue clears it. The zoom is set again without animation, so a new
    // photograph appears at the scale already in use.
    const auto show = [&](KeeperPane *pane, const std::optional<ImageRecord> &image) {
        const KeeperPaneContent content = keeperPaneContent(m_controller, m_engine, image, crops);
        pane->setPhotograph(image, content.paths, int(content.rating), content.cropFile);
        pane->setZoom(m_zoomedIn, false);
    };
    show(m_keeperPane, m_engine.keeper());
    show(m_contenderPane, m_engine.contender());

    const auto &saved = m_engine.savedKeepers();
    m_savedCount->setText(keeperSavedCountText(m_engine));
    m_savedScroll->setVisible(!saved.empty());
    QLayout *chips = m_savedChips->layout();
    // The chips are built anew each time. Clearing takes the closing stretch with it, so one is
    // added again after the loop.
    clearLayout(chips);
    for (const ImageRecord &keeper : saved) {
        QLabel *chip = capsuleLabel(QString::fromStdString(keeper.filename), QMFont::monospaced(QMFont::captionSize),
                                    QColor(255, 214, 10, 51), m_savedChips);
        chip->setObjectName(QStringLiteral("savedKeeperChip"));
        chips->addWidget(chip);
        // A child created after its parent was shown starts out hidden, so it has to be shown
        // explicitly.
        chip->show();
    }
    // The cast holds because buildComparison() gave this widget a QHBoxLayout; the stretch packs
    // the chips to the left.
    static_cast<QHBoxLayout *>(chips)->addStretch();
}

// Copies a summary computed from the engine into the card. What is visible, enabled or written on
// the buttons is taken from that one value, so the controls agree with each other in every phase.
void KeeperModeView::refreshSummary()
{
    const KeeperSummary summary = keeperSummary(m_engine);
    m_reviewed->setText(QString::number(summary.reviewed));
    m_comparisons->setText(QString::number(summary.comparisons));
    m_keepers->setText(QString::number(summary.keepers));
    m_unchanged->setText(QString::number(summary.unchanged));
    m_excludedNote->setVisible(summary.showsExcludedNote);
    m_excludedNote->setText(summary.excludedNote);

    m_promotedBlock->setVisible(!summary.promotions.empty());
    // Removes the rows of the previous refresh; otherwise each signal would add the whole list
    // once more.
    clearLayout(m_promotedRows);
    for (const KeeperSummary::Promotion &promotion : summary.promotions) {
        auto *row = new QHBoxLayout;
        QLabel *name = qmColoredLabel(promotion.filename, QMFont::monospaced(QMFont::calloutSize), qmWhiteAt(0.9));
        name->setObjectName(QStringLiteral("promotedName"));
        QLabel *change = qmColoredLabel(promotion.change, calloutDigits(), systemYellow);
        change->setObjectName(QStringLiteral("promotedChange"));
        row->addWidget(name);
        row->addStretch();
        row->addWidget(change);
        m_promotedRows->addLayout(row);
        // The labels were made without a parent and get one when the row joins the list's layout.
        // Showing them before that would open each as a window of its own.
        name->show();
        change->show();
    }

    // Set after a failed write, and cleared by the engine when the next apply begins, so an old
    // message does not stand beside a new attempt.
    m_error->setVisible(m_engine.error().has_value());
    m_error->setText(m_engine.error().value_or(QString()));

    m_undoResume->setVisible(summary.showsUndo);
    m_undoResume->setEnabled(summary.undoEnabled);
    m_cancel->setEnabled(summary.cancelEnabled);
    m_apply->setEnabled(summary.applyEnabled);
    m_apply->setText(summary.applyText);
    m_applySpinner->setVisible(summary.applying);
}

// Remembers the choice as well as applying it, because refreshComparison() hands it to the panes
// again for each new pair. The change is animated unless motion is to be reduced.
void KeeperModeView::setZoomedIn(bool zoomed)
{
    m_zoomedIn = zoomed;
    m_keeperPane->setZoom(zoomed, !m_reduceMotion);
    m_contenderPane->setZoom(zoomed, !m_reduceMotion);
}

void KeeperModeView::toggleFocusVisible()
{
    m_preferences.setFocusMonitorVisible(!m_preferences.focusMonitorVisible());
}

// Asks before throwing a session away, and only while nothing is being written or has been stored:
// the dialog's text says that no ratings were changed, which holds in phases active and completed.
void KeeperModeView::requestCancel()
{
    const Phase phase = m_engine.phase();
    if (phase != Phase::active && phase != Phase::completed)
        return;
    m_showCancelConfirm = true;
    // Built at the first request and reused afterwards, so its signals are connected once. It
    // belongs to this view and goes with it.
    if (!m_cancelDialog) {
        m_cancelDialog = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Cancel Keeper Mode?"),
                                         QStringLiteral("No ratings have been changed."), QMessageBox::NoButton, this);
        m_cancelDialog->setObjectName(QStringLiteral("cancelKeeperDialog"));
        m_cancelDialog->setWindowModality(Qt::WindowModal);
        QPushButton *keep = m_cancelDialog->addButton(QStringLiteral("Continue Comparing"), QMessageBox::RejectRole);
        QPushButton *discard =
            m_cancelDialog->addButton(QStringLiteral("Discard Session"), QMessageBox::DestructiveRole);
        // Return and Escape both choose to continue; discarding takes a deliberate click.
        m_cancelDialog->setDefaultButton(keep);
        m_cancelDialog->setEscapeButton(keep);
        connect(m_cancelDialog, &QMessageBox::buttonClicked, this, [this, discard](QAbstractButton *clicked) {
            // open() does not block, so the phase can have moved on since the dialog appeared. A
            // session whose promotions are being written is not discarded.
            if (clicked == discard && m_engine.phase() != Phase::applying)
                discardSession();
        });
        // Comes whichever button closed the dialog, and gives the keyboard back to the shortcuts.
        connect(m_cancelDialog, &QDialog::finished, this, [this] {
            m_showCancelConfirm = false;
            setFocus(Qt::OtherFocusReason);
        });
    }
    m_cancelDialog->open();
}

// The common way out, for a cancel, an idle screen and a finished apply. It does nothing during
// applying, because a reset would make the engine drop the answer of the write.
void KeeperModeView::discardSession()
{
    if (m_engine.phase() == Phase::applying)
        return;
    // reset() emits changed() before it returns, so refresh() runs inside this call and sees the
    // flag; without it a second return to the grid would be queued.
    m_discarding = true;
    m_engine.reset();
    m_discarding = false;
    m_controller.setSelectedImageIDs({});
    m_controller.setSelectionAnchor(std::nullopt);
    // Zoom is kept by the view, not by the engine, so the reset does not touch it and it has to be
    // turned off here.
    setZoomedIn(false);
    // Comes last, when engine, selection and zoom are already cleared.
    m_controller.setMode(CullViewMode::grid);
}

// Hands the whole course to the engine and acts only on success, since the engine does not call
// back after a failed write; the error then shows through refresh().
QFuture<void> KeeperModeView::applyAndReload()
{
    // The engine is a separate object, and the reload may end after this view is gone, so the
    // callback holds a QPointer that turns null instead of a bare this.
    return m_engine.applyAndReload(
        m_controller,
        [view = QPointer<KeeperModeView>(this)](const auto &changes) {
            if (!view)
                return;
            if (view->m_onApplied)
                view->m_onApplied(changes);
            // The phase is applied by now, not applying, so the discard goes through; it comes
            // after the caller has received the changes.
            view->discardSession();
        });
}

// Ignores the repeats of a held key, so that holding A decides one pair and not a whole queue.
// Keys that mean nothing here are passed on to the parent.
void KeeperModeView::keyPressEvent(QKeyEvent *event)
{
    if (event->isAutoRepeat() || !handleKey(*event)) {
        event->ignore();
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

// True means the key had a meaning in this phase, even if the engine then found nothing to do, as
// with undo on an empty history.
bool KeeperModeView::handleKey(const QKeyEvent &event)
{
    using Command = KeeperKeyCommand;
    switch (keeperKeyCommand(m_engine.phase(), event.key(), event.modifiers(), event.text())) {
    case Command::none: return false;
    case Command::undo: m_engine.undo(); break;
    case Command::keepLeft: m_engine.keepLeft(); break;
    case Command::keepRight: m_engine.keepRight(); break;
    case Command::saveKeeper: m_engine.saveKeeper(); break;
    case Command::finish: m_engine.finish(); break;
    case Command::cancel: requestCancel(); break;
    case Command::toggleFocusCrops: toggleFocusVisible(); break;
    case Command::toggleZoom: setZoomedIn(!m_zoomedIn); break;
    // The returned future is not needed: progress arrives through changed() and the end through
    // the callback.
    case Command::apply: applyAndReload(); break;
    }
    return true;
}

} // namespace quillmere
