#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/RatingWrites.h"
#include "catalogue/ValueSets.h"
#include "culling/RatingWriteQueue.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere {

class AppDatabase;
class CatalogueConnection;

// The rating and flag decisions of one catalogue the stored counts have not
// read yet, by photograph: the row the screen shows with them, and the row
// the stored counts have, so that the counts shown are the stored ones with
// every decision as given. Entries go once their decisions are saved or
// given up and the counts have read the row. Main thread, like the
// controller that owns it.
class CullDecisionLedger {
public:
    // The rows of the photographs in the ledger as one catalogue read sees
    // them, for counts read in the same read.
    using CountedRows = std::vector<std::pair<std::string, std::optional<RatingRecord>>>;
    [[nodiscard]] static std::expected<CountedRows, AppDatabaseError>
    readCountedRows(CatalogueConnection &db, const std::vector<std::string> &ids);

    // Leaves the entries of another catalogue behind.
    void use(const AppDatabase *catalogue);
    const AppDatabase *catalogue() const { return m_catalogue; }
    // The photographs with an entry, whose rows a read of counts brings.
    std::vector<std::string> ids() const;
    // Numbers a read that brings counts.
    std::uint64_t numberRead() { return ++m_reads; }

    // The row shown of a photograph with an entry: the stored one, or the
    // untouched default, with the decisions not yet saved in their place.
    std::optional<RatingRecord> shownRow(const std::string &imageID) const;
    // Whether a decision given to the photograph is not yet saved.
    bool hasUnsaved(const std::string &imageID) const;

    // A decision given, numbered `sequence` by the queue; `known` is the row
    // the list has of the photograph, used when it has no entry yet.
    void given(const RatingDecision &decision, std::uint64_t sequence, const std::optional<RatingRecord> &known);
    // The decision saved, with the row as stored.
    void saved(const RatingDecision &decision, std::uint64_t sequence, const RatingRecord &stored);
    // The decision given up; false when its photograph has no entry.
    bool dropped(const RatingDecision &decision, std::uint64_t sequence);

    // Stored counts read by read number `read`, with the rows of the
    // photographs the read was asked for; true when a shown row changed.
    bool applyStoredCounts(const RatingFunnel &counts, std::uint64_t read, const CountedRows &rows);
    // The counts shown: the stored ones with every entry as shown.
    RatingFunnel shownFunnel() const;

private:
    struct Entry {
        // The row as last stored (absent: none), and as `m_storedFunnel`
        // counts it; they differ after a save the counts have not read yet.
        std::optional<RatingRecord> stored;
        std::optional<RatingRecord> counted;
        // The latest decision of each kind not yet saved, by its sequence.
        std::optional<std::pair<std::uint64_t, std::int64_t>> rating;
        std::optional<std::pair<std::uint64_t, FlagState>> flag;
        int unsaved = 0;
        // The read count when the latest save of the photograph was heard;
        // a read asked for later includes it.
        std::uint64_t lastSaveRead = 0;
    };

    static RatingRecord shownRow(const std::string &imageID, const Entry &entry);
    // The decision no longer waits: its value goes unless a later one of
    // the same kind replaced it.
    static void settle(Entry &entry, const RatingDecision &decision, std::uint64_t sequence);
    void prune(const std::string &imageID);

    std::unordered_map<std::string, Entry> m_entries;
    const AppDatabase *m_catalogue = nullptr;
    RatingFunnel m_storedFunnel;
    // Numbers the catalogue reads that bring counts.
    std::uint64_t m_reads = 0;
};

} // namespace quillmere
