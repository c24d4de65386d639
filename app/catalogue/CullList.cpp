#include "catalogue/CullList.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/RecordMapping.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace quillmere {

namespace {

// Each joined table's columns follow a column that says whether the table had
// a row, under a name no table column has; the record of a table reads only
// its own part of the row.
constexpr const char *ratingsMark = "+ratings";
constexpr const char *previewsMark = "+previews";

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

} // namespace

std::string CullList::listQuery(const RatingFilter &filter, const std::optional<QString> &folderFilter,
                                CullSortOrder sort)
{
    std::string sql = "SELECT i.*, r.image_id IS NOT NULL AS \"";
    sql += ratingsMark;
    sql += "\", r.*, p.image_id IS NOT NULL AS \"";
    sql += previewsMark;
    sql += "\", p.* FROM images i\n"
           "LEFT JOIN ratings r ON r.image_id = i.id\n"
           "LEFT JOIN previews p ON p.image_id = i.id\n"
           "WHERE i.project_id = ?";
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
        RecordStore::detail::PreparedRead statement(db, listQuery(filter, folderFilter, sort));
        statement.bind(listArguments(projectID, filter, folderFilter));
        sqlite3_stmt *const raw = statement.get();
        const int ratingsAt = columnNamed(raw, ratingsMark);
        const int previewsAt = columnNamed(raw, previewsMark);
        const int end = sqlite3_column_count(raw);
        const RowLayout imageLayout(raw, 0, ratingsAt);
        const RowLayout ratingLayout(raw, ratingsAt + 1, previewsAt);
        const RowLayout previewLayout(raw, previewsAt + 1, end);
        while (statement.step()) {
            ImageRecord image = decoded<ImageRecord>(raw, imageLayout);
            if (sqlite3_column_int(raw, ratingsAt) != 0)
                list.ratings.insert_or_assign(image.id, decoded<RatingRecord>(raw, ratingLayout));
            if (sqlite3_column_int(raw, previewsAt) != 0)
                list.previews.insert_or_assign(image.id, decoded<PreviewRecord>(raw, previewLayout));
            list.images.push_back(std::move(image));
        }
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
