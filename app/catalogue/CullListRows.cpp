/*
 * Reads one range of `images` on whichever connection took it, doing two jobs per row: a listed
 * row is decoded into the shared vectors, and a row of the project is tallied. The tallies gather
 * in a local ProjectRows that is merged only after the last row, so a range that throws midway
 * leaves no counts behind and can be read again.
 */
#include "catalogue/CullListRows.h"

#include "catalogue/CullListSQL.h"

#include <algorithm>
#include <limits>

namespace quillmere::CullListDetail {

void ImagesPass::read(CatalogueConnection &db, std::size_t range, ProjectRows &into)
{
    const std::int64_t from = m_starts[range];
    // BETWEEN includes both ends, so a range stops one short of the next start: starts of min, 500
    // and 900 give min to 499, 500 to 899 and 900 to max.
    const std::int64_t to =
        range + 1 < m_starts.size() ? m_starts[range + 1] - 1 : std::numeric_limits<std::int64_t>::max();
    ProjectRows found;
    RecordStore::detail::PreparedRead rows(db, imagesInRangeSQL);
    const std::vector<DatabaseValue> bounds{from, to};
    rows.bind(bounds);
    sqlite3_stmt *const raw = rows.get();
    const RowLayout layout(raw, 1, sqlite3_column_count(raw));
    const int idAt = columnNamed(raw, "id");
    const int projectAt = columnNamed(raw, "project_id");
    const int pathAt = columnNamed(raw, "relative_path");
    // The rows come in the order of their identifiers, so the next
    // listed place is nearly always the one wanted.
    std::size_t next = std::size_t(std::lower_bound(m_places.begin(), m_places.end(), std::pair{from, std::size_t(0)})
                                   - m_places.begin());
    const auto placeOf = [&](std::int64_t rowid) -> std::optional<std::size_t> {
        if (next < m_places.size() && m_places[next].first == rowid)
            return m_places[next++].second;
        // With places at 10, 20 and 40, row 30 arrives while next points at 40 and 20 lies behind
        // it, so it is known to be unlisted without a search.
        if (next < m_places.size() && m_places[next].first > rowid && (next == 0 || m_places[next - 1].first < rowid))
            return std::nullopt;
        const auto found = std::lower_bound(m_places.begin(), m_places.end(), std::pair{rowid, std::size_t(0)});
        if (found == m_places.end() || found->first != rowid)
            return std::nullopt;
        next = std::size_t(found - m_places.begin()) + 1;
        return found->second;
    };
    while (rows.step()) {
        const std::int64_t rowid = sqlite3_column_int64(raw, 0);
        const std::optional<std::size_t> place = placeOf(rowid);
        if (place && !found.failure) {
            try {
                m_images[*place] = decoded<ImageRecord>(raw, layout);
                m_placed[*place] = 1;
            } catch (RowDecodingFailure &failure) {
                // Kept, not thrown, so that the counting goes on; merge() then picks the failure
                // with the lowest row identifier across ranges.
                found.failure.emplace(rowid, std::move(failure));
            }
        }
        // As "project_id = ?" compares with a text: text, byte for byte.
        if (projectAt < 0)
            continue;
        if (const RowCell project = cellAt(raw, projectAt); project.type != SQLITE_TEXT || project.bytes != m_projectID)
            continue;
        ++found.total;
        if (!place && idAt >= 0)
            found.unlisted.emplace(textAt(raw, idAt));
        if (pathAt >= 0)
            found.addFolderOf(raw, pathAt);
    }
    into.merge(std::move(found));
    m_done[range] = 1;
}

} // namespace quillmere::CullListDetail
