#include "catalogue/CatalogueConnection.h"

#include "files/ShootRoot.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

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

RowLayout::RowLayout(SQLite::Statement &statement)
{
    const int count = statement.getColumnCount();
    m_names.reserve(count);
    for (int i = 0; i < count; ++i)
        add(statement.getColumnName(i));
}

RowLayout::RowLayout(sqlite3_stmt *statement)
{
    const int count = sqlite3_column_count(statement);
    m_names.reserve(count);
    for (int i = 0; i < count; ++i) {
        const char *name = sqlite3_column_name(statement, i);
        add(name ? name : "");
    }
}

RowLayout::RowLayout(sqlite3_stmt *statement, int first, int end) : m_first(std::max(first, 0))
{
    end = std::min(end, sqlite3_column_count(statement));
    for (int i = m_first; i < end; ++i) {
        const char *name = sqlite3_column_name(statement, i);
        add(name ? name : "");
    }
}

void RowLayout::add(std::string name)
{
    m_firstOfName.push_back(std::find(m_names.begin(), m_names.end(), name) == m_names.end());
    m_names.push_back(std::move(name));
}

namespace {

// Two column names compared eight bytes at a time, inline: a call to memcmp
// for each column of each row cost more than the rest of finding it.
[[gnu::always_inline]] inline bool sameName(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size();
    if (n != b.size())
        return false;
    const auto word = [](std::string_view text, std::size_t at) {
        std::uint64_t value;
        std::memcpy(&value, text.data() + at, sizeof value);
        return value;
    };
    if (n < 8)
        return a == b;
    for (std::size_t at = 0; at + 8 < n; at += 8)
        if (word(a, at) != word(b, at))
            return false;
    return word(a, n - 8) == word(b, n - 8);
}

} // namespace

// Every column a record reads passes here: the usual case, the name the
// first row found at this ordinal, is kept small enough to be inlined into
// each accessor.
[[gnu::always_inline]] inline int RowLayout::indexOf(std::string_view column, int ordinal, int &hint) const
{
    if (ordinal >= 0 && std::size_t(ordinal) < m_found.size()) {
        const Found &found = m_found[std::size_t(ordinal)];
        if (sameName(found.name, column))
            return found.index;
    }
    return indexOfAsked(column, ordinal, hint);
}

int RowLayout::indexOfAsked(std::string_view column, int ordinal, int &hint) const
{
    const int index = indexOf(column, hint);
    if (ordinal >= 0 && std::size_t(ordinal) == m_found.size())
        m_found.push_back({std::string(column), index});
    return index;
}

int RowLayout::indexOf(std::string_view column, int &hint) const
{
    const int count = static_cast<int>(m_names.size());
    if (hint >= 0 && hint < count && m_firstOfName[hint] && m_names[hint] == column)
        return m_first + hint++;
    for (int i = 0; i < count; ++i) {
        if (m_names[i] == column) {
            hint = i + 1;
            return m_first + i;
        }
    }
    return -1;
}

Row::Row(SQLite::Statement &statement)
    : m_statement(&statement), m_ownLayout(std::in_place, statement), m_layout(*m_ownLayout)
{
}

Row::Row(SQLite::Statement &statement, const RowLayout &layout) : m_statement(&statement), m_layout(layout) {}

Row::Row(sqlite3_stmt *statement, const RowLayout &layout) : m_raw(statement), m_layout(layout) {}

namespace {

[[gnu::always_inline]] inline RowCell readCell(sqlite3_stmt *statement, int column)
{
    RowCell cell;
    sqlite3_value *const value = sqlite3_column_value(statement, column);
    if (!value)
        return cell;
    cell.type = sqlite3_value_type(value);
    switch (cell.type) {
    case SQLITE_INTEGER: cell.integer = sqlite3_value_int64(value); break;
    case SQLITE_FLOAT: cell.real = sqlite3_value_double(value); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        // The blob form gives the stored bytes of text too, unconverted.
        const auto *bytes = static_cast<const char *>(sqlite3_value_blob(value));
        const int size = sqlite3_value_bytes(value);
        if (bytes && size > 0)
            cell.bytes = std::string_view(bytes, std::size_t(size));
        break;
    }
    default: break;
    }
    return cell;
}

[[gnu::noinline]] RowCell statementCell(SQLite::Statement &statement, int index)
{
    RowCell cell;
    const SQLite::Column value = statement.getColumn(index);
    cell.type = value.getType();
    switch (cell.type) {
    case SQLITE_INTEGER: cell.integer = value.getInt64(); break;
    case SQLITE_FLOAT: cell.real = value.getDouble(); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        const auto *bytes = static_cast<const char *>(value.getBlob());
        const int size = value.getBytes();
        if (bytes && size > 0)
            cell.bytes = std::string_view(bytes, std::size_t(size));
        break;
    }
    default: break;
    }
    return cell;
}

// Out of line, so that the accessors around the usual path stay small.
[[noreturn, gnu::cold, gnu::noinline]] void failColumn(std::string_view column, const char *detail)
{
    throw RowDecodingFailure{std::string(column), detail};
}

} // namespace

RowCell cellAt(sqlite3_stmt *statement, int column)
{
    return readCell(statement, column);
}

[[gnu::always_inline]] inline std::optional<RowCell> Row::cell(std::string_view column) const
{
    const int index = m_layout.indexOf(column, m_asked++, m_hint);
    if (index < 0)
        return std::nullopt;
    if (m_raw)
        return readCell(m_raw, index);
    return statementCell(*m_statement, index);
}

[[gnu::always_inline]] inline RowCell Row::required(std::string_view column) const
{
    std::optional<RowCell> value = cell(column);
    if (!value)
        failColumn(column, "the column is missing");
    if (value->type == SQLITE_NULL)
        failColumn(column, "the value is NULL");
    return *value;
}

std::optional<DatabaseValue> Row::find(std::string_view column) const
{
    const std::optional<RowCell> value = cell(column);
    if (!value)
        return std::nullopt;
    switch (value->type) {
    case SQLITE_INTEGER: return DatabaseValue(value->integer);
    case SQLITE_FLOAT: return DatabaseValue(value->real);
    case SQLITE_TEXT:
    case SQLITE_BLOB: return DatabaseValue(std::string(value->bytes));
    default: return DatabaseValue();
    }
}

namespace {

// Text and blobs read as their bytes, numbers never as text.
std::string decodeText(std::string_view column, const RowCell &value)
{
    if (value.type == SQLITE_TEXT || value.type == SQLITE_BLOB)
        return std::string(value.bytes);
    failColumn(column, "expected text");
}

std::int64_t decodeInteger(std::string_view column, const RowCell &value)
{
    if (value.type == SQLITE_INTEGER)
        return value.integer;
    if (value.type == SQLITE_FLOAT) {
        // A whole number stored as REAL reads as that number; a fraction does not.
        const double real = value.real;
        if (std::isfinite(real) && std::trunc(real) == real && std::fabs(real) < 9.2e18)
            return std::int64_t(real);
    }
    failColumn(column, "expected an integer");
}

double decodeReal(std::string_view column, const RowCell &value)
{
    if (value.type == SQLITE_FLOAT)
        return value.real;
    if (value.type == SQLITE_INTEGER)
        return double(value.integer);
    failColumn(column, "expected a number");
}

bool decodeBoolean(std::string_view column, const RowCell &value)
{
    if (value.type == SQLITE_INTEGER)
        return value.integer != 0;
    if (value.type == SQLITE_FLOAT)
        return value.real != 0.0;
    failColumn(column, "expected a yes/no number");
}

Timestamp decodeTimestamp(std::string_view column, const RowCell &value)
{
    if (value.type == SQLITE_TEXT || value.type == SQLITE_BLOB) {
        // Parsed where SQLite keeps the bytes: no string is made.
        if (auto time = parseDatabaseTimestamp(value.bytes))
            return *time;
    }
    failColumn(column, "expected a date-time text");
}

} // namespace

template <class T, class Decode>
std::optional<T> Row::optional(std::string_view column, Decode decode) const
{
    const std::optional<RowCell> value = cell(column);
    if (!value || value->type == SQLITE_NULL)
        return std::nullopt;
    return decode(column, *value);
}

std::string Row::text(std::string_view column) const
{
    return decodeText(column, required(column));
}
std::int64_t Row::integer(std::string_view column) const
{
    return decodeInteger(column, required(column));
}
double Row::real(std::string_view column) const
{
    return decodeReal(column, required(column));
}
bool Row::boolean(std::string_view column) const
{
    return decodeBoolean(column, required(column));
}
Timestamp Row::timestamp(std::string_view column) const
{
    return decodeTimestamp(column, required(column));
}

std::optional<std::string> Row::optionalText(std::string_view column) const
{
    return optional<std::string>(column, decodeText);
}
std::optional<std::int64_t> Row::optionalInteger(std::string_view column) const
{
    return optional<std::int64_t>(column, decodeInteger);
}
std::optional<double> Row::optionalReal(std::string_view column) const
{
    return optional<double>(column, decodeReal);
}
std::optional<Timestamp> Row::optionalTimestamp(std::string_view column) const
{
    return optional<Timestamp>(column, decodeTimestamp);
}

namespace {

constexpr const char *heldFolderVFSName = "quillmere-held";
sqlite3_vfs *g_unixVFS = nullptr; // set once, before ours is registered

// The unix VFS resolves every symbolic link of a name in xFullPathname, and
// /proc/self/fd/N is one: it would give back the held folder's path as it reads
// now, which another program can redirect. An absolute name is therefore kept
// as given; SQLite derives its journal's, -wal's and -shm's names from it.
int fullPathnameAsGiven(sqlite3_vfs *, const char *name, int size, char *out)
{
    if (name[0] != '/')
        return g_unixVFS->xFullPathname(g_unixVFS, name, size, out);
    const std::size_t length = std::strlen(name);
    if (size <= 0 || length >= std::size_t(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

// SQLite's own unix VFS with that one difference, registered once (not as the
// default); null when SQLite has no unix VFS or refuses ours.
const char *heldFolderVFS()
{
    static const bool registered = [] {
        sqlite3_vfs *unixVFS = sqlite3_vfs_find("unix");
        if (!unixVFS)
            return false;
        g_unixVFS = unixVFS;
        static sqlite3_vfs held;
        held = *unixVFS;
        held.pNext = nullptr;
        held.zName = heldFolderVFSName;
        held.xFullPathname = fullPathnameAsGiven;
        return sqlite3_vfs_register(&held, 0) == SQLITE_OK;
    }();
    return registered ? heldFolderVFSName : nullptr;
}

// The catalogue's folder, opened beneath its parent (the shoot) so that no
// component of it, nor the parent's last one, may be a link.
FileDescriptor holdCatalogueFolder(const std::filesystem::path &catalogue)
{
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::absolute(catalogue, ec).lexically_normal();
    if (ec)
        throw AppDatabaseError::fileSystem(catalogue.parent_path().string(), ec.value());
    const std::filesystem::path folder = file.parent_path();
    auto parent = ShootRoot::open(folder.parent_path());
    if (!parent)
        throw AppDatabaseError::fileSystem(folder.string(), parent.error().code);
    auto held = parent->openFile(folder.filename(), O_RDONLY | O_DIRECTORY);
    if (!held)
        throw AppDatabaseError::fileSystem(folder.string(), held.error().code);
    return std::move(*held);
}

// The kernel's name of the held folder: whatever the folder's path leads to
// meanwhile, it resolves to the folder itself. Absent where /proc is not
// mounted (or shows another folder under that name).
std::optional<std::string> heldFolderName(const FileDescriptor &folder)
{
    const std::string name = "/proc/self/fd/" + std::to_string(folder.get());
    struct stat viaName {};
    struct stat held {};
    if (::stat(name.c_str(), &viaName) != 0 || ::fstat(folder.get(), &held) != 0)
        return std::nullopt;
    if (viaName.st_dev != held.st_dev || viaName.st_ino != held.st_ino)
        return std::nullopt;
    return name;
}

SQLite::Database openCatalogue(const std::filesystem::path &catalogue, const FileDescriptor &folder, int busyTimeoutMs,
                               bool readOnly)
{
    // One thread at a time uses a connection (the writer's), so SQLite need
    // not lock it on every call; a page of rows makes hundreds of thousands.
    const int flags =
        (readOnly ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) | SQLite::OPEN_NOMUTEX;
    return openInHeldFolder(folder, catalogue.filename().string(), catalogue, flags, busyTimeoutMs);
}

} // namespace

SQLite::Database openInHeldFolder(const FileDescriptor &folder, const std::string &name,
                                  const std::filesystem::path &fallbackPath, int flags, int busyTimeoutMs)
{
    if (const char *vfs = heldFolderVFS()) {
        if (const std::optional<std::string> held = heldFolderName(folder))
            return SQLite::Database(*held + "/" + name, flags, busyTimeoutMs, vfs);
    }
    // Without /proc there is no name for a descriptor that SQLite could open
    // through, so it gets the plain path and its companions go by that path:
    // a rename of the shoot while it is open can then redirect them.
    return SQLite::Database(fallbackPath.string(), flags, busyTimeoutMs);
}

CatalogueConnection::CatalogueConnection(const std::filesystem::path &path, int busyTimeoutMs, bool foreignKeys)
    : m_path(path), m_folder(holdCatalogueFolder(path)), m_db(openCatalogue(path, m_folder, busyTimeoutMs, false))
{
    configure(foreignKeys);
}

CatalogueConnection::CatalogueConnection(const std::filesystem::path &path, FileDescriptor folder, int busyTimeoutMs)
    : m_path(path), m_folder(std::move(folder)), m_db(openCatalogue(path, m_folder, busyTimeoutMs, true))
{
    configure(false);
}

CatalogueConnection &CatalogueConnection::reader(int busyTimeoutMs)
{
    if (!m_reader) {
        FileDescriptor folder(::fcntl(m_folder.get(), F_DUPFD_CLOEXEC, 0));
        if (folder.get() < 0)
            throw AppDatabaseError::fileSystem(m_path.parent_path().string(), errno);
        m_reader.reset(new CatalogueConnection(m_path, std::move(folder), busyTimeoutMs));
    }
    return *m_reader;
}

void CatalogueConnection::configure(bool foreignKeys)
{
    m_db.exec(foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    // SQLite's default page cache (2 MiB) is smaller than the catalogue of one
    // large shoot, so every page that reads all its rows would read the file
    // again. The cache fills only as pages are used.
    m_db.exec("PRAGMA cache_size = -65536");
    // A file that is not a database opens without complaint; reading the
    // schema is what finds out, and it should fail here rather than later.
    m_db.exec("SELECT count(*) FROM sqlite_master");
}

CatalogueConnection::~CatalogueConnection()
{
    finalizeCachedStatements();
}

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

std::expected<std::optional<std::int64_t>, AppDatabaseError>
CatalogueConnection::fetchInteger(std::string_view sql, std::span<const DatabaseValue> values)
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
        it =
            m_statements.emplace(std::piecewise_construct, std::forward_as_tuple(sql), std::forward_as_tuple(m_db, sql))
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

void CatalogueConnection::finalizeCachedStatements()
{
    m_statements.clear();
}

StatementResetGuard::~StatementResetGuard()
{
    // The step already reported any error; resetting would only repeat it.
    m_statement.tryReset();
}

} // namespace quillmere
