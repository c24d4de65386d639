/*
 * Builds a fixed-size dialog that lists the known shoots with the size of their generated
 * previews, and lets the user find, relocate, refresh and clear them. The constructor makes the
 * lasting widgets once. After that, new items from the service rebuild the rows, while its other
 * signals and the host's idle state run one pass that sets texts, visibility and enabled states.
 * User actions go the other way, as calls on the service whose results come back through those
 * signals rather than through the futures. Clearing takes one more step: a request holding copies
 * of the entries is stored beside a confirmation box, and the run starts from that box's confirm
 * button.
 */
#include "storage/StorageManagerView.h"

#include "design/ActivityIndicatorView.h"
#include "design/QMDivider.h"
#include "design/QMEmptyState.h"
#include "design/QMMetric.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "platform/ByteCountFormatter.h"
#include "platform/PathConversion.h"
#include "platform/VolumeMountWatcher.h"
#include "storage/StorageManagerHost.h"
#include "storage/StorageManagerService.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <limits>

namespace quillmere {

namespace {

// Negative counts are shown as zero, so -5 reads the same as 0.
QString sizeText(std::int64_t bytes)
{
    return formatFileByteCount(std::max<std::int64_t>(bytes, 0));
}

// A symbol that yields no pixmap leaves a button with text alone. The colour is resolved here,
// once, and stays baked into the icon.
QPushButton *symbolButton(const QString &symbol, const QString &text, QWidget *parent = nullptr)
{
    auto *button = new QPushButton(text, parent);
    const QPixmap icon = qmSymbolPixmap(symbol, 14, QMPalette::primaryText.resolve(false), 2.0);
    if (!icon.isNull())
        button->setIcon(QIcon(icon));
    return button;
}

// Lets the user drag over a path or failure sentence and copy it. The call replaces the label's
// whole flag set, so links in such a label would not react to clicks.
void makeSelectable(QLabel *label)
{
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

} // namespace

// Lays out the sheet from top to bottom and connects it. The service and the host are used by
// reference from here on, so both must outlive the view. The placeholder texts given to the
// metrics and labels last only until the rebuild at the end of the constructor.
StorageManagerView::StorageManagerView(StorageManagerService &service, StorageManagerHost &host, QWidget *parent)
    : QDialog(parent), m_service(service), m_host(host)
{
    setObjectName(QStringLiteral("storageManagerSheet"));
    setWindowTitle(QStringLiteral("Storage Manager"));
    setFixedSize(sheetWidth, sheetHeight);
    // The window colour of both appearances is the canvas.
    setAutoFillBackground(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    // 1. Header.
    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(5);
    titles->addWidget(qmLabel(QStringLiteral("Storage Manager"), QMFont::system(26, QFont::DemiBold)));
    QLabel *subtitle =
        qmLabel(QStringLiteral("Every known shoot. One place to make room."), QMFont::style(QMTextStyle::body));
    qmSetSecondary(subtitle);
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch(1);
    m_done = new QPushButton(QStringLiteral("Done"));
    m_done->setObjectName(QStringLiteral("done"));
    // Push buttons inside a dialog are auto-default unless told otherwise, and Return would then
    // press one of them. Each action button of the sheet and of its rows switches this off for
    // that reason.
    m_done->setAutoDefault(false);
    connect(m_done, &QPushButton::clicked, this, &StorageManagerView::reject);
    header->addWidget(m_done, 0, Qt::AlignTop);
    layout->addLayout(header);

    // 2. Metrics.
    auto *metrics = new QHBoxLayout;
    metrics->setSpacing(14);
    m_known = new QMMetric(QStringLiteral("0"), QStringLiteral("Known projects"), QStringLiteral("folder"));
    m_available =
        new QMMetric(sizeText(0), QStringLiteral("Previews available to clear"), QStringLiteral("internaldrive"));
    m_pending = new QMMetric(QStringLiteral("0"), QStringLiteral("Pending cleanup"), QStringLiteral("clock"));
    m_known->setObjectName(QStringLiteral("knownProjects"));
    m_available->setObjectName(QStringLiteral("availablePreviews"));
    m_pending->setObjectName(QStringLiteral("pendingCleanup"));
    for (QMMetric *metric : {m_known, m_available, m_pending})
        metrics->addWidget(metric, 1);
    layout->addLayout(metrics);

    // 3. What is kept.
    QLabel *kept = qmLabel(QStringLiteral("Clear generated previews, not your work. Ratings, catalogues, logs, "
                                          "backups, original photographs and XMP sidecars are kept."),
                           QMFont::style(QMTextStyle::callout));
    kept->setWordWrap(true);
    qmSetSecondary(kept);
    layout->addWidget(kept);

    // 4. Actions.
    auto *actions = new QHBoxLayout;
    actions->setSpacing(10);
    m_find = symbolButton(QStringLiteral("folder"), QStringLiteral("Find projects\u2026"));
    m_find->setObjectName(QStringLiteral("findProjects"));
    connect(m_find, &QPushButton::clicked, this, &StorageManagerView::findProjects);
    m_refresh = symbolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh"));
    m_refresh->setObjectName(QStringLiteral("refresh"));
    // The service publishes its state and errors; its futures are for those that wait.
    connect(m_refresh, &QPushButton::clicked, this, [this] { (void)m_service.refresh(); });
    m_retry = new QPushButton(QStringLiteral("Retry pending\u2026"));
    m_retry->setObjectName(QStringLiteral("retryPending"));
    // The pending entries are collected at the moment of the click, so the request matches the
    // rows as they stand then.
    connect(m_retry, &QPushButton::clicked, this, [this] {
        setConfirmation(CleanupRequest{QUuid::createUuid(), pendingProjects()});
    });
    m_clearAll = new QPushButton(QStringLiteral("Clear all previews\u2026"));
    m_clearAll->setObjectName(QStringLiteral("clearAllPreviews"));
    // Takes every row, including those with an issue. An entry that cannot be reached is therefore
    // part of the request too, and the service keeps a pending mark for it when its clearing
    // fails.
    connect(m_clearAll, &QPushButton::clicked, this, [this] {
        std::vector<StoredProject> all;
        for (const ProjectStorageItem &item : m_service.items())
            all.push_back(item.project);
        setConfirmation(CleanupRequest{QUuid::createUuid(), std::move(all)});
    });
    for (QPushButton *button : {m_find, m_refresh, m_retry, m_clearAll})
        button->setAutoDefault(false);
    actions->addWidget(m_find);
    actions->addWidget(m_refresh);
    actions->addStretch(1);
    actions->addWidget(m_retry);
    actions->addWidget(m_clearAll);
    layout->addLayout(actions);

    // 5. Progress.
    m_progress = new QWidget;
    m_progress->setObjectName(QStringLiteral("progress"));
    auto *progress = new QHBoxLayout(m_progress);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->addWidget(new ActivityIndicatorView(14, m_progress), 0, Qt::AlignVCenter);
    m_progressText = qmLabel(QString(), QMFont::style(QMTextStyle::callout));
    m_progressText->setObjectName(QStringLiteral("progressText"));
    qmSetSecondary(m_progressText);
    progress->addWidget(m_progressText, 0, Qt::AlignVCenter);
    progress->addStretch(1);
    m_stop = new QPushButton(QStringLiteral("Stop after current project"));
    m_stop->setObjectName(QStringLiteral("stopAfterCurrentProject"));
    m_stop->setAutoDefault(false);
    // This only raises the stop request. The button and the progress line stay until the service
    // lowers isWorking, which happens when the run has really ended.
    connect(m_stop, &QPushButton::clicked, this, [this] { m_service.cancelToken().cancel(); });
    progress->addWidget(m_stop, 0, Qt::AlignVCenter);
    layout->addWidget(m_progress);

    // 6. The list, or the empty state in its place.
    auto *frame = new QMSurface(QMPalette::panel, 1.0, 12);
    frame->setOutline(QMPalette::stroke);
    frame->setObjectName(QStringLiteral("projectList"));
    auto *frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(1, 6, 1, 6);
    auto *scroll = new QScrollArea(frame);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Together with the resizable content widget this ties the rows to the width of the viewport,
    // so long texts in a row have to wrap or shorten instead of scrolling sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The viewport would otherwise paint its own background over the panel that frames the list.
    scroll->viewport()->setAutoFillBackground(false);
    auto *rows = new QWidget;
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    // This stretch must remain the last item of the layout. It pushes a short list to the top, and
    // rebuildRows counts on it when it empties the layout down to one item and inserts the new
    // rows in front.
    m_rows->addStretch(1);
    scroll->setWidget(rows);
    // The rows sit on the list's own panel, which setWidget would paint over.
    rows->setAutoFillBackground(false);
    frameLayout->addWidget(scroll);
    m_list = frame;
    // The list and the empty state both get the stretch factor 1. As refreshState shows exactly
    // one of them, whichever is visible fills the same space and the texts below do not move.
    layout->addWidget(m_list, 1);
    m_empty = new QMEmptyState(QStringLiteral("folder.badge.questionmark"), QStringLiteral("No projects tracked yet"),
                               QStringLiteral("Newly opened shoots are remembered automatically. Use Find projects "
                                              "to add older shoots from a folder or drive."));
    m_empty->setObjectName(QStringLiteral("emptyState"));
    layout->addWidget(m_empty, 1);

    // 7. and 8. The service's outcome.
    m_error = qmLabel(QString(), QMFont::style(QMTextStyle::callout));
    m_error->setObjectName(QStringLiteral("serviceError"));
    m_error->setWordWrap(true);
    makeSelectable(m_error);
    qmBindColor(m_error, QPalette::WindowText, QMPalette::systemRed);
    layout->addWidget(m_error);
    m_message = qmLabel(QString(), QMFont::style(QMTextStyle::callout));
    m_message->setObjectName(QStringLiteral("serviceMessage"));
    m_message->setWordWrap(true);
    makeSelectable(m_message);
    qmSetSecondary(m_message);
    layout->addWidget(m_message);

    // 9. Footnote.
    QLabel *footnote =
        qmLabel(QStringLiteral("Offline or busy projects stay pending. Reconnect the drive, close other Quillmere "
                               "instances, then retry. Nothing is deleted automatically on reconnection. Older "
                               "builds must be closed before cleanup."),
                QMFont::style(QMTextStyle::caption));
    footnote->setWordWrap(true);
    qmSetSecondary(footnote);
    layout->addWidget(footnote);

    // Only a change of the items costs a rebuild of the rows. The signals connected below leave
    // the row widgets in place and just update their buttons.
    connect(&m_service, &StorageManagerService::itemsChanged, this, &StorageManagerView::rebuildRows);
    for (auto signal : {&StorageManagerService::isWorkingChanged, &StorageManagerService::isRefreshingChanged,
                        &StorageManagerService::errorChanged, &StorageManagerService::messageChanged})
        connect(&m_service, signal, this, &StorageManagerView::refreshState);
    // Whether clearing may start depends on the host as well as on the service, so the buttons
    // have to follow its idle state too.
    connect(&m_host, &StorageManagerHost::isIdleChanged, this, &StorageManagerView::refreshState);

    m_volumes = new VolumeMountWatcher(this);
    // A drive that comes back may make unavailable shoots measurable again, so the rows are read
    // anew. Nothing is cleared by this, and the service ignores the call while it is working.
    connect(m_volumes, &VolumeMountWatcher::volumeMounted, this, [this] { (void)m_service.refresh(); });

    // Has to come last: it ends in refreshState, which touches nearly every widget made above. It
    // also shows at once what the service already holds from earlier, before any new refresh.
    rebuildRows();
}

StorageManagerView::~StorageManagerView()
{
    if (m_dialog)
        m_dialog->deleteLater();
}

// Measures the shoots on the first show only. A dialog can receive further show events, for
// example after being hidden, and the flag keeps those from starting another round of measuring.
void StorageManagerView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_refreshedOnShow) {
        m_refreshedOnShow = true;
        (void)m_service.refresh();
    }
}

// Keeps the sheet open during a search, relocation or clearing run. The Done button is disabled
// then anyway, but Escape and the window's close button also arrive here through QDialog, and
// without this check they would dismiss the sheet and its stop button in the middle of a run.
void StorageManagerView::reject()
{
    if (m_service.isWorking())
        return;
    QDialog::reject();
}

// ---- Derived values ------------------------------------------------------------

std::vector<StoredProject> StorageManagerView::pendingProjects() const
{
    // Returns copies in row order. They stay valid when a later refresh replaces the service's
    // items.
    std::vector<StoredProject> pending;
    for (const ProjectStorageItem &item : m_service.items())
        if (item.project.pendingCleanup)
            pending.push_back(item.project);
    return pending;
}

// Adds up what could be cleared now, for the metric at the top. The result is never negative and
// stops at the largest 64-bit value instead of wrapping.
std::int64_t StorageManagerView::availablePreviewBytes(const std::vector<ProjectStorageItem> &items)
{
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    std::int64_t sum = 0;
    for (const ProjectStorageItem &item : items) {
        // A row with an issue is left out even if it has a figure, because that figure is an old
        // one for a shoot that cannot be reached. With rows of 300 bytes, 200 bytes with an issue,
        // and no figure at all, the sum is 300, although the list also displays the 200.
        if (item.issue || !item.bytes || *item.bytes <= 0)
            continue;
        // The comparison subtracts because adding first could overflow, which is undefined for
        // signed integers. If sum is top - 10 and the row has 25 bytes, 25 is more than the 10
        // left and the sum becomes top; with 4 bytes it becomes top - 6.
        sum = *item.bytes > top - sum ? top : sum + *item.bytes;
    }
    return sum;
}

// Takes the last component of a path as the display name. "/Photos/Wedding//" loses both closing
// slashes and gives "Wedding"; a text without a slash comes back whole, and an empty one stays
// empty.
QString StorageManagerView::projectName(const QString &rootPath)
{
    QString path = rootPath;
    // The size check keeps the root: "/" is not chopped to nothing.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // For the root the general rule below would return the text after its only slash, which is
    // empty, and the row would have no name.
    if (path == QStringLiteral("/"))
        return path;
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// A single project is named so that the user can recognise a wrong choice; any other number is
// given as a count.
QString StorageManagerView::confirmationTitle(const CleanupRequest &request)
{
    if (request.projects.size() == 1)
        return QStringLiteral("Clear previews from ") + projectName(request.projects.front().rootPath)
            + QStringLiteral("?");
    return QStringLiteral("Clear previews from ") + QString::number(request.projects.size())
        + QStringLiteral(" projects?");
}

// ---- Rows ------------------------------------------------------------------------

QWidget *StorageManagerView::makeRow(const ProjectStorageItem &item)
{
    // Each row is a snapshot of one item and is never updated, apart from the enabled state of its
    // button. New figures arrive as new rows.
    const StoredProject &project = item.project;
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("projectRow"));
    row->setProperty("projectID", project.idText());
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(14);

    auto *icon = item.issue ? new QMSymbolView(QStringLiteral("externaldrive.badge.exclamationmark"), 18,
                                               QMPalette::systemOrange, QSize(24, 24))
                            : new QMSymbolView(QStringLiteral("folder"), 18, QMPalette::accent, QSize(24, 24));
    icon->setContentsMargins(0, 3, 0, 0);
    layout->addWidget(icon, 0, Qt::AlignTop);

    auto *details = new QVBoxLayout;
    details->setSpacing(5);
    auto *nameLine = new QHBoxLayout;
    QLabel *name = qmLabel(projectName(project.rootPath), QMFont::style(QMTextStyle::body, QFont::DemiBold));
    name->setObjectName(QStringLiteral("projectName"));
    nameLine->addWidget(name, 0, Qt::AlignVCenter);
    if (project.pendingCleanup) {
        QLabel *pending =
            qmLabel(QStringLiteral("Pending cleanup"), QMFont::style(QMTextStyle::caption, QFont::Medium));
        pending->setObjectName(QStringLiteral("pendingMark"));
        qmBindColor(pending, QPalette::WindowText, QMPalette::systemOrange);
        nameLine->addWidget(pending, 0, Qt::AlignVCenter);
    }
    nameLine->addStretch(1);
    details->addLayout(nameLine);
    auto *path = new QMElidedLabel(project.rootPath, QMFont::style(QMTextStyle::caption));
    path->setObjectName(QStringLiteral("projectPath"));
    makeSelectable(path);
    qmSetSecondary(path);
    details->addWidget(path);
    // What the last refresh found comes before the error stored from an earlier clearing. A shoot
    // that was measured without trouble can therefore still show why its last clearing failed, and
    // a row with neither gets no line.
    if (const std::optional<QString> &problem = item.issue ? item.issue : project.lastCleanupError) {
        QLabel *issue = qmLabel(*problem, QMFont::style(QMTextStyle::caption));
        issue->setObjectName(QStringLiteral("projectIssue"));
        issue->setWordWrap(true);
        makeSelectable(issue);
        qmBindColor(issue, QPalette::WindowText, QMPalette::systemOrange);
        details->addWidget(issue);
    }
    layout->addLayout(details, 1);

    auto *trailing = new QVBoxLayout;
    trailing->setSpacing(7);
    // A missing figure and a figure of zero are different: the first means that no size is known,
    // the second that there was nothing to count.
    QLabel *size = qmLabel(item.bytes ? sizeText(*item.bytes) : QStringLiteral("Unknown size"),
                           QMFont::style(QMTextStyle::callout));
    size->setObjectName(QStringLiteral("projectSize"));
    trailing->addWidget(size, 0, Qt::AlignRight);
    // This one flag decides the caption under the size, the button's text and name, and what a
    // click does. An available shoot offers clearing; an unavailable one offers to be located,
    // since its folder has to be found before its previews can be reached.
    const bool unavailable = item.issue.has_value();
    if (unavailable) {
        QLabel *lastKnown = qmLabel(QStringLiteral("Last known / unavailable"), QMFont::system(9));
        qmSetSecondary(lastKnown);
        trailing->addWidget(lastKnown, 0, Qt::AlignRight);
    }
    auto *button = new QPushButton(unavailable ? QStringLiteral("Locate\u2026") : QStringLiteral("Clear\u2026"));
    // refreshState finds the row buttons by these two names to enable or disable them. A changed
    // name has to be changed there as well, or the button would stay enabled during a run.
    button->setObjectName(unavailable ? QStringLiteral("locate") : QStringLiteral("clear"));
    button->setAutoDefault(false);
    // project is a reference into the service's items, but both lambdas capture it by value. The
    // row's button thus keeps its own copy and does not depend on a vector that the next refresh
    // replaces.
    if (unavailable)
        connect(button, &QPushButton::clicked, this, [this, project] { locateProject(project); });
    else
        connect(button, &QPushButton::clicked, this, [this, project] {
            setConfirmation(CleanupRequest{QUuid::createUuid(), {project}});
        });
    trailing->addWidget(button, 0, Qt::AlignRight);
    trailing->addStretch(1);
    layout->addLayout(trailing);
    return row;
}

// Replaces all rows. Each item takes two places in the layout, the row and a divider: three items
// fill the places 0 to 5, and the stretch moves to 6.
void StorageManagerView::rebuildRows()
{
    // Everything but the closing stretch.
    while (m_rows->count() > 1) {
        QLayoutItem *old = m_rows->takeAt(0);
        if (QWidget *widget = old->widget()) {
            // deleteLater acts only once control is back in the event loop. Until then the widget
            // is still a child of the list, and if it were not hidden it could be painted beneath
            // the new rows.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands over the layout item, and deleting it does not delete the widget it refers
        // to, so both need their own clean-up.
        delete old;
    }
    int at = 0;
    for (const ProjectStorageItem &item : m_service.items()) {
        m_rows->insertWidget(at++, makeRow(item));
        m_rows->insertWidget(at++, qmDivider(nullptr));
    }
    // New buttons start enabled, and the metrics and the empty state depend on the items as well,
    // so the pass has to follow each rebuild.
    refreshState();
}

// Derives the state of the sheet from the service and the host, without regard to what changed or
// what was shown before. It can therefore be called for any signal, in any order and repeatedly,
// with the same result.
void StorageManagerView::refreshState()
{
    const auto &items = m_service.items();
    const bool working = m_service.isWorking();
    const bool refreshing = m_service.isRefreshing();
    // Idleness matters only for clearing: it gates Retry, Clear all and the Clear button of each
    // row. Finding, refreshing and locating stay possible while the host is busy.
    const bool idle = m_host.isIdle();
    const std::vector<StoredProject> pending = pendingProjects();

    m_known->valueText()->setText(QString::number(items.size()));
    m_available->valueText()->setText(sizeText(availablePreviewBytes(items)));
    m_pending->valueText()->setText(QString::number(pending.size()));

    m_done->setEnabled(!working);
    m_find->setEnabled(!working && !refreshing);
    m_refresh->setEnabled(!working && !refreshing);
    // Without pending entries the retry button disappears, whereas Clear all merely becomes
    // disabled when there are no items.
    m_retry->setVisible(!pending.empty());
    m_retry->setEnabled(!working && !refreshing && idle);
    m_clearAll->setEnabled(!working && !refreshing && idle && !items.empty());

    m_progress->setVisible(working || refreshing);
    // Both flags can be set at once, because a run keeps isWorking raised during its own last
    // refresh. The working text takes precedence, so the line does not change just before the end.
    m_progressText->setText(working ? QStringLiteral("Working through your projects\u2026")
                                    : QStringLiteral("Checking storage\u2026"));
    m_stop->setVisible(working);

    // An empty list stays visible while something is under way. On a first opening with no items
    // the user sees a blank list during the check, and the claim that no projects are tracked
    // appears only once the check is over.
    const bool listed = !items.empty() || working || refreshing;
    m_list->setVisible(listed);
    m_empty->setVisible(!listed);

    for (QPushButton *button : m_list->findChildren<QPushButton *>(QStringLiteral("clear")))
        button->setEnabled(!working && !refreshing && idle);
    for (QPushButton *button : m_list->findChildren<QPushButton *>(QStringLiteral("locate")))
        button->setEnabled(!working && !refreshing);

    // Error and message are independent, so both may be visible. A label without text is hidden,
    // which also frees its space in the layout.
    m_error->setText(m_service.error().value_or(QString()));
    m_error->setVisible(m_service.error().has_value());
    m_message->setText(m_service.message().value_or(QString()));
    m_message->setVisible(m_service.message().has_value());
}

// ---- Operations ------------------------------------------------------------------

std::optional<std::filesystem::path> StorageManagerView::chooseFolder(const ChooserTexts &texts)
{
    // A chooser that has been set replaces the system dialog entirely, and its answer is passed on
    // unchecked.
    if (m_chooser)
        return m_chooser(this, texts);
    QFileDialog dialog(this);
    dialog.setFileMode(QFileDialog::Directory);
    // Folders only, and no button to make one.
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
    dialog.setLabelText(QFileDialog::Accept, texts.prompt);
    // The panel has no message line of its own here; its title carries it.
    dialog.setWindowTitle(texts.message);
    // exec runs its own event loop, so the service may publish new rows or change state while the
    // panel is open. Cancelling and an empty selection both return no folder, and the emptiness
    // check has to precede constFirst, which needs an element.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return fsPath(dialog.selectedFiles().constFirst());
}

void StorageManagerView::findProjects()
{
    const auto folder = chooseFolder({QStringLiteral("Find projects"),
                                      QStringLiteral("Search this folder or drive for existing Quillmere projects. "
                                                     "This does not generate or delete previews.")});
    // With no folder chosen nothing happens. If the service began other work while the panel was
    // open, it refuses the call itself.
    if (folder)
        (void)m_service.findProjects(*folder);
}

void StorageManagerView::locateProject(const StoredProject &project)
{
    const auto folder = chooseFolder({QStringLiteral("Locate project"),
                                      QStringLiteral("Choose the new location of ") + projectName(project.rootPath)
                                          + QStringLiteral(". Its catalogue identity will be checked.")});
    // The view does not compare the folder with the entry. The service reads the catalogue there
    // and changes the entry only if it belongs to the same project.
    if (folder)
        (void)m_service.locateProject(project, *folder);
}

// Sets, replaces or withdraws the request awaiting confirmation and keeps the box in step with it:
// at most one request and one box are current, and an absent request just closes the box.
void StorageManagerView::setConfirmation(std::optional<CleanupRequest> request)
{
    if (m_dialog) {
        QMessageBox *old = m_dialog;
        // Cleared before the close, because closing emits finished. The handler below then sees
        // that the box is no longer the current one and leaves the request and the deletion to
        // this function.
        m_dialog = nullptr;
        old->close();
        old->deleteLater();
    }
    m_confirmation = std::move(request);
    if (!m_confirmation)
        return;

    auto *dialog = new QMessageBox(this);
    dialog->setObjectName(QStringLiteral("clearConfirmation"));
    const QString title = confirmationTitle(*m_confirmation);
    dialog->setWindowTitle(title);
    dialog->setText(title);
    dialog->setInformativeText(
        QStringLiteral("Removes all Screen, Compare, Native and focus previews, including older generated files. "
                       "They can be regenerated. Your ratings, catalogues and original photographs are kept. "
                       "Unavailable projects remain pending until you retry."));
    // Blocks input to this sheet only. Signals from the service still arrive and may rebuild the
    // rows behind the box.
    dialog->setWindowModality(Qt::WindowModal);
    QPushButton *confirm = dialog->addButton(QStringLiteral("Clear previews"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirm"));
    QPushButton *cancel = dialog->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Return chooses Cancel, so a stray key press does not remove any previews.
    dialog->setDefaultButton(cancel);
    // The alert empties the request as it closes, which may come first.
    connect(
        confirm, &QPushButton::clicked, this,
        [this, projects = m_confirmation->projects] { (void)m_service.clearPreviews(projects, m_host); });
    // Acts only for the current box. Without the comparison, a box being replaced could also wipe
    // the request that belongs to its successor.
    connect(dialog, &QMessageBox::finished, this, [this, dialog] {
        if (m_dialog == dialog) {
            m_dialog = nullptr;
            m_confirmation.reset();
            dialog->deleteLater();
        }
    });
    // Stored before the box opens, so that the finished handler recognises it however soon it
    // closes. open returns at once, and the answer arrives later through the two connections
    // above.
    m_dialog = dialog;
    dialog->open();
}

} // namespace quillmere
