/*
 * Runs the sync page's two background jobs, a summary and a run followed by a summary. Each job
 * gathers its pieces, asks the gate for a ticket, then moves to the host's event loop, where it
 * checks that the same shoot is still open before it calls the service. Its finish step gives the
 * ticket back and then completes the future the caller got. The busy answers come from the gate,
 * while issues and readiness are read from the service when asked.
 */
#include "sync/SyncController.h"

#include "catalogue/CatalogueJob.h"
#include "catalogue/CatalogueWorkGate.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"
#include "sync/SyncHost.h"
#include "sync/XMPSyncService.h"

#include <QPointer>
#include <QPromise>

#include <memory>

namespace quillmere {

namespace {

// Databases are compared by pointer, so a reopened one counts as different; the job's own shared
// pointer keeps the old address from being reused. The project is matched by id alone, so other
// changes to its record do not stop a job.
bool stillSame(const SyncHost &host, const std::shared_ptr<AppDatabase> &database, const std::string &projectID)
{
    return !host.catalogueWork().isClosing() && host.database() == database && host.project()
        && host.project()->id == projectID;
}

CataloguePieces piecesOf(const SyncHost &host)
{
    return {.root = host.rootPath(), .database = host.database(), .project = host.project()};
}

// A sync reads the catalogue and writes sidecars in the shoot's folder.
constexpr CatalogueJob::Needs everyPiece{.root = true, .project = true};

} // namespace

SyncController::SyncController(SyncHost &host, XMPSyncService &service, QObject *parent)
    : QObject(parent), m_host(host), m_service(service)
{
}

bool SyncController::isBusy() const
{
    return m_host.catalogueWork().isBusy(Forbids::sync);
}

// While the flag is set, the gate is asked the narrower question. A run does not set it, so the
// summary that follows a run still holds up the route choice.
bool SyncController::routeChoiceBlocked() const
{
    return m_host.catalogueWork().isBusy(m_readingOwnSummary ? Forbids::syncRouteChoice : Forbids::sync);
}

void SyncController::setPreparing(bool preparing)
{
    if (preparing == m_preparing)
        return;
    m_preparing = preparing;
    Q_EMIT preparingChanged();
}

QFuture<void> SyncController::refreshSummary()
{
    std::optional<CatalogueJob> job = CatalogueJob::prepare(m_host.catalogueWork(), piecesOf(m_host), everyPiece);
    // Busy has to be tested before admission, because the job's own ticket would count as busy
    // afterwards.
    if (!job || isBusy())
        return finishedFuture();
    // Marked before the ticket is taken and cleared after it is given back,
    // so the route choice never counts the service's work for the own
    // reading, not even for the moment the gate has announced it.
    m_readingOwnSummary = true;
    if (!job->admit(m_host.catalogueWork(), WorkKind::syncSummary)) {
        // After a refusal no job will run to clear the flag, so it is reset here.
        m_readingOwnSummary = false;
        return finishedFuture();
    }
    setPreparing(true);
    const std::shared_ptr<CatalogueWorkTicket> work = std::move(job->ticket);
    const std::shared_ptr<AppDatabase> database = std::move(job->database);
    const std::optional<ProjectRecord> project = std::move(job->project);
    const std::optional<std::filesystem::path> root = std::move(job->root);

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    QPointer<SyncController> self(this);
    SyncHost *host = &m_host;
    XMPSyncService *service = &m_service;
    // Queued on the host, so the caller holds the future before the service is called, and the job
    // goes on without this controller. The host and the service are captured as raw pointers and
    // must outlive the job.
    QMetaObject::invokeMethod(
        host,
        [self, host, service, work, project = *project, database, root = *root, promise] {
            const auto finish = [self, work, promise] {
                if (self)
                    self->setPreparing(false);
                work->end();
                if (self) {
                    self->m_readingOwnSummary = false;
                    Q_EMIT self->ownReadingEnded();
                }
                promise->finish();
            };
            if (!stillSame(*host, database, project.id)) {
                finish();
                return;
            }
            // The continuation hands the outcome on; its own future is not needed.
            (void)continueOnContext(service->prepareSummary(project, database, root), host, finish);
        },
        Qt::QueuedConnection);
    return done;
}

QFuture<void> SyncController::startSync()
{
    std::optional<CatalogueJob> job = CatalogueJob::prepare(m_host.catalogueWork(), piecesOf(m_host), everyPiece);
    // The ticket is asked for last, once the pieces are there and nothing else runs, so an earlier
    // refusal leaves nothing to give back.
    if (!job || isBusy() || !job->admit(m_host.catalogueWork()))
        return finishedFuture();
    const std::shared_ptr<CatalogueWorkTicket> work = std::move(job->ticket);
    const std::shared_ptr<AppDatabase> database = std::move(job->database);
    const std::optional<ProjectRecord> project = std::move(job->project);
    const std::optional<std::filesystem::path> root = std::move(job->root);

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    SyncHost *host = &m_host;
    XMPSyncService *service = &m_service;
    QMetaObject::invokeMethod(
        host,
        [host, service, work, project = *project, database, root = *root, promise] {
            const auto finish = [work, promise] {
                work->end();
                promise->finish();
            };
            if (!stillSame(*host, database, project.id)) {
                finish();
                return;
            }
            (void)continueOnContext(
                service->sync(project, database, root), host, [host, service, project, database, root, finish] {
                    // What is left after the run.
                    if (!stillSame(*host, database, project.id)) {
                        // The shoot may have changed during the run. The summary is then skipped,
                        // but the ticket still goes back and the future still finishes.
                        finish();
                        return;
                    }
                    (void)continueOnContext(service->prepareSummary(project, database, root), host, finish);
                });
        },
        Qt::QueuedConnection);
    return done;
}

const std::vector<XMPSyncIssue> &SyncController::shownIssues() const
{
    // A last run without issues counts too: it gives an empty list, not the recorded issues.
    if (const auto &result = m_service.lastResult())
        return result->issues;
    return m_service.recordedIssues();
}

SyncHandoffReadiness SyncController::handoffReadiness(bool busy, const std::optional<XMPSyncSummary> &summary,
                                                      const std::optional<QString> &error,
                                                      const std::vector<XMPSyncIssue> &issues)
{
    // Busy wins over the numbers, since running work may be changing them. Otherwise a summary
    // with 0 pending changes, no issues and no error gives sidecarsReady, while 1 pending change
    // or a single issue gives pending.
    if (!summary || busy)
        return SyncHandoffReadiness::notChecked;
    if (summary->pendingChanges != 0 || !issues.empty() || error)
        return SyncHandoffReadiness::pending;
    return SyncHandoffReadiness::sidecarsReady;
}

SyncHandoffReadiness SyncController::handoffReadiness() const
{
    return handoffReadiness(isBusy(), m_service.summary(), m_service.error(), shownIssues());
}

} // namespace quillmere
