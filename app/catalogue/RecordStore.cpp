/*
 * Builds and runs the SQL behind the record store, working from a table name, a column list and a
 * value list instead of a record type. Columns and values are matched by index, so both lists need
 * the same length and order, and for updates the first entry is the key. Names are quoted into the
 * text while values are bound as parameters. PreparedRead throws SQLite exceptions to its caller,
 * whereas inserts and updates catch them and return an error.
 */
#include "catalogue/RecordStore.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>

namespace quillmere::RecordStore::detail {

namespace {

// Table and column names come from the records' own constants, never from
// outside input; quoting keeps them identifiers all the same.
std::string quoted(std::string_view identifier)
{
    std::string out = "\"";
    for (char c : identifier) {
        // A quote inside a name is doubled, as SQL requires: a"b becomes "a""b".
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

PreparedRead::PreparedRead(CatalogueConnection &db, const std::string &sql) : m_db(db.sqlite().getHandle())
{
    const int result = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &m_statement, nullptr);
    // The destructor does not run for an object whose constructor throws, so the statement is
    // finalized here. Finalizing null does nothing.
    if (result != SQLITE_OK) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        throw SQLite::Exception(m_db, result);
    }
}

PreparedRead::~PreparedRead()
{
    sqlite3_finalize(m_statement);
}

void PreparedRead::bind(std::span<const DatabaseValue> values)
{
    // SQLite numbers parameters from 1, so the first value goes to ?1.
    int index = 1;
    for (const DatabaseValue &value : values) {
        // An empty variant is bound as NULL. Text is bound with SQLITE_TRANSIENT, which makes
        // SQLite copy it, so the caller's values need not outlive this call.
        const int result = std::visit(
            [&](const auto &v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>)
                    return sqlite3_bind_null(m_statement, index);
                else if constexpr (std::is_same_v<V, std::int64_t>)
                    return sqlite3_bind_int64(m_statement, index, v);
                else if constexpr (std::is_same_v<V, double>)
                    return sqlite3_bind_double(m_statement, index, v);
                else
                    return sqlite3_bind_text(m_statement, index, v.data(), static_cast<int>(v.size()),
                                             SQLITE_TRANSIENT);
            },
            value);
        if (result != SQLITE_OK)
            throw SQLite::Exception(m_db, result);
        ++index;
    }
}

bool PreparedRead::step()
{
    if (!m_statement) // the text held only white space or a comment
        return false;
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    // Anything but a row or the end is an error, a busy database included, so a false result means
    // that the rows really ran out.
    throw SQLite::Exception(m_db, result);
}

std::string selectAllSQL(std::string_view table)
{
    return "SELECT * FROM " + quoted(table);
}

std::string selectByKeySQL(std::string_view table, std::string_view keyColumn)
{
    // The key stays a parameter to be bound later, so one text serves every key of the table.
    return "SELECT * FROM " + quoted(table) + " WHERE " + quoted(keyColumn) + " = ?1";
}

// Makes a key readable for the message about a row not found. Numbers go through std::to_string,
// which gives a double six decimals: 0.5 reads "0.500000".
std::string keyText(const DatabaseValue &key)
{
    return std::visit(
        [](const auto &v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>)
                return "NULL";
            else if constexpr (std::is_same_v<V, std::string>)
                return v;
            else
                return std::to_string(v);
        },
        key);
}

std::expected<void, AppDatabaseError> insert(CatalogueConnection &db, std::string_view table,
                                             std::span<const std::string_view> columns,
                                             const std::vector<DatabaseValue> &values)
{
    std::string sql = "INSERT INTO " + quoted(table) + " (";
    std::string placeholders;
    // Two columns id and action give ("id", "action") VALUES (?1, ?2). Every column is named, so
    // one that the table lacks makes the insert fail, unlike an update, which leaves it out.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) {
            sql += ", ";
            placeholders += ", ";
        }
        sql += quoted(columns[i]);
        placeholders += "?" + std::to_string(i + 1);
    }
    sql += ") VALUES (" + placeholders + ")";
    try {
        SQLite::Statement &statement = db.cachedStatement(sql);
        // The guard is in place before anything is bound, so it also covers a bind or an exec that
        // throws.
        StatementResetGuard reset(statement);
        bindValues(statement, values);
        statement.exec();
        return {};
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "inserting into " + std::string(table)));
    }
}

namespace {

// Updates the row matched by the first column, writing the columns the table
// has that `written` keeps. With none to write, a full update still has to
// find its row, while an update of the differences has nothing to do.
template <class Keep>
[[nodiscard]] std::expected<void, AppDatabaseError>
updateColumns(CatalogueConnection &db, std::string_view table, std::span<const std::string_view> columns,
              const std::vector<DatabaseValue> &values, const Keep &written, bool needsTheRow)
{
    try {
        // The table's actual columns are consulted so that a record field without a column is
        // skipped rather than failing the whole statement.
        const std::vector<std::string> &existing = db.tableColumns(std::string(table));
        std::string sql = "UPDATE " + quoted(table) + " SET ";
        std::vector<DatabaseValue> bound;
        bound.reserve(values.size());
        // Starts at 1 because column 0 is the key, which picks the row and is not rewritten.
        for (std::size_t i = 1; i < columns.size(); ++i) {
            if (!written(i) || std::find(existing.begin(), existing.end(), columns[i]) == existing.end())
                continue;
            if (!bound.empty())
                sql += ", ";
            // Pushed before the text is added, so that the size is this value's parameter number.
            // Skipped columns leave no gap: with id, a, b and c where only b is kept, the result
            // is SET "b" = ?1 WHERE "id" = ?2.
            bound.push_back(values[i]);
            sql += quoted(columns[i]) + " = ?" + std::to_string(bound.size());
        }
        if (bound.empty()) {
            // Success here does not show that the row exists, as no statement has run.
            if (!needsTheRow)
                return {};
            // Nothing but the key to write: the update only has to find its row.
            sql = "UPDATE " + quoted(table) + " SET " + quoted(columns[0]) + " = " + quoted(columns[0]);
        }
        // The key is bound last, after however many columns were kept; in the key-only form it is
        // ?1.
        bound.push_back(values[0]);
        sql += " WHERE " + quoted(columns[0]) + " = ?" + std::to_string(bound.size());
        SQLite::Statement &statement = db.cachedStatement(sql);
        StatementResetGuard reset(statement);
        bindValues(statement, bound);
        // SQLite counts a matched row as changed even if its values stay the same, so 0 means that
        // no row has this key.
        if (statement.exec() == 0)
            return std::unexpected(AppDatabaseError::recordNotFound(std::string(table), keyText(values[0])));
        return {};
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "updating " + std::string(table)));
    }
}

} // namespace

std::expected<void, AppDatabaseError> update(CatalogueConnection &db, std::string_view table,
                                             std::span<const std::string_view> columns,
                                             const std::vector<DatabaseValue> &values)
{
    // Keeps every column and insists on the row, so a missing one is reported even if there is
    // nothing but the key to write.
    return updateColumns(
        db, table, columns, values, [](std::size_t) { return true; }, true);
}

std::expected<void, AppDatabaseError> updateChanged(CatalogueConnection &db, std::string_view table,
                                                    std::span<const std::string_view> columns,
                                                    const std::vector<DatabaseValue> &previous,
                                                    const std::vector<DatabaseValue> &values)
{
    // Another key would write some other row.
    if (previous.size() != values.size() || values.empty() || previous[0] != values[0])
        return update(db, table, columns, values);
    // Values differ if either type or content does, so the text 3 and the number 3 count as a
    // change. Columns that are equal in both lists are not written, so whatever the row holds
    // there by now survives. The sizes were compared above, which keeps previous[i] in range.
    return updateColumns(
        db, table, columns, values, [&](std::size_t i) { return previous[i] != values[i]; }, false);
}

} // namespace quillmere::RecordStore::detail
