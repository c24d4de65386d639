#pragma once

#include "catalogue/ProjectRecord.h"
#include "metadata/SyncRoute.h"

#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>

namespace quillmere {

class AppDatabase;
class CatalogueWorkGate;
class RatingsTransferHost;

// What the Sync page and its restore sheet read and change of the
// application: the open shoot, the other work that keeps a summary, a run
// or a restore from starting, the catalogue-work gate each of those holds
// from start to end, the stored route choices, and what the Lightroom route
// it hosts needs. Each signal announces a change of the value of the same
// name. The application state implements it and outlives every page; main
// thread only.
class SyncHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SyncHost() override;

    virtual const std::optional<std::filesystem::path> &rootPath() const = 0;
    virtual const std::optional<ProjectRecord> &project() const = 0;
    virtual const std::shared_ptr<AppDatabase> &database() const = 0;

    // The other work the page waits for, in the order the page asks.
    virtual bool isCleanupWorking() const = 0;
    virtual bool isScanRunning() const = 0;
    virtual bool isPreviewRunning() const = 0;
    virtual bool optionalCapabilityWorkInProgress() const = 0;

    // The gate a summary, a run or a restore holds a ticket of from start
    // to end; it also answers whether the project is closing, whether its
    // storage is managed and how much catalogue work runs.
    virtual CatalogueWorkGate &catalogueWork() const = 0;

    // The stored choices, shared by every project.
    virtual SyncRoute storedRoute() const = 0;
    virtual void setSyncDestination(SyncDestination destination) = 0;
    virtual void setSyncMethod(SyncMethod method) = 0;

    // The user's data folder, below which the Lightroom handoff lives.
    virtual std::filesystem::path handoffSupportPath() const = 0;
    // The application as the hosted Lightroom route sees it.
    virtual RatingsTransferHost &ratingsTransferHost() = 0;

Q_SIGNALS:
    void rootPathChanged();
    void projectChanged();
    void databaseChanged();
    void isCleanupWorkingChanged();
    void scanProgressChanged();
    void previewProgressChanged();
    void optionalCapabilityWorkInProgressChanged();
    void storedRouteChanged();
};

} // namespace quillmere
