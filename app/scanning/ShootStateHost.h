#pragma once

#include "catalogue/ProjectRecord.h"
#include "scanning/ScanProgress.h"

#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>

namespace quillmere {

class AppDatabase;
class CatalogueWorkGate;

// What every workflow page reads of the application state: the open shoot,
// the published scan record and the busy indicators that disable its
// actions; the catalogue-work gate answers, and announces, whether work is
// counted, storage managed or the project closing. Each signal announces a
// change of the value of the same name (previewProgressChanged that of the
// published preview record, which the pages above scanning read). The
// application state implements it; main thread only.
class ShootStateHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ShootStateHost() override;

    virtual const std::optional<std::filesystem::path> &rootPath() const = 0;
    virtual const std::optional<ProjectRecord> &project() const = 0;
    virtual const std::shared_ptr<AppDatabase> &database() const = 0;

    virtual const ScanProgress &scanProgress() const = 0;
    // The gate every catalogue operation holds a ticket of from start to end.
    virtual CatalogueWorkGate &catalogueWork() const = 0;
    virtual bool optionalCapabilityWorkInProgress() const = 0;

Q_SIGNALS:
    void rootPathChanged();
    void projectChanged();
    void databaseChanged();
    void scanProgressChanged();
    void previewProgressChanged();
    void optionalCapabilityWorkInProgressChanged();
};

} // namespace quillmere
