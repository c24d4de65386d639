/*
 * Reads at most two projects from a catalogue, either as full records over an open connection or
 * as bare identifiers from a database file opened just for that. Two rows are enough to tell none,
 * one and several apart without reading the whole table. Neither query sorts, so callers can't
 * rely on which two they get.
 */
#include "catalogue/ProjectQueries.h"

#include "catalogue/RecordStore.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

namespace quillmere::ProjectQueries {

std::expected<std::vector<ProjectRecord>, AppDatabaseError> fetchFirstTwo(CatalogueConnection &db)
{
    return RecordStore::fetch<ProjectRecord>(db, "SELECT * FROM projects LIMIT 2");
}

std::expected<std::vector<std::string>, AppDatabaseError> readIdentifiers(const FileDescriptor &folder,
                                                                          const std::string &name,
                                                                          const std::filesystem::path &catalogue,
                                                                          int busyTimeoutMs)
{
    std::vector<std::string> ids;
    try {
        // Closed when it goes out of scope; SQLiteCpp ignores a failed close.
        SQLite::Database db = openInHeldFolder(folder, name, catalogue, SQLite::OPEN_READONLY, busyTimeoutMs);
        // Declared after the database so that it is destroyed first, finalizing the statement
        // before the connection closes.
        SQLite::Statement query(db, "SELECT id FROM projects LIMIT 2");
        while (query.executeStep()) {
            const SQLite::Column column = query.getColumn(0);
            // A NULL identifier becomes an empty string instead of being skipped, so the number of
            // entries still matches the rows read.
            ids.push_back(column.isNull() ? std::string() : column.getString());
        }
    } catch (const SQLite::Exception &e) {
        // A failure while stepping also lands here, and an identifier already read is not
        // returned.
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading the project identity"));
    }
    return ids;
}

} // namespace quillmere::ProjectQueries
