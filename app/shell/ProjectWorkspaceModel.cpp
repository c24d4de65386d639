#include "shell/ProjectWorkspaceModel.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "focus/FocusService.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PollUntil.h"
#include "previews/PreviewService.h"
#include "projects/UnusedWorkingFolder.h"
#include "scanning/ScanService.h"
#include "shell/AppState.h"
#include "storage/StorageManagerService.h"
#include "sync/XMPSyncService.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace quillmere {

namespace {

// Waits for every future in turn (they all run already), then calls `done`
// on the context's thread. Watchers belong to the context, so nothing is
// called once it has gone.
void awaitInOrder(std::shared_ptr<std::vector<QFuture<void>>> waits, std::size_t next, QObject *context,
                  std::function<void()> done)
{
    if (next >= waits->size()) {
        done();
        return;
    }
    auto *watcher = new QFutureWatcher<void>(context);
    QObject::connect(watcher, &QFutureWatcher<void>::finished, context,
                     [watcher, waits, next, context, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         awaitInOrder(waits, next + 1, context, std::move(done));
                     });
    watcher->setFuture((*waits)[next]);
}

} // namespace

bool ProjectWorkspaceModel::isStepEnabled(WorkflowStep step, WorkflowStep current, bool optionalWork, bool busy,
                                          bool closing)
{
    if (step == current)
        return true;
    return !optionalWork && !busy && !closing;
}

ProjectWorkspaceModel::ProjectWorkspaceModel(AppState &app, QObject *parent) : QObject(parent), m_app(app)
{
    m_scanWasRunning = m_app.scanProgress().isRunning;
    m_previewWasRunning = m_app.previewProgress().isRunning;
    // Every answer is the gate's: its one signal says when any may change.
    connect(&m_app.catalogueWork(), &CatalogueWorkGate::busyChanged, this, &ProjectWorkspaceModel::changed);
    connect(&m_app, &AppState::scanProgressChanged, this, &ProjectWorkspaceModel::onProgress);
    connect(&m_app, &AppState::previewProgressChanged, this, &ProjectWorkspaceModel::onProgress);
}

ProjectWorkspaceModel::~ProjectWorkspaceModel() = default;

bool ProjectWorkspaceModel::isBusy() const
{
    return m_app.catalogueWork().isBusy(Forbids::workspace);
}

bool ProjectWorkspaceModel::isStepEnabled(WorkflowStep step) const
{
    const CatalogueWorkGate &gate = m_app.catalogueWork();
    return isStepEnabled(step, m_app.workflowStep(), gate.isBusy({WorkKind::optionalCapability}), isBusy(),
                         gate.isBusy({WorkKind::closing}));
}

bool ProjectWorkspaceModel::isCloseEnabled() const
{
    return !m_isClosingProject && !m_askingToClose && !m_app.catalogueWork().isBusy(Forbids::closeProject);
}

void ProjectWorkspaceModel::setAskingToClose(bool asking)
{
    if (asking == m_askingToClose)
        return;
    m_askingToClose = asking;
    Q_EMIT changed();
}

void ProjectWorkspaceModel::onProgress()
{
    const bool scanRunning = m_app.scanProgress().isRunning;
    const bool previewRunning = m_app.previewProgress().isRunning;
    // A run that starts takes the place of the note the opening left.
    if ((scanRunning && !m_scanWasRunning) || (previewRunning && !m_previewWasRunning))
        m_app.setProjectOpenNotice(std::nullopt);
    m_scanWasRunning = scanRunning;
    m_previewWasRunning = previewRunning;
}

void ProjectWorkspaceModel::closeProject()
{
    if (!mayClose())
        return;
    m_isClosingProject = true;
    m_app.setIsClosingProject(true);
    Q_EMIT changed();

    // Stop the runs first; the waits below see them end.
    m_app.scanService().cancelToken().cancel();
    m_app.previewService().cancel();

    QPointer<ProjectWorkspaceModel> self(this);
    AppState *app = &m_app;
    QMetaObject::invokeMethod(
        app,
        [app, self] {
            // Every wait starts before any is awaited, so the close lasts as
            // long as the slowest job rather than their sum. In order: the
            // scan service, the preview service, the focus work
            // and the XMP sync service, then the registered
            // catalogue work and storage management.
            auto waits = std::make_shared<std::vector<QFuture<void>>>();
            waits->push_back(app->scanService().cancelAndWait());
            PreviewService *previews = &app->previewService();
            waits->push_back(
                pollUntil(app, previewServiceWaitIntervalMs, [previews] { return !previews->isRunning(); }));
            waits->push_back(app->focusService().cancelAllAndWait());
            waits->push_back(app->syncService().drain());
            waits->push_back(app->waitForCoreCatalogWork());
            awaitInOrder(waits, 0, app, [app, self] {
                // A folder that never got a photograph keeps nothing of ours,
                // and is not listed as a recent shoot either: the start page
                // comes once the registry has forgotten it.
                const std::optional<std::filesystem::path> root = app->rootPath();
                const std::optional<ProjectRecord> project = app->project();
                bool removed = false;
                if (const std::shared_ptr<AppDatabase> database = app->database())
                    removed = ProjectService::closeCatalogue(*database, root ? &*root : nullptr);
                const auto finish = [app, self] {
                    app->resetProjectState();
                    if (self) {
                        self->m_isClosingProject = false;
                        self->m_hasClosed = true;
                        Q_EMIT self->changed();
                        Q_EMIT self->projectClosed();
                    }
                };
                if (!removed || !root || !project) {
                    finish();
                    return;
                }
                continueOnContext(app->storageManager().forgetProject(*root, QString::fromStdString(project->id)), app,
                                  [app, finish] {
                                      finish();
                                      (void)app->refreshRecentProjects();
                                  });
            });
        },
        Qt::QueuedConnection);
}

} // namespace quillmere
