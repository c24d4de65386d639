#pragma once

#include "catalogue/ProjectRecord.h"

#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>

namespace quillmere {

class AppDatabase;
class CatalogueWorkGate;

// What the Lightroom transfer page reads and changes of the application
// state: the open shoot, the busy check that refuses a start, and the
// core-catalogue work a transfer holds from its start to its end, so that
// closing the project waits for it. The application state implements it;
// main thread only.
class RatingsTransferHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~RatingsTransferHost() override;

    virtual const std::optional<ProjectRecord> &project() const = 0;
    virtual const std::optional<std::filesystem::path> &rootPath() const = 0;
    virtual const std::shared_ptr<AppDatabase> &database() const = 0;
    virtual bool isIdle() const = 0;
    // The gate a transfer holds a ticket of from start to end; it also
    // answers whether the project is closing.
    virtual CatalogueWorkGate &catalogueWork() const = 0;

Q_SIGNALS:
    void projectChanged();
    void rootPathChanged();
};

} // namespace quillmere
