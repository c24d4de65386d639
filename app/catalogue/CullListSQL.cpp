/*
 * Builds the text of the list's query and runs the folder query. listSQL only writes placeholders,
 * so its caller must bind in the order they appear: the project, the folder three times if one is
 * given, then the rating for the two kinds that compare with one.
 */
#include "catalogue/CullListSQL.h"

#include <SQLiteCpp/Statement.h>

namespace quillmere::CullListDetail {

// The listed photographs' columns, filtered, and in SQL's order when an
// ORDER BY is given.
std::string listSQL(std::string_view columns, const RatingFilter &filter, const std::optional<QString> &folderFilter,
                    const char *orderBy)
{
    // The unary plus keeps SQLite from using an index for this term. The left join keeps
    // photographs without a ratings row; their r columns are NULL, hence the COALESCE below.
    std::string sql = "SELECT " + std::string(columns)
        + " FROM images i\nLEFT JOIN ratings r ON r.image_id = i.id\nWHERE +i.project_id = ?";
    // For folder "a" this takes the path "a" itself and paths whose first two characters are "a/",
    // so "ab/x.jpg" stays out. Unlike LIKE, it gives "%" and "_" in a folder name no special
    // meaning.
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
    // A rating of -1 counts as rejected even without the flag.
    case RatingFilter::Kind::rejected: sql += " AND (r.flag = 'reject' OR r.rating = -1)"; break;
    case RatingFilter::Kind::unflagged: sql += " AND COALESCE(r.flag, 'none') = 'none'"; break;
    }
    if (orderBy)
        sql += std::string(" ORDER BY ") + orderBy;
    return sql;
}

std::string lastRowIDSQL(std::string_view table)
{
    // On an empty table MAX still gives one row, holding NULL.
    return "SELECT MAX(rowid) FROM " + std::string(table);
}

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
        // "trips/day/x.jpg" gives "trips"; "x.jpg" and "/x.jpg" both give the empty text, which is
        // no folder.
        if (!folder.isEmpty())
            folders.push_back(std::move(folder));
    }
    return folders;
}

} // namespace quillmere::CullListDetail
