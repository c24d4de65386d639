#pragma once

#include "scanning/ShootStateHost.h"

#include <QFuture>
#include <QString>

#include <expected>
#include <filesystem>

namespace quillmere {

class StorageManagerService;

// What the Clean Up page reads and changes of the application: the open
// shoot and the busy indicators that keep a deletion from starting, the
// catalogue-work gate it holds for a whole deletion, the focus work it stops
// before one, the image cache the deletions empty, and the moves after the
// working folder went (forgetting the shoot, closing or re-opening it).
// Each signal announces a change of the value of the same name. The
// application state implements it and outlives every page; main thread only.
class CleanupHost : public ShootStateHost {
    Q_OBJECT
public:
    using ShootStateHost::ShootStateHost;
    ~CleanupHost() override;

    // After the preview references were cleared: a fresh preview record.
    virtual void resetPreviewProgress() = 0;
    // Back to "no project"; does not close the catalogue.
    virtual void resetProjectState() = 0;
    // Forgets the catalogue object, before a re-open.
    virtual void clearDatabase() = 0;
    // Opens the shoot at root again and applies it, or says why not.
    [[nodiscard]] virtual std::expected<void, QString> reopenProject(const std::filesystem::path &root) = 0;
    // Asks for the storage manager's sheet.
    virtual void showStorageManager() = 0;

    // Focus work stops taking operations; the future finishes once none runs.
    virtual QFuture<void> drainFocusWork() = 0;
    virtual void resumeFocusWork() = 0;
    // Empties the shared in-memory image cache; safe from any thread.
    virtual void removeAllCachedImages() = 0;

    virtual StorageManagerService &storageManager() = 0;
};

} // namespace quillmere
