/*
 * Runs the sidecar operations in the background and publishes their outcomes as observable state.
 * A call first goes through admit(), which takes a ticket from the work gate and raises the busy
 * flag; runAdmitted() then moves the work to the pool and brings the result back to the service's
 * thread. The published fields are written there, not by the job, so they need no lock. Whether a
 * result is published depends on its ticket still being current, but the busy flag drops either
 * way. Closing a project goes through drain(), and reset() opens admission again.
 */
#include "sync/XMPSyncService.h"

#include "catalogue/AppDatabase.h"
#include "platform/MainThreadContinuation.h"

#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace quillmere {

// ---- Service ---------------------------------------------------------------

XMPSyncService::XMPSyncService(ExclusiveFileWriter::Operations fileCreationOperations, CatalogueWorkGate &gate,
                               QObject *parent)
    : QObject(parent), m_gate(gate), m_fileCreationOperations(std::move(fileCreationOperations)),
      m_pool(std::make_unique<QThreadPool>())
{
    // One operation runs at a time; a pool of its own keeps the jobs off the
    // global pool, whose threads other work may be waiting on.
    m_pool->setMaxThreadCount(1);
}

// Blocks the calling thread until a running job has returned; nothing here asks the job to stop
// early.
XMPSyncService::~XMPSyncService()
{
    m_pool->waitForDone();
}

void XMPSyncService::setSummary(std::optional<XMPSyncSummary> value)
{
    m_summary = std::move(value);
    // Emitted after the assignment, so a slot that reads the property sees the new value. No
    // comparison is made: setting an equal value notifies too.
    Q_EMIT summaryChanged();
}

void XMPSyncService::setLastResult(std::optional<XMPSyncResult> value)
{
    m_lastResult = std::move(value);
    Q_EMIT lastResultChanged();
}

void XMPSyncService::setRecordedIssues(std::vector<XMPSyncIssue> value)
{
    m_recordedIssues = std::move(value);
    Q_EMIT recordedIssuesChanged();
}

void XMPSyncService::setIsSyncing(bool value)
{
    m_isSyncing = value;
    Q_EMIT isSyncingChanged();
}

void XMPSyncService::setError(std::optional<QString> value)
{
    m_error = std::move(value);
    Q_EMIT errorChanged();
}

// Waits for nothing, so it belongs after the future from drain() has finished; with a job still
// running, the busy flag would fall too early.
void XMPSyncService::reset()
{
    m_gate.resumeAdmitting(WorkKind::sidecar);
    setSummary(std::nullopt);
    setLastResult(std::nullopt);
    setRecordedIssues({});
    setError(std::nullopt);
    setIsSyncing(false);
}

QFuture<void> XMPSyncService::drain()
{
    // Admission closes before the wait begins, so the tickets waited for can only become fewer. It
    // stays closed until reset().
    m_gate.stopAdmitting(WorkKind::sidecar);
    return m_gate.waitUntilNone({WorkKind::sidecar}, this, drainIntervalMs);
}

std::shared_ptr<CatalogueWorkTicket> XMPSyncService::admit()
{
    // Check and set take no lock, which holds only while callers stay on the service's thread.
    if (m_isSyncing)
        return nullptr;
    std::shared_ptr<CatalogueWorkTicket> operation = m_gate.tryBeginShared(WorkKind::sidecar);
    if (!operation)
        return nullptr;
    // Raised only once the ticket is held, so a refusal by the gate leaves the flag as it was.
    setIsSyncing(true);
    return operation;
}

namespace {

// Runs body on pool and apply(result, current) on the service's thread; the
// operation ends there (busy flag down, then its ticket). Should the outcome
// never arrive, the ticket ends with the last of its copies.
template <class Body, class Apply>
QFuture<void> runAdmitted(XMPSyncService *service, QThreadPool *pool, std::shared_ptr<CatalogueWorkTicket> operation,
                          Body body, Apply apply)
{
    auto future = QtConcurrent::run(pool, std::move(body));
    // The ticket's state is read when the outcome is applied, not when the job ends, so a project
    // closed in between still has its result dropped. Ending the ticket after apply means a
    // finished drain has no publication left to come.
    return continueOnContext(std::move(future), service, [operation, apply = std::move(apply)](auto result) mutable {
        apply(std::move(result), operation->isCurrent());
        operation->end();
    });
}

} // namespace

QFuture<void> XMPSyncService::prepareSummary(const ProjectRecord &project, std::shared_ptr<AppDatabase> database,
                                             const std::filesystem::path &root)
{
    const std::shared_ptr<CatalogueWorkTicket> operation = admit();
    if (!operation)
        return QtFuture::makeReadyFuture();
    // Comes after admission, so a refused call leaves the earlier error showing.
    setError(std::nullopt);
    // The job gets its own copies of the project and root, because the caller's references may be
    // gone before it runs; the shared pointer keeps the database alive.
    return runAdmitted(
        this, m_pool.get(), operation,
        [operation, database, project, root] { return computeSummary(*operation, *database, project, root); },
        [this](auto result, bool current) {
            if (current) {
                if (result) {
                    setSummary(std::move(result->first));
                    setRecordedIssues(std::move(result->second));
                } else {
                    // A failure leaves the previous summary and issues in place and sets only the
                    // error.
                    setError(QStringLiteral("Failed to prepare summary: ") + describe(result.error()));
                }
            }
            // Lowered last, so observers of the busy flag find the outcome already published.
            setIsSyncing(false);
        });
}

QFuture<void> XMPSyncService::sync(const ProjectRecord &project, std::shared_ptr<AppDatabase> database,
                                   const std::filesystem::path &root)
{
    const std::shared_ptr<CatalogueWorkTicket> operation = admit();
    if (!operation)
        return QtFuture::makeReadyFuture();
    setError(std::nullopt);
    return runAdmitted(
        this, m_pool.get(), operation,
        [operation, database, project, root, operations = m_fileCreationOperations] {
            // Uses a copy of the file operations, so the pool thread does not read the service's
            // member.
            return runSync(*operation, *database, project, root, operations);
        },
        [this](auto result, bool current) {
            if (current) {
                if (result)
                    setLastResult(std::move(*result));
                else
                    setError(QStringLiteral("Sync failed: ") + describe(result.error()));
            }
            setIsSyncing(false);
        });
}

// A refused call yields an empty list, which the caller cannot tell from a shoot without backups.
// The published error is left untouched.
QFuture<std::vector<BackupEntry>> XMPSyncService::listBackups(const std::filesystem::path &root,
                                                              std::shared_ptr<AppDatabase> database)
{
    const std::shared_ptr<CatalogueWorkTicket> operation = admit();
    if (!operation)
        return QtFuture::makeReadyFuture(std::vector<BackupEntry>{});
    // runAdmitted() returns a future without a value, so the list travels through this promise. If
    // the apply step is discarded unrun, destroying the last copy of the promise cancels the
    // future rather than leaving it pending.
    auto promise = std::make_shared<QPromise<std::vector<BackupEntry>>>();
    QFuture<std::vector<BackupEntry>> listed = promise->future();
    promise->start();
    // The promise carries the outcome.
    (void)runAdmitted(
        this, m_pool.get(), operation,
        [operation, database, root] { return loadBackupEntries(root, *database, *operation); },
        [this, promise](std::vector<BackupEntry> entries, bool current) {
            // Lowered before the promise finishes, so whoever waits on the list finds the service
            // no longer marked busy.
            setIsSyncing(false);
            promise->addResult(current ? std::move(entries) : std::vector<BackupEntry>{});
            promise->finish();
        });
    return listed;
}

QFuture<void> XMPSyncService::restore(const BackupEntry &entry, const std::filesystem::path &root,
                                      std::shared_ptr<AppDatabase> database)
{
    const std::shared_ptr<CatalogueWorkTicket> operation = admit();
    if (!operation)
        return QtFuture::makeReadyFuture();
    return runAdmitted(
        this, m_pool.get(), operation,
        [operation, database, root, entry] { return restoreBackup(*operation, entry, *database, root); },
        [this](RestoreOutcome outcome, bool current) {
            if (current) {
                // Failure arrives as an action in the log record, not as an unexpected value. A
                // failed record without a message still sets an error, with empty text; on
                // success, an absent warning clears any earlier error.
                if (outcome.record.action == toString(SyncAction::failed))
                    setError(QString::fromStdString(outcome.record.message.value_or(std::string())));
                else
                    setError(outcome.warning);
            }
            setIsSyncing(false);
        });
}

} // namespace quillmere
