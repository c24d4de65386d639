/*
 * Runs SQL over the images table on the connection it is given and hands database errors back as
 * values. Whole-record reads go through RecordStore::fetch, single numbers through fetchInteger
 * and project-wide updates through execute. fetchIdentities, jpegRelativePaths and TimeTouch drive
 * a statement themselves, and so catch SQLite's exceptions on their own. No function here begins
 * or commits a transaction: whether several calls succeed or fail together is up to the caller,
 * for instance by making them in one DatabaseWriter closure.
 */
#include "catalogue/ImageQueries.h"

#include "catalogue/OriginalJPEGSource.h"
#include "catalogue/RecordStore.h"
#include "catalogue/ValueSets.h"

#include <QStringList>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <span>

namespace quillmere::ImageQueries {

std::expected<std::vector<ImageRecord>, AppDatabaseError> fetchForProject(CatalogueConnection &db,
                                                                          const std::string &projectID)
{
    const std::vector<DatabaseValue> arguments = {projectID};
    return RecordStore::fetch<ImageRecord>(db, "SELECT * FROM images WHERE project_id = ?", arguments);
}

std::expected<std::vector<ImageRecord>, AppDatabaseError> fetchForProjectByPath(CatalogueConnection &db,
                                                                                const std::string &projectID)
{
    // A span over this one local stands in for a one-element vector, so the value has to stay in
    // scope until fetch returns.
    const DatabaseValue project(projectID);
    return RecordStore::fetch<ImageRecord>(db, "SELECT * FROM images WHERE project_id = ?1 ORDER BY relative_path ASC",
                                           std::span(&project, 1));
}

std::expected<std::vector<ImageRecord>, AppDatabaseError> fetchByIDPrefix(CatalogueConnection &db,
                                                                          const std::string &prefix)
{
    // Comparing with substr, not LIKE, keeps "%" and "_" in the prefix literal. substr counts
    // characters and size() counts bytes, which agree for ASCII such as the hex identifiers. An
    // empty prefix equals the empty substring of any identifier, so it matches whatever rows come
    // first. No project is asked for: the search covers the whole table.
    const std::vector<DatabaseValue> arguments = {std::int64_t(prefix.size()), prefix};
    return RecordStore::fetch<ImageRecord>(db, "SELECT * FROM images WHERE substr(id, 1, ?) = ? LIMIT 2", arguments);
}

std::expected<std::vector<ImageRecord>, AppDatabaseError> fetchWithSyncStatus(CatalogueConnection &db,
                                                                              const std::string &projectID,
                                                                              std::string_view status,
                                                                              std::string_view otherStatus)
{
    const std::vector<DatabaseValue> arguments = {projectID, std::string(status), std::string(otherStatus)};
    // Selecting i.* keeps the columns of ratings out of the row that ImageRecord decodes. The
    // inner join drops photographs without a ratings row.
    return RecordStore::fetch<ImageRecord>(db,
                                           "SELECT i.* FROM images i\nJOIN ratings r ON r.image_id = i.id\n"
                                           "WHERE i.project_id = ? AND r.sync_status IN (?, ?)",
                                           arguments);
}

// The rows are read in the table's order, not looked up one by one through
// the project's index: a catalogue holds one project, all of whose rows are
// wanted, and a seek for every row costs more than the rows themselves.
std::expected<std::vector<ImageRecord>, AppDatabaseError> fetchIdentities(CatalogueConnection &db,
                                                                          const std::string &projectID)
{
    try {
        // Built once, on the first call, from the same column list that fromIdentityRow reads by,
        // so the query and the decoding cannot drift apart.
        static const std::string sql = [] {
            std::string text = "SELECT ";
            for (std::size_t i = 0; i < ImageRecord::identityColumns.size(); ++i)
                text.append(i ? ", " : "").append(ImageRecord::identityColumns[i]);
            return text + " FROM images NOT INDEXED WHERE project_id = ?1";
        }();
        RecordStore::detail::PreparedRead statement(db, sql);
        const DatabaseValue project = projectID;
        statement.bind(std::span(&project, 1));
        std::vector<ImageRecord> rows;
        std::optional<RowLayout> layout;
        while (statement.step()) {
            // The layout is worked out at the first row and reused for the rest, as the columns
            // stay the same for the whole statement. With no rows it is not built, and the result
            // is an empty vector.
            if (!layout)
                layout.emplace(statement.get());
            rows.push_back(ImageRecord::fromIdentityRow(Row(statement.get(), *layout)));
        }
        return rows;
    } catch (const RowDecodingFailure &failure) {
        // A value that does not decode is reported with its table and column, apart from errors
        // SQLite itself raises.
        return std::unexpected(AppDatabaseError::decodingError("images." + failure.column, failure.detail));
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e));
    }
}

std::expected<std::optional<std::int64_t>, AppDatabaseError> countForProject(CatalogueConnection &db,
                                                                             const std::string &projectID)
{
    const std::vector<DatabaseValue> project = {projectID};
    return db.fetchInteger("SELECT COUNT(*) FROM images WHERE project_id = ?", project);
}

std::expected<std::optional<std::int64_t>, AppDatabaseError> anyStored(CatalogueConnection &db)
{
    // EXISTS stops at the first row it finds, where a count would go through the whole table.
    return db.fetchInteger("SELECT EXISTS (SELECT 1 FROM images)");
}

std::expected<bool, AppDatabaseError> holdsOtherProjects(CatalogueConnection &db, const std::string &projectID)
{
    const DatabaseValue project = projectID;
    // IS NOT also counts a row whose project_id is NULL as foreign; with <> the comparison would
    // give NULL and the row would be passed over.
    auto foreign =
        db.fetchInteger("SELECT EXISTS (SELECT 1 FROM images WHERE project_id IS NOT ?1)", std::span(&project, 1));
    if (!foreign)
        return std::unexpected(foreign.error());
    // Without a value the answer leans to "yes, there are others", so a caller does not take the
    // catalogue for this project's alone.
    return foreign->value_or(1) != 0;
}

std::expected<QSet<QString>, AppDatabaseError> jpegRelativePaths(CatalogueConnection &db, const std::string &projectID)
{
    // Only the path of the JPEG rows, not whole records: a re-scan of a big
    // shoot would otherwise decode every column of every photograph for
    // this. SQLite's lower() folds ASCII letters alone, which is enough:
    // no other letter lower-cases to one of a JPEG extension's.
    static const std::string sql = [] {
        // A QSet's order can change from run to run; sorting gives the same SQL text each time.
        QStringList extensions = supportedJPEGExtensions().values();
        extensions.sort();
        std::string text = "SELECT relative_path FROM images WHERE project_id = ?1 AND lower(extension) IN (";
        for (qsizetype i = 0; i < extensions.size(); ++i)
            text += (i ? ", '" : "'") + extensions[i].toStdString() + "'";
        return text + ")";
    }();
    try {
        SQLite::Statement &statement = db.cachedStatement(sql);
        StatementResetGuard reset(statement);
        statement.bind(1, projectID);
        QSet<QString> paths;
        while (statement.executeStep()) {
            const SQLite::Column path = statement.getColumn(0);
            // The bytes belong to SQLite and last only until the next step, so they are copied
            // into a QString at once.
            paths.insert(QString::fromUtf8(static_cast<const char *>(path.getBlob()), path.getBytes()));
        }
        return paths;
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading the catalogued JPEGs"));
    }
}

std::expected<int, AppDatabaseError> touchProject(CatalogueConnection &db, const std::string &projectID, Timestamp now)
{
    const DatabaseValue touch[] = {formatDatabaseTimestamp(now), projectID};
    return db.execute("UPDATE images SET updated_at = ?1 WHERE project_id = ?2", touch);
}

// Prepares the statement on the first call and binds it afresh on later ones. The object holds a
// reference to the connection and a pointer to its cached statement, so it must not outlive the
// connection.
std::expected<void, AppDatabaseError> TimeTouch::operator()(const std::string &id, Timestamp time)
{
    try {
        if (!m_statement)
            m_statement = &m_db.cachedStatement("UPDATE images SET updated_at = ?1 WHERE id = ?2");
        m_statement->bind(1, formatDatabaseTimestamp(time));
        m_statement->bind(2, id);
        const int rows = m_statement->exec();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so
        // without this the next call would fail. The row count is taken first; a row that already
        // held this time still counts as 1, so 0 means the identifier is unknown.
        m_statement->tryReset();
        if (rows == 0)
            return std::unexpected(AppDatabaseError::recordNotFound("images", id));
        return {};
    } catch (const SQLite::Exception &e) {
        // m_statement is still null when preparing it was what threw.
        if (m_statement)
            m_statement->tryReset();
        return std::unexpected(AppDatabaseError::fromSQLite(e, "updating images"));
    }
}

std::expected<int, AppDatabaseError> resetPreviewStatuses(CatalogueConnection &db, const std::string &projectID,
                                                          Timestamp now)
{
    const DatabaseValue imageValues[] = {std::string(toString(ImageStatus::previewReady)),
                                         std::string(toString(ImageStatus::previewQueued)),
                                         std::string(toString(ImageStatus::failed)),
                                         std::string(toString(ImageStatus::discovered)),
                                         toDatabaseValue(now),
                                         projectID};
    // The status test sits in CASE and not in WHERE because the other two columns change for the
    // whole project: a "failed" row becomes "discovered", while a "missing" one keeps its status
    // but still loses its error message and gets the new time. The numbers ?1 to ?6 follow the
    // order of imageValues.
    return db.execute("UPDATE images SET status = CASE WHEN status IN (?1, ?2, ?3) THEN ?4 ELSE status END, "
                      "error_message = NULL, updated_at = ?5 WHERE project_id = ?6",
                      imageValues);
}

} // namespace quillmere::ImageQueries
