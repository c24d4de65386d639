#pragma once

// The culling list's decoding of rows where SQLite keeps them, and its pass
// over `images`: the parts of the list's read that every row goes through.

#include "catalogue/CatalogueConnection.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/RecordStore.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillmere::CullListDetail {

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
inline std::string_view textAt(sqlite3_stmt *statement, int column)
{
    const RowCell cell = cellAt(statement, column);
    if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB || cell.type == SQLITE_NULL)
        return cell.bytes;
    const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return bytes && size > 0 ? std::string_view(bytes, std::size_t(size)) : std::string_view();
}

// The column of this name in a statement's result, or -1.
inline int columnNamed(sqlite3_stmt *statement, std::string_view name)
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
        std::string id = record.imageID;
        into.insert_or_assign(std::move(id), std::move(record));
    }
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
        for (std::size_t range = 0; range < m_starts.size(); ++range)
            if (!m_done[range])
                read(db, range, into);
    }

private:
    static constexpr std::size_t rangeCount = 64;

    void read(CatalogueConnection &db, std::size_t range, ProjectRows &into);

    const std::string &m_projectID;
    const std::vector<std::pair<std::int64_t, std::size_t>> &m_places;
    std::vector<ImageRecord> &m_images;
    std::vector<char> &m_placed;
    std::vector<std::int64_t> m_starts; // of each range, which ends where the next starts
    std::atomic<std::size_t> m_next = 0;
    std::vector<char> m_done; // each written by the connection that read it
};

} // namespace quillmere::CullListDetail
