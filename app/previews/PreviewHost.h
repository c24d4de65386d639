#pragma once

#include "shell/ProgressRecords.h"

#include <QUuid>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere {

// What a preview run reads and changes of the application state: the busy
// indicators that refuse a start, the published progress record, the open
// project and the cleanup service's last message. The application state
// implements it; every call is made on the main thread.
class PreviewHost {
public:
    virtual ~PreviewHost() = default;

    virtual bool isClosingProject() const = 0;
    virtual int coreCatalogWorkCount() const = 0;
    virtual bool isManagingStorage() const = 0;
    virtual bool optionalCapabilityWorkInProgress() const = 0;

    virtual const PreviewProgress &previewProgress() const = 0;
    // Publishes a new record in place of the current one.
    virtual void setPreviewProgress(const PreviewProgress &progress) = 0;

    // The identifier of the open project, absent when none is open.
    virtual std::optional<std::string> openProjectID() const = 0;
    virtual void clearCleanupMessage() = 0;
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

    // The throttle of the run's reports. Monotonic: a clock change must
    // neither flood the page nor silence it.
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> lastPreviewReport;

private:
    PreviewHost *m_host;
    std::string m_projectID;
    QUuid m_operationID;
};

} // namespace quillmere
