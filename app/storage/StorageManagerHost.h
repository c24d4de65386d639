#pragma once

#include <QFuture>
#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>

namespace quillmere {

class AppDatabase;
class CleanupService;

// What the storage manager's clearing run and its window read and change of
// the application: the open shoot, the idle check that gates a run, the
// focus work it stops before deleting, and the moves it makes for the open
// shoot (the Clean Up step, a fresh preview record, new sizes). The run
// manages storage through a ticket of the work gate, not through this host.
// The application state implements it and outlives every window and run;
// main thread only.
class StorageManagerHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~StorageManagerHost() override;

    virtual const std::optional<std::filesystem::path> &rootPath() const = 0;
    virtual const std::shared_ptr<AppDatabase> &database() const = 0;
    virtual bool hasOpenProject() const = 0;

    // No project opening or closing, no catalogue work, no storage
    // management and no scan, preview, sync or cleanup work.
    virtual bool isIdle() const = 0;

    // The workspace shows the Clean Up step.
    virtual void showCleanupStep() = 0;
    // After the open shoot's preview references were cleared.
    virtual void resetPreviewProgress() = 0;

    // Focus work stops taking operations; the future finishes once none runs.
    virtual QFuture<void> drainFocusWork() = 0;
    virtual void resumeFocusWork() = 0;

    // The open shoot's cleanup service: its deletion operations (which empty
    // the shared image cache) and its sizes.
    virtual CleanupService &cleanupService() = 0;

Q_SIGNALS:
    // Any change that can move isIdle.
    void isIdleChanged();
};

} // namespace quillmere
