#include "scanning/ProgressReporter.h"

#include "shell/AppState.h"

#include <QMetaObject>

namespace quillmere {

namespace {

// The delivered report belongs to the open project.
bool isCurrentProject(const AppState &state, const QString &projectID)
{
    return state.project() && QString::fromStdString(state.project()->id) == projectID;
}

} // namespace

ProgressReporter::ProgressReporter(AppState &appState, QString projectID, QUuid operationID, Clock clock)
    : m_appState(&appState), m_projectID(std::move(projectID)), m_operationID(operationID),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

bool ProgressReporter::admit(std::optional<std::chrono::steady_clock::time_point> &last)
{
    const auto now = m_clock();
    std::lock_guard guard(m_lock);
    if (last && now - *last < minimumInterval)
        return false;
    last = now;
    return true;
}

void ProgressReporter::reportScan(const QString &text, qint64 count)
{
    if (!admit(m_lastScanReport))
        return;
    AppState *state = m_appState;
    QMetaObject::invokeMethod(
        state,
        [state, projectID = m_projectID, operationID = m_operationID, text, count] {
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
            state->setScanProgress(std::move(next));
        },
        Qt::QueuedConnection);
}

void ProgressReporter::reportPreview(qint64 done, qint64 failed, qint64 total, const QString &currentFile,
                                     double rate)
{
    bool deliver = false;
    {
        const auto now = m_clock();
        std::lock_guard guard(m_lock);
        if (!m_lastPreviewReport || now - *m_lastPreviewReport >= minimumInterval) {
            m_lastPreviewReport = now;
            deliver = true;
        } else {
            deliver = done + failed == total;
        }
    }
    if (!deliver)
        return;
    AppState *state = m_appState;
    QMetaObject::invokeMethod(
        state,
        [state, projectID = m_projectID, operationID = m_operationID, done, failed, total, currentFile, rate] {
            if (!isCurrentProject(*state, projectID))
                return;
            if (state->previewProgress().operationID != operationID)
                return;
            PreviewProgress next = state->previewProgress();
            next.done = done;
            next.failed = failed;
            next.total = total;
            next.currentFile = currentFile;
            next.rateImagesPerSecond = rate;
            state->setPreviewProgress(std::move(next));
        },
        Qt::QueuedConnection);
}

} // namespace quillmere
