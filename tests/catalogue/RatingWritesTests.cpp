/*
 * Exercises the catalogue's rating and flag writes, batch promotions and per-project rating counts
 * against a real SQLite file. A fixture creates a temporary database holding one project and a run
 * of unrated images, and tests seed rating rows directly before calling the asynchronous-style
 * database methods and taking their result(). Checks then read the row back through the same
 * connection owner, or compare the file's bytes when a call must store nothing. The counting tests
 * hold the funnel against hand-worked numbers and against a plain SQL query.
 */
#include "CatalogueTestSupport.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CullList.h"

#include <sqlite3.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// The three columns that the sync rule reads or changes, cut out of the full rating record so a
// table row stays short. The defaulted equality compares all three, so a right rating with a wrong
// status still fails.
struct StoredRow {
    std::int64_t rating;
    std::string flag;
    std::string status;
    friend bool operator==(const StoredRow &, const StoredRow &) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the same namespace as
// StoredRow. Without it a failed comparison would print raw bytes.
std::ostream &operator<<(std::ostream &out, const StoredRow &row)
{
    return out << "(" << row.rating << ", " << row.flag << ", " << row.status << ")";
}

struct RatingsFixture {
    // Declaration order matters: file is built from dir, and members are destroyed in reverse, so
    // the fixture lets go of its database handle before the directory object is destroyed.
    TempDir dir{"quillmere-ratings"};
    std::filesystem::path file = dir / "project.sqlite";
    std::shared_ptr<AppDatabase> db;

    // Seeds one project and images image-0 up to image-(images - 1), with no rating rows, so an
    // image not given to put() tests the missing-row path. Failures throw because GoogleTest's
    // ASSERT macros return from the enclosing function and cannot be used in a constructor.
    explicit RatingsFixture(int images = 4)
    {
        auto opened = AppDatabase::open(file, nullptr);
        if (!opened)
            throw std::runtime_error(opened.error().message().toStdString());
        db = *opened;
        // The return type is spelled out because the lambda returns both an expected and an empty
        // brace list, which deduction cannot reconcile. The project goes in before the images that
        // carry its id, and the first error ends the callback.
        auto added = db->dbWriter().write([&](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
            if (auto r = RecordStore::insert(c, sampleProject()); !r)
                return r;
            for (int i = 0; i < images; ++i)
                if (auto r = RecordStore::insert(c, sampleImage(id(i), "img-" + std::to_string(i) + ".ARW")); !r)
                    return r;
            return {};
        });
        if (!added)
            throw std::runtime_error(added.error().message().toStdString());
    }

    static std::string id(int i) { return "image-" + std::to_string(i); }

    // Inserts the row through RecordStore instead of setRating or setFlag, so a test can start
    // from any status, including "failed". The fixed colour, keywords and times are markers that
    // later show whether a write disturbed columns it does not own. The ASSERT leaves only this
    // helper; the calling test carries on after a failure.
    void put(const std::string &imageID, const StoredRow &row)
    {
        RatingRecord record = RatingRecord::untouchedDefault(imageID);
        record.rating = row.rating;
        record.flag = row.flag;
        record.syncStatus = row.status;
        record.colorLabel = "red";
        record.keywords = "kept";
        record.ratedAt = fixedTime(1000);
        record.syncedAt = fixedTime(2000);
        auto saved = db->dbWriter().write([&](CatalogueConnection &c) { return RecordStore::insert(c, record); });
        ASSERT_TRUE(saved.has_value());
    }

    // Flattens two layers: the read itself may fail, and the row may be absent. A failed read is
    // reported here and then looks like a missing row to the caller.
    std::optional<RatingRecord> stored(const std::string &imageID)
    {
        auto row = db->dbWriter().read(
            [&](CatalogueConnection &c) { return RecordStore::fetchOne<RatingRecord>(c, imageID); });
        EXPECT_TRUE(row.has_value());
        return row.value_or(std::nullopt);
    }

    std::optional<StoredRow> storedRow(const std::string &imageID)
    {
        auto r = stored(imageID);
        if (!r)
            return std::nullopt;
        return StoredRow{r->rating, r->flag, r->syncStatus};
    }
};

enum class Op { rating, flag };
// An empty initial means the image has no rating row yet. Only the value that op selects is used;
// the other one is filler.
struct WriteCase {
    std::string name;
    std::optional<StoredRow> initial;
    Op op;
    std::int64_t rating = 0;
    FlagState flag = FlagState::none;
    StoredRow expected;
};

} // namespace

TEST(RatingWrites, RatingAndFlagWritesFollowTheSyncRule)
{
    // The status turns dirty only when the effective value changes, where a reject counts as -1
    // whatever the stars are. So 2 to 4 stars under a reject stays synced (-1 both times), while
    // lifting a reject from 0 stars goes from -1 to 0 and dirties. Picks never affect it. Ratings
    // are clamped to 0..5 before the comparison, so 12 over a stored 5 is no change. A missing row
    // acts as 0, "none", "not_synced", which is why a new -3 stays not_synced.
    const std::vector<WriteCase> cases = {
        {"new 9 clamps", std::nullopt, Op::rating, 9, {}, {5, "none", "dirty"}},
        {"new -3 clamps", std::nullopt, Op::rating, -3, {}, {0, "none", "not_synced"}},
        {"new 0", std::nullopt, Op::rating, 0, {}, {0, "none", "not_synced"}},
        {"new 2", std::nullopt, Op::rating, 2, {}, {2, "none", "dirty"}},
        {"same stars", StoredRow{3, "none", "synced"}, Op::rating, 3, {}, {3, "none", "synced"}},
        {"stars under reject", StoredRow{2, "reject", "synced"}, Op::rating, 4, {}, {4, "reject", "synced"}},
        {"stars change", StoredRow{2, "none", "synced"}, Op::rating, 4, {}, {4, "none", "dirty"}},
        {"failed stays failed", StoredRow{2, "pick", "failed"}, Op::rating, 2, {}, {2, "pick", "failed"}},
        {"above five on existing", StoredRow{5, "none", "synced"}, Op::rating, 12, {}, {5, "none", "synced"}},
        {"pick keeps status", StoredRow{2, "none", "synced"}, Op::flag, 0, FlagState::pick, {2, "pick", "synced"}},
        {"reject dirties", StoredRow{2, "pick", "synced"}, Op::flag, 0, FlagState::reject, {2, "reject", "dirty"}},
        {"unreject dirties", StoredRow{0, "reject", "synced"}, Op::flag, 0, FlagState::none, {0, "none", "dirty"}},
        {"unpick keeps", StoredRow{3, "pick", "synced"}, Op::flag, 0, FlagState::none, {3, "none", "synced"}},
        {"new pick", std::nullopt, Op::flag, 0, FlagState::pick, {0, "pick", "not_synced"}},
        {"new reject", std::nullopt, Op::flag, 0, FlagState::reject, {0, "reject", "dirty"}},
        {"new none", std::nullopt, Op::flag, 0, FlagState::none, {0, "none", "not_synced"}},
    };
    // One image per case, so no case sees a row left by another.
    RatingsFixture f(int(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const WriteCase &c = cases[i];
        const std::string id = RatingsFixture::id(int(i));
        if (c.initial)
            f.put(id, *c.initial);
        // The two clock readings bracket the write, and ratedAt must fall between them, ends
        // included. This holds for every case, so even "same stars" is expected to stamp a new
        // time although nothing else changes.
        const Timestamp before = catalogueNow();
        auto result = c.op == Op::rating ? f.db->setRating(id, c.rating).result() : f.db->setFlag(id, c.flag).result();
        const Timestamp after = catalogueNow();
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message().toStdString();
        EXPECT_EQ((StoredRow{result->rating, result->flag, result->syncStatus}), c.expected) << c.name;
        // The record handed back is the row exactly as stored.
        EXPECT_EQ(f.stored(id), std::optional<RatingRecord>{*result}) << c.name;
        ASSERT_TRUE(result->ratedAt.has_value());
        EXPECT_GE(*result->ratedAt, before) << c.name;
        EXPECT_LE(*result->ratedAt, after) << c.name;
        // An existing row must keep the columns that put() marked, syncedAt among them even when
        // the status turns dirty. A row created by the write must leave them empty.
        if (c.initial) {
            EXPECT_EQ(result->colorLabel, std::optional<std::string>{"red"}) << c.name;
            EXPECT_EQ(result->keywords, std::optional<std::string>{"kept"}) << c.name;
            EXPECT_EQ(result->syncedAt, std::optional<Timestamp>{fixedTime(2000)}) << c.name;
        } else {
            EXPECT_FALSE(result->colorLabel || result->keywords || result->syncedAt) << c.name;
        }
    }
}

TEST(RatingWrites, FlagSequenceStaysDirtyUntilSynced)
{
    RatingsFixture f;
    const std::string id = RatingsFixture::id(0);
    f.put(id, {2, "none", "synced"});
    EXPECT_EQ(f.db->setFlag(id, FlagState::pick).result()->syncStatus, "synced");
    EXPECT_EQ(f.db->setFlag(id, FlagState::reject).result()->syncStatus, "dirty");
    // Lifting the reject brings the row back to its starting 2 stars, yet it stays dirty: this
    // write moves the effective value from -1 to 2, and the earlier synced state is not consulted.
    EXPECT_EQ(f.db->setFlag(id, FlagState::none).result()->syncStatus, "dirty");
}

TEST(RatingWrites, UnknownImageStoresNothing)
{
    RatingsFixture f;
    const std::string before = readFile(f.file);
    auto rating = f.db->setRating("not-an-image", 3).result();
    ASSERT_FALSE(rating.has_value());
    // This is SQLite's extended result code. The plain SQLITE_CONSTRAINT would not tell a foreign
    // key refusal from a unique or check failure.
    EXPECT_EQ(rating.error().sqliteCode, SQLITE_CONSTRAINT_FOREIGNKEY);
    auto flag = f.db->setFlag("not-an-image", FlagState::reject).result();
    ASSERT_FALSE(flag.has_value());
    EXPECT_EQ(readFile(f.file), before);
}

TEST(RatingPromotions, BatchStoresEveryPromotionInOneGo)
{
    RatingsFixture f;
    const std::string a = RatingsFixture::id(0), b = RatingsFixture::id(1), c = RatingsFixture::id(2);
    f.put(b, {2, "none", "synced"});
    f.put(c, {2, "reject", "synced"}); // the flag plays no part in the check, and the sidecar value stays -1
    // Each request gives the image, the rating the caller expects to find, and the new rating.
    // Image a has no row, and its expected 0 matches that.
    auto result = f.db->applyRatingPromotions({{a, 0, 1}, {b, 2, 3}, {c, 2, 3}}).result();
    ASSERT_TRUE(result.has_value()) << result.error().message().toStdString();
    EXPECT_EQ(f.storedRow(a), (StoredRow{1, "none", "dirty"}));
    EXPECT_EQ(f.storedRow(b), (StoredRow{3, "none", "dirty"}));
    EXPECT_EQ(f.storedRow(c), (StoredRow{3, "reject", "synced"}));
    // Both rows carry the same time, so the batch is stamped once and not per image.
    EXPECT_EQ(f.stored(a)->ratedAt, f.stored(b)->ratedAt);
    EXPECT_EQ(f.stored(b)->colorLabel, std::optional<std::string>{"red"});

    // An empty batch succeeds and leaves earlier results alone.
    EXPECT_TRUE(f.db->applyRatingPromotions({}).result().has_value());
    EXPECT_EQ(f.storedRow(a), (StoredRow{1, "none", "dirty"}));
}

TEST(RatingPromotions, RefusedBatchesStoreNothing)
{
    const std::string a = RatingsFixture::id(0), b = RatingsFixture::id(1), c = RatingsFixture::id(2);
    struct Case {
        std::string name;
        std::vector<RatingPromotionRequest> batch;
        AppDatabaseError error;
        std::string message;
    };
    // The cases pin the order of checks: duplicates, then ranges, then stale values. The second
    // {a, 9, 9} is also out of range but is reported as a duplicate, and {b, 2, 7} is also stale,
    // since b holds 3, but is reported as invalid. A missing row is found as 0, so expecting 1 for
    // c gives ratingChanged(c, 1, 0). An empty message means the text is not compared.
    const std::vector<Case> cases = {
        {"duplicate",
         {{a, 0, 1}, {a, 1, 2}},
         AppDatabaseError::duplicateRatingTarget(a),
         "The same image appears more than once in a rating batch (" + a + ")."},
        {"duplicate before range", {{a, 0, 1}, {a, 9, 9}}, AppDatabaseError::duplicateRatingTarget(a), ""},
        {"new rating 6",
         {{a, 0, 1}, {b, 3, 6}},
         AppDatabaseError::invalidRatingPromotion(b),
         "The rating batch contains an invalid value for image " + b + "."},
        {"expected -1", {{a, 0, 1}, {c, -1, 0}}, AppDatabaseError::invalidRatingPromotion(c), ""},
        {"range before stale", {{b, 2, 7}}, AppDatabaseError::invalidRatingPromotion(b), ""},
        {"stale",
         {{a, 0, 1}, {b, 2, 3}},
         AppDatabaseError::ratingChanged(b, 2, 3),
         "A keeper rating changed during the session (expected 2\u2605, found 3\u2605). Review the selection and try "
         "again."},
        {"stale missing row", {{c, 1, 2}}, AppDatabaseError::ratingChanged(c, 1, 0), ""},
    };
    RatingsFixture f;
    f.put(b, {3, "pick", "synced"});
    // Taken once, after seeding, so each refused batch is measured against the same bytes.
    const std::string before = readFile(f.file);
    for (const Case &c : cases) {
        auto result = f.db->applyRatingPromotions(c.batch).result();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        if (!c.message.empty())
            EXPECT_EQ(result.error().message(), QString::fromStdString(c.message)) << c.name;
        EXPECT_EQ(readFile(f.file), before) << c.name;
    }
    // Several batches open with a valid {a, 0, 1}; a row for a would mean part of a refused batch
    // had been stored.
    EXPECT_EQ(f.stored(a), std::nullopt);
    EXPECT_EQ(f.storedRow(b), (StoredRow{3, "pick", "synced"}));
}

TEST(RatingFunnelTest, CountsMatchTheProjectsRatings)
{
    // Images 8 and 9 never get a row, so they count in total alone. Images 4 and 5 are stored at 0
    // and are not rated either, which leaves 6 rated out of 10. The rejected image-1 still counts
    // by its 3 stars.
    RatingsFixture f(10);
    f.put(RatingsFixture::id(0), {1, "none", "dirty"});
    f.put(RatingsFixture::id(1), {3, "reject", "dirty"});
    f.put(RatingsFixture::id(2), {5, "none", "dirty"});
    f.put(RatingsFixture::id(3), {5, "pick", "dirty"});
    f.put(RatingsFixture::id(4), {0, "none", "not_synced"});
    f.put(RatingsFixture::id(5), {0, "pick", "not_synced"});
    // One photograph at every rating, so that no two neighbouring counts agree.
    f.put(RatingsFixture::id(6), {4, "none", "dirty"});
    f.put(RatingsFixture::id(7), {2, "none", "dirty"});
    // Another project's photographs never count.
    ASSERT_TRUE(f.db->dbWriter().write([](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
        if (auto r = RecordStore::insert(c, sampleProject("OTHER")); !r)
            return r;
        if (auto r = RecordStore::insert(c, sampleImage("other-1", "x.ARW", "OTHER")); !r)
            return r;
        // Were this row to leak in, total would be 11, fiveStar 3 and rejected 2.
        return execSQL(c, "INSERT INTO ratings (image_id, rating, flag) VALUES ('other-1', 5, 'reject')");
    }));
    auto funnel = f.db->ratingFunnel(sampleProjectID).result();
    ASSERT_TRUE(funnel.has_value());
    EXPECT_EQ(*funnel,
              (RatingFunnel{.total = 10,
                            .rated = 6,
                            .atLeastOne = 6,
                            .atLeastTwo = 5,
                            .atLeastThree = 4,
                            .atLeastFour = 3,
                            .fiveStar = 2,
                            .picked = 2,
                            .rejected = 1}));
    // An unknown project gives an all-zero funnel, not an error.
    EXPECT_EQ(f.db->ratingFunnel("nobody").result(), (std::expected<RatingFunnel, AppDatabaseError>{RatingFunnel{}}));
}

// A rating stored as a fraction, as text or as bytes, and a flag stored as
// bytes, are counted as the catalogue's own comparisons count them, by the
// funnel a rating write refreshes and by the one a list load counts.
TEST(RatingFunnelTest, RowsStoredInOtherFormsCountAsSQLComparesThem)
{
    RatingsFixture f(10);
    // Ratings run 0 to 5 and then 0 to 3; image-5 is the reject, and images 0, 3, 6 and 9 are
    // picks. Images 5, 8 and 9 keep these values, while the updates below change the others.
    for (int i = 0; i < 10; ++i)
        f.put(RatingsFixture::id(i), {i % 6, i == 5 ? "reject" : i % 3 == 0 ? "pick" : "none", "dirty"});
    // Statement order matters: the first two fractions are stored while the validating trigger
    // still exists, and the remaining updates need it dropped.
    ASSERT_TRUE(f.db->dbWriter().write([](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
        // Fractions pass the catalogue's guard; the rest stand for rows
        // written by a tool that went round it.
        for (const char *sql : {
                 "UPDATE ratings SET rating = 2.5 WHERE image_id = 'image-0'",
                 "UPDATE ratings SET rating = 0.5 WHERE image_id = 'image-7'",
                 "DROP TRIGGER ratings_validate_update",
                 "UPDATE ratings SET rating = 4.75 WHERE image_id = 'image-1'",
                 "UPDATE ratings SET rating = 'many' WHERE image_id = 'image-2'",
                 "UPDATE ratings SET rating = CAST('3' AS BLOB) WHERE image_id = 'image-3'",
                 "UPDATE ratings SET rating = -1.0, flag = 'none' WHERE image_id = 'image-4'",
                 "UPDATE ratings SET rating = 0.5, flag = CAST('pick' AS BLOB) WHERE image_id = 'image-6'",
             })
            if (auto r = execSQL(c, sql); !r)
                return r;
        return {};
    }));
    const auto counts = f.db->dbWriter().read([](CatalogueConnection &c) {
        // SQLite sorts numbers before text and text before blobs, so 'many' and the blob '3' pass
        // every threshold, up to five stars. A 0.5 is above 0 but below 1, so it is rated without
        // reaching atLeastOne. The blob 'pick' does not equal the text 'pick', so image-6 is not
        // picked. TOTAL skips NULLs and yields 0.0 where SUM would yield NULL.
        SQLite::Statement query(c.sqlite(),
                                "SELECT COUNT(*), TOTAL(r.rating > 0), TOTAL(r.rating >= 1),"
                                " TOTAL(r.rating >= 2), TOTAL(r.rating >= 3), TOTAL(r.rating >= 4),"
                                " TOTAL(r.rating >= 5), TOTAL(r.flag = 'pick'),"
                                " TOTAL(r.flag = 'reject' OR r.rating = -1)"
                                " FROM images i LEFT JOIN ratings r ON r.image_id = i.id"
                                " WHERE i.project_id = ?");
        query.bind(1, sampleProjectID);
        using Counts = std::pair<RatingFunnel, std::optional<RatingFunnel>>;
        RatingFunnel expected;
        if (!query.executeStep())
            return Counts{};
        // The pointers follow the order of the SELECT columns; changing one order means changing
        // the other, along with the loop's 9.
        std::int64_t *const fields[] = {&expected.total,      &expected.rated,        &expected.atLeastOne,
                                        &expected.atLeastTwo, &expected.atLeastThree, &expected.atLeastFour,
                                        &expected.fiveStar,   &expected.picked,       &expected.rejected};
        for (int k = 0; k < 9; ++k)
            *fields[k] = query.getColumn(k).getInt64();
        // A list that shows none of them: rows that do not decode fail the
        // lists that show their photographs, yet every list counts them.
        auto listed = CullList::read(c, sampleProjectID, RatingFilter::all(), QStringLiteral("elsewhere"),
                                     CullSortOrder::captureTime);
        // A list that fails to load becomes an empty optional, which the final comparison then
        // reports as a mismatch.
        return Counts{expected, listed ? std::optional(listed->funnel) : std::nullopt};
    });
    ASSERT_TRUE(counts.has_value());
    const auto &[expected, fromTheList] = *counts;
    EXPECT_EQ(expected.rejected, 2); // the stored -1.0 and image-5's reject
    EXPECT_EQ(f.db->ratingFunnel(sampleProjectID).result(), (std::expected<RatingFunnel, AppDatabaseError>{expected}));
    EXPECT_EQ(fromTheList, expected);
}
