#pragma once

// What the Generate page decides from the published records: which layout
// it shows, whether a run may start, whether the settings can be changed,
// and every text of the progress panel. Plain values, no widgets, so each
// decision can be checked on its own.

#include "previews/PreviewProgress.h"
#include "scanning/ScanProgress.h"

#include <QString>

#include <optional>

namespace quillmere {

class PreviewPageHost;

// Work elsewhere in the application that holds a preview run back.
struct PreviewOtherWork {
    bool catalogueWork = false; // core catalogue work admitted now
    bool managingStorage = false;
    bool syncing = false;
    bool cleanupWorking = false;
    bool optionalCapabilityWork = false;
    bool closingProject = false;
};

// The colour the status header and the failure count are drawn in.
enum class PreviewStatusTone { accent, warning, failure };

// The lines of the progress panel for one record.
struct PreviewProgressLines {
    // "Ready to cull" (clean) or "Ready previews available", beside the title.
    std::optional<QString> readyText;
    QString readySymbol;
    bool finishing = false;
    bool preparing = false;
    // The bar and the lines below it; the rest is meaningful only then.
    bool showsLines = false;
    int barMaximum = 1;
    int barValue = 0;
    QString accessibilityValue;
    QString processed;
    QString rate;
    QString succeeded;
    QString failed;
    bool failedHighlighted = false;
    std::optional<QString> remaining;
    std::optional<QString> currentFile;
    bool pausedLine = false;
    bool cancelledLine = false;
    std::optional<QString> message;
    std::optional<QString> error;
};

// The decisions for one moment of the page. It reads the records it is given
// and lives no longer than they do.
class PreviewProgressModel {
public:
    PreviewProgressModel(const PreviewProgress &run, const ScanProgress &scan, PreviewOtherWork other,
                         bool paused = false)
        : m_run(run), m_scan(scan), m_other(other), m_paused(paused)
    {
    }

    // A finished scan found nothing and no earlier previews can be culled.
    bool showsNoPhotographsNotice() const;
    // The run layout (progress panel, settings folded away) instead of the
    // idle one.
    bool hasRunActivity() const;
    // The main button is disabled.
    bool generationBlocked() const;
    // A run may be started now; closing the shoot also refuses one.
    bool generationMayStart() const;
    bool settingsLocked() const;
    QString statusTitle() const;
    PreviewStatusTone statusTone() const;
    QString pauseButtonText() const;
    bool showsStartCulling() const;
    PreviewProgressLines progressLines() const;

private:
    const PreviewProgress &m_run;
    const ScanProgress &m_scan;
    PreviewOtherWork m_other;
    bool m_paused;
};

// "12.3 images/sec"; empty without a positive rate.
QString previewRateText(double imagesPerSecond);
// "42s", "3m 5s" or "2h 10m"; "0s" for nothing left or no finite value.
QString previewRemainingText(double seconds);
// The title of the failed-files group.
QString previewFailuresTitle(std::size_t count);

// Stores a new native-preview long edge (0 off, 1 match the source) in the
// open project's row. On success the project is replaced and the settings
// error cleared; on failure the error is published in the preview record
// and the project stays as stored.
void savePreviewNativeLongEdge(PreviewPageHost &host, qint64 value);

} // namespace quillmere
