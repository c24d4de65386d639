/*
 * Shows the backups of the open shoot as rows and puts a chosen one back. Both listing and
 * restoring take a catalogue job, run in the sync service and continue in the context of the host.
 * There the answer is applied only if the sheet still exists and the same shoot is open, but the
 * work ticket is ended in either case. A restore records its outcome and then lists again while
 * the sheet is visible. The members hold the state, and refresh() redraws from them, so a change
 * to them needs a call to it.
 */
#include "sync/RestoreSheet.h"

#include "catalogue/CatalogueJob.h"
#include "catalogue/CatalogueWorkGate.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMButtons.h"
#include "design/QMCanvas.h"
#include "design/QMDivider.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "platform/ByteCountFormatter.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"
#include "sync/SyncHost.h"
#include "sync/XMPSyncService.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillmere {

// A listing the sheet waits for; a newer listing or the sheet leaving the
// screen cancels it, and its answer is then dropped.
struct RestoreSheet::ReloadTask {
    // Shared by the sheet and the continuation of one listing. It goes from false to true once and
    // is not reused: each listing gets its own.
    bool cancelled = false;
};

namespace {

QLabel *textLabel(const QString &text, const QFont &font, bool secondary = false)
{
    QLabel *label = qmLabel(text, font);
    if (secondary)
        qmSetSecondary(label);
    return label;
}

QString entryTitle(const BackupEntry &entry)
{
    // A backup without an image filename is titled with the name of its XMP file.
    return QString::fromStdString(entry.imageFilename.value_or(entry.originalXMPName));
}

std::filesystem::path standardised(const std::filesystem::path &path)
{
    // Works on the text alone, without touching the disk: "/a/x/../b" becomes "/a/b", while
    // symbolic links stay as they are.
    return path.lexically_normal();
}

// Backups are listed and restored in the shoot's folder, for its catalogue;
// the project record is not needed.
std::optional<CatalogueJob> beginJob(const SyncHost &host)
{
    // Callers dereference the job's root without testing it, so they depend on the root being
    // asked for here.
    return CatalogueJob::begin(host.catalogueWork(), {.root = host.rootPath(), .database = host.database()},
                               {.root = true});
}

} // namespace

QString RestoreSheet::displayTimestamp(const std::string &timestamp)
{
    const QString text = QString::fromStdString(timestamp);
    qsizetype start = 0;
    // Leading T characters are skipped, so the split falls on the first T after some other text.
    while (start < text.size() && text[start] == u'T')
        ++start;
    // In "2025-03-04T10-20-30Z" the split is at index 10, giving the date "2025-03-04" and the
    // time "10-20-30Z". Text with no such T, or with nothing after it, is returned as it came.
    const qsizetype split = text.indexOf(u'T', start);
    if (start >= text.size() || split < 0)
        return text;
    const QString date = text.mid(start, split - start);
    QString time = text.mid(split + 1);
    if (date.isEmpty() || time.isEmpty())
        return text;
    // Only the time part is changed, so the dashes of the date stay.
    time.replace(u'-', u':');
    return date + u' ' + time;
}

RestoreSheet::RestoreSheet(SyncHost &host, XMPSyncService &service, QWidget *parent)
    : QDialog(parent), m_host(host), m_service(service)
{
    setObjectName(QStringLiteral("RestoreSheet"));
    setWindowTitle(QStringLiteral("Restore from backup"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetWidth, sheetHeight);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *canvas = new QMCanvas(this);
    outer->addWidget(canvas);
    auto *column = new QVBoxLayout(canvas);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(
        textLabel(QStringLiteral("Return to an earlier edit."), QMFont::style(QMTextStyle::title2, QFont::DemiBold)), 0,
        Qt::AlignVCenter);
    header->addStretch(1);
    m_done = new QMProminentButton(QString(), QStringLiteral("Done"), canvas);
    m_done->setObjectName(QStringLiteral("doneButton"));
    // Return closes the sheet, while the row buttons opt out of autoDefault, so that Return does
    // not start a restore from a focused row.
    m_done->setDefault(true);
    m_done->setAutoDefault(true);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(m_done, 0, Qt::AlignVCenter);
    column->addLayout(header);

    QLabel *explanation = textLabel(
        QStringLiteral("Each row is a backup written automatically before Quillmere updated an existing XMP sidecar. "
                       "Restoring copies the backup back over the live XMP file. Your original photographs are not "
                       "touched."),
        QMFont::style(QMTextStyle::callout), true);
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    column->addWidget(qmDivider(canvas));

    m_area = new QStackedWidget(canvas);
    m_area->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);

    m_loading = new QWidget;
    m_loading->setObjectName(QStringLiteral("restoreLoading"));
    auto *loading = new QVBoxLayout(m_loading);
    loading->setContentsMargins(0, 30, 0, 30);
    loading->addStretch(1);
    loading->addWidget(new ActivityIndicatorView(20, m_loading), 0, Qt::AlignHCenter);
    loading->addStretch(1);
    m_area->addWidget(m_loading);

    m_empty = new QWidget;
    m_empty->setObjectName(QStringLiteral("restoreEmpty"));
    auto *empty = new QVBoxLayout(m_empty);
    empty->setSpacing(8);
    empty->addStretch(1);
    empty->addWidget(new QMSymbolView(QStringLiteral("tray"), 22, QMPalette::secondaryText, QSize(28, 28)), 0,
                     Qt::AlignHCenter);
    empty->addWidget(textLabel(QStringLiteral("No backups yet"), QMFont::style(QMTextStyle::body, QFont::DemiBold)), 0,
                     Qt::AlignHCenter);
    QLabel *emptyDetail =
        textLabel(QStringLiteral("Backups appear here whenever a sync overwrites an existing XMP sidecar."),
                  QMFont::style(QMTextStyle::callout), true);
    emptyDetail->setAlignment(Qt::AlignCenter);
    emptyDetail->setWordWrap(true);
    empty->addWidget(emptyDetail);
    empty->addStretch(1);
    m_area->addWidget(m_empty);

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("restoreList"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The rows take the width of the viewport, which lets a long path be elided, as there is no
    // horizontal scroll bar.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    m_listPage = scroll;
    auto *rows = new QWidget;
    rows->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    scroll->setWidget(rows);
    m_area->addWidget(m_listPage);
    column->addWidget(m_area, 1);

    m_errorLine = textLabel(QString(), QMFont::style(QMTextStyle::callout));
    m_errorLine->setObjectName(QStringLiteral("restoreError"));
    m_errorLine->setWordWrap(true);
    qmBindColor(m_errorLine, QPalette::WindowText, QMPalette::systemRed);
    column->addWidget(m_errorLine);
    m_restoredLine = textLabel(QString(), QMFont::style(QMTextStyle::callout));
    m_restoredLine->setObjectName(QStringLiteral("restoredLine"));
    m_restoredLine->setWordWrap(true);
    qmBindColor(m_restoredLine, QPalette::WindowText, QMPalette::systemGreen);
    column->addWidget(m_restoredLine);

    // The service can start or finish a sync while the sheet is open, so the buttons follow its
    // signal and not just the sheet's own actions.
    connect(&m_service, &XMPSyncService::isSyncingChanged, this, &RestoreSheet::refreshButtons);
    // m_isLoading starts as true, so this first call shows the activity indicator; the listing
    // itself waits for the first show event.
    refresh();
}

RestoreSheet::~RestoreSheet()
{
    // The continuation shares the task and still runs after the sheet is gone, if only to end its
    // work ticket.
    if (m_reloadTask)
        m_reloadTask->cancelled = true;
}

void RestoreSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Show events can come more than once in the life of a sheet; only the first starts a listing.
    if (!m_shownOnce) {
        m_shownOnce = true;
        // The sheet shows what it loaded and its errors; the future is for those that wait.
        (void)reload();
    }
}

void RestoreSheet::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    if (m_reloadTask) {
        // The listing itself is not stopped: its answer is dropped on arrival and its ticket ended
        // then.
        m_reloadTask->cancelled = true;
        m_reloadTask.reset();
    }
}

bool RestoreSheet::stillCurrent(const std::filesystem::path &root, const std::shared_ptr<AppDatabase> &database) const
{
    // The database is compared by pointer, so the same folder opened again with another database
    // object counts as a different shoot. The closing check comes first and refuses answers even
    // while root and database still match.
    return !m_host.catalogueWork().isClosing() && m_host.rootPath()
        && standardised(*m_host.rootPath()) == standardised(root) && m_host.database() == database;
}

QFuture<void> RestoreSheet::reload()
{
    std::optional<CatalogueJob> job = beginJob(m_host);
    if (!job)
        return finishedFuture();
    const std::optional<std::filesystem::path> root = std::move(job->root);
    const std::shared_ptr<AppDatabase> database = std::move(job->database);
    const std::shared_ptr<CatalogueWorkTicket> work = std::move(job->ticket);
    // The older listing is cancelled only once the new job has begun, so a refused reload leaves a
    // running one alone.
    if (m_reloadTask)
        m_reloadTask->cancelled = true;
    m_isLoading = true;
    auto task = std::make_shared<ReloadTask>();
    m_reloadTask = task;
    refresh();

    // Root and database are the copies taken from the job. The same pair goes into the
    // continuation, where it is compared with what the host has open by then.
    QFuture<std::vector<BackupEntry>> listed = m_service.listBackups(*root, database);
    QPointer<RestoreSheet> self(this);
    SyncHost *host = &m_host;
    // The host outlives the sheet: the unit of work goes back even when the
    // sheet has been closed meanwhile.
    return continueOnContext(QFuture<void>(listed), host, [self, work, task, listed, root = *root, database] {
        // The pointer is tested first because the sheet may have been deleted. The cancelled flag
        // then keeps an older listing that finishes late from overwriting a newer one.
        if (self && !task->cancelled && self->stillCurrent(root, database)) {
            // A future that ended without a result counts as an empty listing, since result() may
            // be called only when there is one.
            self->m_entries = listed.resultCount() > 0 ? listed.result() : std::vector<BackupEntry>{};
            self->m_isLoading = false;
            self->m_reloadTask.reset();
            self->refresh();
        }
        // Outside the condition on purpose: a dropped answer must give its ticket back too.
        work->end();
    });
}

QFuture<void> RestoreSheet::restoreEntry(const BackupEntry &entry)
{
    std::optional<CatalogueJob> job = beginJob(m_host);
    if (!job)
        return finishedFuture();
    const std::optional<std::filesystem::path> root = std::move(job->root);
    const std::shared_ptr<AppDatabase> database = std::move(job->database);
    const std::shared_ptr<CatalogueWorkTicket> work = std::move(job->ticket);

    // The returned future has to cover the restore and the listing after it, so it comes from a
    // promise that is finished by hand at the end of either path.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    QPointer<RestoreSheet> self(this);
    SyncHost *host = &m_host;
    // The continuations hand the outcome on through the promise.
    (void)continueOnContext(m_service.restore(entry, *root, database), host,
                            [self, host, work, entry, root = *root, database, promise] {
                                // Holds copies of the ticket and the promise, so it can run after
                                // the sheet is gone. Every path below must call it exactly once,
                                // or the ticket stays out and the caller's future does not finish.
                                const auto finish = [work, promise] {
                                    work->end();
                                    promise->finish();
                                };
                                // The restore has already run by now; only its outcome goes
                                // unreported when the sheet is gone or another shoot is open.
                                if (!self || !self->stillCurrent(root, database)) {
                                    finish();
                                    return;
                                }
                                // The outcome is read from the service's error state, not from the
                                // future. Each branch clears the other's member, so the sheet
                                // shows either the error or the restored line.
                                if (const auto &error = self->m_service.error()) {
                                    self->m_lastError = *error;
                                    self->m_lastRestored.reset();
                                } else {
                                    self->m_lastRestored = entry;
                                    self->m_lastError.reset();
                                }
                                self->refresh();
                                // A hidden sheet keeps the outcome but does not list again.
                                // Otherwise finish waits for the listing, so this ticket is held
                                // while reload() takes one of its own.
                                if (!self->isVisible()) {
                                    finish();
                                    return;
                                }
                                (void)continueOnContext(self->reload(), host, finish);
                            });
    return done;
}

void RestoreSheet::refresh()
{
    if (m_isLoading)
        m_area->setCurrentWidget(m_loading);
    else if (m_entries.empty())
        m_area->setCurrentWidget(m_empty);
    else {
        // Rows are built only when the list is to be shown; the other two pages leave the old rows
        // in place behind them.
        rebuildList();
        m_area->setCurrentWidget(m_listPage);
    }
    m_errorLine->setText(m_lastError.value_or(QString()));
    m_errorLine->setVisible(m_lastError.has_value());
    // Without a restored entry the label keeps its old text and is merely hidden.
    if (m_lastRestored)
        m_restoredLine->setText(QStringLiteral("Restored ") + entryTitle(*m_lastRestored) + QStringLiteral(" from ")
                                + displayTimestamp(m_lastRestored->timestamp) + QStringLiteral("."));
    m_restoredLine->setVisible(m_lastRestored.has_value());
    // Must come after rebuildList(), because new buttons start out enabled even while a sync is
    // running.
    refreshButtons();
}

void RestoreSheet::rebuildList()
{
    // takeAt hands the layout item to the caller, which deletes it; that does not delete the
    // widget, so the widget is dealt with separately. The closing stretch is an item without a
    // widget.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // deleteLater leaves the widget alive until control is back in the event loop, so it
            // is hidden at once to keep old rows from showing beside the new ones.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    QWidget *rows = m_rows->parentWidget();
    for (const BackupEntry &entry : m_entries) {
        auto *row = new QWidget(rows);
        row->setObjectName(QStringLiteral("backupRow"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(4, 8, 4, 8);
        layout->setSpacing(12);

        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        titleRow->addWidget(
            new QMSymbolView(QStringLiteral("doc.badge.clock"), 13, QMPalette::secondaryText, QSize(16, 16)), 0,
            Qt::AlignVCenter);
        QLabel *title = textLabel(entryTitle(entry), QMFont::style(QMTextStyle::callout, QFont::DemiBold));
        title->setObjectName(QStringLiteral("backupTitle"));
        titleRow->addWidget(title, 1, Qt::AlignVCenter);
        texts->addLayout(titleRow);
        if (entry.imageRelativePath) {
            auto *path = new QMElidedLabel(QString::fromStdString(*entry.imageRelativePath),
                                           QMFont::monospaced(QMFont::captionSize), row);
            path->setObjectName(QStringLiteral("backupPath"));
            qmSetSecondary(path);
            texts->addWidget(path);
        }
        QLabel *time = textLabel(displayTimestamp(entry.timestamp), QMFont::style(QMTextStyle::caption), true);
        time->setObjectName(QStringLiteral("backupTime"));
        texts->addWidget(time);
        layout->addLayout(texts, 1);

        QLabel *size = textLabel(formatFileByteCount(entry.fileSize), QMFont::style(QMTextStyle::caption), true);
        size->setObjectName(QStringLiteral("backupSize"));
        layout->addWidget(size, 0, Qt::AlignVCenter);
        auto *restore = new QPushButton(QStringLiteral("Restore"), row);
        restore->setObjectName(QStringLiteral("restoreButton"));
        restore->setFont(QMFont::style(QMTextStyle::callout));
        restore->setAutoDefault(false);
        // The entry is captured by value, because m_entries is replaced by the next listing while
        // the button may still exist.
        connect(restore, &QPushButton::clicked, this, [this, entry] { (void)restoreEntry(entry); });
        layout->addWidget(restore, 0, Qt::AlignVCenter);

        m_rows->addWidget(row);
        m_rows->addWidget(qmDivider(rows));
    }
    // Takes up the spare height, so that a few rows stay together at the top.
    m_rows->addStretch(1);
}

void RestoreSheet::refreshButtons()
{
    const bool syncing = m_service.isSyncing();
    for (QPushButton *button : restoreButtons())
        button->setEnabled(!syncing);
}

QList<QPushButton *> RestoreSheet::restoreButtons() const
{
    QList<QPushButton *> buttons;
    // Goes through the layout and not through the child widgets, so old rows waiting for deletion
    // are left out. Dividers have no such button, and the stretch has no widget.
    for (int i = 0; i < m_rows->count(); ++i)
        if (QWidget *row = m_rows->itemAt(i)->widget())
            if (auto *button = row->findChild<QPushButton *>(QStringLiteral("restoreButton")))
                buttons << button;
    return buttons;
}

} // namespace quillmere
