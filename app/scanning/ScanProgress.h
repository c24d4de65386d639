#pragma once

#include "scanning/FileScanner.h"

#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace quillmere {

// Progress of a scan as the Scan page shows it. A fresh record (all fields at
// their defaults) is installed at start-up, on every reset and for each newly
// opened shoot.
struct ScanProgress {
    std::optional<QUuid> operationID; // the run that owns the record
    bool isRunning = false;
    bool didFinish = false;
    qint64 totalFound = 0;
    qint64 processed = 0;
    QString currentPath;
    qint64 foldersScanned = 0;
    qint64 existingXMPCount = 0;
    qint64 importedRatingCount = 0;
    qint64 unsupportedCount = 0;
    qint64 jpegCompanionCount = 0;
    qint64 jpegCount = 0;
    qint64 changedSinceLastScanCount = 0;
    qint64 missingSinceLastScanCount = 0;
    std::vector<ScanIssue> warnings;
    // Failure text of the last scan, or of a failed opening.
    std::optional<QString> error;
};

} // namespace quillmere
