#pragma once

#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/ProjectRecord.h"
#include "files/TaskHandle.h"
#include "previews/PreviewProgress.h"
#include "projects/ProjectOpenProgress.h"
#include "projects/WorkflowStep.h"
#include "scanning/ScanProgress.h"
#include "shell/CullState.h"
#include "storage/ProjectStorageRegistry.h"
#include "storage/StoredProject.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {

class AppDatabase;
class CleanupHost;
class CleanupService;
class FocusService;
class CullHost;
class PreviewHost;
class PreviewPageHost;
class ProjectHost;
class ScanHost;
class ScanPageHost;
class PreviewService;
class RatingWriteQueue;
class RatingsTransferHost;
class ScanService;
class StorageManagerHost;
class SyncHost;
class StorageManagerService;
class XMPSyncService;

// The address of the maker's privacy page, opened by the settings window.
const QUrl &privacyPolicyURL();

// The one shared state of the application: the open shoot with its folder and
// catalogue, the workflow step, the progress records, the recent shoots and
// the work gates every part consults before it touches the catalogue. It owns
// the long-running services. Main thread only: every field is read and
// written, and every operation runs, there; each property announces every
// write through its change signal.
class AppState : public QObject {
    Q_OBJECT

    Q_PROPERTY(std::optional<quillmere::ProjectRecord> project READ project WRITE setProject NOTIFY projectChanged)
    Q_PROPERTY(std::optional<std::filesystem::path> rootPath READ rootPath WRITE setRootPath NOTIFY rootPathChanged)
    Q_PROPERTY(std::shared_ptr<quillmere::AppDatabase> database READ database WRITE setDatabase NOTIFY databaseChanged)
    Q_PROPERTY(quillmere::WorkflowStep workflowStep READ workflowStep WRITE setWorkflowStep NOTIFY workflowStepChanged)
    Q_PROPERTY(bool requestOpenFolder READ requestOpenFolder WRITE setRequestOpenFolder NOTIFY requestOpenFolderChanged)
    Q_PROPERTY(bool keeperModeEntryRequested READ keeperModeEntryRequested WRITE setKeeperModeEntryRequested NOTIFY
                   keeperModeEntryRequestedChanged)
    Q_PROPERTY(
        bool showStorageManager READ showStorageManager WRITE setShowStorageManager NOTIFY showStorageManagerChanged)
    Q_PROPERTY(bool isManagingStorage READ isManagingStorage WRITE setIsManagingStorage NOTIFY isManagingStorageChanged)
    Q_PROPERTY(std::vector<quillmere::StoredProject> recentProjects READ recentProjects NOTIFY recentProjectsChanged)
    Q_PROPERTY(std::optional<QString> recentProjectsError READ recentProjectsError NOTIFY recentProjectsErrorChanged)
    Q_PROPERTY(bool isOpeningProject READ isOpeningProject WRITE setIsOpeningProject NOTIFY isOpeningProjectChanged)
    Q_PROPERTY(std::optional<quillmere::ProjectOpeningProgress> projectOpening READ projectOpening WRITE
                   setProjectOpening NOTIFY projectOpeningChanged)
    Q_PROPERTY(std::optional<QString> projectOpenNotice READ projectOpenNotice WRITE setProjectOpenNotice NOTIFY
                   projectOpenNoticeChanged)
    Q_PROPERTY(bool isOffline READ isOffline WRITE setIsOffline NOTIFY isOfflineChanged)
    Q_PROPERTY(bool optionalCapabilityWorkInProgress READ optionalCapabilityWorkInProgress NOTIFY
                   optionalCapabilityWorkInProgressChanged)
    Q_PROPERTY(qint64 coreCatalogWorkCount READ coreCatalogWorkCount NOTIFY coreCatalogWorkCountChanged)
    Q_PROPERTY(bool isClosingProject READ isClosingProject WRITE setIsClosingProject NOTIFY isClosingProjectChanged)
    Q_PROPERTY(quillmere::ScanProgress scanProgress READ scanProgress WRITE setScanProgress NOTIFY scanProgressChanged)
    Q_PROPERTY(quillmere::PreviewProgress previewProgress READ previewProgress WRITE setPreviewProgress NOTIFY
                   previewProgressChanged)
    Q_PROPERTY(quint64 previewCatalogueRevision READ previewCatalogueRevision NOTIFY previewCatalogueRevisionChanged)
    Q_PROPERTY(quillmere::CullState cullState READ cullState NOTIFY cullStateChanged)

public:
    static constexpr int recentProjectsLimit = 12;
    static constexpr int coreCatalogWaitIntervalMs = CatalogueWorkGate::waitIntervalMs;

    // Called once at start-up with ProjectStorageRegistry::shared(); tests
    // give a registry in a temporary folder.
    explicit AppState(const ProjectStorageRegistry &registry, QObject *parent = nullptr);
    ~AppState() override;

    // Services.
    ScanService &scanService() const { return *m_scanService; }
    PreviewService &previewService() const { return *m_previewService; }
    CleanupService &cleanupService() const { return *m_cleanupService; }
    FocusService &focusService() const { return *m_focusService; }
    XMPSyncService &syncService() const { return *m_syncService; }
    // This state as the preview runs, the scans, the Scan page, the Generate
    // page with its storage panel, and the opening flow with the start page
    // see it; each lives as long as the state.
    PreviewHost &previewHost() const { return *m_previewHost; }
    ScanHost &scanHost() const { return *m_scanHost; }
    ScanPageHost &scanPageHost() const { return *m_scanPageHost; }
    PreviewPageHost &previewPageHost() const { return *m_previewPageHost; }
    ProjectHost &projectHost() const { return *m_projectHost; }
    CleanupHost &cleanupHost() const { return *m_cleanupHost; }
    // This state as the culling screen's controller sees it.
    CullHost &cullHost() const { return *m_cullHost; }
    // This state as the Sync page and the Lightroom route it hosts see it.
    SyncHost &syncHost() const { return *m_syncHost; }
    RatingsTransferHost &ratingsTransferHost() const { return *m_ratingsTransferHost; }
    StorageManagerService &storageManager() const { return *m_storageManager; }
    // This state as the storage manager's clearing runs and window see it.
    StorageManagerHost &storageManagerHost() const { return *m_storageManagerHost; }

    // Observable properties.
    const std::optional<ProjectRecord> &project() const { return m_project; }
    void setProject(std::optional<ProjectRecord> value);
    const std::optional<std::filesystem::path> &rootPath() const { return m_rootPath; }
    void setRootPath(std::optional<std::filesystem::path> value);
    const std::shared_ptr<AppDatabase> &database() const { return m_database; }
    void setDatabase(std::shared_ptr<AppDatabase> value);
    WorkflowStep workflowStep() const { return m_workflowStep; }
    void setWorkflowStep(WorkflowStep value);
    bool requestOpenFolder() const { return m_requestOpenFolder; }
    void setRequestOpenFolder(bool value);
    bool keeperModeEntryRequested() const { return m_keeperModeEntryRequested; }
    void setKeeperModeEntryRequested(bool value);
    bool showStorageManager() const { return m_showStorageManager; }
    void setShowStorageManager(bool value);
    bool isManagingStorage() const { return m_catalogueWork.isManagingStorage(); }
    void setIsManagingStorage(bool value);
    const std::vector<StoredProject> &recentProjects() const { return m_recentProjects; }
    const std::optional<QString> &recentProjectsError() const { return m_recentProjectsError; }
    bool isOpeningProject() const { return m_isOpeningProject; }
    void setIsOpeningProject(bool value);
    const std::optional<ProjectOpeningProgress> &projectOpening() const { return m_projectOpening; }
    void setProjectOpening(std::optional<ProjectOpeningProgress> value);
    const std::optional<QString> &projectOpenNotice() const { return m_projectOpenNotice; }
    void setProjectOpenNotice(std::optional<QString> value);
    bool isOffline() const { return m_isOffline; }
    void setIsOffline(bool value);
    bool optionalCapabilityWorkInProgress() const { return m_optionalCapabilityWorkInProgress; }
    qint64 coreCatalogWorkCount() const { return m_catalogueWork.workCount(); }
    bool isClosingProject() const { return m_catalogueWork.isClosing(); }
    void setIsClosingProject(bool value);
    const ScanProgress &scanProgress() const { return m_scanProgress; }
    void setScanProgress(ScanProgress value);
    const PreviewProgress &previewProgress() const { return m_previewProgress; }
    void setPreviewProgress(PreviewProgress value);
    quint64 previewCatalogueRevision() const { return m_previewCatalogueRevision; }
    const CullState &cullState() const { return m_cullState; }

    // Plain fields: they announce nothing.
    const std::shared_ptr<TaskHandle> &projectOpenTask() const { return m_projectOpenTask; }
    void setProjectOpenTask(std::shared_ptr<TaskHandle> task) { m_projectOpenTask = std::move(task); }
    const std::optional<QUuid> &recentRefreshID() const { return m_recentRefreshID; }

    // True exactly while a project row is present.
    bool hasOpenProject() const { return m_project.has_value(); }

    // The busy check: false while a project opens or closes, catalogue work
    // or storage management runs, optional work is flagged, or a scan or
    // preview run is reported by its progress record, or the sidecar sync
    // service is at work.
    bool isIdle() const;

    // The gate every catalogue operation holds a ticket of from start to end,
    // which closing waits on. Its closing, storage and count values are the
    // properties of the same names here.
    CatalogueWorkGate &catalogueWork() { return m_catalogueWork; }

    // The rating and flag decisions on their way into the catalogue; closing
    // and quitting ask it what is not yet saved.
    RatingWriteQueue &ratingWrites() const { return *m_ratingWrites; }

    // Finishes once no registered catalogue work and no storage management
    // remain, polling every 10 ms. Nothing else ends it.
    QFuture<void> waitForCoreCatalogWork() { return m_catalogueWork.waitForWork(this); }

    // Back to "no project". The caller closes the catalogue first. An opening
    // job still recorded is asked to stop; the opening flow clears its own
    // fields when it ends.
    void resetProjectState();

    // After preview files were deleted: a fresh preview record, and a new
    // revision so that views reload their previews.
    void resetPreviewProgress();

    // Whether the open shoot's folder is still there; sets isOffline.
    bool updateOfflineState();

    // Reloads the recent shoots from the registry in a background job. The
    // result is applied only when no newer refresh has started meanwhile and
    // `caller` (the job this refresh runs in, when there is one) was not
    // cancelled. The future finishes on the main thread once that is decided.
    QFuture<void> refreshRecentProjects(std::shared_ptr<const TaskHandle> caller = {});

Q_SIGNALS:
    void projectChanged();
    void rootPathChanged();
    void databaseChanged();
    void workflowStepChanged();
    void requestOpenFolderChanged();
    void keeperModeEntryRequestedChanged();
    void showStorageManagerChanged();
    void isManagingStorageChanged();
    void recentProjectsChanged();
    void recentProjectsErrorChanged();
    void isOpeningProjectChanged();
    void projectOpeningChanged();
    void projectOpenNoticeChanged();
    void isOfflineChanged();
    void optionalCapabilityWorkInProgressChanged();
    void coreCatalogWorkCountChanged();
    void isClosingProjectChanged();
    void scanProgressChanged();
    void previewProgressChanged();
    void previewCatalogueRevisionChanged();
    void cullStateChanged();

private:
    // Takes a ticket of kind while running and none is held, ends it otherwise.
    void holdWhile(CatalogueWorkTicket &ticket, WorkKind kind, bool running);
    // Tests reach counter limits and flags no operation sets.
    friend class AppStateTestAccess;

    void setCoreCatalogWorkCount(qint64 value);
    void setOptionalCapabilityWorkInProgress(bool value);
    void setPreviewCatalogueRevision(quint64 value);
    void setCullState(CullState value);
    void setRecentProjects(std::vector<StoredProject> value);
    void setRecentProjectsError(std::optional<QString> value);

    std::optional<ProjectRecord> m_project;
    std::optional<std::filesystem::path> m_rootPath;
    std::shared_ptr<AppDatabase> m_database;
    WorkflowStep m_workflowStep = WorkflowStep::scan;
    bool m_requestOpenFolder = false;
    bool m_keeperModeEntryRequested = false;
    bool m_showStorageManager = false;
    std::vector<StoredProject> m_recentProjects;
    std::optional<QString> m_recentProjectsError;
    bool m_isOpeningProject = false;
    std::optional<ProjectOpeningProgress> m_projectOpening;
    std::optional<QString> m_projectOpenNotice;
    std::shared_ptr<TaskHandle> m_projectOpenTask;
    std::optional<QUuid> m_recentRefreshID;
    bool m_isOffline = false;
    bool m_optionalCapabilityWorkInProgress = false;
    // Before the services and hosts, so it outlives every ticket they hold.
    CatalogueWorkGate m_catalogueWork;
    // The work this state publishes, each held as a ticket of its kind while
    // its flag is up, so that the gate answers every question from one place.
    CatalogueWorkTicket m_openingWork;
    CatalogueWorkTicket m_optionalWork;
    CatalogueWorkTicket m_scanRecordWork;
    CatalogueWorkTicket m_previewRecordWork;
    // Holds tickets of the gate, so it goes before it.
    std::unique_ptr<RatingWriteQueue> m_ratingWrites;
    ScanProgress m_scanProgress;
    PreviewProgress m_previewProgress;
    quint64 m_previewCatalogueRevision = 0;
    CullState m_cullState;

    // Declared after the state they publish into, so they are destroyed
    // first: a running job is stopped and waited for while it still exists.
    std::unique_ptr<ScanService> m_scanService;
    std::unique_ptr<CleanupService> m_cleanupService;
    std::unique_ptr<XMPSyncService> m_syncService;
    // A preview run reports through the host, so the host outlives the service.
    std::unique_ptr<PreviewHost> m_previewHost;
    std::unique_ptr<ScanHost> m_scanHost;
    std::unique_ptr<ScanPageHost> m_scanPageHost;
    std::unique_ptr<PreviewPageHost> m_previewPageHost;
    std::unique_ptr<ProjectHost> m_projectHost;
    std::unique_ptr<CleanupHost> m_cleanupHost;
    std::unique_ptr<CullHost> m_cullHost;
    std::unique_ptr<RatingsTransferHost> m_ratingsTransferHost;
    std::unique_ptr<SyncHost> m_syncHost;
    std::unique_ptr<PreviewService> m_previewService;
    std::unique_ptr<FocusService> m_focusService;
    // A clearing run reports through the host, so the host outlives the service.
    std::unique_ptr<StorageManagerHost> m_storageManagerHost;
    // Created last, bound to the registry.
    std::unique_ptr<StorageManagerService> m_storageManager;
};

} // namespace quillmere
