#pragma once

#include "scanning/ScanProgress.h"

#include <optional>
#include <string>

class QObject;

namespace quillmere {

class CatalogueWorkGate;

// What a scan reads and changes of the application state: the busy indicators
// that refuse a start, the published progress record and the open project.
// The application state implements it; every call is made on the main thread.
class ScanHost {
public:
    virtual ~ScanHost() = default;

    // The main-thread object that reports from the scan's threads are
    // delivered through.
    virtual QObject *context() = 0;

    // Whether the project is closing, its storage managed or catalogue work
    // counted.
    virtual CatalogueWorkGate &catalogueWork() const = 0;

    virtual const ScanProgress &scanProgress() const = 0;
    // Publishes a new record in place of the current one.
    virtual void setScanProgress(ScanProgress progress) = 0;

    // The identifier of the open project, absent when none is open.
    virtual std::optional<std::string> openProjectID() const = 0;

    // Tells the shared image cache that the file at this path was replaced
    // or deleted. Unlike the rest, callable from the scan's own thread.
    virtual void invalidateCachedImage(const std::string &path) = 0;
};

} // namespace quillmere
