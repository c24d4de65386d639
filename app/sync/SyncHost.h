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
// application: the open shoot, the catalogue-work gate each of a summary, a
// run or a restore holds from start to end and which answers what other work
// keeps them from starting, the stored route choices, and what the Lightroom route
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

    // The gate a summary, a run or a restore holds a ticket of from start
    // to end; it also answers whether the other work the page waits for
    // runs, and says when that may have changed.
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
    void storedRouteChanged();
};

} // namespace quillmere
