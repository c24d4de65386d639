#include "catalogue/CullListSort.h"

#include "catalogue/CullListRows.h"
#include "catalogue/RecordStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

namespace quillmere::CullListDetail {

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

namespace {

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

} // namespace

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
        std::stable_sort(
            rows.begin(), rows.end(),
            [&](const OrderRow &a, const OrderRow &b) {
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

} // namespace quillmere::CullListDetail
