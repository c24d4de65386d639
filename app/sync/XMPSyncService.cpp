#include "sync/XMPSyncService.h"

#include "catalogue/AppDatabase.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PollUntil.h"

#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace quillmere {

// ---- Tracker ---------------------------------------------------------------

std::optional<std::uint64_t> XMPOperationTracker::admit()
{
    std::lock_guard lock(m_lock);
    if (!m_acceptingOperations)
        return std::nullopt;
    ++m_active;
    return m_generation;
}

void XMPOperationTracker::finish()
{
    std::lock_guard lock(m_lock);
    m_active = std::max(m_active - 1, 0);
}

bool XMPOperationTracker::isCurrent(std::uint64_t generation) const
{
    std::lock_guard lock(m_lock);
    return m_acceptingOperations && m_generation == generation;
}

void XMPOperationTracker::close()
{
    std::lock_guard lock(m_lock);
    m_acceptingOperations = false;
    ++m_generation;
}

void XMPOperationTracker::reopen()
{
    std::lock_guard lock(m_lock);
    m_acceptingOperations = true;
}

int XMPOperationTracker::active() const
{
    std::lock_guard lock(m_lock);
    return m_active;
}

// ---- Service ---------------------------------------------------------------

XMPSyncService::XMPSyncService(ExclusiveFileWriter::Operations fileCreationOperations, QObject *parent)
    : QObject(parent), m_operations(std::make_shared<XMPOperationTracker>()),
      m_fileCreationOperations(std::move(fileCreationOperations)), m_pool(std::make_unique<QThreadPool>())
{
    // One operation runs at a time; a pool of its own keeps the jobs off the
    // global pool, whose threads other work may be waiting on.
    m_pool->setMaxThreadCount(1);
}

XMPSyncService::~XMPSyncService()
{
    m_pool->waitForDone();
}

void XMPSyncService::setSummary(std::optional<XMPSyncSummary> value)
{
    m_summary = std::move(value);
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

void XMPSyncService::reset()
{
    m_operations->reopen();
    setSummary(std::nullopt);
    setLastResult(std::nullopt);
    setRecordedIssues({});
    setError(std::nullopt);
    setIsSyncing(false);
}

QFuture<void> XMPSyncService::drain()
{
    m_operations->close();
    std::shared_ptr<XMPOperationTracker> tracker = m_operations;
    return pollUntil(this, drainIntervalMs, [tracker] { return tracker->active() <= 0; });
}

std::optional<std::uint64_t> XMPSyncService::admit()
{
    if (m_isSyncing)
        return std::nullopt;
    auto generation = m_operations->admit();
    if (!generation)
        return std::nullopt;
    setIsSyncing(true);
    return generation;
}

namespace {

// Runs body on pool and apply(result, current) on the service's thread; the
// operation ends there (busy flag down, then the active count).
template <class Body, class Apply>
QFuture<void> runAdmitted(XMPSyncService *service, QThreadPool *pool, std::shared_ptr<XMPOperationTracker> tracker,
                          std::uint64_t generation, Body body, Apply apply)
{
    auto future = QtConcurrent::run(pool, std::move(body));
    return continueOnContext(std::move(future), service,
                             [tracker, generation, apply = std::move(apply)](auto result) mutable {
                                 apply(std::move(result), tracker->isCurrent(generation));
                                 tracker->finish();
                             });
}

} // namespace

QFuture<void> XMPSyncService::prepareSummary(const ProjectRecord &project, std::shared_ptr<AppDatabase> database,
                                             const std::filesystem::path &root)
{
    const auto generation = admit();
    if (!generation)
        return QtFuture::makeReadyFuture();
    setError(std::nullopt);
    std::shared_ptr<XMPOperationTracker> tracker = m_operations;
    return runAdmitted(
        this, m_pool.get(), tracker, *generation,
        [tracker, generation = *generation, database, project, root] {
            return computeSummary(*tracker, generation, *database, project, root);
        },
        [this](auto result, bool current) {
            if (current) {
                if (result) {
                    setSummary(std::move(result->first));
                    setRecordedIssues(std::move(result->second));
                } else {
                    setError(QStringLiteral("Failed to prepare summary: ") + describe(result.error()));
                }
            }
            setIsSyncing(false);
        });
}

QFuture<void> XMPSyncService::sync(const ProjectRecord &project, std::shared_ptr<AppDatabase> database,
                                   const std::filesystem::path &root)
{
    const auto generation = admit();
    if (!generation)
        return QtFuture::makeReadyFuture();
    setError(std::nullopt);
    std::shared_ptr<XMPOperationTracker> tracker = m_operations;
    return runAdmitted(
        this, m_pool.get(), tracker, *generation,
        [tracker, generation = *generation, database, project, root, operations = m_fileCreationOperations] {
            return runSync(*tracker, generation, *database, project, root, operations);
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

QFuture<std::vector<BackupEntry>> XMPSyncService::listBackups(const std::filesystem::path &root,
                                                              std::shared_ptr<AppDatabase> database)
{
    const auto generation = admit();
    if (!generation)
        return QtFuture::makeReadyFuture(std::vector<BackupEntry>{});
    auto promise = std::make_shared<QPromise<std::vector<BackupEntry>>>();
    QFuture<std::vector<BackupEntry>> listed = promise->future();
    promise->start();
    std::shared_ptr<XMPOperationTracker> tracker = m_operations;
    (void)runAdmitted(
        this, m_pool.get(), tracker, *generation,
        [tracker, generation = *generation, database, root] {
            return loadBackupEntries(root, *database, *tracker, generation);
        },
        [this, promise](std::vector<BackupEntry> entries, bool current) {
            setIsSyncing(false);
            promise->addResult(current ? std::move(entries) : std::vector<BackupEntry>{});
            promise->finish();
        });
    return listed;
}

QFuture<void> XMPSyncService::restore(const BackupEntry &entry, const std::filesystem::path &root,
                                      std::shared_ptr<AppDatabase> database)
{
    const auto generation = admit();
    if (!generation)
        return QtFuture::makeReadyFuture();
    std::shared_ptr<XMPOperationTracker> tracker = m_operations;
    return runAdmitted(
        this, m_pool.get(), tracker, *generation,
        [tracker, generation = *generation, database, root, entry] {
            return restoreBackup(*tracker, generation, entry, *database, root);
        },
        [this](RestoreOutcome outcome, bool current) {
            if (current) {
                if (outcome.record.action == toString(SyncAction::failed))
                    setError(QString::fromStdString(outcome.record.message.value_or(std::string())));
                else
                    setError(outcome.warning);
            }
            setIsSyncing(false);
        });
}

} // namespace quillmere
