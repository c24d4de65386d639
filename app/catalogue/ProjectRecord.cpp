/*
 * Turns the project row into a list of values for storing and builds it back from a row read, the
 * first by position and the second by column name.
 */
#include "catalogue/ProjectRecord.h"

namespace quillmere {

std::vector<DatabaseValue> ProjectRecord::databaseValues() const
{
    // The order has to be that of databaseColumns, because values and columns are paired by index.
    return {toDatabaseValue(id),
            toDatabaseValue(rootPath),
            toDatabaseValue(createdAt),
            toDatabaseValue(updatedAt),
            toDatabaseValue(appVersion),
            toDatabaseValue(previewFullLongEdge),
            toDatabaseValue(previewCompareLongEdge),
            toDatabaseValue(previewNativeLongEdge),
            toDatabaseValue(previewQuality)};
}

ProjectRecord ProjectRecord::fromRow(const Row &row)
{
    ProjectRecord r;
    r.id = row.text("id");
    r.rootPath = row.text("root_path");
    r.createdAt = row.timestamp("created_at");
    r.updatedAt = row.timestamp("updated_at");
    r.appVersion = row.optionalText("app_version");
    // Preview settings come back as stored, without clamping: a stored edge of 0 stays 0 here and
    // only effectiveFullLongEdge turns it into 3840.
    r.previewFullLongEdge = row.integer("preview_full_long_edge");
    r.previewCompareLongEdge = row.integer("preview_compare_long_edge");
    r.previewNativeLongEdge = row.integer("preview_native_long_edge");
    r.previewQuality = row.integer("preview_quality");
    return r;
}

} // namespace quillmere
