#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace quillmere {

// One image a preview run could not finish. Identified by imageID.
struct PreviewFailureDetail {
    QString imageID;
    QString relativePath;
    QString message;

    const QString &id() const { return imageID; }
    friend bool operator==(const PreviewFailureDetail &, const PreviewFailureDetail &) = default;
};

struct PreviewProgress {
    std::optional<QUuid> operationID;
    bool isRunning = false;
    bool isFinalizing = false;
    bool paused = false;
    qint64 total = 0;
    qint64 done = 0;
    qint64 failed = 0;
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

    // Images handled so far (done and failed), kept within 0 and total even
    // when the counters disagree.
    qint64 completedCount() const;
    // Seconds until every image is handled at the measured rate; none while
    // there is nothing to handle or no usable rate.
    std::optional<double> estimatedSecondsRemaining() const;
};

} // namespace quillmere
