/*
 * Holds the application's shared state and passes each change on to its listeners. Most setters
 * store a value and then emit; the storage, closing and work-count values live in the catalogue
 * work gate, whose signals are relayed as this object's own. Opening, optional work, scan records
 * and preview records also hold gate tickets while they run, so isIdle asks the gate alone. The
 * constructor builds the services and the hosts that present this state to them; resetProjectState
 * returns the fields to "no project", and refreshRecentProjects reads the registry on a worker and
 * applies the result through the setters.
 */
#include "shell/AppState.h"

#include "catalogue/AppDatabase.h"
#include "culling/RatingWriteQueue.h"
#include "focus/FocusService.h"
#include "platform/ErrorVariant.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PathConversion.h"
#include "platform/PollUntil.h"
#include "previews/PreviewService.h"
#include "projects/UnusedWorkingFolder.h"
#include "scanning/ScanService.h"
#include "shell/AppStateHosts.h"
#include "storage/CleanupService.h"
#include "storage/ProjectStorageRegistry.h"
#include "storage/StorageManagerService.h"
#include "sync/XMPSyncService.h"

#include <QPromise>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "quillmere/BuildInfo.h"

#include <limits>
#include <sys/stat.h>

namespace quillmere {

// Built on the first call and kept in a function static, so the returned reference stays valid for
// later callers.
const QUrl &privacyPolicyURL()
{
    // The host is build configuration, shared with the other product pages.
    static const QUrl url(QStringLiteral("https://%1/privacy").arg(QString::fromUtf8(buildinfo::websiteHost)));
    return url;
}

AppState::AppState(const ProjectStorageRegistry &registry, QObject *parent) : QObject(parent)
{
    // Signal-to-signal relays: setIsManagingStorage, setIsClosingProject and
    // setCoreCatalogWorkCount emit nothing themselves, so without these three connections the
    // matching properties would change unannounced.
    connect(&m_catalogueWork, &CatalogueWorkGate::workCountChanged, this, &AppState::coreCatalogWorkCountChanged);
    connect(&m_catalogueWork, &CatalogueWorkGate::closingChanged, this, &AppState::isClosingProjectChanged);
    connect(&m_catalogueWork, &CatalogueWorkGate::managingStorageChanged, this, &AppState::isManagingStorageChanged);
    m_ratingWrites = std::make_unique<RatingWriteQueue>(m_catalogueWork);
    m_scanService = std::make_unique<ScanService>();
    m_cleanupService = std::make_unique<CleanupService>(&m_catalogueWork);
    // The hosts receive a state still under construction: previewService(), focusService(),
    // syncService() and storageManager() dereference null pointers until the assignments further
    // down have run, so a host constructor must not call them.
    m_previewHost = std::make_unique<AppStatePreviewHost>(*this);
    m_scanHost = std::make_unique<AppStateScanHost>(*this);
    m_scanPageHost = std::make_unique<AppStateScanPageHost>(*this);
    m_previewPageHost = std::make_unique<AppStatePreviewPageHost>(*this);
    m_projectHost = std::make_unique<AppStateProjectHost>(*this);
    m_cleanupHost = std::make_unique<AppStateCleanupHost>(*this);
    {
        // The deletions empty the shared image cache from their jobs.
        CleanupService::Operations operations = CleanupService::defaultOperations();
        // The lambda takes the bare host pointer rather than this, so the deletion job reaches the
        // cache through the host alone.
        CleanupHost *cleanupHost = m_cleanupHost.get();
        operations.removeAllCachedImages = [cleanupHost] { cleanupHost->removeAllCachedImages(); };
        m_cleanupService->setOperations(std::move(operations));
    }
    m_cullHost = std::make_unique<AppStateCullHost>(*this);
    m_ratingsTransferHost = std::make_unique<AppStateRatingsTransferHost>(*this);
    m_syncHost = std::make_unique<AppStateSyncHost>(*this);
    m_previewService = std::make_unique<PreviewService>(PreviewService::sharedRendererFallback());
    m_focusService = std::make_unique<FocusService>(ExifToolService::shared(), m_catalogueWork);
    m_syncService = std::make_unique<XMPSyncService>(ExclusiveFileWriter::Operations::defaults(), m_catalogueWork);
    m_storageManager = std::make_unique<StorageManagerService>(registry, m_catalogueWork);
    m_storageManagerHost = std::make_unique<AppStateStorageManagerHost>(*this);
}

AppState::~AppState()
{
    // Work that ends while the services and hosts go announces nothing: its
    // listeners read a state that is going too.
    m_catalogueWork.blockSignals(true);
    // Quitting with a folder open that never got a photograph leaves nothing
    // of ours in it, as closing it does; while a run or catalogue work is
    // still going, what is there stays for the next opening.
    if (m_database && m_rootPath && !m_scanService->isRunning() && !m_previewService->isRunning()
        && m_catalogueWork.workCount() == 0 && ProjectService::closeCatalogue(*m_database, &*m_rootPath) && m_project) {
        // Nor is it remembered as a recent shoot: there is no event loop left
        // to wait on, so the registry is written here.
        ProjectStorageRegistry registry = m_storageManager->registry();
        // Reached only when closeCatalogue returned true and a project row exists. The && chain
        // puts that call after the checks for running work, so a busy catalogue is never closed
        // here.
        const QString rootPath = qPath(*m_rootPath);
        const QString projectID = QString::fromStdString(m_project->id);
        (void)registry.withLockedDocument(true, [&](ProjectStorageRegistry::Document &document) {
            // The edit happens inside the registry's locked document. Its result is dropped on
            // purpose: at this point no listener is left to show an error to.
            ProjectStorageRegistry::forget(document, rootPath, projectID);
            return std::expected<void, ProjectRegistryError>{};
        });
    }
}

// The store comes before the signal, so a directly connected slot that reads project() already
// gets the new value. The other storing setters keep the same order.
void AppState::setProject(std::optional<ProjectRecord> value)
{
    m_project = std::move(value);
    Q_EMIT projectChanged();
}

void AppState::setRootPath(std::optional<std::filesystem::path> value)
{
    m_rootPath = std::move(value);
    Q_EMIT rootPathChanged();
}

// Replacing the pointer gives up only this state's share; the old database object lives on while
// anyone else holds a shared_ptr to it.
void AppState::setDatabase(std::shared_ptr<AppDatabase> value)
{
    m_database = std::move(value);
    Q_EMIT databaseChanged();
}

void AppState::setWorkflowStep(WorkflowStep value)
{
    m_workflowStep = value;
    Q_EMIT workflowStepChanged();
}

void AppState::setRequestOpenFolder(bool value)
{
    m_requestOpenFolder = value;
    Q_EMIT requestOpenFolderChanged();
}

void AppState::setKeeperModeEntryRequested(bool value)
{
    m_keeperModeEntryRequested = value;
    Q_EMIT keeperModeEntryRequestedChanged();
}

void AppState::setShowStorageManager(bool value)
{
    m_showStorageManager = value;
    Q_EMIT showStorageManagerChanged();
}

void AppState::setIsManagingStorage(bool value)
{
    m_catalogueWork.setManagingStorage(value);
}

void AppState::setRecentProjects(std::vector<StoredProject> value)
{
    m_recentProjects = std::move(value);
    Q_EMIT recentProjectsChanged();
}

void AppState::setRecentProjectsError(std::optional<QString> value)
{
    m_recentProjectsError = std::move(value);
    Q_EMIT recentProjectsErrorChanged();
}

// Safe to call on each progress update: with the ticket held, another true does nothing, so
// records running, running, running, finished make one tryBegin and one end. If tryBegin hands
// back an empty ticket, the next true tries again.
void AppState::holdWhile(CatalogueWorkTicket &ticket, WorkKind kind, bool running)
{
    if (running && !ticket)
        ticket = m_catalogueWork.tryBegin(kind);
    else if (!running)
        ticket.end();
}

void AppState::setIsOpeningProject(bool value)
{
    m_isOpeningProject = value;
    // The ticket changes hands before the signal, so a slot that calls isIdle() gets an answer
    // matching the new flag.
    holdWhile(m_openingWork, WorkKind::opening, value);
    Q_EMIT isOpeningProjectChanged();
}

void AppState::setProjectOpening(std::optional<ProjectOpeningProgress> value)
{
    m_projectOpening = std::move(value);
    Q_EMIT projectOpeningChanged();
}

void AppState::setProjectOpenNotice(std::optional<QString> value)
{
    m_projectOpenNotice = std::move(value);
    Q_EMIT projectOpenNoticeChanged();
}

void AppState::setIsOffline(bool value)
{
    m_isOffline = value;
    Q_EMIT isOfflineChanged();
}

void AppState::setOptionalCapabilityWorkInProgress(bool value)
{
    m_optionalCapabilityWorkInProgress = value;
    holdWhile(m_optionalWork, WorkKind::optionalCapability, value);
    Q_EMIT optionalCapabilityWorkInProgressChanged();
}

void AppState::setCoreCatalogWorkCount(qint64 value)
{
    // Nothing is stored here; coreCatalogWorkCount() reads the gate's own count.
    m_catalogueWork.forgetWork(value);
}

void AppState::setIsClosingProject(bool value)
{
    m_catalogueWork.setClosing(value);
}

void AppState::setScanProgress(ScanProgress value)
{
    m_scanProgress = std::move(value);
    // Reads the member, since value has just been moved from.
    holdWhile(m_scanRecordWork, WorkKind::scan, m_scanProgress.isRunning);
    Q_EMIT scanProgressChanged();
}

void AppState::setPreviewProgress(PreviewProgress value)
{
    m_previewProgress = std::move(value);
    holdWhile(m_previewRecordWork, WorkKind::previewRun, m_previewProgress.isRunning);
    Q_EMIT previewProgressChanged();
}

void AppState::setPreviewCatalogueRevision(quint64 value)
{
    m_previewCatalogueRevision = value;
    Q_EMIT previewCatalogueRevisionChanged();
}

void AppState::setCullState(CullState value)
{
    m_cullState = std::move(value);
    Q_EMIT cullStateChanged();
}

bool AppState::isIdle() const
{
    return !m_catalogueWork.isBusy(Forbids::idle);
}

void AppState::resetProjectState()
{
    if (m_projectOpenTask)
        m_projectOpenTask->cancel();
    // Whatever is still not saved belonged to the catalogue just closed,
    // which no write reaches any more; the close asked the photographer.
    m_ratingWrites->abandonAll();
    // Each setter emits at once, so slots on projectChanged run while rootPath() and database()
    // still hold the old shoot. Listeners must not expect the three to clear together.
    setProject(std::nullopt);
    setRootPath(std::nullopt);
    setDatabase(nullptr);
    setWorkflowStep(WorkflowStep::scan);
    setKeeperModeEntryRequested(false);
    setProjectOpenNotice(std::nullopt);
    setIsOffline(false);
    // Passing false also ends the optional-work ticket through holdWhile.
    setOptionalCapabilityWorkInProgress(false);
    setCoreCatalogWorkCount(0);
    setIsClosingProject(false);
    setScanProgress(ScanProgress{});
    setPreviewProgress(PreviewProgress{});
    // Raised, not zeroed: a view that last loaded revision 7 sees 8 and knows its previews are
    // stale, where a restart at 0 could repeat a number it has seen.
    setPreviewCatalogueRevision(m_previewCatalogueRevision + 1); // unsigned: wraps at the top
    setCullState(CullState{});
}

void AppState::resetPreviewProgress()
{
    // The record is replaced first, so views that reload on the new revision find the fresh
    // progress.
    setPreviewProgress(PreviewProgress{});
    setPreviewCatalogueRevision(m_previewCatalogueRevision + 1);
}

// With no shoot open there is nothing to be unreachable, so the answer is true and the flag is
// cleared.
bool AppState::updateOfflineState()
{
    if (!m_rootPath) {
        setIsOffline(false);
        return true;
    }
    // stat follows symbolic links, so a link to the shoot folder counts as
    // reachable; anything that cannot be read counts as offline.
    struct stat status {};
    // The mode is read only after stat succeeded; a plain file at that path also counts as
    // offline.
    const bool reachable = ::stat(m_rootPath->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    setIsOffline(!reachable);
    return reachable;
}

QFuture<void> AppState::refreshRecentProjects(std::shared_ptr<const TaskHandle> caller)
{
    // Marks this refresh as the newest. If A starts, then B, and A's read ends last, the stored ID
    // is B's and A's result is discarded.
    const QUuid refreshID = QUuid::createUuid();
    m_recentRefreshID = refreshID;
    ProjectStorageRegistry registry = m_storageManager->registry();
    // The job works on its own copy of the registry, taken on the main thread, and so never
    // touches the storage manager. The lambda is mutable because a captured copy would otherwise
    // be const.
    auto read = QtConcurrent::run([registry]() mutable { return registry.recentProjects(recentProjectsLimit); });
    return continueOnContext(std::move(read), this,
                             [this, refreshID, caller = std::move(caller)](
                                 std::expected<std::vector<StoredProject>, ProjectRegistryError> result) {
                                 if (m_recentRefreshID != refreshID)
                                     return; // a newer refresh owns the list now
                                 // A null caller means the refresh stands alone and cannot be
                                 // cancelled this way. A cancelled one leaves both the list and
                                 // the error as they were.
                                 if (caller && caller->isCancelled())
                                     return;
                                 if (result) {
                                     // Success clears any earlier error; a failure sets only the
                                     // error, so the last list read stays on show.
                                     setRecentProjects(std::move(*result));
                                     setRecentProjectsError(std::nullopt);
                                 } else {
                                     setRecentProjectsError(errorMessage(result.error()));
                                 }
                             });
}

} // namespace quillmere
