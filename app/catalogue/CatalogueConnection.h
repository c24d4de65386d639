#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/Timestamp.h"
#include "platform/FileDescriptor.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace quillmere {

// One value as SQLite stores it: NULL, INTEGER, REAL or TEXT. The catalogue
// holds no blobs.
using DatabaseValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// Encoding of the stored types: booleans as 1 or 0, timestamps as the
// catalogue's date-time text, absent optionals as NULL.
inline DatabaseValue toDatabaseValue(std::monostate)
{
    return {};
}
inline DatabaseValue toDatabaseValue(std::int64_t v)
{
    return v;
}
inline DatabaseValue toDatabaseValue(int v)
{
    return std::int64_t(v);
}
inline DatabaseValue toDatabaseValue(bool v)
{
    return std::int64_t(v ? 1 : 0);
}
inline DatabaseValue toDatabaseValue(double v)
{
    return v;
}
inline DatabaseValue toDatabaseValue(const std::string &v)
{
    return v;
}
inline DatabaseValue toDatabaseValue(std::string_view v)
{
    return std::string(v);
}
inline DatabaseValue toDatabaseValue(const char *v)
{
    return std::string(v);
}
inline DatabaseValue toDatabaseValue(Timestamp v)
{
    return formatDatabaseTimestamp(v);
}
template <class T>
DatabaseValue toDatabaseValue(const std::optional<T> &v)
{
    return v ? toDatabaseValue(*v) : DatabaseValue{};
}

// Binds values to ?1, ?2, ... of a statement, in order.
void bindValues(SQLite::Statement &statement, std::span<const DatabaseValue> values);

// Thrown by Row while decoding; the record layer turns it into
// AppDatabaseError::decoding at its edge.
struct RowDecodingFailure {
    std::string column;
    std::string detail;
};

// Where each column of a statement's result sits, by name. Looked up once per
// statement rather than once per row: a catalogue page reads thousands of rows
// of the same statement.
class RowLayout {
public:
    explicit RowLayout(SQLite::Statement &statement);
    explicit RowLayout(sqlite3_stmt *statement);
    // Only the columns first to end - 1, as when one statement joins the rows
    // of several tables: each record reads its own table's part of the row.
    RowLayout(sqlite3_stmt *statement, int first, int end);

    // The position of the first column of that name, or -1. hint is where the
    // caller expects it (records read their columns in table order) and is
    // moved past the column found.
    int indexOf(std::string_view column, int &hint) const;

private:
    friend class Row;
    // The same for the `ordinal`-th column a row's reader asks for. A record
    // asks for the same names in the same order on every row, often not in
    // the table's order (columns added later sit at its end): what the first
    // row found is kept, so later rows find each column with one compare.
    // Only Row asks, from the one file that defines it inline.
    int indexOf(std::string_view column, int ordinal, int &hint) const;
    void add(std::string name);
    // The lookup of a name not found at its ordinal, kept for later rows
    // when it is the next one asked for.
    int indexOfAsked(std::string_view column, int ordinal, int &hint) const;

    std::vector<std::string> m_names;
    std::vector<bool> m_firstOfName; // no earlier column has the same name
    int m_first = 0;                 // the statement's column of m_names[0]
    struct Found {
        std::string name;
        int index;
    };
    mutable std::vector<Found> m_found; // by ordinal; one thread reads a statement
};

// One column of the current row as SQLite holds it. bytes stay valid only
// until the statement moves on.
struct RowCell {
    int type = 0; // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
    std::int64_t integer = 0;
    double real = 0;
    std::string_view bytes;
};

// The cell of a statement's current row, SQLITE_NULL past its last column.
// Read through the column's value in one call: each sqlite3_column_* call
// checks the statement again, and on a wide read of a large catalogue those
// checks cost more than the rows themselves. The statement must not be used
// on another thread meanwhile.
RowCell cellAt(sqlite3_stmt *statement, int column);

// The current row of a statement, columns addressed by name. A record reads
// its fields from it; a missing or NULL column is absent. Values are decoded
// straight from the statement, which must stay on the row while it is read.
class Row {
public:
    explicit Row(SQLite::Statement &statement);
    Row(SQLite::Statement &statement, const RowLayout &layout);
    Row(sqlite3_stmt *statement, const RowLayout &layout);
    Row(const Row &) = delete;
    Row &operator=(const Row &) = delete;

    // The column's value, or null when the statement has no such column.
    std::optional<DatabaseValue> find(std::string_view column) const;

    std::string text(std::string_view column) const;
    std::int64_t integer(std::string_view column) const;
    double real(std::string_view column) const;
    bool boolean(std::string_view column) const;
    Timestamp timestamp(std::string_view column) const;

    std::optional<std::string> optionalText(std::string_view column) const;
    std::optional<std::int64_t> optionalInteger(std::string_view column) const;
    std::optional<double> optionalReal(std::string_view column) const;
    std::optional<Timestamp> optionalTimestamp(std::string_view column) const;

private:
    // The column's cell; absent when the statement has none of that name.
    std::optional<RowCell> cell(std::string_view column) const;
    // The same, failing the decoding when the column is missing or NULL.
    RowCell required(std::string_view column) const;
    template <class T, class Decode>
    std::optional<T> optional(std::string_view column, Decode decode) const;

    SQLite::Statement *m_statement = nullptr; // one of these two
    sqlite3_stmt *m_raw = nullptr;
    std::optional<RowLayout> m_ownLayout;
    const RowLayout &m_layout;
    mutable int m_hint = 0;
    mutable int m_asked = 0; // columns asked for so far
};

// Opens the SQLite file `name` in the folder held open by `folder`, with
// SQLite's flags: through the kernel's name for the descriptor, so the file
// and its journal, -wal and -shm are all found in that folder whatever its
// path leads to meanwhile. Where /proc cannot name the descriptor, it opens
// `fallbackPath` instead. Throws SQLite::Exception as SQLiteCpp does.
SQLite::Database openInHeldFolder(const FileDescriptor &folder, const std::string &name,
                                  const std::filesystem::path &fallbackPath, int flags, int busyTimeoutMs);

// The catalogue's SQLite connection as the serial writer hands it to each
// closure. Only the writer's thread ever touches it.
//
// SQLite reaches the catalogue's companions (its rollback journal, or -wal and
// -shm) by name on every write transaction. So that no rename of the shoot or
// its working folder can send those to a look-alike folder elsewhere, the
// folder holding the catalogue is opened once, beneath its own parent and
// without following a link, and held for the connection's life; SQLite is given
// the kernel's name of that descriptor, never the path. Opening fails with
// AppDatabaseError::fileSystem naming the folder when it cannot be held (a link
// included); messages always show the path, never the descriptor's name.
class CatalogueConnection {
public:
    // Throws SQLite::Exception or AppDatabaseError; the writer turns both into
    // its error.
    CatalogueConnection(const std::filesystem::path &path, int busyTimeoutMs, bool foreignKeys);
    ~CatalogueConnection();
    CatalogueConnection(const CatalogueConnection &) = delete;
    CatalogueConnection &operator=(const CatalogueConnection &) = delete;

    SQLite::Database &sqlite() { return m_db; }
    const std::filesystem::path &path() const { return m_path; }

    // Runs one statement with bound values; the result is the number of rows
    // it changed.
    [[nodiscard]] std::expected<int, AppDatabaseError> execute(std::string_view sql,
                                                               std::span<const DatabaseValue> values = {});

    // The first column of the first row, or absent when there is no row or it
    // is NULL.
    [[nodiscard]] std::expected<std::optional<std::int64_t>, AppDatabaseError>
    fetchInteger(std::string_view sql, std::span<const DatabaseValue> values = {});

    // A prepared statement kept for the life of the connection; it comes back
    // reset with its bindings cleared. The hot rating writes use it.
    SQLite::Statement &cachedStatement(const std::string &sql);

    // Column names of a table, read once and kept until the schema changes.
    const std::vector<std::string> &tableColumns(const std::string &table);
    void schemaChanged();

    // Drops the kept statements so the connection can close.
    void finalizeCachedStatements();

    // A second connection to the same catalogue file that only reads, opened
    // through the folder this one holds, never by its path again, and kept
    // (with its page cache) until this one closes or it is dropped. Only the
    // thread this connection's caller hands it to uses it meanwhile. Throws
    // as the constructor does.
    CatalogueConnection &reader(int busyTimeoutMs);
    void dropReader() { m_reader.reset(); }

private:
    CatalogueConnection(const std::filesystem::path &path, FileDescriptor folder, int busyTimeoutMs);
    void configure(bool foreignKeys);

    std::filesystem::path m_path;
    FileDescriptor m_folder; // closed only after the connection, below
    SQLite::Database m_db;
    std::map<std::string, std::vector<std::string>, std::less<>> m_tableColumns;
    std::map<std::string, SQLite::Statement, std::less<>> m_statements;
    std::unique_ptr<CatalogueConnection> m_reader; // closed first
};

// Resets a statement when a scope ends, so a row left unread never holds a
// read lock past its use.
class StatementResetGuard {
public:
    explicit StatementResetGuard(SQLite::Statement &statement) : m_statement(statement) {}
    ~StatementResetGuard();
    StatementResetGuard(const StatementResetGuard &) = delete;
    StatementResetGuard &operator=(const StatementResetGuard &) = delete;

private:
    SQLite::Statement &m_statement;
};

} // namespace quillmere
