#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One photograph a preview run could not process, with enough to find it.
struct PreviewFailureDetail {
    std::string imageID;
    std::string relativePath;
    QString message;

    friend bool operator==(const PreviewFailureDetail &, const PreviewFailureDetail &) = default;
};

// The progress record of a preview run that the application state publishes
// and the Generate page shows. A run replaces it when it starts and then only
// changes fields of the record that still carries its operation identifier.
struct PreviewProgress {
    std::optional<QUuid> operationID;
    bool isRunning = false;
    bool isFinalizing = false;
    bool paused = false;
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::optional<QDateTime> startTime;
    QString currentFile;
    double rateImagesPerSecond = 0;
    bool wasCancelled = false;
    bool canContinue = false;
    std::vector<PreviewFailureDetail> failureDetails;
    std::optional<QString> diagnosticLogPath;
    std::optional<QString> diagnosticWarning;
    std::optional<QString> message;
    std::optional<QString> error;

    // done + failed, each clamped into what the total allows.
    std::int64_t completedCount() const;
    // Seconds left at the current rate; absent without a total or a usable rate.
    std::optional<double> estimatedSecondsRemaining() const;

    friend bool operator==(const PreviewProgress &, const PreviewProgress &) = default;
};

} // namespace quillmere
