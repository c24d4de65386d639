/*
 * Builds the Generate page once and from then on renders it again from the host's published
 * records. Signals from the host, the work gate and the service lead to refresh(), which sets up a
 * model over the current records and lets it choose between the idle and the run layout. The
 * buttons pass commands to the service or the host, and a run's results come back through those
 * signals. Most widgets live as long as the page; the ready symbol and the two folding groups for
 * failures and details are replaced when their content changes, with their unfolded state kept in
 * members.
 */
#include "previews/PreviewProgressView.h"

#include "catalogue/CatalogueWorkGate.h"
#include "design/PathTextView.h"
#include "design/QMAccessibility.h"
#include "design/QMButtons.h"
#include "design/QMDisclosureGroup.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPageHeader.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "previews/PreviewFailureText.h"
#include "previews/PreviewPageHost.h"
#include "previews/PreviewPageLabels.h"
#include "previews/PreviewService.h"
#include "previews/PreviewSettingsPanel.h"
#include "previews/PreviewStorageView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace quillmere {

// ---- Page -------------------------------------------------------------------

PreviewProgressView::PreviewProgressView(PreviewPageHost &host, PreviewService &service, QWidget *parent)
    : QWidget(parent), m_host(host), m_service(service)
{
    setObjectName(QStringLiteral("PreviewProgressView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_page = new QMPage({}, this);
    outer->addWidget(m_page);

    m_page->addContent(new QMPageHeader(
        QStringLiteral("02 / Get up to speed"), QStringLiteral("Big shoot. Light touch."),
        QStringLiteral("Prepare lightweight previews for a fluid edit. Your RAW and JPEG originals stay exactly as "
                       "they are.")));
    m_page->addContent(makeNoticeSection());
    m_page->addContent(makeProgressPanel());
    // Idle layout: the settings inline, above the actions.
    m_inlineSettings = makeSettingsPanel(nullptr);
    // The settings exist twice, here and inside the folding group further down. refresh() shows
    // one and hides the other, so no panel has to move between layouts during a run.
    m_page->addContent(m_inlineSettings);
    m_page->addContent(makeActionRow());
    m_page->addContent(makeSettingsGroup());
    m_storagePanel = new PreviewStoragePanel(m_host);
    m_page->addContent(m_storagePanel);

    // These two come last because refresh() uses the widgets made above without checking them for
    // null. The direct call gives the page its first content, since no signal has arrived yet.
    followChanges();
    refresh();
}

QWidget *PreviewProgressView::makeNoticeSection()
{
    // No photographs.
    m_noticeSection = new QWidget;
    m_noticeSection->setObjectName(QStringLiteral("noPhotographsNotice"));
    auto *layout = new QVBoxLayout(m_noticeSection);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new QMNotice(QStringLiteral("No photographs to preview"),
                                   QStringLiteral("Return to Scan to add photographs or choose another shoot."),
                                   QStringLiteral("checkmark.shield"), QMPalette::accent, m_noticeSection));
    m_backToScanButton = new QPushButton(QStringLiteral("Back to Scan"), m_noticeSection);
    m_backToScanButton->setFlat(true);
    // Naming the page as context object ends the connection with the page, so the lambda cannot
    // run on a destroyed one. The other buttons are connected the same way.
    connect(m_backToScanButton, &QPushButton::clicked, this, [this] { m_host.showScanStep(); });
    layout->addWidget(m_backToScanButton, 0, Qt::AlignLeft);
    return m_noticeSection;
}

QWidget *PreviewProgressView::makeProgressPanel()
{
    auto *progressContent = new QWidget;
    auto *progress = new QVBoxLayout(progressContent);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(10);
    progress->addWidget(makeStatusHeader(progressContent));

    // This row, the preparing row and the progress lines take turns: refreshProgress() shows one
    // of the three, as the model's flags say.
    m_finishingRow = previewSpinnerRow(QStringLiteral("Finishing preview checks…"), progressContent);
    m_finishingRow->setObjectName(QStringLiteral("finishingRow"));
    m_finishingRow->setAccessibleName(QStringLiteral("Finishing preview checks"));
    qmAccessibilityCombine(m_finishingRow);
    progress->addWidget(m_finishingRow);
    m_preparingRow = previewSpinnerRow(
        QStringLiteral("Preparing work list — checking which previews need to be generated…"), progressContent);
    m_preparingRow->setObjectName(QStringLiteral("preparingRow"));
    progress->addWidget(m_preparingRow);

    progress->addWidget(makeProgressLines(progressContent));

    // Starts empty and hidden. refreshFailures() puts the group of failed files in and shows the
    // holder once a failure has been recorded.
    auto *failuresHolder = new QWidget(progressContent);
    m_failuresHolder = new QVBoxLayout(failuresHolder);
    m_failuresHolder->setContentsMargins(0, 0, 0, 0);
    failuresHolder->hide();
    progress->addWidget(failuresHolder);
    m_warningLabel = previewTextLabel({}, QMTextStyle::caption, progressContent);
    m_warningLabel->setObjectName(QStringLiteral("diagnosticWarning"));
    m_warningLabel->setWordWrap(true);
    previewSetColored(m_warningLabel, QMPalette::systemOrange);
    progress->addWidget(m_warningLabel);
    // Works like the failures holder, for the log path that refreshDetails() places in it.
    auto *detailsHolder = new QWidget(progressContent);
    m_detailsHolder = new QVBoxLayout(detailsHolder);
    m_detailsHolder->setContentsMargins(0, 8, 0, 0);
    detailsHolder->hide();
    progress->addWidget(detailsHolder);

    m_progressPanel = qmPanel(progressContent);
    m_progressPanel->setObjectName(QStringLiteral("progressPanel"));
    return m_progressPanel;
}

QWidget *PreviewProgressView::makeStatusHeader(QWidget *parent)
{
    auto *header = new QWidget(parent);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 10);
    // Title, symbol and ready text are only starting values here; refreshProgress() replaces them
    // from the model.
    m_statusTitle = new QMSectionTitle(QStringLiteral("Preview session"), std::nullopt, header);
    headerLayout->addWidget(m_statusTitle);
    headerLayout->addStretch(1);
    m_readyLabel = new QWidget(header);
    m_readyLabel->setObjectName(QStringLiteral("readyLabel"));
    auto *readyLayout = new QHBoxLayout(m_readyLabel);
    readyLayout->setContentsMargins(0, 0, 0, 0);
    readyLayout->setSpacing(6);
    // Kept in a member together with its colour because refreshProgress() swaps the whole symbol
    // when either its name or the colour changes.
    m_readySymbol =
        new QMSymbolView(QStringLiteral("checkmark.circle.fill"), 13, QMPalette::accent, {16, 16}, m_readyLabel);
    m_readyText = previewTextLabel(QStringLiteral("Ready to cull"), QMTextStyle::callout, m_readyLabel, QFont::Medium);
    readyLayout->addWidget(m_readySymbol);
    readyLayout->addWidget(m_readyText);
    // Called after both children are in place, so that symbol and text are there to be combined
    // for assistive technology.
    qmAccessibilityCombine(m_readyLabel);
    headerLayout->addWidget(m_readyLabel);
    return header;
}

QWidget *PreviewProgressView::makeProgressLines(QWidget *parent)
{
    m_progressLines = new QWidget(parent);
    m_progressLines->setObjectName(QStringLiteral("progressLines"));
    auto *lines = new QVBoxLayout(m_progressLines);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(10);
    m_progressBar = new QProgressBar(m_progressLines);
    // The percentage stays off because the row below states the counts in words; screen readers
    // get them through the accessible value set on each refresh.
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(6);
    m_progressBar->setAccessibleName(QStringLiteral("Preview attempts completed"));
    lines->addWidget(m_progressBar);

    auto *processedRow = new QHBoxLayout;
    m_processedLabel = previewTextLabel({}, QMTextStyle::body, m_progressLines, QFont::Medium);
    m_processedLabel->setObjectName(QStringLiteral("processed"));
    m_rateLabel = previewSecondaryLabel({}, QMTextStyle::body, m_progressLines);
    m_rateLabel->setObjectName(QStringLiteral("rate"));
    processedRow->addWidget(m_processedLabel);
    processedRow->addStretch(1);
    processedRow->addWidget(m_rateLabel);
    lines->addLayout(processedRow);

    auto *countsRow = new QHBoxLayout;
    countsRow->setSpacing(16);
    m_succeededLabel = previewSecondaryLabel({}, QMTextStyle::body, m_progressLines);
    m_succeededLabel->setObjectName(QStringLiteral("succeeded"));
    m_failedLabel = previewTextLabel({}, QMTextStyle::body, m_progressLines);
    m_failedLabel->setObjectName(QStringLiteral("failed"));
    m_remainingLabel = previewSecondaryLabel({}, QMTextStyle::body, m_progressLines);
    m_remainingLabel->setObjectName(QStringLiteral("remaining"));
    countsRow->addWidget(m_succeededLabel);
    countsRow->addWidget(m_failedLabel);
    countsRow->addStretch(1);
    countsRow->addWidget(m_remainingLabel);
    lines->addLayout(countsRow);

    auto *current = new PathTextView({}, QMFont::style(QMTextStyle::callout), m_progressLines);
    // The name is more than a label for tests or styles: no member keeps this view, and
    // refreshProgress() finds it by this string. Changing it in one place only would make that
    // lookup return null, which is then used unchecked.
    current->setObjectName(QStringLiteral("currentFile"));
    current->setMaximumLines(1);
    current->setSecondary(true);
    lines->addWidget(current);

    // This line and the cancelled line have fixed texts, so refreshing them only changes their
    // visibility; the message and error lines below get their text from the record.
    m_pausedLine =
        previewTextLabel(QStringLiteral("Paused — click Resume to continue."), QMTextStyle::callout, m_progressLines);
    m_pausedLine->setObjectName(QStringLiteral("pausedLine"));
    previewSetColored(m_pausedLine, QMPalette::systemOrange);
    lines->addWidget(m_pausedLine);
    m_cancelledLine =
        previewTextLabel(QStringLiteral("Generation cancelled. Completed previews were kept; run again to resume."),
                         QMTextStyle::callout, m_progressLines);
    m_cancelledLine->setObjectName(QStringLiteral("cancelledLine"));
    m_cancelledLine->setWordWrap(true);
    previewSetColored(m_cancelledLine, QMPalette::systemOrange);
    lines->addWidget(m_cancelledLine);
    m_messageLine = previewSecondaryLabel({}, QMTextStyle::callout, m_progressLines);
    m_messageLine->setObjectName(QStringLiteral("messageLine"));
    m_messageLine->setWordWrap(true);
    lines->addWidget(m_messageLine);
    m_errorLine = previewTextLabel({}, QMTextStyle::callout, m_progressLines);
    m_errorLine->setObjectName(QStringLiteral("errorLine"));
    m_errorLine->setWordWrap(true);
    // Lets the user select the error and copy it.
    m_errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    previewSetColored(m_errorLine, QMPalette::systemRed);
    lines->addWidget(m_errorLine);
    return m_progressLines;
}

QWidget *PreviewProgressView::makeActionRow()
{
    auto *actions = new QWidget;
    actions->setObjectName(QStringLiteral("actionRow"));
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The three flags are placeholders until the first refresh() sets the real state. The callback
    // goes to startGeneration(), which checks the conditions again for itself.
    m_generationButton = new PreviewGenerationButton(
        false, false, false, [this] { startGeneration(); }, actions);
    row->addWidget(m_generationButton, 0, Qt::AlignVCenter);
    m_pauseButton = new QPushButton(QStringLiteral("Pause"), actions);
    m_pauseButton->setMinimumHeight(QMProminentButton::controlHeight);
    m_pauseButton->setObjectName(QStringLiteral("pauseButton"));
    // Only asks the service. The new caption, "Resume" or "Pause", arrives through pausedChanged
    // and refresh(), so the button follows the service's state and not the number of clicks.
    connect(m_pauseButton, &QPushButton::clicked, this, [this] { m_service.togglePause(); });
    row->addWidget(m_pauseButton, 0, Qt::AlignVCenter);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), actions);
    m_cancelButton->setMinimumHeight(QMProminentButton::controlHeight);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_service.cancel(); });
    row->addWidget(m_cancelButton, 0, Qt::AlignVCenter);
    m_startCullingButton = new QMProminentButton(QString(), QStringLiteral("Start culling →"), actions);
    m_startCullingButton->setObjectName(QStringLiteral("startCullingButton"));
    connect(m_startCullingButton, &QPushButton::clicked, this, [this] { m_host.showCullStep(); });
    row->addWidget(m_startCullingButton, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return actions;
}

PreviewSettingsPanel *PreviewProgressView::makeSettingsPanel(QWidget *parent)
{
    // Both panels report edits to the same two page methods, so it makes no difference to the
    // stored setting which of them the user changed.
    return new PreviewSettingsPanel(
        m_host, [this](bool on) { saveNativeEnabled(on); }, [this](qint64 longEdge) { saveNativeLongEdge(longEdge); },
        parent);
}

QWidget *PreviewProgressView::makeSettingsGroup()
{
    // Run layout: the settings folded away below the actions.
    auto *groupContent = new QWidget;
    auto *layout = new QVBoxLayout(groupContent);
    layout->setContentsMargins(0, 12, 0, 0);
    m_groupSettings = makeSettingsPanel(groupContent);
    layout->addWidget(m_groupSettings);
    // The group starts in the state held by m_showSettings, and the connection below keeps that
    // member in step with what the user folds or unfolds.
    m_settingsGroup = new QMDisclosureGroup(QStringLiteral("Preview settings"), groupContent, m_showSettings);
    m_settingsGroup->setObjectName(QStringLiteral("previewSettingsGroup"));
    m_settingsGroup->headerRow()->label()->setFont(QMFont::style(QMTextStyle::callout, QFont::Medium));
    connect(m_settingsGroup, &QMDisclosureGroup::expandedChanged, this,
            [this](bool expanded) { m_showSettings = expanded; });
    return m_settingsGroup;
}

// Leads the signals that can alter the page to the one refresh() method, which reads everything
// anew and therefore needs no arguments and no particular signal order. Anything new that the page
// shows needs its change signal here, or it stays stale until another signal happens to arrive.
void PreviewProgressView::followChanges()
{
    // Everything the page shows.
    for (auto signal : std::initializer_list<void (PreviewPageHost::*)()>{
             &PreviewPageHost::previewProgressChanged, &PreviewPageHost::scanProgressChanged,
             &PreviewPageHost::projectChanged, &PreviewPageHost::rootPathChanged, &PreviewPageHost::databaseChanged})
        connect(&m_host, signal, this, &PreviewProgressView::refresh);
    // Work elsewhere can start or end without any record changing, and it decides whether the main
    // button and the settings are usable.
    connect(&m_host.catalogueWork(), &CatalogueWorkGate::busyChanged, this, &PreviewProgressView::refresh);
    connect(&m_service, &PreviewService::isRunningChanged, this, &PreviewProgressView::refresh);
    // The pause state belongs to the service and is passed to the model separately, so the
    // progress signal alone would not cover it.
    connect(&m_service, &PreviewService::pausedChanged, this, &PreviewProgressView::refresh);
    connect(&m_host, &PreviewPageHost::preventSleepDuringPreviewChanged, this, &PreviewProgressView::refresh);
}

PreviewProgressView::~PreviewProgressView() = default;

void PreviewProgressView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Coming to this page brings the application to the front.
    if (QWidget *top = window()) {
        top->raise();
        top->activateWindow();
    }
}

// ---- Derived conditions -------------------------------------------------------

PreviewOtherWork PreviewProgressView::otherWork() const
{
    // The page weighs each kind on its own (a closing shoot holds a run back
    // but shows no other-work notice), so it asks the gate kind by kind.
    const CatalogueWorkGate &gate = m_host.catalogueWork();
    // Wraps a single kind in the set that the gate expects.
    const auto busy = [&gate](WorkKind kind) { return gate.isBusy({kind}); };
    // The first flag asks about a whole set of kinds at once, the others about one kind each. More
    // than one flag can be true together, and the model decides which of them matter for which
    // question.
    return {.catalogueWork = gate.isBusy(catalogueWorkKinds),
            .managingStorage = busy(WorkKind::storage),
            .syncing = busy(WorkKind::sidecar),
            .cleanupWorking = busy(WorkKind::cleanup),
            .optionalCapabilityWork = busy(WorkKind::optionalCapability),
            .closingProject = busy(WorkKind::closing)};
}

PreviewProgressModel PreviewProgressView::model() const
{
    // The model refers to the host's records instead of copying them. Build one where it is needed
    // and let it go afterwards; one kept in a member could outlive the record it reads.
    return {m_host.previewProgress(), m_host.scanProgress(), otherWork(), m_service.paused()};
}

bool PreviewProgressView::showsNoPhotographsNotice() const
{
    // Like the getters below, this asks a fresh model, so the answer reflects the records of this
    // moment and not what was last drawn.
    return model().showsNoPhotographsNotice();
}

bool PreviewProgressView::hasRunActivity() const
{
    return model().hasRunActivity();
}

bool PreviewProgressView::generationBlocked() const
{
    return model().generationBlocked();
}

bool PreviewProgressView::settingsLocked() const
{
    return model().settingsLocked();
}

QString PreviewProgressView::statusTitle() const
{
    return model().statusTitle();
}

QMDynamicColor PreviewProgressView::statusColor() const
{
    // The model only names a tone, which keeps it free of colours; the palette comes in here and
    // in refreshProgress().
    return previewToneColor(model().statusTone());
}

QString PreviewProgressView::rateText() const
{
    return previewRateText(m_host.previewProgress().rateImagesPerSecond);
}

QString PreviewProgressView::rateText(double imagesPerSecond)
{
    return previewRateText(imagesPerSecond);
}

QString PreviewProgressView::formatRemaining(double seconds)
{
    return previewRemainingText(seconds);
}

// ---- Actions --------------------------------------------------------------------

void PreviewProgressView::startGeneration()
{
    // The call below dereferences project and root path, so without an open shoot a click does
    // nothing.
    if (!m_host.rootPath() || !m_host.project() || !m_host.database())
        return;
    // Asked again at the click because work may have begun since the last refresh. This check also
    // refuses a shoot that is closing, which the button's blocked state does not include.
    if (!model().generationMayStart())
        return;
    // The run reports through the published progress record; the page keeps
    // no handle on it.
    m_service.generatePreviews(*m_host.project(), *m_host.rootPath(), m_host.database(), m_host.previewHost());
}

void PreviewProgressView::saveNativeEnabled(bool enabled)
{
    // The switch knows only on and off: on stores 1, match the source, and off stores 0. A
    // specific long edge comes through saveNativeLongEdge() instead.
    savePreviewNativeLongEdge(m_host, enabled ? 1 : 0);
    // After a failed save the controls show the stored value again.
    refresh();
}

void PreviewProgressView::saveNativeLongEdge(qint64 longEdge)
{
    savePreviewNativeLongEdge(m_host, longEdge);
    // Needed even though a save publishes its result: without an open project or database the save
    // returns early and publishes nothing, and the control would keep showing a value that was not
    // stored.
    refresh();
}

// ---- Rendering ------------------------------------------------------------------

QWidget *PreviewProgressView::settingsPanel() const
{
    // Uses the same condition as refresh() does for visibility, so the control getters below reach
    // the panel the user can see.
    return hasRunActivity() ? static_cast<QWidget *>(m_groupSettings) : static_cast<QWidget *>(m_inlineSettings);
}

QMSwitch *PreviewProgressView::nativeSwitch() const
{
    // The cast holds because both panels that settingsPanel() can return were made by
    // makeSettingsPanel(). The two getters below rely on the same.
    return static_cast<PreviewSettingsPanel *>(settingsPanel())->nativeSwitch();
}

QComboBox *PreviewProgressView::nativePicker() const
{
    return static_cast<PreviewSettingsPanel *>(settingsPanel())->picker();
}

QMSwitch *PreviewProgressView::keepAwakeSwitch() const
{
    return static_cast<PreviewSettingsPanel *>(settingsPanel())->awakeSwitch();
}

// Brings the whole page in line with the current records. It runs on every signal followed above,
// often during a run, so it updates widgets in place and leaves the rebuilding of groups to
// helpers that first check whether anything changed. It can be called again at any time without
// further effect.
void PreviewProgressView::refresh()
{
    const PreviewProgress &p = m_host.previewProgress();
    const PreviewProgressModel state = model();
    const bool runLayout = state.hasRunActivity();

    m_noticeSection->setVisible(state.showsNoPhotographsNotice());
    m_progressPanel->setVisible(runLayout);
    m_inlineSettings->setVisible(!runLayout);
    m_settingsGroup->setVisible(runLayout);

    const bool locked = state.settingsLocked();
    // The hidden panel is filled too, so that a change of layout does not bring up old values or
    // an outdated lock.
    m_inlineSettings->showStored(m_host.project(), locked);
    m_groupSettings->showStored(m_host.project(), locked);

    // Blocked is passed along with the running and continue flags, and the button works out its
    // own look from the three.
    m_generationButton->setState(p.isRunning, p.canContinue, state.generationBlocked());
    m_pauseButton->setVisible(p.isRunning);
    m_cancelButton->setVisible(p.isRunning);
    m_pauseButton->setText(state.pauseButtonText());
    m_startCullingButton->setVisible(state.showsStartCulling());

    // In the idle layout the panel is hidden, so its old texts can stay; they are replaced in the
    // same pass that shows the panel again.
    if (runLayout) {
        refreshProgress(state);
        refreshFailures();
        refreshDetails();
    }
}

void PreviewProgressView::refreshProgress(const PreviewProgressModel &state)
{
    // One colour serves the ready text and symbol, the bar and the failure count, so they agree on
    // how the run went.
    const QMDynamicColor color = previewToneColor(state.statusTone());
    const PreviewProgressLines shown = state.progressLines();

    m_statusTitle->titleLabel()->setText(state.statusTitle());
    m_readyLabel->setVisible(shown.readyText.has_value());
    if (shown.readyText) {
        m_readyText->setText(*shown.readyText);
        previewSetColored(m_readyText, color);
        // A symbol's colour is fixed when it is made.
        if (m_readySymbol->symbolName() != shown.readySymbol || m_readyColor.lightColor() != color.lightColor()
            || m_readyColor.darkColor() != color.darkColor()) {
            // Deleting the symbol also takes it out of the layout, so the new one goes in at
            // position 0 to stand before the text again. Light and dark colours are compared
            // separately above because either may differ alone.
            delete m_readySymbol;
            m_readySymbol = new QMSymbolView(shown.readySymbol, 13, color, {16, 16}, m_readyLabel);
            static_cast<QHBoxLayout *>(m_readyLabel->layout())->insertWidget(0, m_readySymbol);
            // Remembered so that the next refresh with the same symbol and colour leaves the
            // widget alone.
            m_readyColor = color;
        }
    }

    m_finishingRow->setVisible(shown.finishing);
    m_preparingRow->setVisible(shown.preparing);
    m_progressLines->setVisible(shown.showsLines);
    // While finishing or preparing, the model leaves the remaining fields at their defaults;
    // writing them out would only blank the hidden lines.
    if (!shown.showsLines)
        return;

    // The range has to be set before the value, because Qt ignores a value outside the current
    // range: with 0 to 10 left from an earlier run, a value of 40 out of 100 would be dropped.
    m_progressBar->setRange(0, shown.barMaximum);
    m_progressBar->setValue(shown.barValue);
    qmBindColor(m_progressBar, QPalette::Highlight, color);
    qmAccessibilityValue(m_progressBar, shown.accessibilityValue);

    m_processedLabel->setText(shown.processed);
    m_rateLabel->setText(shown.rate);
    m_succeededLabel->setText(shown.succeeded);
    m_failedLabel->setText(shown.failed);
    // With at least one failure the tone is warning or failure, never accent, so the count stands
    // out. At zero it returns to the secondary look, which also undoes the colour left by an
    // earlier run.
    if (shown.failedHighlighted)
        previewSetColored(m_failedLabel, color);
    else
        qmSetSecondary(m_failedLabel);

    // Generic over the line's type because it serves both QLabel and PathTextView. Without a value
    // the line is hidden and its old text stays, unseen.
    const auto showText = [](auto *line, const std::optional<QString> &text) {
        line->setVisible(text.has_value());
        if (text)
            line->setText(*text);
    };
    showText(m_remainingLabel, shown.remaining);
    showText(m_progressLines->findChild<PathTextView *>(QStringLiteral("currentFile")), shown.currentFile);
    m_pausedLine->setVisible(shown.pausedLine);
    m_cancelledLine->setVisible(shown.cancelledLine);
    showText(m_messageLine, shown.message);
    showText(m_errorLine, shown.error);
}

void PreviewProgressView::refreshFailures()
{
    const PreviewProgress &p = m_host.previewProgress();
    // Only path and message are shown, so only these are compared; a record that differs just in
    // its image IDs causes no rebuild.
    std::vector<std::pair<QString, QString>> failures;
    failures.reserve(p.failureDetails.size());
    for (const PreviewFailureDetail &detail : p.failureDetails)
        failures.emplace_back(detail.relativePath, detail.message);
    // Progress is published far more often than failures change, and a needless rebuild would
    // close the unfolded details and drop a text selection. The second test compares the group's
    // existence with the need for one: no group and no failures are false on both sides, so
    // nothing is built.
    if (failures == m_shownFailures && (m_failuresGroup != nullptr) == !failures.empty())
        return;
    m_shownFailures = failures;
    // An empty holder would still take the column's spacing.
    m_failuresHolder->parentWidget()->setVisible(!failures.empty());
    if (m_failuresGroup) {
        // Taken out of the layout at once, but deleted only when control is back in the event
        // loop, so a signal still being handled in the group does not return to a destroyed
        // widget. The null pointer keeps the test above right if no new group follows.
        m_failuresHolder->removeWidget(m_failuresGroup);
        m_failuresGroup->deleteLater();
        m_failuresGroup = nullptr;
    }
    if (failures.empty())
        return;

    auto *content = new QWidget;
    auto *list = new QVBoxLayout(content);
    list->setContentsMargins(0, 6, 0, 0);
    list->setSpacing(8);
    for (const auto &[path, message] : failures) {
        auto *entry = new QWidget(content);
        entry->setObjectName(QStringLiteral("failureEntry"));
        auto *entryLayout = new QVBoxLayout(entry);
        entryLayout->setContentsMargins(0, 0, 0, 0);
        entryLayout->setSpacing(2);
        QLabel *pathLabel = qmLabel(path, QMFont::monospaced(QMFont::calloutSize), entry);
        pathLabel->setObjectName(QStringLiteral("failurePath"));
        pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        previewSetColored(pathLabel, QMPalette::systemOrange);
        entryLayout->addWidget(pathLabel);
        // Made before the choice below because both branches use it: directly in the entry when
        // the message is plain enough, otherwise inside the folded details.
        QLabel *messageLabel = previewWrappingCaption(message, entry);
        messageLabel->setObjectName(QStringLiteral("failureMessage"));
        // A plain sentence first; the decoder's own words wait, folded, for
        // the curious.
        if (const PreviewFailureText text = describePreviewFailure(message); text.recordedIsTechnical) {
            // This sentence takes the visible place in the entry, with the same wrapping and size
            // policy as the caption it stands in for.
            QLabel *reasonLabel = qmLabel(text.reason, QMFont::style(QMTextStyle::caption), entry);
            reasonLabel->setObjectName(QStringLiteral("failureReason"));
            reasonLabel->setWordWrap(true);
            reasonLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
            entryLayout->addWidget(reasonLabel);
            messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
            auto *details = new QMDisclosureGroup(QStringLiteral("Details"), messageLabel, false, entry);
            details->setObjectName(QStringLiteral("failureDetails"));
            // The cast gives null if the header's label is not a QLabel; the group then keeps its
            // default look. The other two groups are styled with the same check.
            if (auto *label = qobject_cast<QLabel *>(details->headerRow()->label())) {
                label->setFont(QMFont::style(QMTextStyle::caption));
                qmSetSecondary(label);
            }
            entryLayout->addWidget(details);
        } else {
            entryLayout->addWidget(messageLabel);
        }
        list->addWidget(entry);
    }
    // A rebuilt group opens as the user last left it, so a new failure during a run does not fold
    // the list away. The count in the title is that of the entries just listed.
    m_failuresGroup = new QMDisclosureGroup(previewFailuresTitle(failures.size()), content, m_failuresExpanded);
    m_failuresGroup->setObjectName(QStringLiteral("failedFilesGroup"));
    if (auto *label = qobject_cast<QLabel *>(m_failuresGroup->headerRow()->label()))
        previewSetColored(label, QMPalette::systemOrange);
    connect(m_failuresGroup, &QMDisclosureGroup::expandedChanged, this,
            [this](bool expanded) { m_failuresExpanded = expanded; });
    m_failuresHolder->addWidget(m_failuresGroup);
}

void PreviewProgressView::refreshDetails()
{
    const PreviewProgress &p = m_host.previewProgress();
    // The warning is independent of the log path and can appear without one, so it is handled
    // before the early return below.
    m_warningLabel->setVisible(p.diagnosticWarning.has_value());
    if (p.diagnosticWarning)
        m_warningLabel->setText(*p.diagnosticWarning);

    // The same test as for the failures: skip when the path is unchanged and the group exists
    // exactly if there is a path. Otherwise each progress update would replace the group and lose
    // the selected text.
    if (p.diagnosticLogPath == m_shownLogPath && (m_detailsGroup != nullptr) == p.diagnosticLogPath.has_value())
        return;
    m_shownLogPath = p.diagnosticLogPath;
    if (m_detailsGroup) {
        m_detailsHolder->removeWidget(m_detailsGroup);
        m_detailsGroup->deleteLater();
        m_detailsGroup = nullptr;
    }
    // The holder member is a layout, so visibility is set on the widget it is installed on.
    // Hidden, that widget takes neither its 8 pixel top margin nor the column's spacing.
    m_detailsHolder->parentWidget()->setVisible(p.diagnosticLogPath.has_value());
    if (!p.diagnosticLogPath)
        return;
    auto *path = new PathTextView(*p.diagnosticLogPath, QMFont::monospaced(QMFont::captionSize - 1));
    path->setObjectName(QStringLiteral("logPath"));
    // A long path may take two lines here, unlike the single line for the current file, and can be
    // selected for copying.
    path->setMaximumLines(2);
    path->setSelectable(true);
    path->setSecondary(true);
    m_detailsGroup = new QMDisclosureGroup(QStringLiteral("Processing details"), path, m_detailsExpanded);
    m_detailsGroup->setObjectName(QStringLiteral("processingDetailsGroup"));
    if (auto *label = qobject_cast<QLabel *>(m_detailsGroup->headerRow()->label())) {
        label->setFont(QMFont::style(QMTextStyle::caption));
        qmSetSecondary(label);
    }
    // Records folding and unfolding for the next rebuild, which happens when another run brings a
    // different log path.
    connect(m_detailsGroup, &QMDisclosureGroup::expandedChanged, this,
            [this](bool expanded) { m_detailsExpanded = expanded; });
    m_detailsHolder->addWidget(m_detailsGroup);
}

} // namespace quillmere
