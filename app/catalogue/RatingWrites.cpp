/*
 * Stores stars and flags, one image at a time or as a batch of promotions, and counts ratings for
 * a project. Each write first fetches the image's row, then either inserts a fresh one or changes
 * the one found, and both ways derive the sync status from the row's effective value. Failures
 * travel back as error values. The write functions open no transaction themselves; the caller
 * provides one, or passes the write to inOwnTransaction, which must start with no transaction open
 * on that connection.
 */
#include "catalogue/RatingWrites.h"

#include "catalogue/RecordStore.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

namespace quillmere::RatingWrites {

namespace {

RatingRecord newRow(const std::string &imageID, std::int64_t rating, FlagState flag, Timestamp now)
{
    RatingRecord row;
    row.imageID = imageID;
    row.rating = rating;
    row.flag = std::string(toString(flag));
    row.ratedAt = now;
    // Has to follow the rating and the flag, as effectiveValue reads both. A new row with 0 stars
    // and a pick has the value 0 and stays not synced, while 0 stars with a reject gives -1 and is
    // dirty.
    row.syncStatus = std::string(toString(row.effectiveValue() != 0 ? SyncStatus::dirty : SyncStatus::notSynced));
    return row;
}

// Applies a change to an existing row under the sync rule and stores it.
template <class Change>
[[nodiscard]] std::expected<RatingRecord, AppDatabaseError> changeRow(CatalogueConnection &db, RatingRecord row,
                                                                      Timestamp now, Change change)
{
    // Taken before the change runs, since the change edits the same row in place.
    const std::int64_t before = row.effectiveValue();
    change(row);
    row.ratedAt = now;
    // A rejected image going from 3 to 5 stars has the value -1 before and after, so its status is
    // left alone. The status is only ever raised to dirty here: a row already dirty stays so even
    // if the change restores an earlier value.
    if (row.effectiveValue() != before)
        row.syncStatus = std::string(toString(SyncStatus::dirty));
    if (auto updated = RecordStore::update(db, row); !updated)
        return std::unexpected(updated.error());
    return row;
}

[[nodiscard]] std::expected<RatingRecord, AppDatabaseError> insertRow(CatalogueConnection &db, RatingRecord row)
{
    if (auto inserted = RecordStore::insert(db, row); !inserted)
        return std::unexpected(inserted.error());
    return row;
}

} // namespace

std::expected<RatingRecord, AppDatabaseError> setRating(CatalogueConnection &db, const std::string &imageID,
                                                        std::int64_t rating, Timestamp now)
{
    // Two layers to tell apart: the outer one is a failed read, the inner one is an image that has
    // no rating row yet.
    auto existing = RecordStore::fetchOne<RatingRecord>(db, imageID);
    if (!existing)
        return std::unexpected(existing.error());
    // Out-of-range stars are accepted and pulled in, so 7 is stored as 5 and -2 as 0; a promotion
    // with such a number is refused instead.
    const std::int64_t clamped = RatingRecord::clampedStars(rating);
    if (!*existing)
        return insertRow(db, newRow(imageID, clamped, FlagState::none, now));
    // Only the stars change, so a rejected image remains rejected whatever it is given.
    return changeRow(db, std::move(**existing), now, [clamped](RatingRecord &row) { row.rating = clamped; });
}

std::expected<RatingRecord, AppDatabaseError> setFlag(CatalogueConnection &db, const std::string &imageID,
                                                      FlagState flag, Timestamp now)
{
    auto existing = RecordStore::fetchOne<RatingRecord>(db, imageID);
    if (!existing)
        return std::unexpected(existing.error());
    // Flagging an unrated image creates its row with 0 stars, even when the flag is none.
    if (!*existing)
        return insertRow(db, newRow(imageID, 0, flag, now));
    return changeRow(db, std::move(**existing), now,
                     [flag](RatingRecord &row) { row.flag = std::string(toString(flag)); });
}

std::expected<void, AppDatabaseError>
applyRatingPromotions(CatalogueConnection &db, const std::vector<RatingPromotionRequest> &requests, Timestamp now)
{
    std::set<std::string, std::less<>> seen;
    auto inRange = [](std::int64_t value) { return value >= 0 && value <= 5; };
    // Requests are checked and written in turn, so when the third is refused the first two are
    // already written and only the caller's rollback removes them.
    for (const RatingPromotionRequest &request : requests) {
        // A second request for the same image would be compared with the rating the first one had
        // just written, so it is refused before any read.
        if (!seen.insert(request.imageID).second)
            return std::unexpected(AppDatabaseError::duplicateRatingTarget(request.imageID));
        if (!inRange(request.expectedRating) || !inRange(request.newRating))
            return std::unexpected(AppDatabaseError::invalidRatingPromotion(request.imageID));
        auto existing = RecordStore::fetchOne<RatingRecord>(db, request.imageID);
        if (!existing)
            return std::unexpected(existing.error());
        // An image without a row counts as 0 stars, so a request expecting 0 matches it. The plain
        // stars are compared, not the effective value: a rejected image with 3 stars matches an
        // expected 3.
        const std::int64_t actual = *existing ? (*existing)->rating : 0;
        if (actual != request.expectedRating)
            return std::unexpected(AppDatabaseError::ratingChanged(request.imageID, request.expectedRating, actual));
        auto stored = *existing
            ? changeRow(db, std::move(**existing), now, [&](RatingRecord &row) { row.rating = request.newRating; })
            : insertRow(db, newRow(request.imageID, request.newRating, FlagState::none, now));
        if (!stored)
            return std::unexpected(stored.error());
    }
    return {};
}

void countFunnelRow(RatingFunnel &funnel, sqlite3_stmt *row, int ratingColumn, int flagColumn)
{
    // As SQL compares: NULL matches nothing, a number by its value, any text
    // or blob is above every number.
    const RowCell ratingCell = cellAt(row, ratingColumn);
    const int type = ratingCell.type;
    // Means something only for the two number types; the tests below check the type before they
    // use it.
    const double rating = type == SQLITE_INTEGER ? double(ratingCell.integer) : ratingCell.real;
    const auto atLeast = [&](double n) {
        return type == SQLITE_TEXT || type == SQLITE_BLOB
            || ((type == SQLITE_INTEGER || type == SQLITE_FLOAT) && rating >= n);
    };
    const bool isNumber = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
    const RowCell flagCell = cellAt(row, flagColumn);
    const bool flagIsText = flagCell.type == SQLITE_TEXT;
    const std::string_view flag = flagIsText ? flagCell.bytes : std::string_view();
    // The star counts are cumulative: a rating of 3 adds to rated and to the first three
    // thresholds. Any number above 0 is rated, so 0.5 counts here but not in atLeastOne.
    funnel.rated += (type == SQLITE_TEXT || type == SQLITE_BLOB || (isNumber && rating > 0)) ? 1 : 0;
    funnel.atLeastOne += atLeast(1) ? 1 : 0;
    funnel.atLeastTwo += atLeast(2) ? 1 : 0;
    funnel.atLeastThree += atLeast(3) ? 1 : 0;
    funnel.atLeastFour += atLeast(4) ? 1 : 0;
    funnel.fiveStar += atLeast(5) ? 1 : 0;
    // Either sign of a reject is enough, and the row is still counted once. Stars count
    // separately, so a rejected image with 4 stars is also in atLeastFour.
    funnel.rejected += ((flagIsText && flag == toString(FlagState::reject)) || (isNumber && rating == -1)) ? 1 : 0;
    funnel.picked += (flagIsText && flag == toString(FlagState::pick)) ? 1 : 0;
}

std::expected<RatingFunnel, AppDatabaseError> ratingFunnel(CatalogueConnection &db, const std::string &projectID)
{
    // The pass bar refreshes after every rating and every list load. One pass
    // over the project's photographs and one over the ratings, each in its
    // table's own order and joined here, cost less than a look-up into the
    // images table per rating row once a big shoot outgrows the page cache.
    struct TransparentHash {
        using is_transparent = void;
        // Together with std::equal_to<>, this lets the set be searched with a string_view, sparing
        // a std::string for each rating row.
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    const auto textOf = [](sqlite3_stmt *statement, int column) {
        // The blob is asked for before its size, the order SQLite advises, as fetching the value
        // may convert it. The view points into SQLite's memory and lasts only until the next step.
        const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, column));
        const int size = sqlite3_column_bytes(statement, column);
        return bytes && size > 0 ? std::string_view(bytes, std::size_t(size)) : std::string_view();
    };
    RatingFunnel funnel;
    try {
        std::unordered_set<std::string, TransparentHash, std::equal_to<>> images;
        {
            RecordStore::detail::PreparedRead ids(db, "SELECT id FROM images WHERE project_id = ?1");
            const DatabaseValue project[] = {projectID};
            ids.bind(project);
            while (ids.step()) {
                ++funnel.total;
                // The set builds its own string from the view, so the identifier outlives the
                // step.
                images.emplace(textOf(ids.get(), 0));
            }
        }
        // Reads the ratings of all projects; the set lookup drops those of others. A photograph
        // without a rating row is therefore counted in total alone.
        RecordStore::detail::PreparedRead rows(db, "SELECT image_id, rating, flag FROM ratings");
        sqlite3_stmt *const raw = rows.get();
        while (rows.step())
            if (images.contains(textOf(raw, 0)))
                countFunnelRow(funnel, raw, 1, 2);
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "counting the rating funnel"));
    }
    return funnel;
}

std::expected<RatingRecord, AppDatabaseError>
inOwnTransaction(CatalogueConnection &db, const std::function<std::expected<RatingRecord, AppDatabaseError>()> &write)
{
    sqlite3 *handle = db.sqlite().getHandle();
    const auto failure = [handle] {
        // SQLite keeps only the latest error of a connection, so this has to be called straight
        // after the call that failed.
        return AppDatabaseError::databaseError(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
    };
    const auto rollback = [handle] {
        // Some errors make SQLite end the transaction by itself. Autocommit is then on again, and
        // a further rollback would only fail.
        if (!sqlite3_get_autocommit(handle))
            sqlite3_exec(handle, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    };
    // The write lock first, as every catalogue write takes it: a transaction
    // that has read gets no wait from SQLite for another connection's lock.
    if (sqlite3_exec(handle, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(failure());
    std::expected<RatingRecord, AppDatabaseError> stored = std::unexpected(AppDatabaseError::connectionClosed());
    try {
        // The callback must neither commit nor roll back, since the transaction is ended below
        // according to its result.
        stored = write();
    } catch (const SQLite::Exception &e) {
        // This handler stands before the general one because SQLite::Exception derives from
        // std::exception and would otherwise be reported as a plain SQLITE_ERROR.
        stored = std::unexpected(AppDatabaseError::fromSQLite(e));
    } catch (const std::exception &e) {
        stored = std::unexpected(AppDatabaseError::databaseError(SQLITE_ERROR, e.what()));
    }
    if (!stored) {
        rollback();
        return stored;
    }
    if (sqlite3_exec(handle, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The error is saved first, because the rollback would replace it. A commit refused as
        // busy leaves the transaction open, so it has to be rolled back for the connection to
        // begin another.
        AppDatabaseError error = failure();
        rollback();
        return std::unexpected(std::move(error));
    }
    return stored;
}

} // namespace quillmere::RatingWrites
