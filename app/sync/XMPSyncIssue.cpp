#include "sync/XMPSyncRecords.h"

#include "catalogue/CatalogueConnection.h"

#include <QDateTime>
#include <QStringList>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

namespace quillmere {

namespace {

QString isoSeconds(Timestamp time)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

const char *const recordedIssuesSQL = "SELECT l.*, i.relative_path AS image_relative_path\n"
                                      "FROM images i JOIN ratings r ON r.image_id = i.id\n"
                                      "JOIN sync_log l ON l.rowid = (\n"
                                      "    SELECT rowid FROM sync_log WHERE image_id = i.id\n"
                                      "    ORDER BY created_at DESC, rowid DESC LIMIT 1\n"
                                      ")\n"
                                      "WHERE i.project_id = ? AND r.sync_status IN ('failed', 'dirty')\n"
                                      "  AND (l.action = 'failed' OR r.sync_status = 'failed'\n"
                                      "       OR l.message LIKE '%newer change remains pending%')\n"
                                      "ORDER BY l.created_at DESC, i.relative_path, l.id";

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
    try {
        SQLite::Statement statement(db.sqlite(), recordedIssuesSQL);
        statement.bind(1, projectID);
        std::vector<XMPSyncIssue> issues;
        std::optional<RowLayout> layout;
        while (statement.executeStep()) {
            if (!layout)
                layout.emplace(statement);
            const Row row(statement, *layout);
            issues.push_back(fromLogEntry(SyncLogRecord::fromRow(row), row.text("image_relative_path")));
        }
        return issues;
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e));
    } catch (const RowDecodingFailure &failure) {
        return std::unexpected(AppDatabaseError::decodingError(failure.column, failure.detail));
    }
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
    blocks.push_back(QStringLiteral("Quillmere XMP sync issues (%1)").arg(issues.size()));
    for (const XMPSyncIssue &issue : issues)
        blocks.push_back(detailText(issue));
    return blocks.join(QStringLiteral("\n\n"));
}

} // namespace quillmere
