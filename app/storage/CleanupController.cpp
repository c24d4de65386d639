/*
 * Runs one deletion of the open project from the request to the release of its gate ticket. start
 * checks the host, takes the ticket and drains focus work; perform then checks again and hands the
 * chosen action to the service; finish resumes focus work where it may, ends the ticket and
 * completes the future. The state travels in a shared Operation that the continuations capture, so
 * it lives as long as a step is pending. Deleting the whole folder takes a longer way through
 * afterProjectFolder, which forgets the project or re-opens it.
 */
#include "storage/CleanupController.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"
#include "storage/CleanupHost.h"
#include "storage/CleanupService.h"
#include "storage/StorageManagerService.h"

#include <QPromise>

#include <filesystem>
#include <memory>
#include <string>

namespace quillmere {

namespace {

// One confirmed deletion, from the wait for focus work to its end. It lives
// on the host, not on the page: a page that goes away meanwhile (the project
// closing, another step shown) must not leave the catalogue-work gate held.
struct Operation {
    // Plain references: the host and the service must outlive the operation.
    CleanupHost &host;
    CleanupService &service;
    CleanupAction action;
    std::filesystem::path root;
    // Keeps this catalogue object alive and is compared by pointer, so the same project with a new
    // catalogue object counts as changed.
    std::shared_ptr<AppDatabase> database;
    std::string projectID;
    CatalogueWorkTicket work;
    QPromise<void> done;
    bool resumeFocus = true;

    bool isStillCurrent() const
    {
        return !host.catalogueWork().isClosing() && host.database() == database && host.project()
            && host.project()->id == projectID;
    }

    // Runs exactly once on every path.
    static void finish(const std::shared_ptr<Operation> &op)
    {
        // The ticket ends before the future finishes, so whoever waits on the future finds the
        // gate free of this operation.
        if (op->resumeFocus && op->isStillCurrent())
            op->host.resumeFocusWork();
        op->work.end();
        op->done.finish();
    }

    static void perform(const std::shared_ptr<Operation> &op)
    {
        // Draining takes time, and the project may have been closed or switched since start;
        // nothing is deleted then.
        if (!op->isStillCurrent()) {
            finish(op);
            return;
        }
        CleanupService &service = op->service;
        const QString id = QString::fromStdString(op->projectID);
        // The captured op keeps the operation alive until the service answers. The result is
        // ignored, because these actions end the same way whether or not they succeeded.
        const auto then = [op](QFuture<bool> deletion) {
            continueOnContext(deletion, &op->host, [op](bool) { finish(op); });
        };
        switch (op->action) {
        case CleanupAction::previews: {
            CleanupHost *host = &op->host;
            then(service.deleteAllPreviews(op->root, id, op->database, [host] { host->resetPreviewProgress(); }));
            return;
        }
        case CleanupAction::nativePreviews: then(service.deleteNativePreviews(op->root, id, op->database)); return;
        case CleanupAction::focusCrops: then(service.deleteFocusCrops(op->root, id, op->database)); return;
        case CleanupAction::everything:
            continueOnContext(service.deleteProjectFolder(op->root, op->database), &op->host,
                              [op](bool deleted) { afterProjectFolder(op, deleted); });
            return;
        }
    }

    static void afterProjectFolder(const std::shared_ptr<Operation> &op, bool deleted)
    {
        CleanupHost &host = op->host;
        if (deleted) {
            continueOnContext(host.storageManager().forgetProject(op->root, QString::fromStdString(op->projectID)),
                              &host, [op] {
                                  // Set before finish reads it: the project is gone, so no focus
                                  // work may be resumed for it.
                                  op->resumeFocus = false;
                                  op->host.resetProjectState();
                                  finish(op);
                              });
            return;
        }
        // A catalogue that never closed is still the open project's: it
        // stays open, and the failure is on the page.
        if (op->database->dbWriter().isClosed()) {
            host.clearDatabase();
            if (auto reopened = host.reopenProject(op->root); !reopened) {
                // The error is read before the reset, so that the final text does not depend on
                // what the reset leaves in the service.
                const QString before = op->service.error().value_or(QStringLiteral("Cleanup failed."));
                host.resetProjectState();
                op->service.setError(before + QStringLiteral(" The catalogue could not be reopened safely: ")
                                     + reopened.error());
            }
        }
        finish(op);
    }
};

} // namespace

QString CleanupController::identifier(CleanupAction action)
{
    switch (action) {
    case CleanupAction::previews: return QStringLiteral("previews");
    case CleanupAction::nativePreviews: return QStringLiteral("nativePreviews");
    case CleanupAction::focusCrops: return QStringLiteral("focusCrops");
    case CleanupAction::everything: return QStringLiteral("everything");
    }
    return {};
}

CleanupController::CleanupController(CleanupHost &host, CleanupService &service, QObject *parent)
    : QObject(parent), m_host(host), m_service(service)
{
    connect(&m_host.catalogueWork(), &CatalogueWorkGate::busyChanged, this, &CleanupController::busyChanged);
    connect(&m_service, &CleanupService::isWorkingChanged, this, &CleanupController::busyChanged);
}

bool CleanupController::isBusy() const
{
    // A deletion already working holds the page too.
    return m_host.catalogueWork().isBusy(Forbids::cleanup | WorkKinds{WorkKind::cleanup});
}

void CleanupController::refreshSizes()
{
    // The returned future is not needed; the new sizes arrive through the service's signal.
    if (const auto &root = m_host.rootPath())
        (void)m_service.refreshSizes(*root);
}

QFuture<void> CleanupController::start(CleanupAction action)
{
    const auto &root = m_host.rootPath();
    const auto &project = m_host.project();
    const std::shared_ptr<AppDatabase> database = m_host.database();
    if (!root || !project || !database)
        return finishedFuture();
    if (m_host.catalogueWork().isBusy(Forbids::cleanup))
        return finishedFuture();
    CatalogueWorkTicket work = m_host.catalogueWork().tryBegin();
    if (!work)
        return finishedFuture();
    // Root, project id and catalogue are copied, since the host's values may change while focus
    // work drains, and the second check compares against these.
    auto op = std::make_shared<Operation>(Operation{m_host, m_service, action, *root, database, project->id,
                                                    std::move(work), QPromise<void>{}, /*resumeFocus=*/true});
    op->done.start();
    QFuture<void> done = op->done.future();
    continueOnContext(m_host.drainFocusWork(), &m_host, [op] { Operation::perform(op); });
    return done;
}

} // namespace quillmere
