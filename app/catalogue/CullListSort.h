#pragma once

// The culling list's order: which sorts are done here, on keys the order
// query brings, and the read of that order.

#include "catalogue/CatalogueConnection.h"
#include "catalogue/CullSortOrder.h"
#include "catalogue/ListPositions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::CullListDetail {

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

ListSort listSort(CullSortOrder sort);

// The rows of the listed photographs in list order, each row identifier
// once, at its first place, with the position of each identifier. For a
// sort done here, the statement gives the keys unsorted after the identifier.
void readOrder(CatalogueConnection &db, const std::string &sql, const std::vector<DatabaseValue> &arguments,
               const ListSort &sort, std::vector<std::int64_t> &order, ListPositions &positions);

} // namespace quillmere::CullListDetail
