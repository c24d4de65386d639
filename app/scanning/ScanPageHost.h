#pragma once

#include "catalogue/ProjectRecord.h"
#include "scanning/ScanProgress.h"

#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>

namespace quillmere {

class AppDatabase;
class ScanHost;

// What the Scan page reads and changes of the application state: the open
// shoot, the published scan record, the busy indicators that disable the
// scan button, and the move on to the Generate step. Each signal announces a
// change of the value of the same name. The application state implements
// it; main thread only.
class ScanPageHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ScanPageHost() override;

    virtual const std::optional<std::filesystem::path> &rootURL() const = 0;
    virtual const std::optional<ProjectRecord> &project() const = 0;
    virtual const std::shared_ptr<AppDatabase> &database() const = 0;

    virtual const ScanProgress &scanProgress() const = 0;
    // Whether the published preview record reports a run.
    virtual bool isPreviewRunning() const = 0;
    virtual qint64 coreCatalogWorkCount() const = 0;
    virtual bool isManagingStorage() const = 0;
    virtual bool isClosingProject() const = 0;
    virtual bool optionalCapabilityWorkInProgress() const = 0;

    // The state as the scan it starts sees it.
    virtual ScanHost &scanHost() = 0;
    // Makes Generate the current workflow step.
    virtual void showGenerateStep() = 0;

Q_SIGNALS:
    void rootURLChanged();
    void projectChanged();
    void databaseChanged();
    void scanProgressChanged();
    void previewProgressChanged();
    void coreCatalogWorkCountChanged();
    void isManagingStorageChanged();
    void isClosingProjectChanged();
    void optionalCapabilityWorkInProgressChanged();
};

} // namespace quillmere
