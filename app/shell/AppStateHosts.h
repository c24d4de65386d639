#pragma once

#include "culling/CullHost.h"
#include "cullscreen/CullScreenHost.h"
#include "handoff/RatingsTransferHost.h"
#include "previews/PreviewHost.h"
#include "previews/PreviewPageHost.h"
#include "projects/ProjectHost.h"
#include "scanning/ScanHost.h"
#include "scanning/ScanPageHost.h"
#include "storage/CleanupHost.h"
#include "storage/StorageManagerHost.h"
#include "sync/SyncHost.h"

namespace quillmere {

class AppState;

// The application state as a preview run sees it.
class AppStatePreviewHost final : public PreviewHost {
public:
    explicit AppStatePreviewHost(AppState &state) : m_state(state) {}

    CatalogueWorkGate &catalogueWork() const override;
    const PreviewProgress &previewProgress() const override;
    void setPreviewProgress(const PreviewProgress &progress) override;
    std::optional<std::string> openProjectID() const override;
    void clearCleanupMessage() override;
    void invalidateCachedImage(const std::string &path) override;

private:
    AppState &m_state;
};

// The application state as a scan sees it.
class AppStateScanHost final : public ScanHost {
public:
    explicit AppStateScanHost(AppState &state) : m_state(state) {}

    QObject *context() override;
    CatalogueWorkGate &catalogueWork() const override;
    const ScanProgress &scanProgress() const override;
    void setScanProgress(ScanProgress progress) override;
    std::optional<std::string> openProjectID() const override;
    void invalidateCachedImage(const std::string &path) override;

private:
    AppState &m_state;
};

// The application state as the cull controller sees it; announcements go
// through the design system's announcer, the sound preference is the shared
// one.
class AppStateCullHost final : public CullHost {
public:
    explicit AppStateCullHost(AppState &state) : m_state(state) {}

    std::shared_ptr<AppDatabase> database() const override;
    std::optional<ProjectRecord> project() const override;
    std::optional<std::filesystem::path> rootPath() const override;
    CatalogueWorkGate &catalogueWork() const override;
    RatingWriteQueue &ratingWrites() const override;
    bool soundFeedbackEnabled() const override;
    void playSystemSound(const QString &name) override;
    void announce(const QString &text) override;
    bool isIdle() const override;

private:
    AppState &m_state;
};

// The shoot's state that every page host shares, read from the application
// state, whose signals are passed on.
template <class Host>
class AppStateShootState : public Host {
public:
    explicit AppStateShootState(AppState &state);

    const std::optional<std::filesystem::path> &rootPath() const override;
    const std::optional<ProjectRecord> &project() const override;
    const std::shared_ptr<AppDatabase> &database() const override;
    const ScanProgress &scanProgress() const override;
    CatalogueWorkGate &catalogueWork() const override;
    bool optionalCapabilityWorkInProgress() const override;

protected:
    AppState &m_state;
};

// The application state as the Scan page sees it.
class AppStateScanPageHost final : public AppStateShootState<ScanPageHost> {
public:
    using AppStateShootState::AppStateShootState;

    ScanHost &scanHost() override;
    void showGenerateStep() override;
};

// The application state, its cleanup service and the shared preferences as
// the Generate page and the preview storage panel see them; the signals are
// theirs, passed on.
class AppStatePreviewPageHost final : public AppStateShootState<PreviewPageHost> {
public:
    explicit AppStatePreviewPageHost(AppState &state);

    void setProject(ProjectRecord project) override;
    const PreviewProgress &previewProgress() const override;
    void setPreviewProgress(PreviewProgress progress) override;
    bool preventSleepDuringPreview() const override;
    void setPreventSleepDuringPreview(bool prevent) override;
    PreviewHost &previewHost() override;
    void showScanStep() override;
    void showCullStep() override;

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    bool m_followsPreferences = false;
};

// The application state as the Clean Up page sees it.
class AppStateCleanupHost final : public AppStateShootState<CleanupHost> {
public:
    using AppStateShootState::AppStateShootState;

    void resetPreviewProgress() override;
    void resetProjectState() override;
    void clearDatabase() override;
    [[nodiscard]] std::expected<void, QString> reopenProject(const std::filesystem::path &root) override;
    void showStorageManager() override;
    QFuture<void> drainFocusWork() override;
    void resumeFocusWork() override;
    void removeAllCachedImages() override;
    StorageManagerService &storageManager() override;
};

// The application state as the culling screen sees it. isIdleChanged
// follows every signal of a value the idle rule reads.
class AppStateCullScreenHost final : public AppStateShootState<CullScreenHost> {
public:
    explicit AppStateCullScreenHost(AppState &state);

    CullHost &cullHost() override;
    const PreviewProgress &previewProgress() const override;
    bool isIdle() const override;
    bool keeperModeEntryRequested() const override;
    void setKeeperModeEntryRequested(bool requested) override;
    quint64 previewCatalogueRevision() const override;
    FocusService &focusService() override;
    void showScanStep() override;
    void showGenerateStep() override;
};

// The application state as the opening flow and the start page see it; its
// signals are the state's own, passed on.
class AppStateProjectHost final : public ProjectHost {
public:
    explicit AppStateProjectHost(AppState &state);

    bool hasOpenProject() const override;
    bool isIdle() const override;
    bool isManagingStorage() const override;
    const std::shared_ptr<AppDatabase> &database() const override;
    bool isOpeningProject() const override;
    void setIsOpeningProject(bool opening) override;
    const std::optional<ProjectOpeningProgress> &projectOpening() const override;
    void setProjectOpening(std::optional<ProjectOpeningProgress> opening) override;
    const std::shared_ptr<TaskHandle> &projectOpenTask() const override;
    void setProjectOpenTask(std::shared_ptr<TaskHandle> task) override;
    const ScanProgress &scanProgress() const override;
    void setScanProgress(ScanProgress progress) override;
    void setPreviewProgress(PreviewProgress progress) override;
    void setProjectOpenNotice(std::optional<QString> notice) override;
    void setWorkflowStep(WorkflowStep step) override;
    void setRootPath(std::optional<std::filesystem::path> root) override;
    void setDatabase(std::shared_ptr<AppDatabase> database) override;
    void setProject(std::optional<ProjectRecord> project) override;
    void setIsOffline(bool offline) override;
    void resetSyncService() override;
    void resetCleanupService() override;
    void resumeFocusOperations() override;
    const std::optional<QString> &cleanupError() const override;
    QFuture<void> rememberProject(const std::filesystem::path &root, const QString &projectID) override;
    const std::vector<StoredProject> &recentProjects() const override;
    const std::optional<QString> &recentProjectsError() const override;
    QFuture<void> refreshRecentProjects(std::shared_ptr<const TaskHandle> caller) override;
    void showStorageManager() override;

private:
    AppState &m_state;
};

// The application state as the storage manager's clearing runs and window
// see it; isIdleChanged follows every change the idle check reads.
class AppStateStorageManagerHost final : public StorageManagerHost {
public:
    explicit AppStateStorageManagerHost(AppState &state);

    const std::optional<std::filesystem::path> &rootPath() const override;
    const std::shared_ptr<AppDatabase> &database() const override;
    bool hasOpenProject() const override;
    bool isIdle() const override;
    void showCleanupStep() override;
    void resetPreviewProgress() override;
    QFuture<void> drainFocusWork() override;
    void resumeFocusWork() override;
    CleanupService &cleanupService() override;

private:
    AppState &m_state;
};

// The application state as the Lightroom transfer page sees it; its signals
// are the state's own, passed on.
class AppStateRatingsTransferHost final : public RatingsTransferHost {
public:
    explicit AppStateRatingsTransferHost(AppState &state);

    const std::optional<ProjectRecord> &project() const override;
    const std::optional<std::filesystem::path> &rootPath() const override;
    const std::shared_ptr<AppDatabase> &database() const override;
    bool isIdle() const override;
    CatalogueWorkGate &catalogueWork() const override;

private:
    AppState &m_state;
};

// The application state and the shared preferences as the Sync page and its
// restore sheet see them; the signals are theirs, passed on.
class AppStateSyncHost final : public SyncHost {
public:
    explicit AppStateSyncHost(AppState &state);

    const std::optional<std::filesystem::path> &rootPath() const override;
    const std::optional<ProjectRecord> &project() const override;
    const std::shared_ptr<AppDatabase> &database() const override;
    CatalogueWorkGate &catalogueWork() const override;
    SyncRoute storedRoute() const override;
    void setSyncDestination(SyncDestination destination) override;
    void setSyncMethod(SyncMethod method) override;
    std::filesystem::path handoffSupportPath() const override;
    RatingsTransferHost &ratingsTransferHost() override;

private:
    AppState &m_state;
};

} // namespace quillmere
