/*
 * Checks how the culling list is read, ordered, filtered, walked through and rated, against a
 * catalogue file built by CullShoot. Many tests take the same path: rows go into the catalogue, a
 * load brings them into the controller, commands are given, and then the controller's view and the
 * stored rows are compared. Others call CullController::readCatalogue directly on a connection and
 * hold its images, rows, folders and counts against separate reads. Loads and writes are
 * asynchronous, so results are looked at after waiting on the returned future or on
 * scheduledLoad(); checks made before that wait concern what the screen shows while work is
 * pending. A second fixture builds lists of a chosen length for index, compare tile, selection and
 * prefetch arithmetic.
 */
#include "culling/CullController.h"

#include "culling/CullHost.h"

#include "CullingTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using Paths = std::vector<std::string>;

// Gives each test its own catalogue with four photographs whose names are chosen to collide: a
// folder A, a file A and a folder AB. Nothing is loaded by the fixture, so a test can add ratings
// or previews first and call reload() when the rows are in place.
class CullControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Capture times: AB/y first, then A/x; the top-level file "A" and B/z
        // have none.
        shoot.addImage("A/x.arw", 20);
        shoot.addImage("A", std::nullopt, false);
        shoot.addImage("AB/y.arw", 10);
        shoot.addImage("B/z.arw", std::nullopt);
        controller = shoot.controller();
    }

    // Waits for the load to finish, so the list can be read on the next line. The ASSERT ends this
    // helper and not the calling test, which goes on with whatever list the controller has.
    void reload(std::optional<std::string> preserving = std::nullopt)
    {
        ASSERT_TRUE(waitForFuture(controller->reload(std::move(preserving))));
    }
    // setFilter, setSort and setFolderFilter return before their load is done. Without this wait a
    // test would compare the list from before the change.
    void settleScheduled() { ASSERT_TRUE(waitForFuture(controller->scheduledLoad())); }

    // Declared before the controller, so it is destroyed after it: the controller works on the
    // state and the catalogue that the shoot holds.
    CullShoot shoot;
    std::unique_ptr<CullController> controller;
};

// The trap is the shared prefix: "AB/y.arw" also begins with "A", so a plain prefix match would
// list it. The top-level file "A" has no slash after its name and still belongs to the result.
TEST_F(CullControllerTest, FolderFilterListsTheFolderAndTheFileOfThatNameOnly)
{
    reload();
    EXPECT_EQ(relativePaths(*controller), (Paths{"AB/y.arw", "A/x.arw", "A", "B/z.arw"}));
    // "A" appears once in the menu although both a folder and a file have that name.
    EXPECT_EQ(controller->availableFolders(), (std::vector<QString>{"A", "AB", "B"}));

    controller->setFolderFilter(QStringLiteral("A"));
    settleScheduled();
    EXPECT_EQ(relativePaths(*controller), (Paths{"A/x.arw", "A"}));

    // A null QString takes the folder filter away again, which brings back the four photographs.
    controller->setFolderFilter(QString());
    settleScheduled();
    EXPECT_EQ(relativePaths(*controller).size(), 4u);
}

TEST_F(CullControllerTest, SortOrdersPutRowsWithoutCaptureTimeLast)
{
    // Leaves A/x and AB/y without a rating. Under the rating sort both count as 0 and fall back to
    // path order, where "A/x.arw" comes before "AB/y.arw" because '/' sorts before 'B'.
    shoot.addRating("B/z.arw", 4);
    shoot.addRating("A", 2);
    reload();
    // The orders are chosen so that no two of the five expected lists agree. By capture time AB/y
    // (10) leads A/x (20) and the two without a time follow by path; in cullingOrder A/x comes
    // before both the bare file "A" and the earlier AB/y.
    const struct {
        CullSortOrder sort;
        Paths expected;
    } cases[] = {
        {CullSortOrder::captureTime, {"AB/y.arw", "A/x.arw", "A", "B/z.arw"}},
        {CullSortOrder::filename, {"A", "x.arw", "y.arw", "z.arw"}},
        {CullSortOrder::folderPath, {"A", "A/x.arw", "AB/y.arw", "B/z.arw"}},
        {CullSortOrder::rating, {"B/z.arw", "A", "A/x.arw", "AB/y.arw"}},
        {CullSortOrder::cullingOrder, {"A/x.arw", "A", "AB/y.arw", "B/z.arw"}},
    };
    for (const auto &c : cases) {
        controller->setSort(c.sort);
        settleScheduled();
        // The filename case is compared by file name and the others by path, since the file name
        // order cannot be read off the paths at a glance.
        Paths shown;
        for (const ImageRecord &image : controller->images())
            shown.push_back(c.sort == CullSortOrder::filename ? image.filename : image.relativePath);
        EXPECT_EQ(shown, c.expected) << toString(c.sort).toStdString();
    }
}

// The sorts done after the read give the order of SQL's ORDER BY for values
// stored in other forms: times written otherwise or stored as bytes, a path
// stored as bytes, equal times and equal ratings (some stored against the
// order of their paths), no rating row at all. Each list, filtered or not, is
// checked against the catalogue's own ORDER BY.
TEST_F(CullControllerTest, SortsDoneAfterTheReadKeepTheCataloguesOwnOrder)
{
    // Eight photographs join the fixture's four, which makes twelve. r and s share a capture time,
    // as do w and v, so for those pairs a later sort key has to settle the order.
    shoot.addImage("C/p.arw", 10); // the time of AB/y.arw
    shoot.addImage("C/q.arw", 20);
    shoot.addImage("C/r.arw", 30);
    shoot.addImage("C/s.arw", 30);
    shoot.addImage("C/t.arw", 5);
    shoot.addImage("C/u.arw");
    shoot.addImage("C/w.arw", 40); // equal times and no rating, stored against the order of their paths
    shoot.addImage("C/v.arw", 40);
    for (const auto &[relative, stars] : std::vector<std::pair<std::string, int>>{
             {"A/x.arw", 3}, {"C/p.arw", 3}, {"C/r.arw", 5}, {"C/s.arw", 0}, {"B/z.arw", 1}, {"C/u.arw", 5}})
        shoot.addRating(relative, stars);
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        // SQLite sorts BLOB values after TEXT values whatever their bytes, so r's time lands after
        // the other times and s's path after the other paths. q and t hold the same clock time in
        // two spellings, and as text the space in t's sorts before the 'T' in q's. A sort on
        // decoded times or paths would lose these differences.
        const std::pair<const char *, const char *> spoiled[] = {
            {"UPDATE images SET capture_time = '2023-11-14T22:13:40Z' WHERE id = ?", "C/q.arw"},
            {"UPDATE images SET capture_time = CAST(capture_time AS BLOB) WHERE id = ?", "C/r.arw"},
            {"UPDATE images SET relative_path = CAST(relative_path AS BLOB) WHERE id = ?", "C/s.arw"},
            {"UPDATE images SET capture_time = '2023-11-14 22:13:40' WHERE id = ?", "C/t.arw"},
        };
        // Each statement takes the photograph's id as its one parameter. The first failure ends
        // the write and is handed back as its error.
        for (const auto &[sql, relative] : spoiled) {
            const std::vector<DatabaseValue> key{shoot.idOf(relative)};
            if (auto done = db.execute(sql, key); !done)
                return std::unexpected(done.error());
        }
        return {};
    });
    // "capture_time IS NULL" gives 0 for rows with a time and 1 for rows without, which puts the
    // latter last. The file names here are all different, so ordering by i.filename alone still
    // gives one definite order.
    const struct {
        CullSortOrder sort;
        const char *orderBy;
    } sorts[] = {
        {CullSortOrder::captureTime, "i.capture_time IS NULL, i.capture_time, i.relative_path"},
        {CullSortOrder::folderPath, "i.relative_path"},
        {CullSortOrder::rating, "COALESCE(r.rating, 0) DESC, i.relative_path"},
        // Sorted by SQL; here the names' order is not their paths'.
        {CullSortOrder::filename, "i.filename"},
    };
    for (const auto &c : sorts) {
        for (const RatingFilter filter : {RatingFilter::all(), RatingFilter::ratingAtLeast(3)}) {
            const std::string label = toString(c.sort).toStdString() + ", " + filter.label().toStdString();
            // Both reads run in one callback on the same connection, so a difference between them
            // can come from the ordering or the filter but not from a write in between.
            const auto [listed, expected] = shoot.read([&](CatalogueConnection &db) {
                auto list = CullController::readCatalogue(db, shoot.project.id, filter, std::nullopt, c.sort);
                std::vector<std::string> ids;
                // A failed read is turned into an empty list, which the count check below reports
                // as a wrong size.
                for (const ImageRecord &image : list ? list->images : std::vector<ImageRecord>{})
                    ids.push_back(image.id);
                // The LEFT JOIN keeps photographs without a rating row; their NULL rating becomes
                // 0 through COALESCE. The extra condition is the SQL form of ratingAtLeast(3), and
                // the sort is appended last.
                SQLite::Statement query(db.sqlite(),
                                        std::string("SELECT i.id FROM images i LEFT JOIN ratings r ON r.image_id = i.id"
                                                    " WHERE i.project_id = ?")
                                            + (filter == RatingFilter::all() ? "" : " AND COALESCE(r.rating, 0) >= 3")
                                            + " ORDER BY " + c.orderBy);
                query.bind(1, shoot.project.id);
                std::vector<std::string> ordered;
                while (query.executeStep())
                    ordered.push_back(query.getColumn(0).getString());
                return std::pair{ids, ordered};
            });
            // Twelve is the whole project. Four have three stars or more: A/x and C/p with 3, C/r
            // and C/u with 5. The fixed counts also keep two empty lists from passing as equal.
            EXPECT_EQ(listed.size(), filter == RatingFilter::all() ? 12u : 4u) << label;
            EXPECT_EQ(listed, expected) << label;
        }
    }
}

TEST_F(CullControllerTest, SortKeepsTheCurrentPhotographCurrent)
{
    reload();
    controller->setCurrentIndex(2); // "A"
    // By path "A" moves from index 2 to index 0. The current photograph has to be followed by its
    // identity; keeping the number 2 would leave AB/y.arw on screen.
    controller->setSort(CullSortOrder::folderPath);
    settleScheduled();
    ASSERT_TRUE(controller->currentImage());
    EXPECT_EQ(controller->currentImage()->relativePath, "A");
    EXPECT_EQ(controller->currentIndex(), 0);
}

TEST_F(CullControllerTest, FiltersSelectByRatingAndFlagButTheFunnelCountsEveryPhotograph)
{
    // Covers the cases that are easy to mix up: A/x rated and picked, AB/y rejected with 0 stars,
    // B/z rated but not flagged, and "A" with no rating row at all.
    shoot.addRating("A/x.arw", 3, "pick");
    shoot.addRating("AB/y.arw", 0, "reject");
    shoot.addRating("B/z.arw", 5);
    reload();
    EXPECT_EQ(controller->funnel().total, 4);
    // A rejected photograph with 0 stars is not unrated: unrated() gives "A" alone, while
    // ratingEquals(0) gives AB/y as well. A missing row counts as no flag, so "A" is listed under
    // unflagged().
    const struct {
        RatingFilter filter;
        Paths expected;
    } cases[] = {
        {RatingFilter::picked(), {"A/x.arw"}},
        {RatingFilter::rejected(), {"AB/y.arw"}},
        {RatingFilter::unrated(), {"A"}},
        {RatingFilter::unflagged(), {"A", "B/z.arw"}},
        {RatingFilter::ratingEquals(0), {"AB/y.arw", "A"}},
        {RatingFilter::ratingAtLeast(3), {"A/x.arw", "B/z.arw"}},
        {RatingFilter::all(), {"AB/y.arw", "A/x.arw", "A", "B/z.arw"}},
    };
    for (const auto &c : cases) {
        controller->setFilter(c.filter);
        settleScheduled();
        EXPECT_EQ(relativePaths(*controller), c.expected) << c.filter.label().toStdString();
        // These figures stay the same for each filter, the one-photograph lists included, because
        // the funnel describes the project and not the list.
        EXPECT_EQ(controller->funnel().total, 4);
        EXPECT_EQ(controller->funnel().picked, 1);
        EXPECT_EQ(controller->funnel().rejected, 1);
        EXPECT_EQ(controller->funnel().fiveStar, 1);
    }
    // A photograph without a row reads as the untouched default.
    const ImageRecord unrated = *std::find_if(controller->images().begin(), controller->images().end(),
                                              [](const ImageRecord &i) { return i.relativePath == "A"; });
    EXPECT_EQ(controller->rating(unrated), RatingRecord::untouchedDefault(unrated.id));
}

// The list, its rating rows and its preview rows come from one joined read:
// a photograph without either row is still listed, each row found is the
// stored one column for column (the images and previews tables share column
// names), and no row of a photograph left out of the list is carried.
TEST_F(CullControllerTest, TheListCarriesTheStoredRowsOfListedPhotographsOnly)
{
    shoot.addRating("A/x.arw", 3, "pick");
    shoot.addRating("B/z.arw", 5);
    // The returned record is changed and saved again, so this row holds values that differ from
    // what addPreviews wrote and from the defaults. A column that is dropped or swapped then shows
    // up in the comparison.
    PreviewRecord tiers = shoot.addPreviews("A/x.arw");
    tiers.nativePreviewPath = (shoot.root / ".Quillmere/previews/native/x.jpg").string();
    tiers.nativeStatus = "ready";
    tiers.focusStatus = "failed";
    tiers.errorMessage = "the focus crop said this";
    tiers.fullGeneratedAt = Timestamp{std::chrono::seconds{1'700'000'100}};
    shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, tiers); });
    shoot.addPreviews("AB/y.arw");
    // Another project's photograph in the same catalogue, rated and previewed.
    ProjectRecord other = shoot.project;
    // The second project copies the first and changes its id, and its photograph has the same path
    // as A/x.arw. Only the project id keeps the two apart in the list, so a read that left out
    // that condition would gain a photograph.
    other.id = "OTHER-PROJECT";
    ImageRecord stranger = shoot.scannedRecord("A/x.arw");
    stranger.id = "stranger";
    stranger.projectId = other.id;
    RatingRecord strangerRating = RatingRecord::untouchedDefault(stranger.id);
    strangerRating.rating = 5;
    PreviewRecord strangerPreview = tiers;
    strangerPreview.imageID = stranger.id;
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        // The braces run the four inserts from left to right before the loop looks at any result.
        // The order matters: the photograph refers to the project, and the rating and preview
        // refer to the photograph.
        for (auto step : {RecordStore::insert(db, other), RecordStore::insert(db, stranger),
                          RecordStore::insert(db, strangerRating), RecordStore::insert(db, strangerPreview)})
            if (!step)
                return step;
        return {};
    });
    const std::vector<DatabaseValue> key{shoot.idOf("A/x.arw")};
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        // Gives the image its own error message, different from the one in its preview row. A
        // joined read that took error_message from the wrong table would be caught by the record
        // comparisons below.
        auto updated =
            db.execute("UPDATE images SET error_message = 'the image said this', width = 6000 WHERE id = ?", key);
        if (!updated)
            return std::unexpected(updated.error());
        return {};
    });

    // rated and previewed name the listed photographs that have such a row. Under unflagged(), for
    // example, AB/y is listed without a rating row, so ratings holds B/z alone while previews
    // holds AB/y.
    const struct {
        RatingFilter filter;
        std::optional<QString> folder;
        Paths listed;
        Paths rated;
        Paths previewed;
    } cases[] = {
        {RatingFilter::all(),
         std::nullopt,
         {"AB/y.arw", "A/x.arw", "A", "B/z.arw"},
         {"A/x.arw", "B/z.arw"},
         {"A/x.arw", "AB/y.arw"}},
        {RatingFilter::ratingAtLeast(3), std::nullopt, {"A/x.arw", "B/z.arw"}, {"A/x.arw", "B/z.arw"}, {"A/x.arw"}},
        {RatingFilter::unflagged(), std::nullopt, {"AB/y.arw", "A", "B/z.arw"}, {"B/z.arw"}, {"AB/y.arw"}},
        {RatingFilter::all(), QStringLiteral("AB"), {"AB/y.arw"}, {}, {"AB/y.arw"}},
        {RatingFilter::picked(), QStringLiteral("B"), {}, {}, {}},
    };
    for (const auto &c : cases) {
        // Calls the read directly, without a controller, so the filter, folder and sort are
        // exactly the ones given in the case.
        const auto read = shoot.read([&](CatalogueConnection &db) {
            return CullController::readCatalogue(db, shoot.project.id, c.filter, c.folder, CullSortOrder::captureTime);
        });
        const std::string label =
            c.filter.label().toStdString() + " in " + c.folder.value_or("every folder").toStdString();
        Paths listed;
        for (const ImageRecord &image : read.images) {
            listed.push_back(image.relativePath);
            // Each listed image is fetched again by its id and compared as a whole record, so a
            // wrong value in one column is enough to fail.
            EXPECT_EQ(std::optional(image), shoot.read([&](CatalogueConnection &db) {
                return RecordStore::fetchOne<ImageRecord>(db, DatabaseValue(image.id));
            })) << label;
        }
        EXPECT_EQ(listed, c.listed) << label;
        // The size together with the lookups below shows that the map holds exactly the expected
        // rows: a surplus row changes the size, a missing one fails the lookup.
        EXPECT_EQ(read.ratings.size(), c.rated.size()) << label;
        for (const std::string &relative : c.rated) {
            ASSERT_TRUE(read.ratings.contains(shoot.idOf(relative))) << label << ": " << relative;
            EXPECT_EQ(read.ratings.at(shoot.idOf(relative)), shoot.storedRating(relative)) << label;
        }
        EXPECT_EQ(read.previews.size(), c.previewed.size()) << label;
        for (const std::string &relative : c.previewed) {
            ASSERT_TRUE(read.previews.contains(shoot.idOf(relative))) << label << ": " << relative;
            EXPECT_EQ(std::optional(read.previews.at(shoot.idOf(relative))), shoot.read([&](CatalogueConnection &db) {
                return RecordStore::fetchOne<PreviewRecord>(db, DatabaseValue(shoot.idOf(relative)));
            })) << label;
        }
    }
    // The loop above compared the list with a second read through RecordStore. This compares it
    // with the record that was written, so a fault common to both reads would not go unnoticed.
    EXPECT_EQ(shoot
                  .read([&](CatalogueConnection &db) {
                      return CullController::readCatalogue(db, shoot.project.id, RatingFilter::all(), std::nullopt,
                                                           CullSortOrder::captureTime);
                  })
                  .previews.at(shoot.idOf("A/x.arw")),
              tiers);

    // The controller publishes the same rows.
    reload();
    EXPECT_EQ(controller->ratings().size(), 2u);
    EXPECT_EQ(controller->previews().size(), 2u);
    // Index 2 is "A" in capture time order: AB/y and A/x have times, and "A" is the first by path
    // of the two without. It has neither a rating nor a preview row.
    const ImageRecord unrated = controller->images()[2];
    EXPECT_EQ(unrated.relativePath, "A");
    EXPECT_EQ(controller->rating(unrated), RatingRecord::untouchedDefault(unrated.id));
    EXPECT_FALSE(controller->preview(unrated));
}

// The pass bar's counts and the folder menu come with the list, from the same
// read: they cover every photograph of the project, listed or not, and none
// of another project's.
TEST_F(CullControllerTest, TheListCountsAndFoldersCoverTheWholeProjectOnly)
{
    // One photograph for each kind of count: 3 stars and a pick, 0 stars and a reject, 5 stars, 1
    // star. The reject has a rating row but must not count as rated.
    shoot.addRating("A/x.arw", 3, "pick");
    shoot.addRating("AB/y.arw", 0, "reject");
    shoot.addRating("B/z.arw", 5);
    shoot.addRating("A", 1);
    ProjectRecord other = shoot.project;
    other.id = "OTHER-PROJECT";
    ImageRecord stranger = shoot.scannedRecord("A/x.arw");
    stranger.id = "stranger";
    // Folder Z, the five stars and the pick belong to the other project alone. If its rows leaked
    // in, the folder menu would gain an entry and several counts would be one too high.
    stranger.relativePath = "Z/s.arw";
    stranger.projectId = other.id;
    RatingRecord strangerRating = RatingRecord::untouchedDefault(stranger.id);
    strangerRating.rating = 5;
    strangerRating.flag = "pick";
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        for (auto step : {RecordStore::insert(db, other), RecordStore::insert(db, stranger),
                          RecordStore::insert(db, strangerRating)})
            if (!step)
                return step;
        return {};
    });
    // Worked out from the ratings 3, 0, 5 and 1: three are above 0, two reach 2 and 3 (the 3 and
    // the 5), and one reaches 4 and 5. Total counts the four photographs whatever their rating.
    RatingFunnel expected;
    expected.total = 4;
    expected.rated = expected.atLeastOne = 3;
    expected.atLeastTwo = expected.atLeastThree = 2;
    expected.atLeastFour = expected.fiveStar = 1;
    expected.picked = expected.rejected = 1;
    // The separate funnel query has to agree with the hand-made counts before the same figures are
    // expected of the list read.
    EXPECT_EQ(shoot.read([&](CatalogueConnection &db) { return RatingWrites::ratingFunnel(db, shoot.project.id); }),
              expected);

    // The last case lists nothing, because AB/y has a reject and so is not unrated. Counts and
    // folders must still come back in full beside an empty list.
    const struct {
        RatingFilter filter;
        std::optional<QString> folder;
        std::size_t listed;
    } cases[] = {
        {RatingFilter::all(), std::nullopt, 4},
        {RatingFilter::picked(), std::nullopt, 1},
        {RatingFilter::ratingAtLeast(4), QStringLiteral("B"), 1},
        {RatingFilter::unrated(), QStringLiteral("AB"), 0},
    };
    for (const auto &c : cases) {
        const std::string label =
            c.filter.label().toStdString() + " in " + c.folder.value_or("every folder").toStdString();
        const auto read = shoot.read([&](CatalogueConnection &db) {
            return CullController::readCatalogue(db, shoot.project.id, c.filter, c.folder, CullSortOrder::captureTime);
        });
        EXPECT_EQ(read.images.size(), c.listed) << label;
        EXPECT_EQ(read.funnel, expected) << label;
        EXPECT_EQ(read.folders, (std::vector<QString>{"A", "AB", "B"})) << label;
    }

    // What the controller shows once the load is done.
    controller->setFilter(RatingFilter::picked());
    settleScheduled();
    EXPECT_EQ(controller->funnel(), expected);
    EXPECT_EQ(controller->availableFolders(), (std::vector<QString>{"A", "AB", "B"}));
}

// A stored row that does not decode fails the list that shows its
// photograph, with the column named, and no other list.
TEST_F(CullControllerTest, ARowThatDoesNotDecodeFailsOnlyTheListsShowingItsPhotograph)
{
    shoot.addRating("A/x.arw", 3, "pick");
    shoot.addRating("B/z.arw", 5);
    shoot.addPreviews("A/x.arw");
    shoot.addPreviews("B/z.arw");
    ProjectRecord other = shoot.project;
    other.id = "OTHER-PROJECT";
    ImageRecord stranger = shoot.scannedRecord("A/x.arw");
    stranger.id = "stranger";
    stranger.projectId = other.id;
    RatingRecord strangerRating = RatingRecord::untouchedDefault(stranger.id);
    PreviewRecord strangerPreview;
    // Preview and rating rows for another project's photograph, to be spoiled first: the list of
    // this project must not decode them.
    strangerPreview.imageID = stranger.id;
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        for (auto step : {RecordStore::insert(db, other), RecordStore::insert(db, stranger),
                          RecordStore::insert(db, strangerRating), RecordStore::insert(db, strangerPreview)})
            if (!step)
                return step;
        return {};
    });
    // Runs one statement whose single parameter is the photograph's id. It is used both to spoil a
    // row and to put it right again.
    const auto spoil = [&](const std::string &sql, const std::string &imageID) {
        shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            const std::vector<DatabaseValue> key{imageID};
            if (auto done = db.execute(sql, key); !done)
                return std::unexpected(done.error());
            return {};
        });
    };
    // Goes to dbWriter() and keeps the returned result, because the test needs the error of a
    // failed read and not just the list of a successful one.
    const auto readList = [&](RatingFilter filter, std::optional<QString> folder) {
        return shoot.database->dbWriter().read([&](CatalogueConnection &db) {
            return CullController::readCatalogue(db, shoot.project.id, filter, folder, CullSortOrder::captureTime);
        });
    };
    // Both rows of the other project's photograph are now undecodable, and the read of this
    // project still succeeds with its four images, two ratings and two previews.
    spoil("UPDATE previews SET full_generated_at = 'soon' WHERE image_id = ?", stranger.id);
    spoil("UPDATE ratings SET rated_at = 'whenever' WHERE image_id = ?", stranger.id);
    auto whole = readList(RatingFilter::all(), std::nullopt);
    ASSERT_TRUE(whole) << whole.error().message().toStdString();
    EXPECT_EQ(whole->images.size(), 4u);
    EXPECT_EQ(whole->ratings.size(), 2u);
    EXPECT_EQ(whole->previews.size(), 2u);

    // Each entry spoils one table's row for B/z and names the column, with its table, that the
    // error has to carry.
    const struct {
        const char *sql;
        const char *relative;
        const char *column;
    } spoiled[] = {
        {"UPDATE ratings SET rated_at = 'whenever' WHERE image_id = ?", "B/z.arw", "ratings.rated_at"},
        {"UPDATE previews SET full_generated_at = 'soon' WHERE image_id = ?", "B/z.arw", "previews.full_generated_at"},
    };
    for (const auto &c : spoiled) {
        spoil(c.sql, shoot.idOf(c.relative));
        // B/z has five stars, so it is on both lists and both must fail. The narrower filter
        // leaves no other photograph that could be the cause.
        for (const RatingFilter filter : {RatingFilter::all(), RatingFilter::ratingAtLeast(5)}) {
            auto failed = readList(filter, std::nullopt);
            ASSERT_FALSE(failed) << c.column;
            EXPECT_EQ(failed.error().code, AppDatabaseError::Code::decoding) << c.column;
            EXPECT_EQ(failed.error().value, c.column);
        }
        // Folder A lists A/x and the file "A", not B/z. The spoiled row is still in the catalogue,
        // yet this read succeeds with A/x's preview.
        auto elsewhere = readList(RatingFilter::all(), QStringLiteral("A"));
        ASSERT_TRUE(elsewhere) << c.column;
        EXPECT_EQ(elsewhere->previews.size(), 1u) << c.column;
        // NULL replaces the bad date, so the next round starts with rows that decode and its error
        // can come from its own column alone. Comparing the pointers is enough to tell the entries
        // apart, since c refers to an element of spoiled itself.
        spoil(c.sql == spoiled[0].sql ? "UPDATE ratings SET rated_at = NULL WHERE image_id = ?"
                                      : "UPDATE previews SET full_generated_at = NULL WHERE image_id = ?",
              shoot.idOf(c.relative));
    }
}

// One list read inside a read transaction (the rating and preview rows read
// on a second connection beside the images) and outside one (all on one
// connection), checked to be alike; none when either read failed.
std::optional<std::pair<CullList, CullList>> readInsideAndOutside(CullShoot &shoot, const RatingFilter &filter,
                                                                  const std::optional<QString> &folder,
                                                                  CullSortOrder sort, const std::string &label)
{
    // One callable serves both reads, so the only difference between them is whether a transaction
    // surrounds the call.
    const auto readWith = [&](CatalogueConnection &db) {
        return CullController::readCatalogue(db, shoot.project.id, filter, folder, sort);
    };
    auto inside = shoot.database->dbWriter().read(readWith);
    auto outside = shoot.database->dbWriter().withoutTransaction(readWith);
    // ASSERT macros need a function that returns void, so the failure is recorded by hand and an
    // empty result tells the caller to stop.
    if (!inside || !outside) {
        ADD_FAILURE() << label << ": a read failed";
        return std::nullopt;
    }
    // These checks do not end the function, so one run reports each part that differs and both
    // lists are still returned. Positions are not compared here; the test with many rows checks
    // them list by list.
    EXPECT_EQ(inside->images, outside->images) << label;
    EXPECT_EQ(inside->ratings, outside->ratings) << label;
    EXPECT_EQ(inside->previews, outside->previews) << label;
    EXPECT_EQ(inside->folders, outside->folders) << label;
    EXPECT_EQ(inside->funnel, outside->funnel) << label;
    return std::pair{std::move(*inside), std::move(*outside)};
}

// The list reads alike inside a read transaction, where the rating and
// preview rows are read beside the images, and outside one, where they are
// read after them.
TEST_F(CullControllerTest, TheListReadsAlikeInsideAndOutsideAReadTransaction)
{
    shoot.addRating("A/x.arw", 3, "pick");
    shoot.addRating("AB/y.arw", 0, "reject");
    shoot.addRating("B/z.arw", 5);
    shoot.addPreviews("A/x.arw");
    shoot.addPreviews("B/z.arw");
    // The combinations include empty lists, such as picked photographs in folder B, where neither
    // read has a rating or preview row to carry.
    for (const RatingFilter filter : {RatingFilter::all(), RatingFilter::picked(), RatingFilter::unflagged()}) {
        for (const std::optional<QString> &folder : {std::optional<QString>(), std::optional(QStringLiteral("B"))}) {
            const std::string label =
                filter.label().toStdString() + " in " + folder.value_or("every folder").toStdString();
            const auto read = readInsideAndOutside(shoot, filter, folder, CullSortOrder::rating, label);
            ASSERT_TRUE(read);
            // The project still has four photographs, however few of them the filter and the
            // folder let through.
            EXPECT_EQ(read->first.funnel.total, 4) << label;
        }
    }
}

// The second connection is kept from one list to the next, with its pages:
// a later list still shows every row written since.
TEST_F(CullControllerTest, EachListShowsTheRowsWrittenSinceTheLastOne)
{
    shoot.addRating("A/x.arw", 3, "pick");
    PreviewRecord tiers = shoot.addPreviews("A/x.arw");
    // A new read for each call, with the same filter and sort, so that what changes between two
    // lists comes from the writes made in between.
    const auto readList = [&] {
        return shoot.read([&](CatalogueConnection &db) {
            return CullController::readCatalogue(db, shoot.project.id, RatingFilter::all(), std::nullopt,
                                                 CullSortOrder::captureTime);
        });
    };
    const std::string id = shoot.idOf("A/x.arw");
    // The first list has to be read before the loop: the rounds are about what a later read shows
    // after rows have been read once already.
    ASSERT_EQ(readList().ratings.at(id).rating, 3);
    // Round 2 sets the reject and round 3 takes it away, so the rejected count must go 0, 1, 0.
    // B/z has no rating row until round 1, which covers a newly added row beside the changed ones.
    for (int round = 1; round <= 3; ++round) {
        shoot.addRating("A/x.arw", round, round == 2 ? "reject" : "none");
        tiers.focusStatus = round == 3 ? "ready" : "failed";
        shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, tiers); });
        shoot.addRating("B/z.arw", round);
        const CullList list = readList();
        EXPECT_EQ(list.ratings.at(id), shoot.storedRating("A/x.arw")) << round;
        EXPECT_EQ(list.ratings.at(shoot.idOf("B/z.arw")).rating, round);
        EXPECT_EQ(list.previews.at(id), tiers) << round;
        EXPECT_EQ(list.funnel.rejected, round == 2 ? 1 : 0) << round;
    }
}

// A shoot large enough that the images pass is cut into many ranges of row
// identifiers, with gaps, a photograph far beyond the others and another
// project's photographs between: the list read on two connections is the
// list read on one, and every identifier's position is its place in it.
TEST_F(CullControllerTest, AListOfManyRowsReadsAlikeOnOneConnectionOrTwo)
{
    ProjectRecord other = shoot.project;
    other.id = "OTHER-PROJECT";
    constexpr int count = 400;
    // Kept in step with the inserts and deletes below: 363 of the 400 new photographs belong to
    // this project, 13 of those are deleted again, and 4 + 363 - 13 leaves 354.
    int ours = 4; // the fixture's own
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        if (auto done = RecordStore::insert(db, other); !done)
            return done;
        for (int i = 0; i < count; ++i) {
            // For i = 37 this gives "F1/IMG1037.arw". Starting from 1000 keeps each number at four
            // digits, so sorting the names as text is the same as sorting them by number.
            const std::string relative = "F" + std::to_string(i % 4) + "/IMG" + std::to_string(1000 + i) + ".arw";
            ImageRecord image = shoot.scannedRecord("A/x.arw");
            image.id = shoot.idOf(relative);
            image.relativePath = relative;
            image.filename = "IMG" + std::to_string(1000 + i) + ".arw";
            // 37 and 400 have no common factor, so the 400 times are all different but out of
            // insertion order: i = 1 gets 37 and i = 11 gets 407 % 400 = 7. The capture time sort
            // therefore has real work and no ties among these rows.
            image.captureTime = Timestamp{std::chrono::seconds{1'700'000'000 + (i * 37) % count}};
            // Each eleventh photograph goes to the other project, which scatters foreign rows
            // through the table instead of leaving them in one block at the end.
            if (i % 11 == 0)
                image.projectId = other.id;
            else
                ++ours;
            if (auto done = RecordStore::insert(db, image); !done)
                return done;
            // A third of the photographs get no rating row. The others have 1, 2, 4 or 5 stars,
            // because i % 6 is 0 or 3 just where i is a multiple of 3. Where i is a multiple of
            // both 5 and 7, as 35 is, the pick wins.
            if (i % 3 != 0) {
                RatingRecord rating = RatingRecord::untouchedDefault(image.id);
                rating.rating = i % 6;
                rating.flag = i % 5 == 0 ? "pick" : i % 7 == 0 ? "reject" : "none";
                if (auto done = RecordStore::save(db, rating); !done)
                    return done;
            }
            // Each fifth photograph has no preview row. With the rating rule above this gives
            // photographs with both rows, with either one and with none.
            if (i % 5 != 0) {
                PreviewRecord preview;
                preview.imageID = image.id;
                preview.fullPreviewPath = "full/" + image.id + ".jpg";
                preview.fullStatus = "ready";
                if (auto done = RecordStore::save(db, preview); !done)
                    return done;
            }
        }
        // Gaps in the row identifiers, and one far beyond the rest.
        for (int i = 5; i < count; i += 29) {
            // The id is rebuilt from the same path formula as in the insert loop; if the two drift
            // apart, the delete matches nothing and the count of photographs no longer fits.
            const std::vector<DatabaseValue> id{
                shoot.idOf("F" + std::to_string(i % 4) + "/IMG" + std::to_string(1000 + i) + ".arw")};
            if (auto done = db.execute("DELETE FROM images WHERE id = ?", id); !done)
                return std::unexpected(done.error());
            // Of the deleted photographs i = 121 is a multiple of 11 and belongs to the other
            // project. It was never counted, so it must not be taken off.
            if (i % 11 != 0)
                --ours;
        }
        // i = 2 is one of this project's photographs and is not among those deleted. The cast
        // comes before the shift because an int is too narrow to be shifted by 62 on the usual
        // platforms.
        const std::vector<DatabaseValue> far{std::int64_t(1) << 62, shoot.idOf("F2/IMG1002.arw")};
        if (auto done = db.execute("UPDATE images SET rowid = ? WHERE id = ?", far); !done)
            return std::unexpected(done.error());
        return {};
    });
    for (const RatingFilter filter : {RatingFilter::all(), RatingFilter::ratingAtLeast(3), RatingFilter::picked()}) {
        for (const std::optional<QString> &folder : {std::optional<QString>(), std::optional(QStringLiteral("F1"))}) {
            for (const CullSortOrder sort : {CullSortOrder::captureTime, CullSortOrder::filename}) {
                const std::string label =
                    filter.label().toStdString() + " in " + folder.value_or("every folder").toStdString();
                const auto read = readInsideAndOutside(shoot, filter, folder, sort, label);
                ASSERT_TRUE(read);
                const CullList *inside = &read->first;
                const CullList *outside = &read->second;
                // The count is the same for each filter and folder; the number of listed images is
                // compared with it just for the unfiltered list.
                EXPECT_EQ(inside->funnel.total, ours) << label;
                if (filter == RatingFilter::all() && !folder)
                    EXPECT_EQ(inside->images.size(), std::size_t(ours)) << label;
                // Both lists are walked, since the helper compared their images but not the
                // positions that belong to them.
                for (const CullList *list : {inside, outside}) {
                    // Ends the test if the sizes differ. Equal sizes also mean that no identifier
                    // is in the list twice, because a repeated one would take a single entry in
                    // positions.
                    ASSERT_EQ(list->positions.size(), list->images.size()) << label;
                    for (std::size_t i = 0; i < list->images.size(); ++i) {
                        EXPECT_EQ(list->images[i].projectId, shoot.project.id) << label;
                        EXPECT_EQ(list->positions.find(list->images[i].id), std::int64_t(i)) << label;
                    }
                    // A rating or preview whose photograph is not listed, because of the filter,
                    // the project or a deletion, must not be carried along.
                    for (const auto &[id, rating] : list->ratings)
                        EXPECT_TRUE(list->positions.contains(id)) << label;
                    for (const auto &[id, preview] : list->previews)
                        EXPECT_TRUE(list->positions.contains(id)) << label;
                }
            }
        }
    }
}

// Of two listed photographs whose rows do not decode, the list names the
// one first in the table, wherever the pass over it was cut.
TEST_F(CullControllerTest, OfTwoPhotographsThatDoNotDecodeTheFirstInTheTableIsNamed)
{
    constexpr int count = 300;
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        for (int i = 0; i < count; ++i) {
            // One scanned record serves as the pattern. Path and id are replaced for each
            // photograph, so that the rows differ and can be found again by number.
            ImageRecord image = shoot.scannedRecord("A/x.arw");
            image.relativePath = "C/IMG" + std::to_string(i) + ".arw";
            image.id = shoot.idOf(image.relativePath);
            if (auto done = RecordStore::insert(db, image); !done)
                return done;
        }
        return {};
    });
    const auto spoil = [&](const std::string &sql, int i) {
        shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            const std::vector<DatabaseValue> key{shoot.idOf("C/IMG" + std::to_string(i) + ".arw")};
            if (auto done = db.execute(sql, key); !done)
                return std::unexpected(done.error());
            return {};
        });
    };
    // Gives the column named by the error, or "none" when the read succeeds, so that an unexpected
    // success shows up as a readable mismatch.
    const auto failingColumn = [&](bool inside) {
        const auto readWith = [&](CatalogueConnection &db) {
            return CullController::readCatalogue(db, shoot.project.id, RatingFilter::all(), std::nullopt,
                                                 CullSortOrder::filename);
        };
        auto list = inside ? shoot.database->dbWriter().read(readWith)
                           : shoot.database->dbWriter().withoutTransaction(readWith);
        return list ? std::string("none") : list.error().value;
    };
    // The later row is spoiled first, so the order of the two updates cannot explain the result.
    // Different columns are used because the error names a column, not a photograph, and that is
    // how the test tells which row was reported.
    spoil("UPDATE images SET width = 'wide' WHERE id = ?", 250);
    spoil("UPDATE images SET created_at = 'soon' WHERE id = ?", 20);
    for (const bool inside : {true, false})
        EXPECT_EQ(failingColumn(inside), "images.created_at") << inside;
    // With photograph 20 decodable again, the error has to move on to photograph 250. This shows
    // that its bad width was there all along, behind the first failure.
    spoil("UPDATE images SET created_at = '2024-01-01T00:00:00Z' WHERE id = ?", 20);
    for (const bool inside : {true, false})
        EXPECT_EQ(failingColumn(inside), "images.width") << inside;
}

TEST(ListPositionsTest, EachIdentifierFindsItsFirstPosition)
{
    // The cases cover an empty index, a repeated id that keeps position 0 and not 2, the empty
    // string as a real id, and ids that are prefixes of one another. "ab" must not be found merely
    // because "a" and "b" stand next to each other.
    const struct {
        std::vector<std::string> ids;
        std::vector<std::pair<std::string, std::optional<std::int64_t>>> expected;
    } cases[] = {
        {{}, {{"a", std::nullopt}, {"", std::nullopt}}},
        {{"a", "b", "a"}, {{"a", 0}, {"b", 1}, {"ab", std::nullopt}}},
        {{"", "x"}, {{"", 0}, {"x", 1}}},
        {{"prefix", "prefix-longer", "pre"},
         {{"pre", 2}, {"prefix", 0}, {"prefix-longer", 1}, {"prefi", std::nullopt}}},
    };
    for (const auto &c : cases) {
        ListPositions positions;
        for (std::size_t i = 0; i < c.ids.size(); ++i)
            positions.add(c.ids[i], std::int64_t(i));
        for (const auto &[id, position] : c.expected)
            EXPECT_EQ(positions.find(id), position) << id;
    }
    // Growing from empty and from a reserve alike, through many sizes.
    std::vector<ImageRecord> images(5000);
    for (std::size_t i = 0; i < images.size(); ++i)
        images[i].id = std::string(64, 'f') + std::to_string(i % 4000);
    ListPositions grown;
    // add() returns true for a new id and false for one already present, which here is the case
    // from index 4000 on. A repeated id must leave the first position as it was.
    for (std::size_t i = 0; i < images.size(); ++i)
        EXPECT_EQ(grown.add(images[i].id, std::int64_t(i)), i < 4000);
    const ListPositions reserved = ListPositions::of(images);
    // The cast gives both pointers the same type, which the braced list needs: &grown alone points
    // to a non-const object and &reserved to a const one.
    for (const ListPositions *positions : {static_cast<const ListPositions *>(&grown), &reserved}) {
        ASSERT_EQ(positions->size(), 4000u);
        // Index 4321 has the id of index 321, so that is the position expected for it. The id
        // ending in 4000 was never added, since the numbers stop at 3999.
        for (std::size_t i = 0; i < images.size(); ++i)
            EXPECT_EQ(positions->find(images[i].id), std::int64_t(i % 4000));
        EXPECT_FALSE(positions->contains(std::string(64, 'f') + "4000"));
    }
}

TEST_F(CullControllerTest, OnlyTheLastOfTwoQuickFilterChangesIsApplied)
{
    shoot.addRating("A/x.arw", 3, "pick");
    reload();
    // Created after the reload, so the one signal counted below belongs to the two filter changes
    // and not to the first list.
    QSignalSpy images(controller.get(), &CullController::imagesChanged);
    controller->setFilter(RatingFilter::picked());
    // Comes before the load for picked() has been waited for. Applying both would send the signal
    // twice, and ending on the first would list A/x.arw, the one photograph this filter leaves
    // out.
    controller->setFilter(RatingFilter::unflagged());
    settleScheduled();
    EXPECT_EQ(images.count(), 1);
    EXPECT_EQ(relativePaths(*controller), (Paths{"AB/y.arw", "A", "B/z.arw"}));
}

TEST_F(CullControllerTest, RatingsAreClampedAndAnnounced)
{
    reload();
    // 9 is stored as 5, and further down -2 is stored as 0. The announcements have to name the
    // stored value, not the one passed in.
    ASSERT_TRUE(waitForFuture(controller->setRating(9)));
    EXPECT_EQ(shoot.storedRating("AB/y.arw")->rating, 5);
    EXPECT_EQ(controller->rating(controller->images()[0]).rating, 5);
    // Rating moved the controller on to the next photograph. Going back to index 0 before each
    // command keeps them all on y.arw.
    controller->setCurrentIndex(0);
    ASSERT_TRUE(waitForFuture(controller->setRating(-2)));
    EXPECT_EQ(shoot.storedRating("AB/y.arw")->rating, 0);
    controller->setCurrentIndex(0);
    ASSERT_TRUE(waitForFuture(controller->setRating(1)));
    controller->setCurrentIndex(0);
    ASSERT_TRUE(waitForFuture(controller->setFlag(FlagState::none)));
    EXPECT_EQ(
        shoot.announcements,
        (std::vector<QString>{"y.arw, 5 stars", "y.arw, rating cleared", "y.arw, 1 star", "y.arw, flag cleared"}));
    // Clearing the flag leaves the one star in place, so a single photograph counts as rated. The
    // index is 1 because the flag command moved on as well.
    EXPECT_EQ(controller->funnel().rated, 1);
    EXPECT_EQ(controller->currentIndex(), 1);
}

TEST_F(CullControllerTest, KeysPressedFasterThanTheWritesRateConsecutivePhotographsInOrder)
{
    reload();
    controller->setRating(5);
    controller->setRating(4);
    // None of the three calls waits for the one before. Each has to take the photograph current at
    // its own call, which gives y 5, x 4 and "A" 3 stars; if the move waited for the write, all
    // three would fall on y.
    QFuture<void> last = controller->setRating(3);
    ASSERT_TRUE(waitForFuture(last));
    EXPECT_EQ(shoot.storedRating("AB/y.arw")->rating, 5);
    EXPECT_EQ(shoot.storedRating("A/x.arw")->rating, 4);
    EXPECT_EQ(shoot.storedRating("A")->rating, 3);
    // The keys moved on to the fourth photograph but gave it no rating, so it must not have a row.
    EXPECT_FALSE(shoot.storedRating("B/z.arw"));
    EXPECT_EQ(controller->currentIndex(), 3);
    EXPECT_EQ(shoot.announcements, (std::vector<QString>{"y.arw, 5 stars", "x.arw, 4 stars", "A, 3 stars"}));
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

TEST_F(CullControllerTest, CommandsDecideOnThePhotographShownWhenIssuedWhileWritesWait)
{
    // Order: AB/y, A/x, A, B/z.
    reload();
    // Keeps the writes from reaching the catalogue while the commands below are given, so each of
    // them is decided before any earlier one is stored.
    CatalogueWriteLock lock(shoot.database->dbWriter().path());
    ASSERT_TRUE(lock.tryHold());

    controller->setRating(3); // y, moves on to x at once
    EXPECT_EQ(controller->currentIndex(), 1);
    controller->movePrevious(1);            // back to y
    controller->setFlag(FlagState::reject); // y again, moves on to x
    // From here a rating stays on its photograph, so the next index has to come from moveNext and
    // not from the rating of x.
    controller->setAutoAdvanceOnRating(false);
    controller->setRating(2); // x, stays
    EXPECT_EQ(controller->currentIndex(), 1);
    controller->moveNext(1);
    controller->setMode(CullViewMode::compare);
    controller->setCompareActiveTile(1); // B/z, the tile after A
    controller->setAutoAdvanceOnFlag(true);
    // In compare mode the command applies to the active tile: the group starts at index 2, so tile
    // 1 is index 3, B/z. The next group would start at 2 + 4 = 6, past the list, and the index
    // ends on the last photograph, 3.
    QFuture<void> last = controller->setFlag(FlagState::pick);
    EXPECT_EQ(controller->compareActiveTile(), 0); // last tile with a photograph: the next group
    EXPECT_EQ(controller->currentIndex(), 3);
    // The screen shows every decision at once, as not yet saved; nothing is
    // taken as stored, or announced, before the catalogue has it.
    EXPECT_TRUE(controller->ratings().empty());
    EXPECT_TRUE(shoot.announcements.empty());
    // rating() lays the waiting decisions over the stored row, whereas ratings(), found empty
    // above, holds stored rows alone. That difference is what the checks before and after the
    // release rely on.
    const auto shown = [&](int i) { return controller->rating(controller->images()[std::size_t(i)]); };
    EXPECT_EQ(shown(0).rating, 3);
    EXPECT_EQ(shown(0).flag, "reject");
    EXPECT_EQ(shown(1).rating, 2);
    EXPECT_EQ(shown(3).flag, "pick");
    EXPECT_TRUE(controller->hasUnsavedDecision(controller->images()[0]));
    EXPECT_FALSE(controller->hasUnsavedDecision(controller->images()[2]));
    // The waiting decisions are counted too: y with 3 and x with 2 stars are the two rated ones, y
    // is the reject and z the pick.
    EXPECT_EQ(controller->funnel().rated, 2);
    EXPECT_EQ(controller->funnel().rejected, 1);
    EXPECT_EQ(controller->funnel().picked, 1);

    lock.release();
    // Waiting for the last command is enough, because the writes are carried out in the order the
    // keys came.
    ASSERT_TRUE(waitForFuture(last));
    const auto y = shoot.storedRating("AB/y.arw");
    const auto x = shoot.storedRating("A/x.arw");
    const auto z = shoot.storedRating("B/z.arw");
    ASSERT_TRUE(y && x && z);
    EXPECT_EQ(y->rating, 3);
    EXPECT_EQ(y->flag, "reject");
    EXPECT_EQ(x->rating, 2);
    EXPECT_EQ(x->flag, "none");
    // The current photograph passed over "A" without a command, so no row may have been made for
    // it.
    EXPECT_FALSE(shoot.storedRating("A"));
    EXPECT_EQ(z->flag, "pick");
    EXPECT_EQ(shoot.announcements,
              (std::vector<QString>{"y.arw, 3 stars", "y.arw, rejected", "x.arw, 2 stars", "z.arw, picked"}));
    EXPECT_EQ(shown(0).flag, "reject");
    EXPECT_FALSE(controller->hasUnsavedDecision(controller->images()[0]));
    EXPECT_EQ(controller->funnel(), shoot.storedFunnel());
    EXPECT_EQ(controller->currentIndex(), 3);
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

// Another program holds the catalogue's write lock for several times the
// busy time-out while the keys come: nothing is dropped, nothing overtakes,
// the screen shows the keys all along and never an earlier decision.
TEST_F(CullControllerTest, WritesThatMeetABusyCatalogueWaitAndAreStoredInKeyOrder)
{
    // Order: AB/y, A/x, A, B/z.
    reload();
    // A short time-out lets several attempts fail within the test; with a long one the wait for
    // four tries would take much longer.
    shoot.setBusyTimeout(40);
    CatalogueWriteLock lock(shoot.database->dbWriter().path(), CatalogueWriteLock::Kind::write);
    ASSERT_TRUE(lock.tryHold());
    // A busy catalogue is a reason to wait and not a failure, so this list must still be empty at
    // the end.
    std::vector<QString> errors;
    QObject::connect(controller.get(), &CullController::errorChanged, [&] {
        if (controller->error())
            errors.push_back(*controller->error());
    });
    const ImageRecord y = controller->images()[0];
    const ImageRecord x = controller->images()[1];

    controller->setAutoAdvanceOnRating(false);
    controller->setRating(3);
    controller->setRating(4); // the same photograph again: this one must win
    // Connected after the 4 was given, so each value recorded from here on has to be 4. A 3 would
    // mean that storing the older decision had pushed the newer one off the screen.
    std::vector<std::int64_t> seen;
    QObject::connect(controller.get(), &CullController::ratingsChanged,
                     [&] { seen.push_back(controller->rating(y).rating); });
    controller->setFlag(FlagState::reject); // y, moves on to x
    QFuture<void> last = controller->setRating(2);

    // Held through several tries, each waiting out the busy time-out.
    RatingWriteQueue &queue = shoot.state->ratingWrites();
    int tries = 0;
    QObject::connect(
        &queue, &RatingWriteQueue::changed, [&] { ++tries; });
    ASSERT_TRUE(waitUntil([&] { return tries >= 4; }));
    // Four decisions wait, the 3 that has been superseded among them: it is still stored and
    // announced in its turn before the 4.
    const auto unsaved = controller->unsavedDecisions();
    ASSERT_EQ(unsaved.size(), 4u);
    EXPECT_TRUE(unsaved[0].metBusyCatalogue);
    EXPECT_FALSE(unsaved[0].refused);
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 4) << "each waiting decision is catalogue work";
    EXPECT_FALSE(shoot.storedRating("AB/y.arw"));
    EXPECT_EQ(controller->rating(y).rating, 4);
    EXPECT_EQ(controller->rating(y).flag, "reject");
    EXPECT_EQ(controller->rating(x).rating, 2);
    // Starts from the stored counts and adds what is on screen: y with 4 and x with 2 stars. Both
    // reach 1 and 2 stars, y alone reaches 3 and 4, and y is the reject.
    RatingFunnel meant = shoot.storedFunnel();
    meant.rated = meant.atLeastOne = meant.atLeastTwo = 2;
    meant.atLeastThree = meant.atLeastFour = 1;
    meant.rejected = 1;
    EXPECT_EQ(controller->funnel(), meant);
    // The message after << is evaluated only when the check fails, which is when errors has a
    // first element to show.
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();

    lock.release();
    ASSERT_TRUE(waitForFuture(last));
    // The last command's future and the emptying of the list of unsaved decisions are waited for
    // separately, so the checks below do not depend on which comes first.
    ASSERT_TRUE(waitUntil([&] { return controller->unsavedDecisions().empty(); }));
    const auto storedY = shoot.storedRating("AB/y.arw");
    const auto storedX = shoot.storedRating("A/x.arw");
    ASSERT_TRUE(storedY && storedX);
    EXPECT_EQ(storedY->rating, 4);
    EXPECT_EQ(storedY->flag, "reject");
    EXPECT_EQ(storedX->rating, 2);
    EXPECT_EQ(shoot.announcements,
              (std::vector<QString>{"y.arw, 3 stars", "y.arw, 4 stars", "y.arw, rejected", "x.arw, 2 stars"}));
    // Once the 4 was given, the screen never went back to the 3.
    for (std::int64_t stars : seen)
        EXPECT_EQ(stars, 4);
    EXPECT_EQ(controller->rating(y).rating, 4);
    // ratings() now has the row as well. Together with the line above this shows that the stored
    // value took over from the waiting one without a change on screen.
    EXPECT_EQ(controller->ratings().at(y.id).rating, 4);
    EXPECT_EQ(controller->funnel(), shoot.storedFunnel());
    EXPECT_EQ(controller->funnel(), meant);
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

// A filter chosen while the photographer's decisions still wait behind a
// busy catalogue lists them once they are stored, not the rows stored before.
TEST_F(CullControllerTest, AFilterChosenWhileDecisionsWaitListsThemOnceStored)
{
    reload();
    shoot.setBusyTimeout(40);
    CatalogueWriteLock lock(shoot.database->dbWriter().path(), CatalogueWriteLock::Kind::write);
    ASSERT_TRUE(lock.tryHold());
    controller->setAutoAdvanceOnRating(true);
    std::vector<std::string> rated;
    for (int i = 0; i < 3; ++i) {
        // The id is noted before the rating, because setRating moves on at once and currentImage()
        // would then be the next photograph.
        rated.push_back(controller->currentImage()->id);
        controller->setRating(2);
    }
    RatingWriteQueue &queue = shoot.state->ratingWrites();
    // Makes sure that the first write has met the lock before the filter is chosen. Otherwise the
    // filter might run ahead of the writes without the busy case being tested.
    ASSERT_TRUE(waitUntil([&] {
        const auto unsaved = queue.unsaved(shoot.database.get());
        return !unsaved.empty() && unsaved.front().metBusyCatalogue;
    }));
    controller->setFilter(RatingFilter::ratingEquals(2));
    lock.release();
    ASSERT_TRUE(waitUntil([&] { return controller->unsavedDecisions().empty(); }));
    settleScheduled();
    std::vector<std::string> listed;
    for (const ImageRecord &image : controller->images())
        listed.push_back(image.id);
    // The list is in capture time order and rated is in key order. Sorting both compares which
    // photographs are listed and leaves the order aside.
    std::ranges::sort(listed);
    std::ranges::sort(rated);
    EXPECT_EQ(listed, rated);
}

// A write stored after the project changed to another catalogue, one with
// the same project and photographs, stays out of what the list shows.
TEST_F(CullControllerTest, ARowStoredInACatalogueNoLongerOpenStaysOutOfTheList)
{
    reload();
    const ImageRecord y = controller->images()[0];
    const std::filesystem::path copy = shoot.dir / "copy.sqlite";
    // Copied before any rating is given, so both catalogues have the same project and photograph
    // ids. An id alone then cannot tell whose row a finished write belongs to.
    std::filesystem::copy_file(shoot.database->dbWriter().path(), copy);
    auto opened = AppDatabase::open(copy, nullptr);
    ASSERT_TRUE(opened) << opened.error().message().toStdString();
    std::shared_ptr<AppDatabase> other = *opened;
    ASSERT_TRUE(other->dbWriter().write([&](CatalogueConnection &db) {
        // One star in the copy against the five given below in the first catalogue: the value on
        // screen tells which of the two it came from.
        RatingRecord row = RatingRecord::untouchedDefault(y.id);
        row.rating = 1;
        return RecordStore::save(db, row);
    }));

    CatalogueWriteLock lock(shoot.database->dbWriter().path());
    ASSERT_TRUE(lock.tryHold());
    QFuture<void> rated = controller->setRating(5);
    // The project's catalogue is switched while the five stars still wait for the first one. The
    // reload then shows the copy's 1, so the waiting decision is not laid over it either.
    shoot.state->setDatabase(other);
    reload();
    ASSERT_EQ(controller->rating(y).rating, 1);
    lock.release();
    ASSERT_TRUE(waitForFuture(rated));
    // Lets events already posted by the finished write run first. Without this the checks could
    // pass before a late update had its chance to change the list.
    ASSERT_TRUE(deliverPostedEvents());

    ASSERT_TRUE(shoot.storedRating("AB/y.arw"));
    EXPECT_EQ(shoot.storedRating("AB/y.arw")->rating, 5); // the write stands where it was made
    ASSERT_TRUE(controller->ratings().contains(y.id));
    EXPECT_EQ(controller->ratings().at(y.id).rating, 1);
    EXPECT_EQ(controller->rating(y).rating, 1);
    EXPECT_EQ(controller->funnel().fiveStar, 0);
    EXPECT_TRUE(shoot.announcements.empty());
    // The first catalogue is put back before the copy is closed, so the state does not go on using
    // a closed one while the fixture is torn down.
    shoot.state->setDatabase(shoot.database);
    (void)other->close();
}

TEST_F(CullControllerTest, ARefusedWriteStaysOnScreenUnsavedAndTheNextCommandStillRuns)
{
    // Gives the order A.ARW, AB/y, A/x, A, B/z. The rating below therefore falls on A.ARW and the
    // flag on y.arw, leaving the controller on index 2.
    shoot.addImage("A.ARW", 1); // first by capture time
    shoot.addRating("A.ARW", 2);
    reload();
    ASSERT_EQ(controller->currentImage()->filename, "A.ARW");
    const ImageRecord a = controller->images()[0];
    const ImageRecord y = controller->images()[1];
    // Copies taken before the failures, to show that the stored rows do not change and to work out
    // the counts that should be on screen.
    const auto ratings = controller->ratings();
    const RatingFunnel funnel = controller->funnel();

    // Each failure names the photograph its key was pressed on; the screen
    // stays where the keys took it.
    std::vector<QString> errors;
    QObject::connect(controller.get(), &CullController::errorChanged, [&] {
        if (controller->error())
            errors.push_back(*controller->error());
    });
    // Unlike a busy catalogue, one that cannot be written to makes the commands end as failed, and
    // their decisions are kept as refused instead of being tried until they succeed.
    shoot.setReadOnly(true);
    QFuture<CullCommandOutcome> rating = controller->setRatingWithOutcome(4);
    QFuture<CullCommandOutcome> flag = controller->setFlagWithOutcome(FlagState::pick);
    EXPECT_EQ(controller->currentIndex(), 2);
    ASSERT_TRUE(waitForFuture(flag));
    ASSERT_TRUE(waitForFuture(rating));
    EXPECT_EQ(rating.result(), CullCommandOutcome::failed);
    EXPECT_EQ(flag.result(), CullCommandOutcome::failed);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("Could not save the rating for A.ARW: ")))
        << errors[0].toStdString();
    EXPECT_TRUE(errors[1].startsWith(QStringLiteral("Could not save the flag for y.arw: "))) << errors[1].toStdString();
    EXPECT_EQ(controller->error(), errors[1]);
    EXPECT_EQ(controller->errorPhotograph(), y.id);
    // The stored rows are as they were; the decisions stay on screen,
    // counted, among the unsaved ones, and hold no catalogue work.
    EXPECT_EQ(controller->ratings(), ratings);
    EXPECT_EQ(controller->rating(a).rating, 4);
    EXPECT_EQ(controller->rating(y).flag, "pick");
    // A.ARW goes from 2 to 4 stars. It already counted as rated and as reaching 1 and 2, so only
    // the counts for 3 and 4 rise, and y adds one pick.
    RatingFunnel kept = funnel;
    ++kept.atLeastThree;
    ++kept.atLeastFour;
    ++kept.picked;
    EXPECT_EQ(controller->funnel(), kept);
    const auto unsaved = controller->unsavedDecisions();
    ASSERT_EQ(unsaved.size(), 2u);
    EXPECT_TRUE(unsaved[0].refused && unsaved[1].refused);
    EXPECT_EQ(unsaved[0].decision.photograph.id, a.id);
    // Refused decisions are kept but are no longer work in progress; otherwise the count could not
    // fall to zero until someone retried or discarded them.
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
    EXPECT_EQ(controller->currentIndex(), 2);
    EXPECT_TRUE(shoot.announcements.empty());

    // A later rating of A replaces its refused one; y's flag stays refused
    // until it is tried again.
    shoot.setReadOnly(false);
    // The keys had moved to index 2. Back on A.ARW the new rating takes the place of the refused
    // 4, which leaves y's flag as the one unsaved decision.
    controller->setCurrentIndex(0);
    ASSERT_TRUE(waitForFuture(controller->setRating(5)));
    EXPECT_FALSE(controller->error());
    ASSERT_TRUE(shoot.storedRating("A.ARW"));
    EXPECT_EQ(shoot.storedRating("A.ARW")->rating, 5);
    ASSERT_EQ(controller->unsavedDecisions().size(), 1u);
    EXPECT_EQ(controller->unsavedDecisions()[0].decision.photograph.id, y.id);
    EXPECT_FALSE(controller->hasUnsavedDecision(a));
    EXPECT_TRUE(controller->hasUnsavedDecision(y));

    // Sends y's flag to the catalogue again without a new key press. Its announcement comes now,
    // once the row is stored, and so follows the later rating of A.ARW.
    ASSERT_TRUE(controller->retryRefusedDecisions());
    ASSERT_TRUE(waitUntil([&] { return controller->unsavedDecisions().empty(); }));
    ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }));
    ASSERT_TRUE(shoot.storedRating("AB/y.arw"));
    EXPECT_EQ(shoot.storedRating("AB/y.arw")->flag, "pick");
    EXPECT_EQ(controller->funnel(), shoot.storedFunnel());
    EXPECT_EQ(shoot.announcements, (std::vector<QString>{"A.ARW, 5 stars", "y.arw, picked"}));
}

TEST_F(CullControllerTest, DiscardedDecisionsLeaveThePhotographsAsTheCatalogueHasThem)
{
    shoot.addRating("AB/y.arw", 2, "pick");
    reload();
    const ImageRecord y = controller->images()[0];
    const RatingFunnel funnel = controller->funnel();
    shoot.setReadOnly(true);
    // Keeps the controller on y after the rating, so that the flag falls on the same photograph
    // and two refused decisions pile up on one stored row.
    controller->setAutoAdvanceOnRating(false);
    controller->setRating(5);
    ASSERT_TRUE(waitForFuture(controller->setFlag(FlagState::reject)));
    ASSERT_EQ(controller->unsavedDecisions().size(), 2u);
    EXPECT_EQ(controller->rating(y).rating, 5);
    // On screen y has five stars and a reject where the catalogue has two stars and a pick, so the
    // counts must differ before the discard for their return to mean anything.
    EXPECT_NE(controller->funnel(), funnel);

    controller->discardRefusedDecisions();
    EXPECT_TRUE(controller->unsavedDecisions().empty());
    EXPECT_FALSE(controller->hasUnsavedDecision(y));
    EXPECT_EQ(controller->rating(y).rating, 2);
    EXPECT_EQ(controller->rating(y).flag, "pick");
    EXPECT_EQ(controller->funnel(), funnel);
    EXPECT_FALSE(controller->error()) << "the error named a decision now given up";
    // The catalogue can be written to again, so a decision that had survived the discard could now
    // be stored. The row must still hold 2 stars once the work has ended.
    shoot.setReadOnly(false);
    ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }));
    ASSERT_TRUE(shoot.storedRating("AB/y.arw"));
    EXPECT_EQ(shoot.storedRating("AB/y.arw")->rating, 2);
    EXPECT_EQ(controller->funnel(), funnel);
}

// An error about the photograph on screen goes once another one is shown;
// one about the catalogue stays.
TEST_F(CullControllerTest, AnErrorAboutOnePhotographGoesWhenAnotherIsShown)
{
    reload();
    // The error is tied to the photograph that is current when it is set, here index 0. The text
    // itself plays no part in that: errorPhotograph() gives the id.
    controller->setError(QStringLiteral("The preview for y.arw is unavailable."));
    EXPECT_EQ(controller->errorPhotograph(), controller->images()[0].id);
    controller->setCurrentIndex(0); // the same photograph: stays
    EXPECT_TRUE(controller->error());
    controller->moveNext(1);
    EXPECT_FALSE(controller->error());

    controller->setMode(CullViewMode::compare);
    controller->setError(QStringLiteral("The preview for x.arw is unavailable."));
    // Changes the active tile but not the group, which still starts with the photograph the error
    // is about.
    controller->setCompareActiveTile(1);
    EXPECT_TRUE(controller->error()) << "still in the compare group, as the current photograph";
    controller->nextCompareGroup();
    EXPECT_FALSE(controller->error());

    // The counts cannot be read: that is about the catalogue, not a photograph.
    controller->setMode(CullViewMode::loupe);
    controller->setCurrentIndex(0);
    // Renaming the table makes the query for the counts fail while the rest of the catalogue stays
    // readable. The name is put back at the end of the test.
    shoot.write([](CatalogueConnection &db) { return db.execute("ALTER TABLE ratings RENAME TO ratings_away"); });
    // The refresh ends even though the counts could not be read; the failure is found in error()
    // and not in the future.
    ASSERT_TRUE(waitForFuture(controller->refreshFunnel()));
    ASSERT_TRUE(controller->error());
    EXPECT_TRUE(controller->error()->startsWith(QStringLiteral("Could not update rating counts: ")));
    EXPECT_FALSE(controller->errorPhotograph());
    controller->moveNext(1);
    EXPECT_TRUE(controller->error());
    shoot.write([](CatalogueConnection &db) { return db.execute("ALTER TABLE ratings_away RENAME TO ratings"); });
}

TEST_F(CullControllerTest, TheFirstFailureNamesTheRatingAndThePhotograph)
{
    shoot.addImage("A.ARW", 1);
    reload();
    shoot.setReadOnly(true);
    ASSERT_TRUE(waitForFuture(controller->setRating(3)));
    ASSERT_TRUE(controller->error());
    EXPECT_TRUE(controller->error()->startsWith(QStringLiteral("Could not save the rating for A.ARW: ")))
        << controller->error()->toStdString();
    // Something has to follow the colon: the message must give a reason as well as the file name.
    EXPECT_GT(controller->error()->size(), QStringLiteral("Could not save the rating for A.ARW: ").size());
    EXPECT_TRUE(controller->ratings().empty());
}

TEST_F(CullControllerTest, CommandsReportWhetherTheirWriteWasStored)
{
    reload();
    // A future that ended without a result gives nullopt, because result() may be called only
    // where there is one. EXPECT is used since a lambda that returns a value cannot hold an
    // ASSERT.
    const auto outcome = [](QFuture<CullCommandOutcome> future) {
        EXPECT_TRUE(waitForFuture(future));
        return future.resultCount() > 0 ? std::optional(future.result()) : std::nullopt;
    };
    // The rating falls on y and moves on, so the flag in the next line falls on x. The stored rows
    // at the end of the test rely on that.
    EXPECT_EQ(outcome(controller->setRatingWithOutcome(3)), CullCommandOutcome::saved);
    EXPECT_EQ(outcome(controller->setFlagWithOutcome(FlagState::pick)), CullCommandOutcome::saved);

    shoot.setReadOnly(true);
    // Queued behind a failing write, each reports its own write.
    QFuture<CullCommandOutcome> rating = controller->setRatingWithOutcome(2);
    QFuture<CullCommandOutcome> flag = controller->setFlagWithOutcome(FlagState::reject);
    EXPECT_EQ(outcome(rating), CullCommandOutcome::failed);
    EXPECT_EQ(outcome(flag), CullCommandOutcome::failed);
    shoot.setReadOnly(false);

    shoot.state->setIsClosingProject(true);
    // While the project closes, the command is neither tried nor failed: it reports skipped, and
    // the earlier rows stay as they are.
    EXPECT_EQ(outcome(controller->setRatingWithOutcome(4)), CullCommandOutcome::skipped);
    shoot.state->setIsClosingProject(false);
    // There is no photograph at index 99, so the flag has nothing to apply to and is skipped as
    // well.
    controller->setCurrentIndex(99);
    EXPECT_EQ(outcome(controller->setFlagWithOutcome(FlagState::pick)), CullCommandOutcome::skipped);

    EXPECT_EQ(shoot.storedRating("AB/y.arw")->rating, 3);
    EXPECT_EQ(shoot.storedRating("A/x.arw")->flag, "pick");
    // x was given a flag but no rating, so its new row has 0 stars.
    EXPECT_EQ(shoot.storedRating("A/x.arw")->rating, 0);
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

TEST_F(CullControllerTest, CatalogueWorkIsCountedAndRefusedWhileClosing)
{
    QFuture<void> loading = controller->reload();
    // Counted as soon as reload() returns, before anything is waited for. A project that started
    // to close now would otherwise look idle with a load still running.
    EXPECT_GE(shoot.state->coreCatalogWorkCount(), 1);
    EXPECT_FALSE(shoot.state->isIdle());
    ASSERT_TRUE(waitForFuture(loading));
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
    ASSERT_EQ(controller->images().size(), 4u);

    shoot.state->setIsClosingProject(true);
    // A fifth photograph is in the catalogue, so a reload that was carried out in spite of the
    // closing would show five images.
    shoot.addImage("C/new.arw", 1);
    ASSERT_TRUE(waitForFuture(controller->reload()));
    ASSERT_TRUE(waitForFuture(controller->setRating(4)));
    EXPECT_EQ(controller->images().size(), 4u);
    EXPECT_FALSE(shoot.storedRating("AB/y.arw"));
    // Refused work ends quietly: both futures finish, nothing is written and no error is shown.
    EXPECT_FALSE(controller->error());
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

TEST_F(CullControllerTest, ALoadThatEndsAfterAnotherProjectWasOpenedIsDropped)
{
    QFuture<void> loading = controller->reload();
    ProjectRecord other = shoot.project;
    other.id = "another";
    // The project changes while the load is still out. Its photographs belong to the earlier
    // project, so the list must stay empty, while its share of the work count is still given back.
    shoot.state->setProject(other);
    ASSERT_TRUE(waitForFuture(loading));
    EXPECT_TRUE(controller->images().empty());
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

TEST_F(CullControllerTest, WorkStillWaitingWhenTheControllerGoesAwayIsEnded)
{
    controller->reload();
    controller->setRating(3);
    EXPECT_GE(shoot.state->coreCatalogWorkCount(), 1);
    // The controller is destroyed with work still counted. That count lives in the shared state,
    // so it has to come back to zero without the controller, or the state would go on looking
    // busy.
    controller.reset();
    ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }));
}

// ---- Navigation and compare groups ------------------------------------------

class CullNavigationTest : public ::testing::Test {
protected:
    // The capture times rise with i, so list order is name order and index i is the file p(10 +
    // i): index 3 is p13.arw. Two-digit numbers keep the names in that order as text.
    void load(int count)
    {
        for (int i = 0; i < count; ++i)
            shoot.addImage("p" + std::to_string(10 + i) + ".arw", i);
        controller = shoot.controller();
        ASSERT_TRUE(waitForFuture(controller->reload()));
    }
    CullShoot shoot;
    std::unique_ptr<CullController> controller;
};

TEST_F(CullNavigationTest, MovesStayInsideTheListAndKeepTheDirection)
{
    load(6);
    controller->moveNext(1);
    EXPECT_EQ(controller->navigationDirection(), 1);
    // Index 5 is the last of six photographs, so the step that follows has nowhere to go and must
    // leave the index alone.
    controller->setCurrentIndex(5);
    controller->moveNext(1);
    EXPECT_EQ(controller->currentIndex(), 5);
    controller->setCurrentIndex(3);
    // Five steps back from index 3 would be -2; the move stops at 0.
    controller->movePrevious(5);
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_EQ(controller->navigationDirection(), -1);
    // Setting the index it already has is not a move, so the direction stays at -1.
    controller->setCurrentIndex(0);
    EXPECT_EQ(controller->navigationDirection(), -1);
    // The largest possible step is cut to the end of the list, and the direction turns to 1 again.
    controller->moveNext(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(controller->currentIndex(), 5);
    EXPECT_EQ(controller->navigationDirection(), 1);
}

TEST_F(CullNavigationTest, CompareTilesAndGroups)
{
    load(6);
    controller->setMode(CullViewMode::compare);
    // With six photographs the group at index 4 has two filled tiles, indexes 4 and 5. Tile 1 is
    // therefore 4 + 1 = 5, p15.arw.
    controller->setCurrentIndex(4);
    controller->stepCompareTile(true);
    EXPECT_EQ(controller->compareActiveTile(), 1);
    EXPECT_EQ(controller->activeImage()->filename, "p15.arw");
    // Tile 2 would be index 6, which does not exist, so the step leaves for the next group. No
    // full group is left, and the index ends on the last photograph with tile 0 active.
    controller->stepCompareTile(true);
    EXPECT_EQ(controller->currentIndex(), 5);
    EXPECT_EQ(controller->compareActiveTile(), 0);

    controller->setCurrentIndex(2);
    // Two photographs are left before index 2, fewer than a group, so the index stops at 0. Going
    // backwards makes the last tile active, 3, where a backward step would continue.
    controller->previousCompareGroup();
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_EQ(controller->compareActiveTile(), 3);

    // Moving the index keeps the active tile, so the active position is 4 + 3 = 7 in a list of
    // six.
    controller->setCompareActiveTile(3);
    controller->setCurrentIndex(4);
    EXPECT_FALSE(controller->activeImage()); // tile past the end
}

TEST_F(CullNavigationTest, RatingTheLastTileOfAGroupMovesToTheNextGroup)
{
    load(6);
    controller->setMode(CullViewMode::compare);
    // Tile 3 of the group at index 0 is p13.arw. Rating it moves on by a group of four, to index
    // 4, and starts again at tile 0.
    controller->setCompareActiveTile(3);
    ASSERT_TRUE(waitForFuture(controller->setRating(2)));
    EXPECT_EQ(shoot.storedRating("p13.arw")->rating, 2);
    EXPECT_EQ(controller->currentIndex(), 4);
    EXPECT_EQ(controller->compareActiveTile(), 0);
}

TEST_F(CullNavigationTest, SelectionFollowsClicksShiftAndCommand)
{
    load(6);
    const auto id = [&](int i) { return controller->images()[i].id; };
    controller->selectRange(id(3)); // no anchor: from the current photograph
    EXPECT_EQ(controller->selectedImageIDs(), (std::set<std::string>{id(0), id(1), id(2), id(3)}));
    EXPECT_FALSE(controller->selectionAnchor());
    // Clicking a photograph that is already selected makes it current but keeps the four selected,
    // whereas the click on id(5) below, outside the selection, replaces it.
    controller->select(id(2));
    EXPECT_EQ(controller->selectedImageIDs().size(), 4u);
    EXPECT_EQ(controller->currentIndex(), 2);
    // Toggling takes id(2) out of the selection and still makes it the anchor, so the anchor need
    // not be a selected photograph.
    controller->toggleSelection(id(2));
    EXPECT_FALSE(controller->selectedImageIDs().contains(id(2)));
    EXPECT_EQ(controller->selectionAnchor(), id(2));
    controller->select(id(5));
    EXPECT_EQ(controller->selectedImageIDs(), (std::set<std::string>{id(5)}));
    ASSERT_EQ(controller->selectedImages().size(), 1u);
}

TEST_F(CullNavigationTest, PrefetchRequestsFollowTheWindowsAndThePreviewRows)
{
    // Does its own loading because the preview rows have to be there before the list is read.
    // Index 12 is left without one, inside the window that is asked for below.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "p" + std::to_string(10 + i) + ".arw";
        shoot.addImage(name, i);
        if (i != 12)
            shoot.addPreviews(name);
    }
    controller = shoot.controller();
    ASSERT_TRUE(waitForFuture(controller->reload()));
    controller->setCurrentIndex(10);
    // With the current photograph at 10 the window holds it, three after it and one before it,
    // nearest first with the forward neighbour ahead of the backward one.
    const auto requests = controller->neighbourRequests(false);
    ASSERT_EQ(requests.size(), 5u);
    const int order[] = {10, 11, 9, 12, 13};
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_EQ(requests[k], controller->displayRequest(order[k]));
    const PreviewRecord row = *controller->preview(controller->images()[10]);
    // The large view asks for the full preview first and falls back on the compare one; the
    // thumbnail below lists the same two paths the other way round.
    EXPECT_EQ(requests[0].paths, (std::vector<std::string>{*row.fullPreviewPath, *row.comparePreviewPath}));
    EXPECT_TRUE(requests[0].preferLargest);
    // Index 12 keeps its place in the order with an empty path list, so a missing preview does not
    // shift the requests after it.
    EXPECT_TRUE(requests[3].paths.empty()); // no preview row
    const PreviewImageRequest thumbnail = controller->thumbnailRequest(10);
    EXPECT_EQ(thumbnail.paths, (std::vector<std::string>{*row.comparePreviewPath, *row.fullPreviewPath}));
    EXPECT_FALSE(thumbnail.preferLargest);

    // "gone" is no photograph of the list and must not stop the requests for index 4. The 17
    // requests are indexes 0 to 16: the photograph itself, twelve after it and the four there are
    // before it.
    const auto grid = controller->gridPrefetchRequests({controller->images()[4].id, "gone"});
    ASSERT_FALSE(grid.empty());
    EXPECT_EQ(grid[0], controller->thumbnailRequest(4));
    EXPECT_EQ(grid.size(), 17u); // 4, then 5, 3, 6, 2, ... up to 16 and down to 0
}

} // namespace
} // namespace quillmere
