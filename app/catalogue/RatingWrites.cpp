#include "catalogue/RatingWrites.h"

#include "catalogue/RecordMapping.h"

#include <algorithm>
#include <set>

namespace quillmere::RatingWrites {

namespace {

RatingRecord newRow(const std::string &imageID, std::int64_t rating, FlagState flag, Timestamp now)
{
    RatingRecord row;
    row.imageId = imageID;
    row.rating = rating;
    row.flag = std::string(toString(flag));
    row.ratedAt = now;
    row.syncStatus = std::string(toString(row.effectiveValue() != 0 ? SyncStatus::dirty : SyncStatus::notSynced));
    return row;
}

// Applies a change to an existing row under the sync rule and stores it.
template <class Change>
[[nodiscard]] std::expected<RatingRecord, AppDatabaseError> changeRow(CatalogueConnection &db, RatingRecord row,
                                                                      Timestamp now, Change change)
{
    const std::int64_t before = row.effectiveValue();
    change(row);
    row.ratedAt = now;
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
    auto existing = RecordStore::fetchOne<RatingRecord>(db, imageID);
    if (!existing)
        return std::unexpected(existing.error());
    const std::int64_t clamped = std::clamp<std::int64_t>(rating, 0, 5);
    if (!*existing)
        return insertRow(db, newRow(imageID, clamped, FlagState::none, now));
    return changeRow(db, std::move(**existing), now, [clamped](RatingRecord &row) { row.rating = clamped; });
}

std::expected<RatingRecord, AppDatabaseError> setFlag(CatalogueConnection &db, const std::string &imageID,
                                                      FlagState flag, Timestamp now)
{
    auto existing = RecordStore::fetchOne<RatingRecord>(db, imageID);
    if (!existing)
        return std::unexpected(existing.error());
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
    for (const RatingPromotionRequest &request : requests) {
        if (!seen.insert(request.imageID).second)
            return std::unexpected(AppDatabaseError::duplicateRatingTarget(request.imageID));
        if (!inRange(request.expectedRating) || !inRange(request.newRating))
            return std::unexpected(AppDatabaseError::invalidRatingPromotion(request.imageID));
        auto existing = RecordStore::fetchOne<RatingRecord>(db, request.imageID);
        if (!existing)
            return std::unexpected(existing.error());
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

std::expected<RatingFunnel, AppDatabaseError> ratingFunnel(CatalogueConnection &db, const std::string &projectID)
{
    // The eight counts over ratings come from one pass over the join: the pass
    // bar refreshes after every rating, and eight separate passes over a large
    // shoot made that refresh lag behind the keys. SUM over no rows is NULL,
    // which counts as 0 like an absent count.
    static const std::string totalSQL = "SELECT COUNT(*) FROM images WHERE project_id = ?1";
    static const std::string joinedSQL =
        "SELECT SUM(ratings.rating > 0), SUM(ratings.rating >= ?2), SUM(ratings.rating >= ?3), "
        "SUM(ratings.rating >= ?4), SUM(ratings.rating >= ?5), SUM(ratings.rating >= ?6), "
        "SUM(ratings.flag = ?7 OR ratings.rating = -1), SUM(ratings.flag = ?8) "
        "FROM ratings JOIN images ON images.id = ratings.image_id WHERE images.project_id = ?1";

    const std::vector<DatabaseValue> project = {projectID};
    auto total = db.fetchInteger(totalSQL, project);
    if (!total)
        return std::unexpected(total.error());

    RatingFunnel funnel;
    funnel.total = total->value_or(0);
    try {
        SQLite::Statement &statement = db.cachedStatement(joinedSQL);
        StatementResetGuard reset(statement);
        const std::vector<DatabaseValue> values = {projectID,
                                                   std::int64_t(1),
                                                   std::int64_t(2),
                                                   std::int64_t(3),
                                                   std::int64_t(4),
                                                   std::int64_t(5),
                                                   std::string(toString(FlagState::reject)),
                                                   std::string(toString(FlagState::pick))};
        bindValues(statement, values);
        if (statement.executeStep()) {
            std::int64_t RatingFunnel::*const fields[] = {&RatingFunnel::rated,       &RatingFunnel::atLeastOne,
                                                          &RatingFunnel::atLeastTwo,  &RatingFunnel::atLeastThree,
                                                          &RatingFunnel::atLeastFour, &RatingFunnel::fiveStar,
                                                          &RatingFunnel::rejected,    &RatingFunnel::picked};
            for (int i = 0; i < 8; ++i) {
                SQLite::Column column = statement.getColumn(i);
                funnel.*fields[i] = column.isNull() ? 0 : column.getInt64();
            }
        }
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "counting the rating funnel"));
    }
    return funnel;
}

} // namespace quillmere::RatingWrites
