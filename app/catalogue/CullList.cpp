#include "catalogue/CullList.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/RecordMapping.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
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

// Every row of a keyed table that belongs to a listed photograph, decoded
// into the map under the photograph's identifier. The table is read whole
// and in its own order: one pass over its pages is cheaper than a look-up
// per photograph, and the catalogue holds one project.
template <class R>
void collectListed(CatalogueConnection &db, const std::unordered_set<std::string_view> &listed,
                   std::unordered_map<std::string, R> &into)
{
    RecordStore::detail::PreparedRead statement(db, RecordStore::detail::selectAllSQL(R::databaseTableName));
    sqlite3_stmt *const raw = statement.get();
    const RowLayout layout(raw);
    const int keyAt = columnNamed(raw, R::databaseColumns[0]);
    into.reserve(listed.size());
    while (statement.step()) {
        if (keyAt < 0 || !listed.contains(textAt(raw, keyAt)))
            continue;
        R record = decoded<R>(raw, layout);
        std::string key = record.imageId;
        into.insert_or_assign(std::move(key), std::move(record));
    }
}

} // namespace

std::string CullList::listQuery(const RatingFilter &filter, const std::optional<QString> &folderFilter,
                                CullSortOrder sort)
{
    std::string sql = "SELECT i.rowid FROM images i\nLEFT JOIN ratings r ON r.image_id = i.id\nWHERE i.project_id = ?";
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
    switch (sort) {
    case CullSortOrder::captureTime: sql += " ORDER BY i.capture_time IS NULL, i.capture_time, i.relative_path"; break;
    case CullSortOrder::filename: sql += " ORDER BY i.filename"; break;
    case CullSortOrder::folderPath: sql += " ORDER BY i.relative_path"; break;
    case CullSortOrder::rating: sql += " ORDER BY COALESCE(r.rating, 0) DESC, i.relative_path"; break;
    case CullSortOrder::cullingOrder: sql += " ORDER BY i.created_at"; break;
    }
    return sql;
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
    try {
        // The order and the filters: only the row identifiers are sorted,
        // never the wide rows, which SQLite would sort through files.
        std::unordered_map<std::int64_t, std::size_t> positions;
        {
            RecordStore::detail::PreparedRead keys(db, listQuery(filter, folderFilter, sort));
            keys.bind(listArguments(projectID, filter, folderFilter));
            while (keys.step())
                positions.try_emplace(sqlite3_column_int64(keys.get(), 0), positions.size());
        }
        // The listed rows, each put in its place.
        list.images.resize(positions.size());
        std::vector<bool> placed(positions.size(), false);
        {
            RecordStore::detail::PreparedRead images(db, "SELECT rowid, * FROM images");
            sqlite3_stmt *const raw = images.get();
            const RowLayout layout(raw, 1, sqlite3_column_count(raw));
            while (images.step()) {
                auto found = positions.find(sqlite3_column_int64(raw, 0));
                if (found != positions.end()) {
                    list.images[found->second] = decoded<ImageRecord>(raw, layout);
                    placed[found->second] = true;
                }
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
        collectListed(db, listed, list.ratings);
        collectListed(db, listed, list.previews);
    } catch (const RowDecodingFailure &failure) {
        return std::unexpected(AppDatabaseError::decodingError(failure.column, failure.detail));
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading the culling list"));
    }

    try {
        SQLite::Statement folders(db.sqlite(),
                                  "SELECT DISTINCT\n"
                                  "  CASE\n"
                                  "    WHEN INSTR(relative_path, '/') > 0\n"
                                  "      THEN SUBSTR(relative_path, 1, INSTR(relative_path, '/') - 1)\n"
                                  "    ELSE ''\n"
                                  "  END AS top\n"
                                  "FROM images\n"
                                  "WHERE project_id = ?\n"
                                  "ORDER BY top");
        folders.bind(1, projectID);
        while (folders.executeStep()) {
            const SQLite::Column top = folders.getColumn("top");
            if (top.isNull())
                continue;
            QString folder = QString::fromStdString(top.getString());
            if (!folder.isEmpty())
                list.folders.push_back(std::move(folder));
        }
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "listing folders"));
    }
    return list;
}

} // namespace quillmere
