#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/ValueSets.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quillmere {

// Counts of a project's photographs for the rating pass bar.
struct RatingFunnel {
    std::int64_t total = 0;
    std::int64_t rated = 0;
    std::int64_t atLeastOne = 0;
    std::int64_t atLeastTwo = 0;
    std::int64_t atLeastThree = 0;
    std::int64_t atLeastFour = 0;
    std::int64_t fiveStar = 0;
    std::int64_t picked = 0;
    std::int64_t rejected = 0;

    friend bool operator==(const RatingFunnel &, const RatingFunnel &) = default;
};

// One entry of a keeper promotion batch: store newRating, but only if the
// image still has the rating the requester saw.
struct RatingPromotionRequest {
    std::string imageID;
    std::int64_t expectedRating = 0;
    std::int64_t newRating = 0;

    friend bool operator==(const RatingPromotionRequest &, const RatingPromotionRequest &) = default;
};

// The rating writes on an open connection. Each is meant to run inside one
// write transaction of the serial writer, which rolls back whatever a failing
// call wrote. A row becomes "dirty" (to be written to its sidecar again) only
// when its effective value changes; a new row only when that value is not 0.
// `now` is the rating time, at the catalogue's millisecond precision.
namespace RatingWrites {

[[nodiscard]] std::expected<RatingRecord, AppDatabaseError>
setRating(CatalogueConnection &db, const std::string &imageID, std::int64_t rating, Timestamp now);
[[nodiscard]] std::expected<RatingRecord, AppDatabaseError> setFlag(CatalogueConnection &db, const std::string &imageID,
                                                                    FlagState flag, Timestamp now);
// Checks each request in list order (duplicate, range, stale rating) and
// writes it before the next; the first refusal fails the whole batch.
[[nodiscard]] std::expected<void, AppDatabaseError>
applyRatingPromotions(CatalogueConnection &db, const std::vector<RatingPromotionRequest> &requests, Timestamp now);
// Meant to run inside one read, so the nine counts see one state.
[[nodiscard]] std::expected<RatingFunnel, AppDatabaseError> ratingFunnel(CatalogueConnection &db,
                                                                         const std::string &projectID);
// Adds one `ratings` row of the project, the current row of a statement
// whose columns ratingColumn and flagColumn hold its rating and flag, to the
// counts (all but total, which counts photographs).
void countFunnelRow(RatingFunnel &funnel, sqlite3_stmt *row, int ratingColumn, int flagColumn);

// Runs write in a write transaction of its own, begun and ended here, outside
// the serial writer's: a commit that meets a busy catalogue is known before
// the caller's next write. A failing write, or a thrown exception, rolls back.
[[nodiscard]] std::expected<RatingRecord, AppDatabaseError>
inOwnTransaction(CatalogueConnection &db, const std::function<std::expected<RatingRecord, AppDatabaseError>()> &write);

} // namespace RatingWrites

} // namespace quillmere
