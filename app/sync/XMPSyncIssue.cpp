/*
 * Turns sync-log rows into issues and issues into plain text. loadRecorded passes stored rows
 * through fromLogEntry, which a running sync also uses for its own rows; reportText joins the
 * blocks that detailText makes.
 */
#include "sync/XMPSyncRecords.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/SyncStateQueries.h"

#include <QDateTime>
#include <QStringList>

namespace quillmere {

namespace {

QString isoSeconds(Timestamp time)
{
    // floor rounds towards the earlier second even before 1970: half a second before the epoch
    // gives -1, where a plain cast would give 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

} // namespace

XMPSyncIssue XMPSyncIssue::fromLogEntry(const SyncLogRecord &logEntry, const std::string &imagePath,
                                        const std::optional<QString> &extraFailure)
{
    XMPSyncIssue issue;
    issue.id = logEntry.id;
    issue.imagePath = imagePath;
    issue.xmpPath = logEntry.xmpPath;
    issue.createdAt = logEntry.createdAt;
    issue.isFailure = extraFailure.has_value() || logEntry.action == toString(SyncAction::failed);
    QStringList parts;
    if (logEntry.message) {
        const QString message = QString::fromStdString(*logEntry.message);
        // Trimming serves only to detect blank text; the message itself is kept with its spaces. A
        // log message and an extra note end up on separate lines.
        if (!message.trimmed().isEmpty())
            parts.push_back(message);
    }
    if (extraFailure && !extraFailure->trimmed().isEmpty())
        parts.push_back(*extraFailure);
    issue.message = parts.isEmpty() ? QStringLiteral("No error description was recorded.") : parts.join(u'\n');
    return issue;
}

std::expected<std::vector<XMPSyncIssue>, AppDatabaseError> XMPSyncIssue::loadRecorded(CatalogueConnection &db,
                                                                                      const std::string &projectID)
{
    auto recorded = SyncStateQueries::fetchRecordedIssues(db, projectID);
    if (!recorded)
        return std::unexpected(recorded.error());
    std::vector<XMPSyncIssue> issues;
    issues.reserve(recorded->size());
    for (const SyncStateQueries::RecordedIssue &issue : *recorded)
        issues.push_back(fromLogEntry(issue.entry, issue.imageRelativePath));
    return issues;
}

QString XMPSyncIssue::detailText(const XMPSyncIssue &issue)
{
    QStringList lines;
    lines.push_back((issue.isFailure ? QStringLiteral("Failed") : QStringLiteral("Needs attention"))
                    + QStringLiteral(": ") + QString::fromStdString(issue.imagePath));
    lines.push_back(QStringLiteral("Recorded: ") + isoSeconds(issue.createdAt));
    if (issue.xmpPath)
        lines.push_back(QStringLiteral("XMP: ") + QString::fromStdString(*issue.xmpPath));
    lines.push_back(issue.message);
    return lines.join(u'\n');
}

QString XMPSyncIssue::reportText(const std::vector<XMPSyncIssue> &issues)
{
    QStringList blocks;
    // An empty list still yields this heading, with a count of 0.
    blocks.push_back(QStringLiteral("Quillmere XMP sync issues (%1)").arg(issues.size()));
    for (const XMPSyncIssue &issue : issues)
        blocks.push_back(detailText(issue));
    return blocks.join(QStringLiteral("\n\n"));
}

} // namespace quillmere
