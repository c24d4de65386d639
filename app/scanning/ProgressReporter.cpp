/*
 * Takes progress reports on the calling thread, drops those that follow the last admitted one too
 * closely, and queues the rest to the host's context object. The queued step checks project,
 * operation and run state at delivery, then changes a copy of the host's record and publishes it
 * whole.
 */
#include "scanning/ProgressReporter.h"

#include "scanning/ScanHost.h"

#include <QMetaObject>

namespace quillmere {

namespace {

// The delivered report belongs to the open project.
bool isCurrentProject(const ScanHost &host, const QString &projectID)
{
    const auto open = host.openProjectID();
    return open && QString::fromStdString(*open) == projectID;
}

} // namespace

ProgressReporter::ProgressReporter(ScanHost &host, QString projectID, QUuid operationID, Clock clock)
    : m_host(&host), m_projectID(std::move(projectID)), m_operationID(operationID),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

bool ProgressReporter::admit(std::optional<std::chrono::steady_clock::time_point> &last)
{
    // Read before the lock is taken, so a thread that had to wait may hold a time older than the
    // stored one; the negative difference counts as too soon.
    const auto now = m_clock();
    std::lock_guard guard(m_lock);
    if (last && now - *last < minimumInterval)
        return false;
    // Only an admitted report moves the time: with one every 20 ms, those at 0, 60 and 120 ms
    // pass. Refused ones are not kept for later.
    last = now;
    return true;
}

void ProgressReporter::reportScan(const QString &text, qint64 count, std::optional<qint64> foldersScanned)
{
    if (!admit(m_lastScanReport))
        return;
    // The queued step captures this pointer and copies of the members, not the reporter, which may
    // be gone when it runs. The host must still exist then.
    ScanHost *state = m_host;
    QMetaObject::invokeMethod(
        state->context(),
        [state, projectID = m_projectID, operationID = m_operationID, text, count, foldersScanned] {
            if (!isCurrentProject(*state, projectID))
                return;
            const ScanProgress &current = state->scanProgress();
            if (current.operationID != operationID)
                return;
            // Reports travel separately from the run's outcome; one that
            // lands after the outcome would otherwise undo the final counts.
            if (!current.isRunning || current.didFinish)
                return;
            ScanProgress next = current;
            next.currentPath = text;
            next.totalFound = count;
            if (foldersScanned)
                next.foldersScanned = *foldersScanned;
            state->setScanProgress(std::move(next));
        },
        Qt::QueuedConnection);
}

} // namespace quillmere
