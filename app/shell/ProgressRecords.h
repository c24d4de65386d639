#pragma once

#include "scanning/FileScanner.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <array>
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

// The stages of an opening, in order; the raw values are their positions.
enum class ProjectOpenStage { catalogue = 0, paths = 1, sources = 2, previews = 3, finishing = 4 };

inline constexpr std::array<ProjectOpenStage, 5> allProjectOpenStages = {
    ProjectOpenStage::catalogue, ProjectOpenStage::paths, ProjectOpenStage::sources, ProjectOpenStage::previews,
    ProjectOpenStage::finishing,
};

int rawValue(ProjectOpenStage stage);
// None for any value outside 0-4.
std::optional<ProjectOpenStage> projectOpenStageFromRawValue(int raw);

// One progress step of an opening; made on background threads too.
struct ProjectOpenUpdate {
    ProjectOpenStage stage = ProjectOpenStage::catalogue;
    qint64 completed = 0;
    std::optional<qint64> total; // absent while not yet known (differs from 0)
    QString currentPath;

    friend bool operator==(const ProjectOpenUpdate &, const ProjectOpenUpdate &) = default;
};

// The opening in progress, as the opening page shows it. The opening flow
// makes the first one; id and rootPath never change afterwards.
struct ProjectOpeningProgress {
    ProjectOpeningProgress(QUuid id, QString rootPath, QDateTime startedAt, QDateTime updatedAt,
                           ProjectOpenUpdate update, bool isCancelling)
        : m_id(id), m_rootPath(std::move(rootPath)), startedAt(std::move(startedAt)),
          updatedAt(std::move(updatedAt)), update(std::move(update)), isCancelling(isCancelling)
    {
    }

    const QUuid &id() const { return m_id; }
    const QString &rootPath() const { return m_rootPath; }

private:
    QUuid m_id;
    QString m_rootPath;

public:
    QDateTime startedAt;
    QDateTime updatedAt;
    ProjectOpenUpdate update;
    bool isCancelling = false;
};

} // namespace quillmere
