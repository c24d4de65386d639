#include "catalogue/CatalogueConnection.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <cmath>

namespace quillmere {

void bindValues(SQLite::Statement &statement, std::span<const DatabaseValue> values)
{
    int index = 1;
    for (const DatabaseValue &value : values) {
        std::visit(
            [&](const auto &v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>)
                    statement.bind(index);
                else if constexpr (std::is_same_v<V, std::int64_t>)
                    statement.bind(index, static_cast<int64_t>(v));
                else if constexpr (std::is_same_v<V, double>)
                    statement.bind(index, v);
                else
                    statement.bind(index, v);
            },
            value);
        ++index;
    }
}

Row::Row(SQLite::Statement &statement)
{
    const int count = statement.getColumnCount();
    m_columns.reserve(count);
    for (int i = 0; i < count; ++i) {
        SQLite::Column column = statement.getColumn(i);
        DatabaseValue value;
        switch (column.getType()) {
        case SQLITE_INTEGER: value = std::int64_t(column.getInt64()); break;
        case SQLITE_FLOAT: value = column.getDouble(); break;
        case SQLITE_TEXT: value = column.getString(); break;
        case SQLITE_BLOB: value = column.getString(); break;
        default: break;
        }
        m_columns.emplace_back(statement.getColumnName(i), std::move(value));
    }
}

const DatabaseValue *Row::find(std::string_view column) const
{
    for (const auto &[name, value] : m_columns) {
        if (name == column)
            return &value;
    }
    return nullptr;
}

const DatabaseValue &Row::required(std::string_view column) const
{
    const DatabaseValue *value = find(column);
    if (!value)
        throw RowDecodingFailure{std::string(column), "the column is missing"};
    if (std::holds_alternative<std::monostate>(*value))
        throw RowDecodingFailure{std::string(column), "the value is NULL"};
    return *value;
}

namespace {

std::string decodeText(std::string_view column, const DatabaseValue &value)
{
    if (const auto *text = std::get_if<std::string>(&value))
        return *text;
    throw RowDecodingFailure{std::string(column), "expected text"};
}

std::int64_t decodeInteger(std::string_view column, const DatabaseValue &value)
{
    if (const auto *integer = std::get_if<std::int64_t>(&value))
        return *integer;
    if (const auto *real = std::get_if<double>(&value)) {
        // A whole number stored as REAL reads as that number; a fraction does not.
        if (std::isfinite(*real) && std::trunc(*real) == *real && std::fabs(*real) < 9.2e18)
            return std::int64_t(*real);
    }
    throw RowDecodingFailure{std::string(column), "expected an integer"};
}

double decodeReal(std::string_view column, const DatabaseValue &value)
{
    if (const auto *real = std::get_if<double>(&value))
        return *real;
    if (const auto *integer = std::get_if<std::int64_t>(&value))
        return double(*integer);
    throw RowDecodingFailure{std::string(column), "expected a number"};
}

bool decodeBoolean(std::string_view column, const DatabaseValue &value)
{
    if (const auto *integer = std::get_if<std::int64_t>(&value))
        return *integer != 0;
    if (const auto *real = std::get_if<double>(&value))
        return *real != 0.0;
    throw RowDecodingFailure{std::string(column), "expected a yes/no number"};
}

Timestamp decodeTimestamp(std::string_view column, const DatabaseValue &value)
{
    if (const auto *text = std::get_if<std::string>(&value)) {
        if (auto time = parseDatabaseTimestamp(*text))
            return *time;
    }
    throw RowDecodingFailure{std::string(column), "expected a date-time text"};
}

template <class T, class Decode>
std::optional<T> decodeOptional(const Row &row, std::string_view column, Decode decode)
{
    const DatabaseValue *value = row.find(column);
    if (!value || std::holds_alternative<std::monostate>(*value))
        return std::nullopt;
    return decode(column, *value);
}

} // namespace

std::string Row::text(std::string_view column) const { return decodeText(column, required(column)); }
std::int64_t Row::integer(std::string_view column) const { return decodeInteger(column, required(column)); }
double Row::real(std::string_view column) const { return decodeReal(column, required(column)); }
bool Row::boolean(std::string_view column) const { return decodeBoolean(column, required(column)); }
Timestamp Row::timestamp(std::string_view column) const { return decodeTimestamp(column, required(column)); }

std::optional<std::string> Row::optionalText(std::string_view column) const
{
    return decodeOptional<std::string>(*this, column, decodeText);
}
std::optional<std::int64_t> Row::optionalInteger(std::string_view column) const
{
    return decodeOptional<std::int64_t>(*this, column, decodeInteger);
}
std::optional<double> Row::optionalReal(std::string_view column) const
{
    return decodeOptional<double>(*this, column, decodeReal);
}
std::optional<Timestamp> Row::optionalTimestamp(std::string_view column) const
{
    return decodeOptional<Timestamp>(*this, column, decodeTimestamp);
}

CatalogueConnection::CatalogueConnection(const std::filesystem::path &path, int busyTimeoutMs, bool foreignKeys)
    : m_path(path), m_db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busyTimeoutMs)
{
    m_db.exec(foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    // A file that is not a database opens without complaint; reading the
    // schema is what finds out, and it should fail here rather than later.
    m_db.exec("SELECT count(*) FROM sqlite_master");
}

CatalogueConnection::~CatalogueConnection() { finalizeCachedStatements(); }

std::expected<int, AppDatabaseError> CatalogueConnection::execute(std::string_view sql,
                                                                  std::span<const DatabaseValue> values)
{
    try {
        SQLite::Statement statement(m_db, std::string(sql));
        bindValues(statement, values);
        return statement.exec();
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e));
    }
}

std::expected<std::optional<std::int64_t>, AppDatabaseError> CatalogueConnection::fetchInteger(
    std::string_view sql, std::span<const DatabaseValue> values)
{
    try {
        SQLite::Statement statement(m_db, std::string(sql));
        bindValues(statement, values);
        if (!statement.executeStep())
            return std::optional<std::int64_t>{};
        SQLite::Column column = statement.getColumn(0);
        if (column.isNull())
            return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>{column.getInt64()};
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e));
    }
}

SQLite::Statement &CatalogueConnection::cachedStatement(const std::string &sql)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end())
        it = m_statements.emplace(std::piecewise_construct, std::forward_as_tuple(sql),
                                  std::forward_as_tuple(m_db, sql))
                 .first;
    it->second.tryReset();
    it->second.clearBindings();
    return it->second;
}

const std::vector<std::string> &CatalogueConnection::tableColumns(const std::string &table)
{
    auto it = m_tableColumns.find(table);
    if (it != m_tableColumns.end())
        return it->second;
    std::vector<std::string> columns;
    SQLite::Statement statement(m_db, "SELECT name FROM pragma_table_info(?1)");
    statement.bind(1, table);
    while (statement.executeStep())
        columns.push_back(statement.getColumn(0).getString());
    return m_tableColumns.emplace(table, std::move(columns)).first->second;
}

void CatalogueConnection::schemaChanged()
{
    m_tableColumns.clear();
}

void CatalogueConnection::finalizeCachedStatements() { m_statements.clear(); }

StatementResetGuard::~StatementResetGuard()
{
    // The step already reported any error; resetting would only repeat it.
    m_statement.tryReset();
}

} // namespace quillmere
