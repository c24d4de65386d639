#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// A catalogue record: a value type mapped one to one onto a table. The primary
// key is the first column; databaseValues() gives every field in the order of
// databaseColumns.
template <class R>
concept CatalogueRecord = requires(const R &record, const Row &row)
{
    {
        R::databaseTableName
        } -> std::convertible_to<std::string_view>;
    {std::span<const std::string_view>(R::databaseColumns)};
    {
        record.databaseValues()
        } -> std::same_as<std::vector<DatabaseValue>>;
    {
        R::fromRow(row)
        } -> std::same_as<R>;
};

namespace RecordStore {

namespace detail {
[[nodiscard]] std::expected<void, AppDatabaseError> insert(CatalogueConnection &db, std::string_view table,
                                                           std::span<const std::string_view> columns,
                                                           const std::vector<DatabaseValue> &values);
// Updates the row matched by the first column; writes only the columns the
// table has. Fails with recordNotFound when no row matched.
[[nodiscard]] std::expected<void, AppDatabaseError> update(CatalogueConnection &db, std::string_view table,
                                                           std::span<const std::string_view> columns,
                                                           const std::vector<DatabaseValue> &values);
// Brings the row of previous (the row as read in this transaction) to values:
// only the columns whose values differ are written, and nothing when none
// does. The stored row ends up exactly as a full update would leave it, but
// an unchanged indexed column is not rewritten into its index. Fails with
// recordNotFound when a write matched no row.
[[nodiscard]] std::expected<void, AppDatabaseError> updateChanged(CatalogueConnection &db, std::string_view table,
                                                                  std::span<const std::string_view> columns,
                                                                  const std::vector<DatabaseValue> &previous,
                                                                  const std::vector<DatabaseValue> &values);
std::string keyText(const DatabaseValue &key);
std::string selectAllSQL(std::string_view table);
std::string selectByKeySQL(std::string_view table, std::string_view keyColumn);

// A statement of one fetch, prepared on the connection and stepped through
// SQLite directly: rows are decoded where SQLite keeps them. Errors are thrown
// as SQLite::Exception, as the wrapper's own statements do.
class PreparedRead {
public:
    PreparedRead(CatalogueConnection &db, const std::string &sql);
    ~PreparedRead();
    PreparedRead(const PreparedRead &) = delete;
    PreparedRead &operator=(const PreparedRead &) = delete;

    // Binds values to ?1, ?2, ...
    void bind(std::span<const DatabaseValue> values);
    // True while there is a row.
    bool step();
    sqlite3_stmt *get() const { return m_statement; }

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_statement = nullptr;
};

// Decodes every row a step function yields, finding the columns once.
template <class R, class Step, class MakeLayout, class MakeRow>
[[nodiscard]] std::expected<std::vector<R>, AppDatabaseError> collectRows(Step &&step, MakeLayout &&makeLayout,
                                                                          MakeRow &&makeRow)
{
    std::vector<R> records;
    try {
        std::optional<RowLayout> layout;
        while (step()) {
            if (!layout)
                layout.emplace(makeLayout());
            records.push_back(R::fromRow(makeRow(*layout)));
        }
    } catch (const RowDecodingFailure &failure) {
        return std::unexpected(
            AppDatabaseError::decodingError(std::string(R::databaseTableName) + "." + failure.column, failure.detail));
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e));
    }
    return records;
}

template <class R, class Step>
[[nodiscard]] std::expected<std::vector<R>, AppDatabaseError> collect(SQLite::Statement &statement, Step &&step)
{
    return collectRows<R>([&] { return step(statement); }, [&] { return RowLayout(statement); },
                          [&](const RowLayout &layout) -> Row { return Row(statement, layout); });
}

template <class R>
[[nodiscard]] std::expected<std::vector<R>, AppDatabaseError> collect(PreparedRead &statement)
{
    return collectRows<R>([&] { return statement.step(); }, [&] { return RowLayout(statement.get()); },
                          [&](const RowLayout &layout) -> Row { return Row(statement.get(), layout); });
}
} // namespace detail

template <CatalogueRecord R>
[[nodiscard]] std::expected<void, AppDatabaseError> insert(CatalogueConnection &db, const R &record)
{
    return detail::insert(db, R::databaseTableName, R::databaseColumns, record.databaseValues());
}

template <CatalogueRecord R>
[[nodiscard]] std::expected<void, AppDatabaseError> update(CatalogueConnection &db, const R &record)
{
    return detail::update(db, R::databaseTableName, R::databaseColumns, record.databaseValues());
}

// Update of a row read in the same transaction as previous: what update
// would store, written as the columns that differ from it. previous must
// have record's key.
template <CatalogueRecord R>
[[nodiscard]] std::expected<void, AppDatabaseError> update(CatalogueConnection &db, const R &previous, const R &record)
{
    return detail::updateChanged(db, R::databaseTableName, R::databaseColumns, previous.databaseValues(),
                                 record.databaseValues());
}

// Update, then insert when no row has the record's key.
template <CatalogueRecord R>
[[nodiscard]] std::expected<void, AppDatabaseError> save(CatalogueConnection &db, const R &record)
{
    auto updated = update(db, record);
    if (updated || updated.error().code != AppDatabaseError::Code::recordNotFound)
        return updated;
    return insert(db, record);
}

// Records of any statement; values are bound to ?1, ?2, ...
template <CatalogueRecord R>
[[nodiscard]] std::expected<std::vector<R>, AppDatabaseError> fetch(CatalogueConnection &db, const std::string &sql,
                                                                    std::span<const DatabaseValue> arguments = {})
{
    try {
        detail::PreparedRead statement(db, sql);
        statement.bind(arguments);
        return detail::collect<R>(statement);
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e));
    }
}

template <CatalogueRecord R>
[[nodiscard]] std::expected<std::vector<R>, AppDatabaseError> fetchAll(CatalogueConnection &db)
{
    return fetch<R>(db, detail::selectAllSQL(R::databaseTableName));
}

// The row with this primary key, or absent.
template <CatalogueRecord R>
[[nodiscard]] std::expected<std::optional<R>, AppDatabaseError> fetchOne(CatalogueConnection &db,
                                                                         const DatabaseValue &key)
{
    try {
        SQLite::Statement &statement =
            db.cachedStatement(detail::selectByKeySQL(R::databaseTableName, R::databaseColumns[0]));
        StatementResetGuard reset(statement);
        bindValues(statement, std::span(&key, 1));
        bool first = true;
        auto rows = detail::collect<R>(statement, [&first](SQLite::Statement &s) {
            if (!first)
                return false;
            first = false;
            return s.executeStep();
        });
        if (!rows)
            return std::unexpected(rows.error());
        if (rows->empty())
            return std::optional<R>{};
        return std::optional<R>{std::move(rows->front())};
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e));
    }
}

} // namespace RecordStore

} // namespace quillmere
