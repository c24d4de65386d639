/*
 * Measures the space a shoot's previews take and publishes the figures through change signals. A
 * refresh first reads the photographs' size groups from the catalogue, then measures the preview
 * folder on a pool thread, and stores both results together back in the model's own context. Each
 * refresh puts a new id in m_operationID; a step whose id is no longer the current one may finish
 * but changes nothing. The future it returns tells only that the work has ended, not whether it
 * succeeded.
 */
#include "previews/PreviewStorageModel.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/PreviewQueries.h"
#include "platform/ErrorVariant.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PathConversion.h"
#include "platform/PosixError.h"
#include "previews/PreviewPageHost.h"
#include "previews/PreviewStorageEstimate.h"
#include "storage/CleanupService.h"

#include <QFile>
#include <QPointer>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

namespace quillmere {

namespace {

QString pathText(const std::filesystem::path &path)
{
    return qPath(path);
}

} // namespace

PreviewStorageModel::PreviewStorageModel(QObject *parent) : QObject(parent) {}

// Registers the read with the catalogue's work gate before touching the database, so it is refused
// with a busy error when the gate gives no ticket. Refusals come back as futures that are already
// finished, so callers handle them like a failed read.
QFuture<PreviewStorageModel::SourceGroupsResult>
PreviewStorageModel::fetchSourceGroups(PreviewPageHost &host, std::shared_ptr<AppDatabase> database,
                                       std::string projectID)
{
    std::shared_ptr<CatalogueWorkTicket> unit = host.catalogueWork().tryBeginShared();
    if (!unit) {
        // The promise is finished before it goes out of scope; an unfinished QPromise cancels its
        // future when destroyed.
        QPromise<SourceGroupsResult> refused;
        refused.start();
        refused.addResult(SourceGroupsResult(std::unexpect, StorageManagerError::appBusy()));
        refused.finish();
        return refused.future();
    }
    if (!database) {
        // The continuation that normally ends the ticket is not set up on this path, so it is
        // ended by hand.
        unit->end();
        QPromise<SourceGroupsResult> closed;
        closed.start();
        closed.addResult(SourceGroupsResult(std::unexpect, AppDatabaseError::connectionClosed()));
        closed.finish();
        return closed.future();
    }
    // QPromise can only be moved, so it is shared to let the continuation hold it after this
    // function returns.
    auto result = std::make_shared<QPromise<SourceGroupsResult>>();
    result->start();
    QFuture<SourceGroupsResult> future = result->future();
    QFuture<std::expected<std::vector<PreviewSourceGroup>, AppDatabaseError>> read =
        database->dbWriter().readAsync([projectID = std::move(projectID)](CatalogueConnection &db) {
            return PreviewQueries::fetchSourceGroups(db, projectID);
        });
    // Continued on the host, which outlives every page; the unit ends the
    // registered work even if the read never reports.
    continueOnContext(
        std::move(read), &host,
        [unit, result, database](std::expected<std::vector<PreviewSourceGroup>, AppDatabaseError> groups) {
            // The ticket ends before the result is published, so whoever reacts to the result no
            // longer finds this read registered. The captured database pointer keeps the database
            // alive until then.
            unit->end();
            result->addResult(groups ? SourceGroupsResult(std::move(*groups))
                                     : SourceGroupsResult(std::unexpect, groups.error()));
            result->finish();
        });
    return future;
}

QFuture<void> PreviewStorageModel::refresh(PreviewPageHost &host, bool busy, std::shared_ptr<CancelToken> task)
{
    // With a token of its own the steps below can ask for cancellation without testing for null.
    if (!task)
        task = std::make_shared<CancelToken>();
    // Replacing the id here, before the early returns, retires a running refresh even when this
    // call measures nothing.
    const QUuid operation = QUuid::createUuid();
    m_operationID = operation;

    auto done = std::make_shared<QPromise<void>>();
    QFuture<void> future = done->future();
    done->start();

    // Without an open shoot the identity is cleared with the figures, so the next shoot starts
    // from an empty state.
    if (!host.rootPath() || !host.project() || !host.database()) {
        m_identity.reset();
        setUsage(std::nullopt);
        setSources(std::nullopt);
        setError(std::nullopt);
        setIsMeasuring(false);
        done->finish();
        return future;
    }
    const std::filesystem::path root = *host.rootPath();
    const std::string projectID = host.project()->id;
    const std::shared_ptr<AppDatabase> database = host.database();

    // Project and folder together identify the shoot. When either changes, the old figures go at
    // once; for the same shoot they stay visible while it is measured again.
    const QString identity = QString::fromStdString(projectID) + QLatin1Char('|') + pathText(root);
    if (m_identity != identity) {
        setUsage(std::nullopt);
        setSources(std::nullopt);
        setError(std::nullopt);
        m_identity = identity;
    }

    // Figures already shown for this shoot are kept. The measuring flag is cleared here because an
    // earlier refresh, now retired, will no longer clear it.
    if (busy) {
        setIsMeasuring(false);
        done->finish();
        return future;
    }

    setIsMeasuring(true);
    setError(std::nullopt);

    QPointer<PreviewPageHost> app(&host);
    // Results count only for the newest refresh of the same shoot.
    auto stillCurrent = [this, app, operation, projectID, root] {
        // The id alone would miss a host that moved to another shoot without a new refresh, so its
        // project and folder are compared as well; the guarded pointer covers a host that is gone.
        return m_operationID == operation && app && app->project() && app->project()->id == projectID
            && app->rootPath() == root;
    };
    // A cancelled or outdated failure shows no error, but still passes through finishMeasurement
    // so the newest refresh never stays marked as measuring.
    auto fail = [this, task, stillCurrent, operation](const QString &description) {
        if (!task->isCancelled() && stillCurrent()) {
            setUsage(std::nullopt);
            setSources(std::nullopt);
            setError(QStringLiteral("Couldn’t measure preview storage: ") + description);
        }
        finishMeasurement(operation);
    };

    continueOnContext(
        fetchSourceGroups(host, database, projectID), this,
        [this, task, root, stillCurrent, fail, operation, done](SourceGroupsResult groups) {
            if (!groups) {
                fail(errorMessage(groups.error()));
                done->finish();
                return;
            }
            // Cancellation is tested between the steps so that the folder is not measured for
            // nothing.
            if (task->isCancelled()) {
                finishMeasurement(operation);
                done->finish();
                return;
            }
            // The worker gets its own copy of the path and a share in the token, which keeps the
            // raw pointer it passes on valid until the measurement returns.
            continueOnContext(
                QtConcurrent::run([root, task] { return CleanupService::measurePreviewStorage(root, task.get()); }),
                this,
                [this, task, stillCurrent, fail, operation, done, groups = std::move(*groups)](
                    std::expected<PreviewStorageUsage, CleanupService::MeasurementError> usage) {
                    if (task->isCancelled()) {
                        finishMeasurement(operation);
                    } else if (!usage) {
                        fail(errorMessage(usage.error()));
                    } else {
                        // The groups are stored before the usage, so a listener to usageChanged
                        // already finds the groups that belong to it.
                        if (stillCurrent()) {
                            setSources(groups);
                            setUsage(*usage);
                        }
                        finishMeasurement(operation);
                    }
                    // Reached after success, failure and cancellation alike, so a waiter on the
                    // future is always released.
                    done->finish();
                });
        });
    return future;
}

// Only the newest refresh clears the flag: if a second one starts while the first is running, the
// end of the first leaves it set.
void PreviewStorageModel::finishMeasurement(const QUuid &operation)
{
    if (m_operationID == operation)
        setIsMeasuring(false);
}

// Like the other setters, it emits only on a real change, and after the value is stored, so
// listeners read the new one.
void PreviewStorageModel::setUsage(std::optional<PreviewStorageUsage> value)
{
    if (value == m_usage)
        return;
    m_usage = std::move(value);
    Q_EMIT usageChanged();
}

void PreviewStorageModel::setSources(std::optional<std::vector<PreviewSourceGroup>> value)
{
    if (value == m_sources)
        return;
    m_sources = std::move(value);
    Q_EMIT sourcesChanged();
}

void PreviewStorageModel::setError(std::optional<QString> value)
{
    if (value == m_error)
        return;
    m_error = std::move(value);
    Q_EMIT errorChanged();
}

void PreviewStorageModel::setIsMeasuring(bool value)
{
    if (value == m_isMeasuring)
        return;
    m_isMeasuring = value;
    Q_EMIT isMeasuringChanged();
}

} // namespace quillmere
