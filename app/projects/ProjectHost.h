#pragma once

#include "catalogue/ProjectRecord.h"
#include "previews/PreviewProgress.h"
#include "projects/ProjectOpenProgress.h"
#include "projects/WorkflowStep.h"
#include "scanning/ScanProgress.h"
#include "storage/StoredProject.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {

class AppDatabase;
class TaskHandle;

// What the opening flow and the start page read and change of the
// application state: the opening record and its job, the busy check that
// refuses an opening, the fields an opened project is handed over into, and
// the recent shoots. Each signal announces a change of the value of the same
// name. The application state implements it; its objects are the context the
// flow's main-thread continuations run on, so it outlives every opening it
// starts. Main thread only.
class ProjectHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ProjectHost() override;

    // What refuses an opening.
    virtual bool hasOpenProject() const = 0;
    // False while a project opens or closes, catalogue work or storage
    // management runs, optional work is flagged, or a scan or preview run is
    // reported by its progress record.
    virtual bool isIdle() const = 0;
    virtual bool isManagingStorage() const = 0;
    virtual const std::shared_ptr<AppDatabase> &database() const = 0;

    // The opening in progress.
    virtual bool isOpeningProject() const = 0;
    virtual void setIsOpeningProject(bool opening) = 0;
    virtual const std::optional<ProjectOpeningProgress> &projectOpening() const = 0;
    virtual void setProjectOpening(std::optional<ProjectOpeningProgress> opening) = 0;
    // The job of that opening; a plain field that announces nothing.
    virtual const std::shared_ptr<TaskHandle> &projectOpenTask() const = 0;
    virtual void setProjectOpenTask(std::shared_ptr<TaskHandle> task) = 0;

    // The published scan record, whose error is the start page's failure text.
    virtual const ScanProgress &scanProgress() const = 0;
    virtual void setScanProgress(ScanProgress progress) = 0;

    // Where an opened project is handed over to.
    virtual void setPreviewProgress(PreviewProgress progress) = 0;
    virtual void setProjectOpenNotice(std::optional<QString> notice) = 0;
    virtual void setWorkflowStep(WorkflowStep step) = 0;
    virtual void setRootPath(std::optional<std::filesystem::path> root) = 0;
    virtual void setDatabase(std::shared_ptr<AppDatabase> database) = 0;
    virtual void setProject(std::optional<ProjectRecord> project) = 0;
    virtual void setIsOffline(bool offline) = 0;
    // Readies the sidecar sync service for the newly opened shoot: it accepts
    // work again with nothing of the previous one published.
    virtual void resetSyncService() = 0;
    // Readies the cleanup service for the newly opened shoot.
    virtual void resetCleanupService() = 0;
    // Admits focus work again after a close drained it.
    virtual void resumeFocusOperations() = 0;
    // The cleanup's failure sentence, which the start page shows when it
    // outlived the Clean Up page (a working folder that could not be
    // deleted, then a shoot that could not be re-opened).
    virtual const std::optional<QString> &cleanupError() const = 0;

    // Records the shoot in the storage registry; the future finishes on the
    // main thread.
    virtual QFuture<void> rememberProject(const std::filesystem::path &root, const QString &projectID) = 0;

    // The recent shoots. A refresh reloads them in a background job and
    // applies the result only when no newer refresh has started meanwhile
    // and `caller` (the job it runs in, when there is one) was not cancelled;
    // its future finishes on the main thread once that is decided.
    virtual const std::vector<StoredProject> &recentProjects() const = 0;
    virtual const std::optional<QString> &recentProjectsError() const = 0;
    virtual QFuture<void> refreshRecentProjects(std::shared_ptr<const TaskHandle> caller) = 0;

    // Asks for the storage manager's sheet.
    virtual void showStorageManager() = 0;

Q_SIGNALS:
    void isManagingStorageChanged();
    void isOpeningProjectChanged();
    void scanProgressChanged();
    void recentProjectsChanged();
    void recentProjectsErrorChanged();
    void cleanupErrorChanged();
};

} // namespace quillmere
