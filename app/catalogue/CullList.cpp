#include "catalogue/CullList.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/RecordStore.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

namespace quillmere {

ListPositions ListPositions::of(const std::vector<ImageRecord> &images)
{
    ListPositions positions;
    std::size_t bytes = 0;
    for (const ImageRecord &image : images)
        bytes += image.id.size();
    positions.reserve(images.size(), bytes);
    for (std::size_t i = 0; i < images.size(); ++i)
        positions.add(images[i].id, std::int64_t(i));
    return positions;
}

void ListPositions::reserve(std::size_t count, std::size_t textBytes)
{
    m_text.reserve(textBytes);
    std::size_t capacity = 16;
    while (capacity < count * 2)
        capacity *= 2;
    if (capacity > m_slots.size())
        grow(capacity);
}

void ListPositions::grow(std::size_t capacity)
{
    std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(capacity));
    const std::size_t mask = capacity - 1;
    for (const Slot &slot : old) {
        if (!slot.used)
            continue;
        std::size_t i = slot.hash & mask;
        while (m_slots[i].used)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

// The slot holding the identifier, or the free one where it would go.
std::size_t ListPositions::slotOf(std::string_view id, std::uint64_t hash) const
{
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot &slot = m_slots[i];
        if (!slot.used
            || (slot.hash == hash && slot.length == id.size()
                && std::string_view(m_text).substr(slot.offset, slot.length) == id))
            return i;
    }
}

bool ListPositions::add(std::string_view id, std::int64_t position)
{
    if ((m_count + 1) * 2 > m_slots.size())
        grow(std::max<std::size_t>(16, m_slots.size() * 2));
    const std::uint64_t hash = std::hash<std::string_view>{}(id);
    Slot &slot = m_slots[slotOf(id, hash)];
    if (slot.used)
        return false;
    slot = Slot{hash, m_text.size(), std::uint32_t(id.size()), 1, position};
    m_text.append(id);
    ++m_count;
    return true;
}

std::optional<std::int64_t> ListPositions::find(std::string_view id) const
{
    if (m_count == 0)
        return std::nullopt;
    const Slot &slot = m_slots[slotOf(id, std::hash<std::string_view>{}(id))];
    if (!slot.used)
        return std::nullopt;
    return slot.position;
}

namespace {

template <class R>
R decoded(sqlite3_stmt *statement, const RowLayout &layout)
{
    try {
        return R::fromRow(Row(statement, layout));
    } catch (RowDecodingFailure &failure) {
        failure.column = std::string(R::databaseTableName) + "." + failure.column;
        throw;
    }
}

// Text and blobs as stored; a number as SQLite writes it as text.
std::string_view textAt(sqlite3_stmt *statement, int column)
{
    const RowCell cell = cellAt(statement, column);
    if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB || cell.type == SQLITE_NULL)
        return cell.bytes;
    const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return bytes && size > 0 ? std::string_view(bytes, std::size_t(size)) : std::string_view();
}

// The column of this name in a statement's result, or -1.
int columnNamed(sqlite3_stmt *statement, std::string_view name)
{
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        const char *column = sqlite3_column_name(statement, i);
        if (column && name == column)
            return i;
    }
    return -1;
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The project's photographs as the list's passes meet them: the identifiers
// of those not listed (the funnel counts every one) and the top-level
// folders, each kept once and in SQL's binary order.
struct ProjectRows {
    std::int64_t total = 0;
    TextSet unlisted;
    std::set<std::string, std::less<>> folders;
    // A path the folder query treats otherwise than its text's bytes (not
    // text, or a zero byte before its first "/"): that query then lists them.
    bool oddPath = false;
    // The listed row that did not decode first, by row identifier.
    std::optional<std::pair<std::int64_t, RowDecodingFailure>> failure;

    void merge(ProjectRows &&other)
    {
        total += other.total;
        unlisted.merge(other.unlisted);
        folders.merge(other.folders);
        oddPath = oddPath || other.oddPath;
        if (other.failure && (!failure || other.failure->first < failure->first))
            failure = std::move(other.failure);
    }

    void addFolderOf(sqlite3_stmt *statement, int column)
    {
        const RowCell cell = cellAt(statement, column);
        if (cell.type != SQLITE_TEXT) {
            oddPath = true;
            return;
        }
        const std::string_view path = cell.bytes;
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos || slash == 0)
            return;
        const std::string_view top = path.substr(0, slash);
        if (top.find('\0') != std::string_view::npos)
            oddPath = true;
        else if (!folders.contains(top))
            folders.emplace(top);
    }
};

// Every row of a keyed table that belongs to a listed photograph, decoded
// into the map under the photograph's identifier; each row calls counted
// with whether its photograph is listed. The table is read whole and in its
// own order: one pass over its pages is cheaper than a look-up per
// photograph, and the catalogue holds one project.
template <class R, class Listed, class Counted>
void collectListed(CatalogueConnection &db, const Listed &listed, std::unordered_map<std::string, R> &into,
                   Counted counted)
{
    RecordStore::detail::PreparedRead statement(db, RecordStore::detail::selectAllSQL(R::databaseTableName));
    sqlite3_stmt *const raw = statement.get();
    const RowLayout layout(raw);
    const int keyAt = columnNamed(raw, R::databaseColumns[0]);
    if (keyAt < 0)
        return;
    into.reserve(listed.size());
    while (statement.step()) {
        const std::string_view key = textAt(raw, keyAt);
        const bool isListed = listed.contains(key);
        counted(raw, key, isListed);
        if (!isListed)
            continue;
        R record = decoded<R>(raw, layout);
        std::string id = record.imageId;
        into.insert_or_assign(std::move(id), std::move(record));
    }
}

// The project's top-level folders as SQL finds them.
std::vector<QString> foldersBySQL(CatalogueConnection &db, const std::string &projectID)
{
    std::vector<QString> folders;
    SQLite::Statement query(db.sqlite(),
                            "SELECT DISTINCT\n"
                            "  CASE\n"
                            "    WHEN INSTR(relative_path, '/') > 0\n"
                            "      THEN SUBSTR(relative_path, 1, INSTR(relative_path, '/') - 1)\n"
                            "    ELSE ''\n"
                            "  END AS top\n"
                            "FROM images\n"
                            "WHERE project_id = ?\n"
                            "ORDER BY top");
    query.bind(1, projectID);
    while (query.executeStep()) {
        const SQLite::Column top = query.getColumn("top");
        if (top.isNull())
            continue;
        QString folder = QString::fromStdString(top.getString());
        if (!folder.isEmpty())
            folders.push_back(std::move(folder));
    }
    return folders;
}

} // namespace

namespace {

// The listed photographs' columns, filtered, and in SQL's order when an
// ORDER BY is given.
std::string listSQL(std::string_view columns, const RatingFilter &filter, const std::optional<QString> &folderFilter,
                    const char *orderBy)
{
    std::string sql = "SELECT " + std::string(columns)
        + " FROM images i\nLEFT JOIN ratings r ON r.image_id = i.id\nWHERE +i.project_id = ?";
    if (folderFilter && !folderFilter->isEmpty())
        sql += " AND (i.relative_path = ? OR SUBSTR(i.relative_path, 1, LENGTH(?) + 1) = ? || '/')";
    switch (filter.kind()) {
    case RatingFilter::Kind::ratingEquals: sql += " AND COALESCE(r.rating, 0) = ?"; break;
    case RatingFilter::Kind::ratingAtLeast: sql += " AND COALESCE(r.rating, 0) >= ?"; break;
    case RatingFilter::Kind::all: break;
    case RatingFilter::Kind::unrated:
        sql += " AND COALESCE(r.rating, 0) = 0 AND COALESCE(r.flag, 'none') = 'none'";
        break;
    case RatingFilter::Kind::picked: sql += " AND r.flag = 'pick'"; break;
    case RatingFilter::Kind::rejected: sql += " AND (r.flag = 'reject' OR r.rating = -1)"; break;
    case RatingFilter::Kind::unflagged: sql += " AND COALESCE(r.flag, 'none') = 'none'"; break;
    }
    if (orderBy)
        sql += std::string(" ORDER BY ") + orderBy;
    return sql;
}

// The pass over `images`, in ranges of row identifiers that either
// connection takes in turn, so that both cores stay busy to the end whatever
// the share of the other tables. Each listed row is decoded into its place;
// every row of the project is counted and gives its folder. A range counts
// only once it is read to its end: one a connection failed in is read again
// by the first.
class ImagesPass {
public:
    // Shared, the ranges hold about as many listed rows each (a row not
    // listed falls in the range around it); else one range is the whole
    // table, one statement, which sees one state of it even outside a
    // transaction.
    ImagesPass(const std::string &projectID, const std::vector<std::pair<std::int64_t, std::size_t>> &places,
               std::vector<ImageRecord> &images, std::vector<char> &placed, bool shared)
        : m_projectID(projectID), m_places(places), m_images(images), m_placed(placed)
    {
        const std::size_t ranges = shared ? std::clamp<std::size_t>(places.size(), 1, rangeCount) : 1;
        m_starts.push_back(std::numeric_limits<std::int64_t>::min());
        for (std::size_t k = 1; k < ranges; ++k) {
            const std::int64_t start = places[k * places.size() / ranges].first;
            if (start > m_starts.back())
                m_starts.push_back(start);
        }
        m_done.assign(m_starts.size(), 0);
    }

    // Reads ranges until none is left to take.
    void run(CatalogueConnection &db, ProjectRows &into)
    {
        for (std::size_t range = m_next++; range < m_starts.size(); range = m_next++)
            read(db, range, into);
    }

    // Reads, on this connection, every range not read to its end.
    void finish(CatalogueConnection &db, ProjectRows &into)
    {
        for (std::size_t range = 0; range < m_starts.size(); ++range) {
            if (!m_done[range])
                read(db, range, into);
        }
    }

private:
    static constexpr std::size_t rangeCount = 64;

    void read(CatalogueConnection &db, std::size_t range, ProjectRows &into)
    {
        const std::int64_t from = m_starts[range];
        const std::int64_t to =
            range + 1 < m_starts.size() ? m_starts[range + 1] - 1 : std::numeric_limits<std::int64_t>::max();
        ProjectRows found;
        RecordStore::detail::PreparedRead rows(db, "SELECT rowid, * FROM images WHERE rowid BETWEEN ? AND ?");
        const std::vector<DatabaseValue> bounds{from, to};
        rows.bind(bounds);
        sqlite3_stmt *const raw = rows.get();
        const RowLayout layout(raw, 1, sqlite3_column_count(raw));
        const int idAt = columnNamed(raw, "id");
        const int projectAt = columnNamed(raw, "project_id");
        const int pathAt = columnNamed(raw, "relative_path");
        // The rows come in the order of their identifiers, so the next
        // listed place is nearly always the one wanted.
        std::size_t next = std::size_t(
            std::lower_bound(m_places.begin(), m_places.end(), std::pair{from, std::size_t(0)}) - m_places.begin());
        const auto placeOf = [&](std::int64_t rowid) -> std::optional<std::size_t> {
            if (next < m_places.size() && m_places[next].first == rowid)
                return m_places[next++].second;
            if (next < m_places.size() && m_places[next].first > rowid
                && (next == 0 || m_places[next - 1].first < rowid))
                return std::nullopt;
            const auto found = std::lower_bound(m_places.begin(), m_places.end(), std::pair{rowid, std::size_t(0)});
            if (found == m_places.end() || found->first != rowid)
                return std::nullopt;
            next = std::size_t(found - m_places.begin()) + 1;
            return found->second;
        };
        while (rows.step()) {
            const std::int64_t rowid = sqlite3_column_int64(raw, 0);
            const std::optional<std::size_t> place = placeOf(rowid);
            if (place && !found.failure) {
                try {
                    m_images[*place] = decoded<ImageRecord>(raw, layout);
                    m_placed[*place] = 1;
                } catch (RowDecodingFailure &failure) {
                    found.failure.emplace(rowid, std::move(failure));
                }
            }
            // As "project_id = ?" compares with a text: text, byte for byte.
            if (projectAt < 0)
                continue;
            if (const RowCell project = cellAt(raw, projectAt);
                project.type != SQLITE_TEXT || project.bytes != m_projectID)
                continue;
            ++found.total;
            if (!place && idAt >= 0)
                found.unlisted.emplace(textAt(raw, idAt));
            if (pathAt >= 0)
                found.addFolderOf(raw, pathAt);
        }
        into.merge(std::move(found));
        m_done[range] = 1;
    }

    const std::string &m_projectID;
    const std::vector<std::pair<std::int64_t, std::size_t>> &m_places;
    std::vector<ImageRecord> &m_images;
    std::vector<char> &m_placed;
    std::vector<std::int64_t> m_starts; // of each range, which ends where the next starts
    std::atomic<std::size_t> m_next = 0;
    std::vector<char> m_done; // each written by the connection that read it
};

// The rating and preview rows, read on a second connection while the first
// reads the order and the images: the two largest passes run side by side.
// Only rows of listed photographs are kept; a row that does not decode fails
// the read only if its photograph is listed.
struct RowsBeside {
    template <class R>
    struct Table {
        std::unordered_map<std::string, R> rows;
        std::vector<std::pair<std::string, RowDecodingFailure>> failures; // in table order
    };
    Table<RatingRecord> ratings;
    Table<PreviewRecord> previews;
    RatingFunnel funnel; // the rating rows of listed photographs, counted as stored
    bool done = false;   // false: read them on the first connection instead
    ProjectRows project; // what its share of the images pass found
};

// What the first connection hands the second once it has read the order:
// the listed photographs and the images pass to take a share of. Empty when
// it has failed.
struct BesideWork {
    const ListPositions *listed = nullptr;
    ImagesPass *images = nullptr;
};

// The rows of a keyed table whose photograph is wanted, or every row; with a
// funnel, each wanted rating row is counted there too, decoded or not.
template <class R>
void collectWanted(CatalogueConnection &db, const ListPositions *wanted, RowsBeside::Table<R> &into,
                   RatingFunnel *funnel = nullptr)
{
    RecordStore::detail::PreparedRead statement(db, RecordStore::detail::selectAllSQL(R::databaseTableName));
    sqlite3_stmt *const raw = statement.get();
    const RowLayout layout(raw);
    const int keyAt = columnNamed(raw, R::databaseColumns[0]);
    if (keyAt < 0)
        return;
    const int ratingAt = funnel ? columnNamed(raw, "rating") : -1;
    const int flagAt = funnel ? columnNamed(raw, "flag") : -1;
    if (wanted) {
        into.rows.reserve(wanted->size());
    } else {
        // Every row is kept: room for as many as the table's last row
        // identifier suggests saves growing the map step by step.
        RecordStore::detail::PreparedRead last(db, "SELECT MAX(rowid) FROM " + std::string(R::databaseTableName));
        if (last.step() && sqlite3_column_type(last.get(), 0) == SQLITE_INTEGER)
            into.rows.reserve(std::size_t(std::clamp<std::int64_t>(sqlite3_column_int64(last.get(), 0), 0, 1 << 20)));
    }
    while (statement.step()) {
        const std::string_view key = textAt(raw, keyAt);
        if (wanted && !wanted->contains(key))
            continue;
        if (ratingAt >= 0 && flagAt >= 0)
            RatingWrites::countFunnelRow(*funnel, raw, ratingAt, flagAt);
        try {
            R record = decoded<R>(raw, layout);
            std::string id = record.imageId;
            into.rows.insert_or_assign(std::move(id), std::move(record));
        } catch (const RowDecodingFailure &failure) {
            into.failures.emplace_back(std::string(key), failure);
        }
    }
}

// Drops the rows of photographs the list does not show.
template <class R>
void dropUnlisted(RowsBeside::Table<R> &table, const ListPositions &listed)
{
    for (auto it = table.rows.begin(); it != table.rows.end();) {
        if (listed.contains(it->first))
            ++it;
        else
            it = table.rows.erase(it);
    }
}

// Moves the rows into the list's map, or throws the first failure of a
// listed photograph.
template <class R>
void takeListed(RowsBeside::Table<R> &table, const ListPositions &listed, std::unordered_map<std::string, R> &into)
{
    for (const auto &[key, failure] : table.failures) {
        if (listed.contains(key))
            throw failure;
    }
    into = std::move(table.rows);
}

void addCounts(RatingFunnel &into, const RatingFunnel &counts)
{
    into.rated += counts.rated;
    into.atLeastOne += counts.atLeastOne;
    into.atLeastTwo += counts.atLeastTwo;
    into.atLeastThree += counts.atLeastThree;
    into.atLeastFour += counts.atLeastFour;
    into.fiveStar += counts.fiveStar;
    into.picked += counts.picked;
    into.rejected += counts.rejected;
}

// Whether a second connection now sees exactly what this one does: this
// one is inside its read transaction and holds the catalogue's shared lock,
// and with a rollback journal nobody can commit while a reader holds it (a
// write-ahead log lets a later reader see a later commit).
bool secondReaderSeesTheSame(CatalogueConnection &db)
{
    if (sqlite3_get_autocommit(db.sqlite().getHandle()))
        return false;
    RecordStore::detail::PreparedRead lock(db, "SELECT 1 FROM sqlite_master LIMIT 1");
    // Stepped only to take the shared lock.
    (void)lock.step();
    RecordStore::detail::PreparedRead journal(db, "PRAGMA journal_mode");
    return journal.step() && textAt(journal.get(), 0) != "wal";
}

// The work comes from the first connection once it has read the order. The
// whole project's list decodes every preview row meanwhile (the catalogue
// holds one project) and drops the others after; a filtered list waits and
// decodes the rows of its own photographs only. Then it takes its share of
// the images pass.
void readRowsBeside(CatalogueConnection &reader, bool wholeProject, const std::shared_future<BesideWork> &workReady,
                    RowsBeside &into) noexcept
{
    sqlite3 *const handle = reader.sqlite().getHandle();
    try {
        reader.sqlite().exec("BEGIN DEFERRED TRANSACTION");
        BesideWork work = wholeProject ? BesideWork{} : workReady.get();
        if (wholeProject || work.listed) {
            collectWanted(reader, work.listed, into.previews);
            work = workReady.get();
        }
        if (work.listed) {
            collectWanted(reader, work.listed, into.ratings, &into.funnel);
            if (wholeProject)
                dropUnlisted(into.previews, *work.listed);
            into.done = true;
        }
        // A range left half read here is read again by the first connection.
        if (work.images)
            work.images->run(reader, into.project);
    } catch (...) {
    }
    if (!sqlite3_get_autocommit(handle))
        sqlite3_exec(handle, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
}

// How a sort orders the list. The sorts whose last key is the relative
// path, which no two photographs of a project share, have one order of
// their rows only: it is found here, from keys the order query brings,
// where sorting the keys of 100,000 rows costs a small part of what
// SQLite's sorter spends on its records. The other sorts keep SQL's order
// of rows with equal keys, so SQL sorts them.
struct ListSort {
    const char *orderBy = nullptr; // SQL's ORDER BY, or none when sorted here
    const char *keys = nullptr;    // else the key columns, after the row identifier and the identifier
    int keyCount = 0;
    bool firstDescending = false;
    bool firstNullsLast = false;
};

ListSort listSort(CullSortOrder sort)
{
    switch (sort) {
    case CullSortOrder::captureTime: return {nullptr, "i.capture_time, i.relative_path", 2, false, true};
    case CullSortOrder::folderPath: return {nullptr, "i.relative_path", 1, false, false};
    case CullSortOrder::rating: return {nullptr, "COALESCE(r.rating, 0), i.relative_path", 2, true, false};
    case CullSortOrder::filename: return {"i.filename"};
    case CullSortOrder::cullingOrder: break;
    }
    return {"i.created_at"};
}

// One value of a sort key; text and blobs keep their bytes in the order's
// buffer.
struct KeyValue {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
};

// As SQL's ORDER BY compares two values: NULL first, then numbers by value
// (an integer and a real exactly, as long double holds every 64-bit
// integer), then text, then blobs, both by their bytes (BINARY).
int compareKeys(const KeyValue &a, const KeyValue &b, std::string_view bytes)
{
    const auto rank = [](int type) {
        return type == SQLITE_NULL                           ? 0
            : type == SQLITE_INTEGER || type == SQLITE_FLOAT ? 1
            : type == SQLITE_TEXT                            ? 2
                                                             : 3;
    };
    const int ra = rank(a.type);
    const int rb = rank(b.type);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    if (ra == 0)
        return 0;
    if (ra == 1) {
        const long double x = a.type == SQLITE_INTEGER ? static_cast<long double>(a.integer) : a.real;
        const long double y = b.type == SQLITE_INTEGER ? static_cast<long double>(b.integer) : b.real;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    const int order = bytes.substr(a.offset, a.length).compare(bytes.substr(b.offset, b.length));
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The rows of the listed photographs in list order, each row identifier
// once, at its first place, with the position of each identifier. For a
// sort done here, the statement gives the keys unsorted after the identifier.
void readOrder(CatalogueConnection &db, const std::string &sql, const std::vector<DatabaseValue> &arguments,
               const ListSort &sort, std::vector<std::int64_t> &order, ListPositions &positions)
{
    struct OrderRow {
        std::int64_t rowid = 0;
        std::size_t idOffset = 0;
        std::size_t idLength = 0;
        std::array<KeyValue, 2> keys;
    };
    std::vector<OrderRow> rows;
    std::string bytes;
    const auto keep = [&](std::string_view text, std::size_t &offset, std::size_t &length) {
        offset = bytes.size();
        length = text.size();
        bytes.append(text);
    };
    {
        RecordStore::detail::PreparedRead statement(db, sql);
        statement.bind(arguments);
        sqlite3_stmt *const raw = statement.get();
        while (statement.step()) {
            OrderRow &row = rows.emplace_back();
            row.rowid = sqlite3_column_int64(raw, 0);
            keep(textAt(raw, 1), row.idOffset, row.idLength);
            for (int k = 0; k < sort.keyCount; ++k) {
                const RowCell cell = cellAt(raw, 2 + k);
                KeyValue &key = row.keys[std::size_t(k)];
                key.type = cell.type;
                key.integer = cell.integer;
                key.real = cell.real;
                keep(cell.bytes, key.offset, key.length);
            }
        }
    }
    if (!sort.orderBy) {
        std::stable_sort(rows.begin(), rows.end(), [&](const OrderRow &a, const OrderRow &b) {
            for (int k = 0; k < sort.keyCount; ++k) {
                const KeyValue &x = a.keys[std::size_t(k)];
                const KeyValue &y = b.keys[std::size_t(k)];
                int order = 0;
                if (k == 0 && sort.firstNullsLast && (x.type == SQLITE_NULL) != (y.type == SQLITE_NULL))
                    order = x.type == SQLITE_NULL ? 1 : -1;
                else
                    order = compareKeys(x, y, bytes);
                if (k == 0 && sort.firstDescending)
                    order = -order;
                if (order != 0)
                    return order < 0;
            }
            return false;
        });
    }
    // A row twice in the order (not seen with the catalogue's keys) keeps
    // its first place only.
    std::vector<std::int64_t> sorted(rows.size());
    std::transform(rows.begin(), rows.end(), sorted.begin(), [](const OrderRow &row) { return row.rowid; });
    std::sort(sorted.begin(), sorted.end());
    const bool repeats = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    std::unordered_set<std::int64_t> seen;
    order.clear();
    order.reserve(rows.size());
    positions = ListPositions();
    positions.reserve(rows.size(), bytes.size());
    for (const OrderRow &row : rows) {
        if (repeats && !seen.insert(row.rowid).second)
            continue;
        positions.add(std::string_view(bytes).substr(row.idOffset, row.idLength), std::int64_t(order.size()));
        order.push_back(row.rowid);
    }
}

} // namespace

std::string CullList::listQuery(const RatingFilter &filter, const std::optional<QString> &folderFilter,
                                CullSortOrder sort)
{
    const ListSort order = listSort(sort);
    if (order.orderBy)
        return listSQL("i.rowid, i.id", filter, folderFilter, order.orderBy);
    return listSQL(std::string("i.rowid, i.id, ") + order.keys, filter, folderFilter, nullptr);
}

std::vector<DatabaseValue> CullList::listArguments(const std::string &projectID, const RatingFilter &filter,
                                                   const std::optional<QString> &folderFilter)
{
    std::vector<DatabaseValue> arguments{projectID};
    if (folderFilter && !folderFilter->isEmpty()) {
        const std::string folder = folderFilter->toStdString();
        arguments.insert(arguments.end(), {folder, folder, folder});
    }
    if (auto stars = filter.stars())
        arguments.emplace_back(std::int64_t(*stars));
    return arguments;
}

std::expected<CullList, AppDatabaseError> CullList::read(CatalogueConnection &db, const std::string &projectID,
                                                         const RatingFilter &filter,
                                                         const std::optional<QString> &folderFilter, CullSortOrder sort)
{
    CullList list;
    ProjectRows project;
    RowsBeside beside;
    std::vector<std::pair<std::int64_t, std::size_t>> places; // each listed row's place, by row identifier
    std::vector<char> placed;
    std::optional<ImagesPass> imagesPass;
    std::promise<BesideWork> workPromise;
    bool workGiven = false;
    const auto giveWork = [&](BesideWork work) {
        if (!workGiven)
            workPromise.set_value(work);
        workGiven = true;
    };
    std::jthread besideReader; // joined before beside and the pass go
    // Whatever way this read ends, the second reader is never left waiting.
    struct Release {
        std::function<void()> run;
        ~Release() { run(); }
    } release{[&] {
        giveWork({});
        if (besideReader.joinable())
            besideReader.join();
    }};
    try {
        CatalogueConnection *reader = nullptr;
        if (secondReaderSeesTheSame(db)) {
            try {
                // No wait for a lock: should a writer stand in the way, this
                // connection reads the rows itself.
                reader = &db.reader(0);
            } catch (...) {
                db.dropReader();
            }
        }
        const bool wholeProject =
            filter.kind() == RatingFilter::Kind::all && (!folderFilter || folderFilter->isEmpty());
        if (reader)
            besideReader = std::jthread([&, reader, workReady = workPromise.get_future().share(), wholeProject] {
                readRowsBeside(*reader, wholeProject, workReady, beside);
            });
        // The order and the filters: only the row identifiers and their keys
        // are sorted, never the wide rows, which SQLite would sort through
        // files.
        std::vector<std::int64_t> order;
        readOrder(db, listQuery(filter, folderFilter, sort), listArguments(projectID, filter, folderFilter),
                  listSort(sort), order, list.positions);
        places.resize(order.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            places[i] = {order[i], i};
        std::sort(places.begin(), places.end());
        // The listed rows, each put in its place by either connection.
        list.images.resize(order.size());
        placed.assign(order.size(), 0);
        imagesPass.emplace(projectID, places, list.images, placed, reader != nullptr);
        giveWork({&list.positions, reader ? &*imagesPass : nullptr});
        imagesPass->run(db, project);
        release.run();
        project.merge(std::move(beside.project));
        imagesPass->finish(db, project);
        if (project.failure)
            throw project.failure->second;
        list.funnel.total = project.total;
        // Within one read transaction every listed row is found; should one
        // not be, its place is dropped rather than shown empty, and the
        // second reader's rows, kept by the old places, are not used.
        if (std::find(placed.begin(), placed.end(), 0) != placed.end()) {
            beside.done = false;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < placed.size(); ++i) {
                if (placed[i])
                    list.images[kept++] = std::move(list.images[i]);
            }
            list.images.resize(kept);
            list.positions = ListPositions::of(list.images);
        }
        // The funnel counts the rating rows of every photograph of the
        // project, as they are stored: the second reader counts those of
        // listed photographs, this one those of the others.
        RatingFunnel unlistedCounts;
        if (beside.done && !project.unlisted.empty()) {
            RecordStore::detail::PreparedRead rows(db, "SELECT image_id, rating, flag FROM ratings");
            sqlite3_stmt *const raw = rows.get();
            while (rows.step()) {
                if (project.unlisted.contains(textAt(raw, 0)))
                    RatingWrites::countFunnelRow(unlistedCounts, raw, 1, 2);
            }
        }
        if (reader && !beside.done)
            db.dropReader();
        if (beside.done) {
            takeListed(beside.ratings, list.positions, list.ratings);
            takeListed(beside.previews, list.positions, list.previews);
            addCounts(list.funnel, beside.funnel);
            addCounts(list.funnel, unlistedCounts);
        } else {
            std::optional<std::pair<int, int>> ratingAndFlag;
            collectListed(db, list.positions, list.ratings,
                          [&](sqlite3_stmt *row, std::string_view imageID, bool isListed) {
                              if (!ratingAndFlag)
                                  ratingAndFlag.emplace(columnNamed(row, "rating"), columnNamed(row, "flag"));
                              const auto [ratingAt, flagAt] = *ratingAndFlag;
                              if (ratingAt >= 0 && flagAt >= 0
                                  && (isListed || (!project.unlisted.empty() && project.unlisted.contains(imageID))))
                                  RatingWrites::countFunnelRow(list.funnel, row, ratingAt, flagAt);
                          });
            collectListed(db, list.positions, list.previews, [](sqlite3_stmt *, std::string_view, bool) {});
        }
    } catch (const RowDecodingFailure &failure) {
        return std::unexpected(AppDatabaseError::decodingError(failure.column, failure.detail));
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading the culling list"));
    }

    if (!project.oddPath) {
        list.folders.reserve(project.folders.size());
        for (const std::string &folder : project.folders)
            list.folders.push_back(QString::fromStdString(folder));
        return list;
    }
    try {
        list.folders = foldersBySQL(db, projectID);
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "listing folders"));
    }
    return list;
}

} // namespace quillmere
