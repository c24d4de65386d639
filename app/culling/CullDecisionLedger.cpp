/*
 * Keeps the rating and flag decisions not yet settled in the catalogue, so that rows and counts
 * can show them at once. Each entry holds the row last known as stored, the row the stored counts
 * include, and the newest pending rating and flag with their sequence numbers. A decision enters
 * through given and leaves through saved or dropped, while applyStoredCounts brings in what a
 * numbered read found. An entry goes once nothing is pending and its stored and counted rows
 * agree.
 */
#include "culling/CullDecisionLedger.h"

#include "catalogue/RecordStore.h"

#include <algorithm>

namespace quillmere {

namespace {

// One row's part in the counts, as the catalogue counts a stored row.
void countRow(RatingFunnel &funnel, const std::optional<RatingRecord> &row, std::int64_t sign)
{
    // A photograph without a row adds nothing to any count, so callers can pass an absent one.
    // With a sign of -1 the same rules take a row out again.
    if (!row)
        return;
    const std::int64_t stars = row->rating;
    funnel.rated += stars > 0 ? sign : 0;
    funnel.atLeastOne += stars >= 1 ? sign : 0;
    funnel.atLeastTwo += stars >= 2 ? sign : 0;
    funnel.atLeastThree += stars >= 3 ? sign : 0;
    funnel.atLeastFour += stars >= 4 ? sign : 0;
    funnel.fiveStar += stars >= 5 ? sign : 0;
    // A row that is both flagged as rejected and rated -1 still counts once.
    funnel.rejected += (row->flag == toString(FlagState::reject) || stars == -1) ? sign : 0;
    funnel.picked += row->flag == toString(FlagState::pick) ? sign : 0;
}

} // namespace

std::expected<CullDecisionLedger::CountedRows, AppDatabaseError>
CullDecisionLedger::readCountedRows(CatalogueConnection &db, const std::vector<std::string> &ids)
{
    CountedRows rows;
    rows.reserve(ids.size());
    for (const std::string &id : ids) {
        // An identifier without a row is kept with an empty value, while a failed fetch ends the
        // whole read.
        auto row = RecordStore::fetchOne<RatingRecord>(db, DatabaseValue(id));
        if (!row)
            return std::unexpected(row.error());
        rows.emplace_back(id, std::move(*row));
    }
    return rows;
}

void CullDecisionLedger::use(const AppDatabase *catalogue)
{
    // Entries belong to one catalogue, so a change of catalogue forgets them; naming the same one
    // again costs nothing and keeps them.
    if (catalogue == m_catalogue)
        return;
    m_catalogue = catalogue;
    m_entries.clear();
}

std::vector<std::string> CullDecisionLedger::ids() const
{
    std::vector<std::string> ids;
    ids.reserve(m_entries.size());
    for (const auto &[id, entry] : m_entries)
        ids.push_back(id);
    return ids;
}

std::optional<RatingRecord> CullDecisionLedger::shownRow(const std::string &imageID) const
{
    auto found = m_entries.find(imageID);
    if (found == m_entries.end())
        return std::nullopt;
    return shownRow(imageID, found->second);
}

bool CullDecisionLedger::hasUnsaved(const std::string &imageID) const
{
    auto found = m_entries.find(imageID);
    return found != m_entries.end() && found->second.unsaved > 0;
}

RatingRecord CullDecisionLedger::shownRow(const std::string &imageID, const Entry &entry)
{
    // Pending decisions are laid over the stored row, or over an untouched default when there is
    // none, so a pending flag leaves a stored rating visible.
    RatingRecord row = entry.stored ? *entry.stored : RatingRecord::untouchedDefault(imageID);
    if (entry.rating)
        row.rating = entry.rating->second;
    if (entry.flag)
        row.flag = std::string(toString(entry.flag->second));
    return row;
}

void CullDecisionLedger::given(const RatingDecision &decision, std::uint64_t sequence,
                               const std::optional<RatingRecord> &known)
{
    auto [found, fresh] = m_entries.try_emplace(decision.photograph.id);
    Entry &entry = found->second;
    if (fresh) {
        entry.stored = entry.counted = known;
        // Reads asked for before now may predate the row known here.
        entry.lastSaveRead = m_reads;
    }
    // A newer decision of the same kind replaces the pending one, yet unsaved still rises, because
    // each decision is settled by its own saved or dropped call.
    if (decision.kind == RatingDecision::Kind::rating)
        entry.rating = std::pair{sequence, decision.rating};
    else
        entry.flag = std::pair{sequence, decision.flag};
    ++entry.unsaved;
}

void CullDecisionLedger::settle(Entry &entry, const RatingDecision &decision, std::uint64_t sequence)
{
    // Only the decision that is still the newest is cleared. If 7 gave three stars and 8 gave
    // five, settling 7 leaves the five showing and one decision unsaved.
    if (decision.kind == RatingDecision::Kind::rating && entry.rating && entry.rating->first == sequence)
        entry.rating.reset();
    if (decision.kind == RatingDecision::Kind::flag && entry.flag && entry.flag->first == sequence)
        entry.flag.reset();
    entry.unsaved = std::max(entry.unsaved - 1, 0);
}

void CullDecisionLedger::saved(const RatingDecision &decision, std::uint64_t sequence, const RatingRecord &stored)
{
    auto found = m_entries.find(decision.photograph.id);
    if (found == m_entries.end())
        return;
    Entry &entry = found->second;
    entry.stored = stored;
    settle(entry, decision, sequence);
    // Reads numbered up to now may have missed this save, so only a later one may replace the
    // stored row.
    entry.lastSaveRead = m_reads;
    prune(decision.photograph.id);
}

bool CullDecisionLedger::dropped(const RatingDecision &decision, std::uint64_t sequence)
{
    auto found = m_entries.find(decision.photograph.id);
    if (found == m_entries.end())
        return false;
    // The stored row stays untouched, so with no newer decision pending the photograph shows its
    // stored value again.
    settle(found->second, decision, sequence);
    prune(decision.photograph.id);
    return true;
}

void CullDecisionLedger::prune(const std::string &imageID)
{
    auto found = m_entries.find(imageID);
    if (found == m_entries.end())
        return;
    const Entry &entry = found->second;
    // A saved row that differs from the counted one must stay, as shownFunnel still needs the
    // difference until a read counts the new row.
    if (entry.unsaved == 0 && !entry.rating && !entry.flag && entry.stored == entry.counted)
        m_entries.erase(found);
}

bool CullDecisionLedger::applyStoredCounts(const RatingFunnel &counts, std::uint64_t read, const CountedRows &rows)
{
    m_storedFunnel = counts;
    bool changedRows = false;
    for (const auto &[id, row] : rows) {
        auto found = m_entries.find(id);
        if (found == m_entries.end())
            continue;
        Entry &entry = found->second;
        // Taken even from a read older than the last save, because it has to match the counts that
        // came with it.
        entry.counted = row;
        // A save heard after this read was asked for may be missing from it.
        if (read > entry.lastSaveRead && entry.stored != row) {
            entry.stored = row;
            changedRows = true;
        }
        prune(id);
    }
    return changedRows;
}

RatingFunnel CullDecisionLedger::shownFunnel() const
{
    RatingFunnel shown = m_storedFunnel;
    for (const auto &[id, entry] : m_entries) {
        // Each entry's counted row is swapped for its shown one: going from two stars to four
        // raises atLeastThree and atLeastFour by one and leaves rated as it was.
        countRow(shown, shownRow(id, entry), 1);
        countRow(shown, entry.counted, -1);
    }
    return shown;
}

} // namespace quillmere
