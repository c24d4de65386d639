#pragma once

#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace quillmere {

class ScanHost;

// The throttled bridge from a background run to the scan host's progress
// record. One per run; callable from any thread. Each report that passes
// the throttle is delivered on the main thread, where it is applied only
// while the open project and the record's operation are still the run's.
class ProgressReporter {
public:
    // Throttling measures elapsed time, so it runs on a monotonic clock: a
    // wall clock set back would hold reports back, one set forward would let
    // a burst through.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds minimumInterval{50};

    ProgressReporter(ScanHost &host, QString projectID, QUuid operationID, Clock clock = {});
    ProgressReporter(const ProgressReporter &) = delete;
    ProgressReporter &operator=(const ProgressReporter &) = delete;

    const QString &projectID() const { return m_projectID; }
    const QUuid &operationID() const { return m_operationID; }

    // The scan's current item and the number of photographs found. At most
    // one report per 50 ms passes; the first always does. A report reaching
    // the main thread after the scan finished changes nothing, so the final
    // counts stay.
    // With foldersScanned, the report also carries the folders entered so far.
    void reportScan(const QString &text, qint64 count, std::optional<qint64> foldersScanned = std::nullopt);

private:
    bool admit(std::optional<std::chrono::steady_clock::time_point> &last);

    ScanHost *m_host;
    QString m_projectID;
    QUuid m_operationID;
    Clock m_clock;
    std::mutex m_lock; // guards the time below and nothing else
    // Preview runs report through their own throttle (PreviewProgressReporter).
    std::optional<std::chrono::steady_clock::time_point> m_lastScanReport;
};

} // namespace quillmere
