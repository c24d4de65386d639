/*
 * Turns the published run and scan records, plus the flags for other work, into the page's
 * decisions and texts. The model's methods only read, so the same inputs give the same answers.
 * Numbers are made into text by the free functions below, which cope with zero, negative and
 * non-finite values. The one function that changes anything is the settings save, which writes the
 * database first and then publishes the outcome through the host.
 */
#include "previews/PreviewProgressModel.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "previews/PreviewPageHost.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace quillmere {

namespace {

// Upper limit for an estimate, so that a huge but finite number of seconds still fits the cast to
// qint64.
constexpr double tenYearsInSeconds = 315'576'000.0;

QString decimal(qint64 value)
{
    return QString::number(value);
}

int barNumber(qint64 value)
{
    // Qt's progress bar counts in int, so larger counts are capped at INT_MAX instead of wrapping
    // round to a negative value.
    return static_cast<int>(std::min<qint64>(value, INT_MAX));
}

} // namespace

bool PreviewProgressModel::showsNoPhotographsNotice() const
{
    return m_scan.didFinish && !m_scan.isRunning && !m_scan.error && m_scan.totalFound == 0 && !m_run.canContinue;
}

bool PreviewProgressModel::hasRunActivity() const
{
    return m_run.isRunning || m_run.total > 0 || m_run.wasCancelled || m_run.message.has_value()
        || m_run.error.has_value();
}

bool PreviewProgressModel::generationBlocked() const
{
    // An empty scan blocks the button as well, unless earlier previews can still be culled.
    return m_scan.isRunning || showsNoPhotographsNotice() || m_other.catalogueWork || m_other.managingStorage
        || m_other.syncing || m_other.cleanupWorking || m_other.optionalCapabilityWork;
}

bool PreviewProgressModel::generationMayStart() const
{
    return !(m_other.syncing || m_other.cleanupWorking || m_other.catalogueWork || m_other.managingStorage
             || m_other.closingProject || m_other.optionalCapabilityWork);
}

bool PreviewProgressModel::settingsLocked() const
{
    return m_run.isRunning || m_other.syncing || m_other.cleanupWorking || m_other.optionalCapabilityWork;
}

QString PreviewProgressModel::statusTitle() const
{
    if (m_run.isRunning)
        return QStringLiteral("Building your previews");
    // A cancelled run keeps this title even when some photographs failed; the tone weighs the two
    // the other way round.
    if (m_run.wasCancelled)
        return QStringLiteral("Preview generation stopped");
    if (m_run.failed > 0)
        return m_run.done != 0 ? QStringLiteral("Completed with some failures")
                               : QStringLiteral("Preview generation failed");
    return QStringLiteral("Preview session");
}

PreviewStatusTone PreviewProgressModel::statusTone() const
{
    // Failures outrank a cancel here. With failed 3 and done 0 the tone is warning while the run
    // goes on and failure once it has ended; a single success keeps it at warning.
    if (m_run.failed > 0)
        return m_run.isRunning || m_run.done != 0 ? PreviewStatusTone::warning : PreviewStatusTone::failure;
    if (m_run.wasCancelled)
        return PreviewStatusTone::warning;
    return PreviewStatusTone::accent;
}

QString PreviewProgressModel::pauseButtonText() const
{
    return m_paused ? QStringLiteral("Resume") : QStringLiteral("Pause");
}

bool PreviewProgressModel::showsStartCulling() const
{
    return !m_run.isRunning && m_run.canContinue;
}

PreviewProgressLines PreviewProgressModel::progressLines() const
{
    const PreviewProgress &p = m_run;
    PreviewProgressLines lines;
    if (p.canContinue && !p.isRunning) {
        const bool clean = p.failed <= 0;
        lines.readyText = clean ? QStringLiteral("Ready to cull") : QStringLiteral("Ready previews available");
        lines.readySymbol = clean ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.circle");
    }
    // Before the work list is known there is nothing to count.
    const bool listing = p.isRunning && p.total == 0;
    // Exactly one of these three flags ends up true, and finishing wins over preparing.
    lines.finishing = p.isFinalizing;
    lines.preparing = !p.isFinalizing && listing;
    lines.showsLines = !p.isFinalizing && !listing;
    if (!lines.showsLines)
        return lines;

    const qint64 completed = p.completedCount();
    // With no total the range is 0 to 1 at value 0, because Qt shows a bar whose range is 0 to 0
    // as busy.
    lines.barMaximum = p.total < 1 ? 1 : barNumber(p.total);
    lines.barValue = p.total < 1 ? 0 : barNumber(completed);
    lines.accessibilityValue = decimal(completed) + QStringLiteral(" of ") + decimal(p.total) + QStringLiteral("; ")
        + decimal(p.done) + QStringLiteral(" succeeded, ") + decimal(p.failed) + QStringLiteral(" failed");
    lines.processed = decimal(completed) + QStringLiteral(" / ") + decimal(p.total) + QStringLiteral(" processed");
    lines.rate = previewRateText(p.rateImagesPerSecond);
    lines.succeeded = QStringLiteral("Succeeded: ") + decimal(p.done);
    lines.failed = QStringLiteral("Failed: ") + decimal(p.failed);
    lines.failedHighlighted = p.failed >= 1;
    // A finished or cancelled run shows no remaining time, though its last rate may still yield
    // one.
    if (const std::optional<double> remaining = p.estimatedSecondsRemaining(); p.isRunning && remaining)
        lines.remaining = QStringLiteral("≈ ") + previewRemainingText(*remaining) + QStringLiteral(" remaining");
    if (p.isRunning && !p.currentFile.isEmpty())
        lines.currentFile = p.currentFile;
    lines.pausedLine = m_paused;
    lines.cancelledLine = p.wasCancelled;
    // The cancelled line already tells the outcome, so the message gives way to it; an error is
    // shown in either case.
    if (!p.wasCancelled)
        lines.message = p.message;
    lines.error = p.error;
    return lines;
}

QString previewRateText(double imagesPerSecond)
{
    // Written as a negated comparison so that NaN also gives an empty text.
    if (!(imagesPerSecond > 0))
        return {};
    // Always a full stop as the decimal mark.
    return QString::number(imagesPerSecond, 'f', 1) + QStringLiteral(" images/sec");
}

QString previewRemainingText(double seconds)
{
    if (!std::isfinite(seconds) || !(seconds > 0))
        return QStringLiteral("0s");
    // Rounded before the unit is chosen, so 59.6 becomes 60 and reads "1m 0s", not "60s".
    const auto s = static_cast<qint64>(std::round(std::min(seconds, tenYearsInSeconds)));
    if (s < 60)
        return QString::number(s) + QStringLiteral("s");
    if (s < 3600)
        return QString::number(s / 60) + QStringLiteral("m ") + QString::number(s % 60) + QStringLiteral("s");
    // Seconds are dropped from an hour up: 7830 gives 2 hours and 630 / 60 = 10 minutes, "2h 10m".
    return QString::number(s / 3600) + QStringLiteral("h ") + QString::number((s % 3600) / 60) + QStringLiteral("m");
}

QString previewFailuresTitle(std::size_t count)
{
    return QStringLiteral("Failed files (") + decimal(static_cast<qint64>(count)) + QStringLiteral(")");
}

void savePreviewNativeLongEdge(PreviewPageHost &host, qint64 value)
{
    if (!host.project() || !host.database())
        return;
    // The change is made on a copy, so the host keeps the stored row until the write has
    // succeeded.
    ProjectRecord copy = *host.project();
    copy.previewNativeLongEdge = value;
    copy.updatedAt = catalogueNow();
    const std::shared_ptr<AppDatabase> database = host.database();
    auto written =
        database->dbWriter().write([copy](CatalogueConnection &db) { return RecordStore::update(db, copy); });
    if (written) {
        host.setProject(copy);
        // Starts from the current record so that the run's counters and messages survive; only the
        // error changes.
        PreviewProgress progress = host.previewProgress();
        progress.error.reset();
        host.setPreviewProgress(std::move(progress));
    } else {
        PreviewProgress progress = host.previewProgress();
        progress.error = QStringLiteral("Could not save preview settings: ") + written.error().message();
        host.setPreviewProgress(std::move(progress));
    }
}

} // namespace quillmere
