/*
 * Pairs SQLite's count of rows changed through this connection with its data_version, which moves
 * when another connection commits.
 */
#include "catalogue/CatalogueVersion.h"

#include <sqlite3.h>

namespace quillmere {

std::expected<CatalogueVersion, AppDatabaseError> catalogueVersion(CatalogueConnection &db)
{
    auto others = db.fetchInteger("PRAGMA data_version");
    if (!others)
        return std::unexpected(others.error());
    return CatalogueVersion{sqlite3_total_changes64(db.sqlite().getHandle()), others->value_or(0)};
}

} // namespace quillmere
