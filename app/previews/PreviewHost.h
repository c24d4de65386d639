#pragma once

#include "previews/PreviewProgress.h"

#include <QUuid>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere {

class CatalogueWorkGate;

// What a preview run reads and changes of the application state: the busy
// indicators that refuse a start, the published progress record, the open
// project and the cleanup service's last message. The application state
// implements it; every call is made on the main thread.
class PreviewHost {
public:
    virtual ~PreviewHost() = default;

    // What holds a run back, and where the run's own ticket is taken.
    virtual CatalogueWorkGate &catalogueWork() const = 0;

    virtual const PreviewProgress &previewProgress() const = 0;
    // Publishes a new record in place of the current one.
    virtual void setPreviewProgress(const PreviewProgress &progress) = 0;

    // The identifier of the open project, absent when none is open.
    virtual std::optional<std::string> openProjectID() const = 0;
    virtual void clearCleanupMessage() = 0;

    // Tells the shared image cache that the file at this path was replaced.
    // Unlike the rest, callable from a run's work items on any thread.
    virtual void invalidateCachedImage(const std::string &path) = 0;
};

// The throttled route of a run's progress to the published record: made per
// run, it copies counts into the record only while the open project and the
// record's operation identifier are still the run's.
class PreviewProgressReporter {
public:
    PreviewProgressReporter(PreviewHost *host, std::string projectID, QUuid operationID)
        : m_host(host), m_projectID(std::move(projectID)), m_operationID(operationID)
    {
    }

    // Main thread only.
    void reportPreview(std::int64_t done, std::int64_t failed, std::int64_t total, const QString &currentFile,
                       double rate) const
    {
        if (!m_host || m_host->openProjectID() != m_projectID)
            return;
        PreviewProgress progress = m_host->previewProgress();
        if (progress.operationID != m_operationID)
            return;
        progress.done = done;
        progress.failed = failed;
        progress.total = total;
        progress.currentFile = currentFile;
        progress.rateImagesPerSecond = rate;
        m_host->setPreviewProgress(progress);
    }

    // Whether a report of these counts, made at `now`, passes the run's
    // throttle: at most one per 50 ms, except that the final one (done +
    // failed == total) always passes. Any thread. Monotonic: a clock change
    // must neither flood the page nor silence it.
    bool admit(std::int64_t done, std::int64_t failed, std::int64_t total,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
    {
        std::lock_guard guard(m_lock);
        if (!m_lastReport || now - *m_lastReport >= minimumInterval) {
            m_lastReport = now;
            return true;
        }
        return done + failed == total;
    }

    static constexpr std::chrono::milliseconds minimumInterval{50};

private:
    PreviewHost *m_host;
    std::string m_projectID;
    QUuid m_operationID;
    std::mutex m_lock; // guards m_lastReport
    std::optional<std::chrono::steady_clock::time_point> m_lastReport;
};

} // namespace quillmere
