#include "catalogue/RatingWrites.h"

#include "catalogue/RecordMapping.h"

#include <algorithm>
#include <array>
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
std::expected<RatingRecord, AppDatabaseError> changeRow(CatalogueConnection &db, RatingRecord row, Timestamp now,
                                                        Change change)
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

std::expected<RatingRecord, AppDatabaseError> insertRow(CatalogueConnection &db, RatingRecord row)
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

std::expected<void, AppDatabaseError> applyRatingPromotions(CatalogueConnection &db,
                                                            const std::vector<RatingPromotionRequest> &requests,
                                                            Timestamp now)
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
            return std::unexpected(
                AppDatabaseError::ratingChanged(request.imageID, request.expectedRating, actual));
        auto stored = *existing ? changeRow(db, std::move(**existing), now,
                                            [&](RatingRecord &row) { row.rating = request.newRating; })
                                : insertRow(db, newRow(request.imageID, request.newRating, FlagState::none, now));
        if (!stored)
            return std::unexpected(stored.error());
    }
    return {};
}

std::expected<RatingFunnel, AppDatabaseError> ratingFunnel(CatalogueConnection &db, const std::string &projectID)
{
    static const std::string totalSQL = "SELECT COUNT(*) FROM images WHERE project_id = ?1";
    static const std::string joined =
        "SELECT COUNT(*) FROM ratings JOIN images ON images.id = ratings.image_id WHERE images.project_id = ?1";
    static const std::string ratedSQL = joined + " AND ratings.rating > 0";
    static const std::string atLeastSQL = joined + " AND ratings.rating >= ?2";
    static const std::string rejectedSQL = joined + " AND (ratings.flag = ?2 OR ratings.rating = -1)";
    static const std::string pickedSQL = joined + " AND ratings.flag = ?2";

    const DatabaseValue project = projectID;
    auto count = [&](const std::string &sql, std::vector<DatabaseValue> values) {
        values.insert(values.begin(), project);
        return db.fetchInteger(sql, values);
    };

    RatingFunnel funnel;
    struct Step {
        const std::string *sql;
        std::vector<DatabaseValue> extra;
        std::int64_t RatingFunnel::*field;
    };
    const std::array<Step, 9> steps = {{
        {&totalSQL, {}, &RatingFunnel::total},
        {&ratedSQL, {}, &RatingFunnel::rated},
        {&atLeastSQL, {std::int64_t(1)}, &RatingFunnel::atLeastOne},
        {&atLeastSQL, {std::int64_t(2)}, &RatingFunnel::atLeastTwo},
        {&atLeastSQL, {std::int64_t(3)}, &RatingFunnel::atLeastThree},
        {&atLeastSQL, {std::int64_t(4)}, &RatingFunnel::atLeastFour},
        {&atLeastSQL, {std::int64_t(5)}, &RatingFunnel::fiveStar},
        {&rejectedSQL, {std::string(toString(FlagState::reject))}, &RatingFunnel::rejected},
        {&pickedSQL, {std::string(toString(FlagState::pick))}, &RatingFunnel::picked},
    }};
    for (const Step &step : steps) {
        auto value = count(*step.sql, step.extra);
        if (!value)
            return std::unexpected(value.error());
        funnel.*step.field = value->value_or(0);
    }
    return funnel;
}

} // namespace quillmere::RatingWrites
