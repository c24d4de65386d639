#include "catalogue/CullListBeside.h"

#include "catalogue/CullListSQL.h"
#include "catalogue/RecordStore.h"

#include <sqlite3.h>

#include <algorithm>

namespace quillmere::CullListDetail {

namespace {

// The rows of a keyed table whose photograph is wanted, or every row; with a
// funnel, each wanted rating row is counted there too, decoded or not.
template <class R>
void collectWanted(CatalogueConnection &db, const ListPositions *wanted, RowsBeside::Table<R> &into,
                   RatingFunnel *funnel = nullptr)
{
    RecordStore::detail::PreparedRead statement(db, RecordStore::detail::selectAllSQL(R::databaseTableName));
    sqlite3_stmt *const raw = statement.get();
    const RowLayout layout(raw);
    const int keyAt = columnNamed(raw, R::databaseColumns[0]);
    if (keyAt < 0)
        return;
    const int ratingAt = funnel ? columnNamed(raw, "rating") : -1;
    const int flagAt = funnel ? columnNamed(raw, "flag") : -1;
    if (wanted) {
        into.rows.reserve(wanted->size());
    } else {
        // Every row is kept: room for as many as the table's last row
        // identifier suggests saves growing the map step by step.
        RecordStore::detail::PreparedRead last(db, lastRowIDSQL(R::databaseTableName));
        if (last.step() && sqlite3_column_type(last.get(), 0) == SQLITE_INTEGER)
            into.rows.reserve(std::size_t(std::clamp<std::int64_t>(sqlite3_column_int64(last.get(), 0), 0, 1 << 20)));
    }
    while (statement.step()) {
        const std::string_view key = textAt(raw, keyAt);
        if (wanted && !wanted->contains(key))
            continue;
        if (ratingAt >= 0 && flagAt >= 0)
            RatingWrites::countFunnelRow(*funnel, raw, ratingAt, flagAt);
        try {
            R record = decoded<R>(raw, layout);
            std::string id = record.imageID;
            into.rows.insert_or_assign(std::move(id), std::move(record));
        } catch (const RowDecodingFailure &failure) {
            into.failures.emplace_back(std::string(key), failure);
        }
    }
}

// Drops the rows of photographs the list does not show.
template <class R>
void dropUnlisted(RowsBeside::Table<R> &table, const ListPositions &listed)
{
    for (auto it = table.rows.begin(); it != table.rows.end();)
        if (listed.contains(it->first))
            ++it;
        else
            it = table.rows.erase(it);
}

} // namespace

// Whether a second connection now sees exactly what this one does: this
// one is inside its read transaction and holds the catalogue's shared lock,
// and with a rollback journal nobody can commit while a reader holds it (a
// write-ahead log lets a later reader see a later commit).
bool secondReaderSeesTheSame(CatalogueConnection &db)
{
    if (sqlite3_get_autocommit(db.sqlite().getHandle()))
        return false;
    RecordStore::detail::PreparedRead lock(db, sharedLockSQL);
    // Stepped only to take the shared lock.
    (void)lock.step();
    RecordStore::detail::PreparedRead journal(db, journalModeSQL);
    return journal.step() && textAt(journal.get(), 0) != "wal";
}

// The work comes from the first connection once it has read the order. The
// whole project's list decodes every preview row meanwhile (the catalogue
// holds one project) and drops the others after; a filtered list waits and
// decodes the rows of its own photographs only. Then it takes its share of
// the images pass.
void readRowsBeside(CatalogueConnection &reader, bool wholeProject, const std::shared_future<BesideWork> &workReady,
                    RowsBeside &into) noexcept
{
    sqlite3 *const handle = reader.sqlite().getHandle();
    try {
        reader.sqlite().exec(beginReadSQL);
        BesideWork work = wholeProject ? BesideWork{} : workReady.get();
        if (wholeProject || work.listed) {
            collectWanted(reader, work.listed, into.previews);
            work = workReady.get();
        }
        if (work.listed) {
            collectWanted(reader, work.listed, into.ratings, &into.funnel);
            if (wholeProject)
                dropUnlisted(into.previews, *work.listed);
            into.done = true;
        }
        // A range left half read here is read again by the first connection.
        if (work.images)
            work.images->run(reader, into.project);
    } catch (...) {
    }
    if (!sqlite3_get_autocommit(handle))
        sqlite3_exec(handle, commitSQL, nullptr, nullptr, nullptr);
}

} // namespace quillmere::CullListDetail
