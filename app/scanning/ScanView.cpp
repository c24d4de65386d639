/*
 * Builds the scan step's page and keeps it in line with the host's scan progress record. The fixed
 * parts (header, buttons, notice) are made once in the constructor, while the folder row and the
 * content section sit in slot layouts and are replaced when their state changes. Scans go out
 * through the service, and their results come back as change signals of the host, the work gate
 * and the service, which lead to refresh(). That reads the record afresh, picks one of four
 * sections and either updates its labels or rebuilds it. Nothing about the scan is kept here
 * except which section is up and whether the automatic scan was tried.
 */
#include "scanning/ScanView.h"

#include "catalogue/CatalogueWorkGate.h"
#include "design/QMEmptyState.h"
#include "design/QMMetric.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPageHeader.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "files/CancelToken.h"
#include "platform/PosixError.h"
#include "scanning/ScanPageHost.h"
#include "scanning/ScanService.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere {

namespace {

// Wrapping is switched off explicitly, so the text stays on one line; wrapping() builds on this
// and turns it on again. Without `secondary` the label keeps the colour qmLabel gave it.
QLabel *label(const QString &text, const QFont &font, bool secondary = false)
{
    QLabel *l = qmLabel(text, font);
    l->setWordWrap(false);
    if (secondary)
        qmSetSecondary(l);
    return l;
}

// Secondary by default, unlike label(), since most callers use it for explanatory text; the scan
// error passes false because it binds a colour of its own.
QLabel *wrapping(const QString &text, const QFont &font, bool secondary = true)
{
    QLabel *l = label(text, font, secondary);
    l->setWordWrap(true);
    return l;
}

void colour(QLabel *l, const QMDynamicColor &color)
{
    qmBindColor(l, QPalette::WindowText, color);
}

QFont headline()
{
    return QMFont::style(QMTextStyle::body, QFont::DemiBold);
}
QFont caption2()
{
    return QMFont::system(QMFont::captionSize - 1);
}

// Icon, then a text, as one label row.
QWidget *symbolLabel(const QString &symbol, const QString &text, const QFont &font, const QMDynamicColor &color,
                     bool coloured)
{
    // The row has no parent yet; it gets one when the caller adds it to a layout. The icon is
    // drawn in `color` in either case, and `coloured` decides only whether the text follows it.
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const int side = QFontMetrics(font).height();
    layout->addWidget(new QMSymbolView(symbol, side * 0.9, color, QSize(side, side)));
    QLabel *l = label(text, font);
    if (coloured)
        colour(l, color);
    layout->addWidget(l);
    layout->addStretch(1);
    return row;
}

// Digits without group separators, so 12345 reads "12345". The large metrics go through QLocale
// instead and may show "12,345".
QString plain(qint64 n)
{
    return QString::number(n);
}

} // namespace

// Lays out the page from top to bottom, connects the signals, then fills the two slots. The
// buttons and slot layouts must exist before the first refresh(), which writes to them without
// checking.
ScanView::ScanView(ScanPageHost &host, ScanService &scanService, StoragePanelFactory makeStoragePanel, QWidget *parent)
    : QWidget(parent), m_host(host), m_scanService(scanService), m_makeStoragePanel(std::move(makeStoragePanel))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_page = new QMPage;
    outer->addWidget(m_page);

    m_page->addContent(new QMPageHeader(
        QStringLiteral("01 / Start with your shoot"), QStringLiteral("Every frame, together."),
        QStringLiteral(
            "Find your RAW and JPEG photographs, pair matching files, and get ready to make your first pass.")));

    // The holder keeps the folder row's place between header and buttons, so rebuildFolderRow()
    // can remove and insert a row without disturbing the order of the page.
    auto *folderHolder = new QWidget;
    m_folderSlot = new QVBoxLayout(folderHolder);
    m_folderSlot->setContentsMargins(0, 0, 0, 0);
    m_page->addContent(folderHolder);

    auto *actions = new QWidget;
    auto *actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(12);
    m_scanButton = new QPushButton;
    m_scanButton->setIcon(QIcon(qmSymbolPixmap(QStringLiteral("magnifyingglass"), 14, palette().buttonText().color())));
    m_scanButton->setMinimumWidth(140);
    m_scanButton->setMinimumHeight(32);
    connect(m_scanButton, &QPushButton::clicked, this, &ScanView::startScan);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"));
    m_cancelButton->setMinimumHeight(32);
    // The token is fetched from the service at the click, not captured here, so the click reaches
    // the one the service holds at that moment. Cancelling only sets the request; the button
    // disappears when the progress record says the scan no longer runs.
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_scanService.cancelToken().cancel(); });
    m_buildPreviewsButton = new QPushButton(QStringLiteral("Build previews"));
    m_buildPreviewsButton->setIcon(QIcon(qmSymbolPixmap(QStringLiteral("arrow.right"), 14, QColor(Qt::white))));
    m_buildPreviewsButton->setMinimumHeight(32);
    m_buildPreviewsButton->setDefault(true);
    {
        // The prominent style: filled with the action tint.
        const QColor tint = QMPalette::actionTint.resolve(this);
        m_buildPreviewsButton->setStyleSheet(
            QStringLiteral("QPushButton { background-color: %1; color: white; border-radius: 6px; padding: 4px 14px; }")
                .arg(tint.name()));
    }
    connect(m_buildPreviewsButton, &QPushButton::clicked, this, [this] { m_host.showGenerateStep(); });
    actionRow->addWidget(m_scanButton);
    actionRow->addWidget(m_cancelButton);
    actionRow->addWidget(m_buildPreviewsButton);
    actionRow->addStretch(1);
    m_page->addContent(actions);

    // As with the folder row, this holder fixes the position of the section that rebuildContent()
    // swaps in and out.
    auto *contentHolder = new QWidget;
    m_contentSlot = new QVBoxLayout(contentHolder);
    m_contentSlot->setContentsMargins(0, 0, 0, 0);
    m_page->addContent(contentHolder);

    m_page->addContent(new QMNotice(
        QStringLiteral("Your originals are in safe hands"),
        QStringLiteral("Scanning creates a local catalogue. Your RAW and JPEG originals remain untouched."),
        QStringLiteral("checkmark.shield"), QMPalette::accent));

    // These signals share one slot because refresh() derives everything from the current state. It
    // does not matter which signal came, in what order, or whether several report the same change.
    for (auto signal : std::initializer_list<void (ScanPageHost::*)()>{
             &ScanPageHost::scanProgressChanged, &ScanPageHost::previewProgressChanged, &ScanPageHost::projectChanged,
             &ScanPageHost::databaseChanged})
        connect(&m_host, signal, this, &ScanView::refresh);
    connect(&m_host.catalogueWork(), &CatalogueWorkGate::busyChanged, this, &ScanView::refresh);
    // Only a new root path alters the folder row, so it is rebuilt here and not in refresh(),
    // which runs with each progress change.
    connect(&m_host, &ScanPageHost::rootPathChanged, this, [this] {
        rebuildFolderRow();
        refresh();
    });
    connect(&m_scanService, &ScanService::isRunningChanged, this, &ScanView::refresh);

    // The signals report later changes only, so the state that already holds when the view is made
    // has to be drawn once by hand.
    rebuildFolderRow();
    refresh();
}

QString ScanView::scanButtonLabel(bool offerRescan)
{
    return offerRescan ? QStringLiteral("Re-scan") : QStringLiteral("Scan Folder");
}

// Governs only how the button looks and whether it can be clicked. startScan() checks again for
// itself, since autoScanIfNeeded() reaches it without the button.
bool ScanView::isScanButtonDisabled() const
{
    return m_host.catalogueWork().isBusy(Forbids::scan) || !m_host.rootPath();
}

// Serves both the button and the automatic scan. A start that is not possible returns silently and
// leaves the page as it was.
void ScanView::startScan()
{
    // Root path and project are dereferenced below, so this test must come first.
    if (!m_host.rootPath() || !m_host.project() || !m_host.database())
        return;
    // What a running scan or preview run forbids, the service answers itself.
    constexpr WorkKinds forbidding = catalogueWorkKinds
        | WorkKinds{WorkKind::sidecar, WorkKind::cleanup, WorkKind::storage, WorkKind::closing,
                    WorkKind::optionalCapability};
    if (m_host.catalogueWork().isBusy(forbidding))
        return;
    // The returned future is not kept: progress and outcome arrive through the host's progress
    // record, whose signal runs refresh().
    m_scanService.scan(*m_host.rootPath(), *m_host.project(), m_host.database(), m_host.scanHost());
}

// Starts the first scan by itself, at most once in the life of this view. A record that shows a
// scan running, finished, or with photographs already counted prevents it, so coming back to the
// page does not scan again.
void ScanView::autoScanIfNeeded()
{
    const ScanProgress &progress = m_host.scanProgress();
    if (m_didAutoScan || progress.isRunning || progress.didFinish || progress.totalFound != 0)
        return;
    if (!m_host.rootPath() || !m_host.project() || !m_host.database())
        return;
    // Set only after the checks above, so showing the page before a project is open does not use
    // up the one attempt. Set before the start, so a start refused because other work is busy does
    // use it up, and the button remains for the user.
    m_didAutoScan = true;
    startScan();
}

void ScanView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored; only a show made by the application counts as arriving at this page.
    if (!event->spontaneous())
        autoScanIfNeeded();
}

// The order of the tests matters. A running scan wins over anything counted so far, and the empty
// case must be ruled out before results. A finished scan with 0 photographs and no issues gives
// noPhotographs; the same scan with one warning gives results, as does an error with nothing
// found.
ScanView::Section ScanView::chooseSection() const
{
    const ScanProgress &progress = m_host.scanProgress();
    if (progress.isRunning)
        return Section::progress;
    // Warnings of an empty scan must stay visible: an unreadable folder is
    // not the same as a folder without photographs.
    if (progress.didFinish && progress.totalFound == 0 && !progress.error && progress.warnings.empty())
        return Section::noPhotographs;
    if (progress.totalFound > 0 || progress.error || !progress.warnings.empty())
        return Section::results;
    return Section::ready;
}

// Brings buttons and content in line with the current state; it may be called at any time after
// construction and as often as needed.
void ScanView::refresh()
{
    const ScanProgress &progress = m_host.scanProgress();
    // A finished scan offers "Re-scan" even when it found nothing, because photographs may have
    // been added to the folder since.
    m_scanButton->setText(scanButtonLabel(progress.didFinish || progress.totalFound > 0));
    m_scanButton->setEnabled(!isScanButtonDisabled());
    m_cancelButton->setVisible(progress.isRunning);
    m_buildPreviewsButton->setVisible(progress.totalFound >= 1 && !progress.isRunning);

    const Section next = chooseSection();
    // While a scan runs, only the label texts change, so the spinner is not destroyed and
    // restarted with each report. m_hasSection is false until the first build, when there are no
    // labels to update yet.
    if (m_hasSection && next == Section::progress && m_section == Section::progress)
        updateProgressSection();
    else
        rebuildContent(next);
}

void ScanView::rebuildFolderRow()
{
    // The old row goes first, so without a root path the slot is left empty, and with one it never
    // holds two rows.
    if (m_folderRow) {
        m_folderSlot->removeWidget(m_folderRow);
        delete m_folderRow;
        m_folderRow = nullptr;
    }
    const auto &root = m_host.rootPath();
    if (!root)
        return;
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new QMSymbolView(QStringLiteral("folder.fill"), 20, QMPalette::accent, QSize(24, 24)));
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    const QString path = displayPath(*root);
    // A path with a trailing slash has an empty filename: "/photos/wedding/" gives "", and its
    // parent path "/photos/wedding" then gives "wedding". For "/" both are empty, and only the
    // full path below tells the folder.
    QString name = QString::fromStdString(root->filename().string());
    if (name.isEmpty())
        name = QString::fromStdString(root->parent_path().filename().string());
    column->addWidget(label(name, QMFont::style(QMTextStyle::callout, QFont::DemiBold)));
    auto *full = new QMElidedLabel(path, QMFont::style(QMTextStyle::caption));
    qmSetSecondary(full);
    full->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(full);
    layout->addLayout(column, 1);
    m_folderRow = qmPanel(row);
    m_folderSlot->addWidget(m_folderRow);
}

// Replaces the content widget with a newly made one. The old widget is deleted at once, so no
// pointer into it may be used afterwards.
void ScanView::rebuildContent(Section section)
{
    if (m_content) {
        // The storage panel outlives the sections that show it, so that its
        // measurement is not started again with every redraw.
        if (m_storagePanel && m_content->isAncestorOf(m_storagePanel)) {
            // Must happen before the delete below, since a QWidget destroys its children with it.
            // Hidden under the view, the panel waits until makeResultsSection() places and shows
            // it again.
            m_storagePanel->hide();
            m_storagePanel->setParent(this);
        }
        m_contentSlot->removeWidget(m_content);
        delete m_content;
        m_content = nullptr;
    }
    // These pointers led into the widget just deleted. They stay null unless makeProgressSection()
    // fills them again.
    m_progressLabels = {};
    switch (section) {
    case Section::progress: m_content = makeProgressSection(); break;
    case Section::noPhotographs: m_content = makeNoPhotographsSection(); break;
    case Section::results: m_content = makeResultsSection(); break;
    case Section::ready: m_content = makeReadySection(); break;
    }
    m_section = section;
    m_hasSection = true;
    m_contentSlot->addWidget(m_content);
}

// Creates the labels empty and lets updateProgressSection() write their texts, so the wording
// exists in one place for both the first display and later updates.
QWidget *ScanView::makeProgressSection()
{
    auto *column = new QVBoxLayout;
    column->setSpacing(8);
    auto *head = new QHBoxLayout;
    auto *spinner = new QProgressBar;
    spinner->setRange(0, 0); // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedSize(44, 8);
    spinner->setAccessibleName(QStringLiteral("Scanning"));
    head->addWidget(spinner);
    head->addWidget(label(QStringLiteral("Scanning…"), headline()));
    head->addStretch(1);
    column->addLayout(head);
    const QFont body = QMFont::style(QMTextStyle::body);
    m_progressLabels.folders = label({}, body);
    m_progressLabels.found = label({}, body);
    m_progressLabels.sidecars = label({}, body);
    m_progressLabels.current = new QMElidedLabel({}, QMFont::style(QMTextStyle::callout));
    qmSetSecondary(m_progressLabels.current);
    column->addWidget(m_progressLabels.folders);
    column->addWidget(m_progressLabels.found);
    column->addWidget(m_progressLabels.sidecars);
    column->addWidget(m_progressLabels.current);
    QMPanel *panel = qmPanel(column);
    // Only after all four labels are stored, because the update dereferences each of them.
    updateProgressSection();
    return panel;
}

// With foldersScanned at 0 a finished scan gives 1, and at 3 it gives 4. When a scan neither runs
// nor has finished, nothing is added, so an untouched record stays at 0.
qint64 ScanView::foldersWalked(const ScanProgress &progress)
{
    // The walk counts the folders below the shoot; the photographer scanned
    // the shoot folder itself too, and a shoot of one folder is one folder.
    return progress.foldersScanned + (progress.isRunning || progress.didFinish ? 1 : 0);
}

// Requires the progress section to be up, since the labels are null otherwise. refresh() calls
// this only when that section is both shown and still the right one.
void ScanView::updateProgressSection()
{
    const ScanProgress &progress = m_host.scanProgress();
    m_progressLabels.folders->setText(QStringLiteral("Folders scanned: ") + plain(foldersWalked(progress)));
    m_progressLabels.found->setText(QStringLiteral("Photographs found: ") + plain(progress.totalFound));
    m_progressLabels.sidecars->setText(QStringLiteral("Existing XMP sidecars: ") + plain(progress.existingXMPCount));
    // The cast holds because makeProgressSection() stores a QMElidedLabel in this field;
    // setFullText() is needed so that a long path is shortened to the available width.
    auto *current = static_cast<QMElidedLabel *>(m_progressLabels.current);
    current->setFullText(QStringLiteral("Current: ") + progress.currentPath);
    current->setVisible(!progress.currentPath.isEmpty());
}

QWidget *ScanView::makeNoPhotographsSection()
{
    auto *column = new QVBoxLayout;
    column->setSpacing(12);
    column->addWidget(symbolLabel(QStringLiteral("photo.badge.exclamationmark"),
                                  QStringLiteral("No supported photographs found"),
                                  QMFont::style(QMTextStyle::title3, QFont::DemiBold), QMPalette::primaryText, false));
    column->addWidget(wrapping(
        QStringLiteral("Quillmere opens JPEGs (.jpg and .jpeg) and common camera RAW formats, including ARW, CR2, CR3, "
                       "DNG, NEF, ORF, RAF and RW2. To choose a different folder, use Close project in the sidebar, "
                       "then Open a shoot… on the welcome screen."),
        QMFont::style(QMTextStyle::body)));
    column->addWidget(wrapping(QStringLiteral("You can also add photographs to this folder and choose Re-scan."),
                               QMFont::style(QMTextStyle::callout)));
    return qmPanel(column);
}

// Shown after a scan that found photographs, and also for an error or warnings with none found, so
// the counts here can be 0.
QWidget *ScanView::makeResultsSection()
{
    const ScanProgress &progress = m_host.scanProgress();
    auto *section = new QWidget;
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    auto *metrics = new QHBoxLayout;
    metrics->setSpacing(14);
    const QLocale locale;
    metrics->addWidget(new QMMetric(locale.toString(progress.totalFound), QStringLiteral("Photographs"),
                                    QStringLiteral("photo.stack")));
    metrics->addWidget(new QMMetric(locale.toString(foldersWalked(progress)), QStringLiteral("Folders scanned"),
                                    QStringLiteral("folder")));
    column->addLayout(metrics);
    // The panel is made the first time results are shown and then kept for later rebuilds. The
    // factory may be empty, in which case the section simply has no panel.
    if (!m_storagePanel && m_makeStoragePanel)
        m_storagePanel = m_makeStoragePanel(this);
    if (m_storagePanel) {
        // Adding it to the layout moves it from the view into this section. It was hidden when the
        // previous section was taken down, so it has to be shown explicitly.
        column->addWidget(m_storagePanel);
        m_storagePanel->show();
    }
    column->addWidget(makeDetailsPanel());
    if (progress.error) {
        // Not secondary, because the red bound next is to be the label's colour.
        QLabel *error = wrapping(*progress.error, QMFont::style(QMTextStyle::body), false);
        colour(error, QMPalette::systemRed);
        error->setObjectName(QStringLiteral("scanError"));
        column->addWidget(error);
    }
    if (!progress.warnings.empty()) {
        column->addSpacing(4);
        column->addWidget(makeWarningsSection());
    }
    return section;
}

QWidget *ScanView::makeDetailsPanel()
{
    const ScanProgress &progress = m_host.scanProgress();
    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    column->addWidget(new QMSectionTitle(QStringLiteral("The details")));
    // Makes the gap under the title 10 in all: the column's own spacing of 6 plus the 4 added
    // here.
    column->addSpacing(10 - column->spacing());

    // Adds one row with the name at the leading edge and the number at the far edge. An orange row
    // leaves out the secondary style, so that both labels take the warning colour.
    const auto standard = [&](const QString &name, qint64 value, bool orange = false) {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 4, 0, 4);
        QLabel *title = label(name, QMFont::style(QMTextStyle::body), !orange);
        row->addWidget(title);
        row->addStretch(1);
        QLabel *number = label(plain(value), QMFont::style(QMTextStyle::body, QFont::Medium));
        if (orange) {
            colour(title, QMPalette::systemOrange);
            colour(number, QMPalette::systemOrange);
        }
        row->addWidget(number);
        column->addLayout(row);
    };
    standard(QStringLiteral("Existing XMP files"), progress.existingXMPCount);
    standard(QStringLiteral("Existing ratings imported"), progress.importedRatingCount);
    // The rows for JPEGs, pairs, changed and missing files appear only when there is something to
    // count; the others are shown even at 0.
    if (progress.jpegCount > 0)
        standard(QStringLiteral("Standalone JPEG photographs"), progress.jpegCount);
    standard(QStringLiteral("Unsupported files ignored"), progress.unsupportedCount);
    if (progress.jpegCompanionCount > 0)
        standard(QStringLiteral("RAW+JPEG pairs detected"), progress.jpegCompanionCount);
    if (progress.changedSinceLastScanCount > 0) {
        auto *holder = new QWidget;
        // The width limit and the leading alignment keep the number near its name on a wide page,
        // instead of at the panel's far edge as in the other rows.
        holder->setMaximumWidth(480);
        auto *row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(label(QStringLiteral("Files changed since last scan"), QMFont::style(QMTextStyle::body), true));
        row->addStretch(1);
        QLabel *number =
            label(plain(progress.changedSinceLastScanCount), QMFont::style(QMTextStyle::body, QFont::DemiBold));
        colour(number, QMPalette::systemOrange);
        row->addWidget(number);
        column->addWidget(holder, 0, Qt::AlignLeading);
    }
    if (progress.missingSinceLastScanCount > 0)
        standard(QStringLiteral("Previously scanned files now missing"), progress.missingSinceLastScanCount, true);
    return qmPanel(column);
}

// Picks one heading for the whole list by the gravest kind present: walk, then skipped, then
// ratings. One walk issue among ten rating warnings gives the "Scan incomplete" heading, and all
// kinds are still listed together below. Call it only with warnings present, as
// makeResultsSection() does, because an empty list would fall through to the ratings heading.
QWidget *ScanView::makeWarningsSection()
{
    const std::vector<ScanIssue> &warnings = m_host.scanProgress().warnings;
    auto *section = new QWidget;
    section->setObjectName(QStringLiteral("scanWarnings"));
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    // Only issues of the walk itself mean that it may have missed files, and
    // so that nothing was marked missing; a rating that could not be imported
    // or an item skipped for its name says nothing about that.
    const auto any = [&warnings](ScanIssue::Kind kind) {
        return std::any_of(warnings.begin(), warnings.end(),
                           [kind](const ScanIssue &issue) { return issue.kind == kind; });
    };
    const QFont heading = QMFont::style(QMTextStyle::callout, QFont::DemiBold);
    if (any(ScanIssue::Kind::walk)) {
        column->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                      QStringLiteral("Scan incomplete — existing files were not marked missing"),
                                      heading, QMPalette::systemOrange, true));
        column->addWidget(wrapping(QStringLiteral("Some folders or files could not be read. Fix access and re-scan "
                                                  "before relying on missing-file results."),
                                   QMFont::style(QMTextStyle::caption)));
    } else if (any(ScanIssue::Kind::skipped)) {
        column->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                      QStringLiteral("Some items were skipped"), heading, QMPalette::systemOrange,
                                      true));
        column->addWidget(wrapping(QStringLiteral("Their names are not valid UTF-8. Rename them and re-scan to "
                                                  "include them."),
                                   QMFont::style(QMTextStyle::caption)));
    } else {
        column->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                      QStringLiteral("Some existing ratings were not imported"), heading,
                                      QMPalette::systemOrange, true));
    }

    // Caps the number of widgets built for a long list. With a limit of 5, for example, 8 warnings
    // would give five entries and "…and 3 more".
    const std::size_t shown = std::min<std::size_t>(warnings.size(), shownWarnings);
    for (std::size_t i = 0; i < shown; ++i) {
        const ScanIssue &issue = warnings[i];
        auto *entry = new QWidget;
        entry->setObjectName(QStringLiteral("scanIssue"));
        // The object name is the same for each entry, so the key is attached to tell from outside
        // which issue an entry shows.
        entry->setProperty("issueKey", issue.key());
        auto *lines = new QVBoxLayout(entry);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(1);
        lines->addWidget(new QMElidedLabel(issue.path, QMFont::monospaced(QMFont::captionSize)));
        QLabel *message = wrapping(issue.message, caption2());
        lines->addWidget(message);
        column->addWidget(entry);
    }
    // The sizes are unsigned, so the subtraction is made only when the list is longer than the
    // limit; otherwise it would wrap round to a huge number.
    if (warnings.size() > shownWarnings) {
        QLabel *more = label(QStringLiteral("…and ") + plain(static_cast<qint64>(warnings.size() - shownWarnings))
                                 + QStringLiteral(" more"),
                             QMFont::style(QMTextStyle::caption), true);
        more->setObjectName(QStringLiteral("scanWarningsOverflow"));
        column->addWidget(more);
    }
    return section;
}

QWidget *ScanView::makeReadySection()
{
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    // Equal stretches on both sides keep the message centred at any page width.
    layout->addStretch(1);
    layout->addWidget(new QMEmptyState(QStringLiteral("photo.on.rectangle.angled"),
                                       QStringLiteral("Ready to find your photographs"),
                                       QStringLiteral("Scan this folder to build your shoot. Subfolders and matching "
                                                      "JPEGs are included.")));
    layout->addStretch(1);
    return holder;
}

} // namespace quillmere
