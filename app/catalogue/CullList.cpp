#include "catalogue/CullList.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/RecordStore.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>

namespace quillmere {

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

std::string_view textAt(sqlite3_stmt *statement, int column)
{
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
    TextSet unlisted;
    std::set<std::string, std::less<>> folders;
    // A path the folder query treats otherwise than its text's bytes (not
    // text, or a zero byte before its first "/"): that query then lists them.
    bool oddPath = false;

    void addFolderOf(sqlite3_stmt *statement, int column)
    {
        if (sqlite3_column_type(statement, column) != SQLITE_TEXT) {
            oddPath = true;
            return;
        }
        const std::string_view path = textAt(statement, column);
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

// The listed photographs' columns, filtered, and sorted when a sort is given.
std::string listSQL(std::string_view columns, const RatingFilter &filter, const std::optional<QString> &folderFilter,
                    std::optional<CullSortOrder> sort)
{
    std::string sql = "SELECT " + std::string(columns)
        + " FROM images i\nLEFT JOIN ratings r ON r.image_id = i.id\nWHERE i.project_id = ?";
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
    if (!sort)
        return sql;
    switch (*sort) {
    case CullSortOrder::captureTime: sql += " ORDER BY i.capture_time IS NULL, i.capture_time, i.relative_path"; break;
    case CullSortOrder::filename: sql += " ORDER BY i.filename"; break;
    case CullSortOrder::folderPath: sql += " ORDER BY i.relative_path"; break;
    case CullSortOrder::rating: sql += " ORDER BY COALESCE(r.rating, 0) DESC, i.relative_path"; break;
    case CullSortOrder::cullingOrder: sql += " ORDER BY i.created_at"; break;
    }
    return sql;
}

// The rating and preview rows, read on a second connection while the first
// reads the order and the images: the two largest passes run side by side.
// Rows the list does not show are dropped afterwards; a row that does not
// decode fails the read only if its photograph is listed.
struct RowsBeside {
    template <class R>
    struct Table {
        std::unordered_map<std::string, R> rows;
        std::vector<std::pair<std::string, RowDecodingFailure>> failures; // in table order
    };
    Table<RatingRecord> ratings;
    Table<PreviewRecord> previews;
    bool done = false; // false: read them on the first connection instead
};

// The rows of a keyed table whose photograph is wanted, or every row.
template <class R>
void collectWanted(CatalogueConnection &db, const TextSet *wanted, RowsBeside::Table<R> &into)
{
    RecordStore::detail::PreparedRead statement(db, RecordStore::detail::selectAllSQL(R::databaseTableName));
    sqlite3_stmt *const raw = statement.get();
    const RowLayout layout(raw);
    const int keyAt = columnNamed(raw, R::databaseColumns[0]);
    if (keyAt < 0)
        return;
    if (wanted)
        into.rows.reserve(wanted->size());
    while (statement.step()) {
        const std::string_view key = textAt(raw, keyAt);
        if (wanted && !wanted->contains(key))
            continue;
        try {
            R record = decoded<R>(raw, layout);
            std::string id = record.imageId;
            into.rows.insert_or_assign(std::move(id), std::move(record));
        } catch (const RowDecodingFailure &failure) {
            into.failures.emplace_back(std::string(key), failure);
        }
    }
}

// Moves the rows of listed photographs into the list's map, or throws the
// first failure of a listed photograph.
template <class R>
void takeListed(RowsBeside::Table<R> &table, const std::unordered_set<std::string_view> &listed,
                std::unordered_map<std::string, R> &into)
{
    for (const auto &[key, failure] : table.failures) {
        if (listed.contains(key))
            throw failure;
    }
    for (auto it = table.rows.begin(); it != table.rows.end();) {
        if (listed.contains(it->first))
            ++it;
        else
            it = table.rows.erase(it);
    }
    into = std::move(table.rows);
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
    (void)lock.step();
    RecordStore::detail::PreparedRead journal(db, "PRAGMA journal_mode");
    return journal.step() && textAt(journal.get(), 0) != "wal";
}

void readRowsBeside(CatalogueConnection &reader, const std::string &projectID, const RatingFilter &filter,
                    const std::optional<QString> &folderFilter, RowsBeside &into) noexcept
{
    sqlite3 *const handle = reader.sqlite().getHandle();
    try {
        reader.sqlite().exec("BEGIN DEFERRED TRANSACTION");
        // A filtered list decodes the rows of its own photographs only; the
        // whole project's list, every row (the catalogue holds one project).
        std::optional<TextSet> wanted;
        if (filter.kind() != RatingFilter::Kind::all || (folderFilter && !folderFilter->isEmpty())) {
            wanted.emplace();
            RecordStore::detail::PreparedRead ids(reader, listSQL("i.id", filter, folderFilter, std::nullopt));
            ids.bind(CullList::listArguments(projectID, filter, folderFilter));
            while (ids.step())
                wanted->emplace(textAt(ids.get(), 0));
        }
        collectWanted(reader, wanted ? &*wanted : nullptr, into.ratings);
        collectWanted(reader, wanted ? &*wanted : nullptr, into.previews);
        into.done = true;
    } catch (...) {
        into.done = false;
    }
    if (!sqlite3_get_autocommit(handle))
        sqlite3_exec(handle, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
}

} // namespace

std::string CullList::listQuery(const RatingFilter &filter, const std::optional<QString> &folderFilter,
                                CullSortOrder sort)
{
    return listSQL("i.rowid", filter, folderFilter, sort);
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
    std::jthread besideReader; // joined before beside goes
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
        if (reader)
            besideReader =
                std::jthread([&, reader] { readRowsBeside(*reader, projectID, filter, folderFilter, beside); });
        // The order and the filters: only the row identifiers are sorted,
        // never the wide rows, which SQLite would sort through files.
        std::unordered_map<std::int64_t, std::size_t> positions;
        {
            RecordStore::detail::PreparedRead keys(db, listQuery(filter, folderFilter, sort));
            keys.bind(listArguments(projectID, filter, folderFilter));
            while (keys.step())
                positions.try_emplace(sqlite3_column_int64(keys.get(), 0), positions.size());
        }
        // The listed rows, each put in its place; every row of the project,
        // listed or not, is counted and gives its folder on the way.
        list.images.resize(positions.size());
        std::vector<bool> placed(positions.size(), false);
        {
            RecordStore::detail::PreparedRead images(db, "SELECT rowid, * FROM images");
            sqlite3_stmt *const raw = images.get();
            const RowLayout layout(raw, 1, sqlite3_column_count(raw));
            const int idAt = columnNamed(raw, "id");
            const int projectAt = columnNamed(raw, "project_id");
            const int pathAt = columnNamed(raw, "relative_path");
            while (images.step()) {
                auto found = positions.find(sqlite3_column_int64(raw, 0));
                if (found != positions.end()) {
                    list.images[found->second] = decoded<ImageRecord>(raw, layout);
                    placed[found->second] = true;
                }
                // As "project_id = ?" compares with a text: text, byte for byte.
                if (projectAt < 0 || sqlite3_column_type(raw, projectAt) != SQLITE_TEXT
                    || textAt(raw, projectAt) != projectID)
                    continue;
                ++list.funnel.total;
                if (found == positions.end() && idAt >= 0)
                    project.unlisted.emplace(textAt(raw, idAt));
                if (pathAt >= 0)
                    project.addFolderOf(raw, pathAt);
            }
        }
        // Within one read transaction every listed row is found; should one
        // not be, its place is dropped rather than shown empty.
        if (std::find(placed.begin(), placed.end(), false) != placed.end()) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < placed.size(); ++i) {
                if (placed[i])
                    list.images[kept++] = std::move(list.images[i]);
            }
            list.images.resize(kept);
        }
        std::unordered_set<std::string_view> listed;
        listed.reserve(list.images.size());
        for (const ImageRecord &image : list.images)
            listed.insert(image.id);
        // The funnel counts the rating rows of every photograph of the
        // project, as they are stored.
        const auto countFunnel = [&](sqlite3_stmt *row, std::string_view imageID, bool isListed,
                                     std::optional<std::pair<int, int>> &ratingAndFlag) {
            if (!ratingAndFlag)
                ratingAndFlag.emplace(columnNamed(row, "rating"), columnNamed(row, "flag"));
            const auto [ratingAt, flagAt] = *ratingAndFlag;
            if (ratingAt >= 0 && flagAt >= 0
                && (isListed || (!project.unlisted.empty() && project.unlisted.contains(imageID))))
                RatingWrites::countFunnelRow(list.funnel, row, ratingAt, flagAt);
        };
        std::optional<std::pair<int, int>> ratingAndFlag;
        if (besideReader.joinable()) {
            RecordStore::detail::PreparedRead rows(db, "SELECT image_id, rating, flag FROM ratings");
            sqlite3_stmt *const raw = rows.get();
            ratingAndFlag.emplace(1, 2);
            while (rows.step()) {
                const std::string_view imageID = textAt(raw, 0);
                countFunnel(raw, imageID, listed.contains(imageID), ratingAndFlag);
            }
            besideReader.join();
        }
        if (reader && !beside.done)
            db.dropReader();
        if (beside.done) {
            takeListed(beside.ratings, listed, list.ratings);
            takeListed(beside.previews, listed, list.previews);
        } else {
            list.funnel = RatingFunnel{.total = list.funnel.total};
            ratingAndFlag.reset();
            collectListed(db, listed, list.ratings, [&](sqlite3_stmt *row, std::string_view imageID, bool isListed) {
                countFunnel(row, imageID, isListed, ratingAndFlag);
            });
            collectListed(db, listed, list.previews, [](sqlite3_stmt *, std::string_view, bool) {});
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
