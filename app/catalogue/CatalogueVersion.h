#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"

#include <cstdint>
#include <expected>

namespace quillmere {

// What makes a read of the catalogue stand for a later one: the rows this
// connection changed and the commits other connections made since it opened.
// While both stay the same, no row of any table changed.
struct CatalogueVersion {
    std::int64_t ownChanges = 0;
    std::int64_t othersCommits = 0;
    friend bool operator==(const CatalogueVersion &, const CatalogueVersion &) = default;
};

[[nodiscard]] std::expected<CatalogueVersion, AppDatabaseError> catalogueVersion(CatalogueConnection &db);

} // namespace quillmere
