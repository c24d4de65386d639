/*
 * Pins down how catalogue values turn into stored text and rows and come back: enum spellings,
 * timestamps, record structs and the original-JPEG checks built on an image record. The record
 * tests write through the fixture's writer and then read the table again, either with RecordStore
 * or with plain SQL, so a mistake shared by a record's own write and read code can still be seen.
 * Rows that refer to an image are written after that image, and the image after its project. Each
 * test makes its own fixture or temporary folder, so no rows or files carry over from one to the
 * next.
 */
#include "CatalogueTestSupport.h"

#include "catalogue/ImageQueries.h"
#include "catalogue/OriginalJPEGSource.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/ValueSets.h"
#include "files/CancelToken.h"
#include "files/SourceFileIdentity.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <limits>
#include <unordered_set>

using namespace quillmere;
using namespace quillmere::testing;
using namespace std::chrono_literals;

namespace {

// Inserts the record and reads it back by the first of its databaseValues, so a record type used
// here must list its key first. The checks are EXPECT, not ASSERT, because a fatal check returns
// void and cannot stand in a function with a result.
template <class R>
std::optional<R> roundTrip(WriterFixture &f, const R &record)
{
    // The error text is streamed only when the check fails, so error() is not asked of a
    // successful result.
    auto inserted = f.writer->write([&](CatalogueConnection &db) { return RecordStore::insert(db, record); });
    EXPECT_TRUE(inserted.has_value()) << inserted.error().message().toStdString();
    auto fetched = f.writer->read(
        [&](CatalogueConnection &db) { return RecordStore::fetchOne<R>(db, record.databaseValues().front()); });
    EXPECT_TRUE(fetched.has_value());
    // A failed read and an absent row both come back as nullopt, which then fails the caller's
    // comparison with the record. The check above tells the two apart in the output.
    return fetched.value_or(std::nullopt);
}

} // namespace

// Runs each listed value through toString and back, which shows that the two directions agree with
// each other. A few spellings are also compared as literals, since the loops would still pass if a
// text changed in both directions at once while rows already stored kept the old one.
TEST(ValueSets, ParsingIsExactAndListsKeepTheirOrder)
{
    EXPECT_EQ(flagStateFromString("reject"), FlagState::reject);
    // Parsing neither trims nor folds case, and the empty text is no value.
    for (std::string_view text : {"Reject", " reject", "reject ", ""})
        EXPECT_EQ(flagStateFromString(text), std::nullopt) << "'" << text << "'";
    // Arrays compare element by element, so a reordered, added or dropped state fails here.
    EXPECT_EQ(allFlagStates, (std::array{FlagState::none, FlagState::pick, FlagState::reject}));

    for (SyncStatus s : allSyncStatuses)
        EXPECT_EQ(syncStatusFromString(toString(s)), s);
    // The spelling differs between enums: this one uses an underscore, while cameraMetadata below
    // keeps its inner capital. Neither can be derived from a common rule.
    EXPECT_EQ(toString(SyncStatus::notSynced), "not_synced");
    for (ImageStatus s : allImageStatuses)
        EXPECT_EQ(imageStatusFromString(toString(s)), s);
    EXPECT_EQ(toString(ImageStatus::metadataReady), "metadata_ready");
    EXPECT_EQ(imageStatusFromString("Missing"), std::nullopt);
    for (SyncAction a : allSyncActions)
        EXPECT_EQ(syncActionFromString(toString(a)), a);
    for (FocusSource s : allFocusSources)
        EXPECT_EQ(focusSourceFromString(toString(s)), s);
    EXPECT_EQ(toString(FocusSource::cameraMetadata), "cameraMetadata");
    // One letter in the wrong case is enough to make the text unknown.
    EXPECT_EQ(focusSourceFromString("camerametadata"), std::nullopt);
    for (FocusConfidence c : allFocusConfidences)
        EXPECT_EQ(focusConfidenceFromString(toString(c)), c);
}

// The label is display text and the id a plain ASCII key that carries the number, as in eq-3 and
// ge-4. Two filters are equal only when both the kind and the number agree.
TEST(ValueSets, RatingFilterLabelsIdentifiersAndEquality)
{
    struct Case {
        RatingFilter filter;
        QString label;
        std::string id;
    };
    // The star and the greater-or-equal sign lie outside ASCII, so those labels are decoded from
    // UTF-8 explicitly.
    const std::vector<Case> cases = {
        {RatingFilter::all(), "All", "all"},
        {RatingFilter::unrated(), "Unrated", "unrated"},
        {RatingFilter::ratingEquals(3), QString::fromUtf8("= 3\u2605"), "eq-3"},
        {RatingFilter::ratingAtLeast(4), QString::fromUtf8("\u2265 4\u2605"), "ge-4"},
        {RatingFilter::picked(), "Picked", "picked"},
        {RatingFilter::rejected(), "Rejected", "rejected"},
        {RatingFilter::unflagged(), "Unflagged", "unflagged"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.filter.label(), c.label);
        EXPECT_EQ(c.filter.id(), c.id);
    }
    EXPECT_NE(RatingFilter::ratingEquals(3), RatingFilter::ratingAtLeast(3));
    EXPECT_NE(RatingFilter::ratingEquals(3), RatingFilter::ratingEquals(2));
    EXPECT_EQ(RatingFilter::ratingAtLeast(2), RatingFilter::ratingAtLeast(2));
    // Three filters go in and two remain: the equal pair must share a hash to be found as one,
    // while the same number under another kind stays a separate entry.
    std::unordered_set<RatingFilter> set{RatingFilter::ratingEquals(3), RatingFilter::ratingEquals(3),
                                         RatingFilter::ratingAtLeast(3)};
    EXPECT_EQ(set.size(), 2u);
}

// Cancelling is a state and not a count: a second cancel changes nothing, and one reset undoes
// both.
TEST(CancelTokenTest, CancelsUntilReset)
{
    CancelToken token;
    EXPECT_FALSE(token.isCancelled());
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    token.reset();
    EXPECT_FALSE(token.isCancelled());
}

// A row's reader keeps where the first row found each column it asked for;
// a later row asking for other names at those places still gets each by
// its name, however alike the names are.
TEST(Rows, ALaterRowAskingInAnotherOrderGetsEachColumnByName)
{
    // No table is needed, as a SELECT of constants gives one row with known names and values.
    // Similar names have the same length and differ in few letters, so a shortcut that compares
    // only the length or the ends would return the wrong number.
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
    SQLite::Statement query(db,
                            "SELECT 1 AS preview_a_generated, 2 AS preview_b_generated, 3 AS id, 4 AS ix,"
                            " 5 AS status_of_a_row, 6 AS status_of_b_row, 7 AS a_row_status, 8 AS b_row_status");
    // The statement has to stand on a row before its values can be read.
    ASSERT_TRUE(query.executeStep());
    // Both rows below are given this one layout, which is how the places found for the first can
    // reach the second.
    const RowLayout layout(query);
    const Row first(query, layout);
    EXPECT_EQ(first.integer("preview_a_generated"), 1);
    EXPECT_EQ(first.integer("id"), 3);
    EXPECT_EQ(first.integer("status_of_a_row"), 5);
    EXPECT_EQ(first.integer("a_row_status"), 7);
    // The same result row stands in for a later one. Its first request is for preview_b_generated
    // where the first row asked for preview_a_generated, so trusting the remembered place would
    // give 1 instead of 2.
    const Row later(query, layout);
    EXPECT_EQ(later.integer("preview_b_generated"), 2);
    EXPECT_EQ(later.integer("ix"), 4);
    EXPECT_EQ(later.integer("status_of_b_row"), 6);
    EXPECT_EQ(later.integer("b_row_status"), 8);
    // This is the fifth request, one more than the first row made, so there is no remembered place
    // to match it.
    EXPECT_EQ(later.optionalInteger("preview_a_generated"), 1);
}

// Writing cuts the fraction to three digits, while parsing accepts more forms than writing
// produces and keeps finer fractions when the text has them.
TEST(Timestamps, StoredFormKeepsMillisecondsOnly)
{
    // The extra 456,789 ns are less than half a millisecond, but the rule is to cut and not to
    // round.
    const Timestamp t = fixedTime(1'700'000'000'123) + 456789ns;
    EXPECT_EQ(formatDatabaseTimestamp(t), "2023-11-14 22:13:20.123");
    EXPECT_EQ(parseDatabaseTimestamp("2023-11-14 22:13:20.123"), fixedTime(1'700'000'000'123));
    // Before 1970 the fraction still counts upwards from the whole second below: -1 ms is second
    // -1 plus 999 ms, hence .999 and not a negative fraction.
    EXPECT_EQ(formatDatabaseTimestamp(fixedTime(-1)), "1969-12-31 23:59:59.999");
    EXPECT_EQ(formatDatabaseTimestamp(Timestamp{}), "1970-01-01 00:00:00.000");

    struct Case {
        std::string text;
        std::optional<Timestamp> time;
    };
    const Timestamp base = fixedTime(1'700'000'000'000);
    // Missing seconds count as zero, so 22:13 is 20 s before the base time, and .5 means 500 ms. A
    // missing time of day, a date that is not in the calendar, hour 24, a bare point or a leading
    // space gives nullopt. In the later rows, .12Z is as long as a stored three-digit fraction yet
    // must read as 120 ms, and the colon in 2:. follows 9 in ASCII, so subtracting '0' without a
    // range check would take it for 10 and reach a valid second 30.
    const std::vector<Case> cases = {
        {"2023-11-14T22:13:20.5Z", base + 500ms},
        {"2023-11-14 22:13:20", base},
        {"2023-11-14 22:13", base - 20s},
        {"2023-11-14 22:13:20.123456789", base + 123456789ns},
        {"2023-11-14", std::nullopt},
        {"2023-02-30 00:00:00.000", std::nullopt},
        {"2023-11-14 24:00:00.000", std::nullopt},
        {"2023-11-14 22:13:20.", std::nullopt},
        {" 2023-11-14 22:13:20", std::nullopt},
        {"1700000000", std::nullopt},
        // The stored form has a quick reading of its own, held to the same rules.
        {"2024-02-29 23:59:59.999", fixedTime(1'709'251'199'999)},
        {"2023-11-14T22:13:20.123", base + 123ms},
        {"2023-02-29 00:00:00.000", std::nullopt},
        {"2023-11-14 22:60:00.000", std::nullopt},
        {"2023-11-14 22:13:60.000", std::nullopt},
        {"2023-11-14 22:13:20.12x", std::nullopt},
        {"2023-11-14 22:13:2:.123", std::nullopt},
        {"2023-11-14 22:13:20.12Z", base + 120ms},
        {"2023-13-14 22:13:20.123", std::nullopt},
        {"2023-11-00 22:13:20.123", std::nullopt},
        {"-023-11-14 22:13:20.123", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseDatabaseTimestamp(c.text), c.time) << c.text;
}

// Fills the optional fields with values that a lossy conversion would change and expects an equal
// record back. The records share one fixture, and those after the image reuse its id.
TEST(Records, EveryRecordRoundTripsThroughItsTable)
{
    WriterFixture f;
    ProjectRecord project = sampleProject();
    project.previewNativeLongEdge = 1;
    EXPECT_EQ(roundTrip(f, project), project);

    ImageRecord image = sampleImage("image-a", "a/b.ARW");
    // Larger than 4,294,967,295, so a size squeezed through 32 bits on the way would not come back
    // the same.
    image.fileSize = 123456789012;
    image.modifiedAt = fixedTime(1'600'000'000'001);
    image.captureTime = fixedTime(1'500'000'000'999);
    image.cameraMake = "SONY";
    image.cameraModel = "ILCE-7RM5";
    image.lensModel = "FE 24-70mm F2.8 GM II";
    image.width = 9504;
    image.height = 6336;
    image.orientation = 6;
    image.hashShort = "0123456789abcdef0123456789abcdef";
    image.status = "preview_ready";
    image.hasExistingXMP = true;
    image.hasJpegCompanion = true;
    image.jpegCompanionPath = "/shoots/a/b.JPG";
    EXPECT_EQ(roundTrip(f, image), image);

    // Fields left unset here have to return unset, so the comparison covers empty columns as well
    // as filled ones.
    PreviewRecord preview;
    preview.imageID = image.id;
    preview.fullPreviewPath = "/shoots/.Quillmere/previews/full/x.jpg";
    preview.fullStatus = "ready";
    preview.fullGeneratedAt = fixedTime(1'700'000'100'000);
    preview.nativeStatus = "failed";
    preview.errorMessage = "No embedded preview.";
    EXPECT_EQ(roundTrip(f, preview), preview);

    RatingRecord rating;
    rating.imageID = image.id;
    rating.rating = 4;
    rating.flag = "pick";
    rating.colorLabel = "red";
    rating.keywords = "bride,groom";
    rating.ratedAt = fixedTime(1'700'000'200'000);
    rating.syncedAt = fixedTime(1'700'000'300'000);
    rating.syncStatus = "synced";
    EXPECT_EQ(roundTrip(f, rating), rating);

    FocusMetadataRecord focus;
    focus.imageID = image.id;
    focus.available = true;
    focus.confidence = "precise";
    focus.source = "cameraMetadata";
    focus.afMode = "AF-C";
    // Halves and quarters are exact in binary floating point, so comparing for equality is sound
    // here.
    focus.focusX = 1200.5;
    focus.focusY = 800.25;
    focus.focusWidth = 160;
    focus.focusHeight = 160;
    focus.coordinateSpace = "image-pixel:9504x6336";
    focus.rawJSON = R"({"AFPoint":"Center"})";
    focus.parsedAt = fixedTime(1'700'000'400'000);
    EXPECT_EQ(roundTrip(f, focus), focus);

    SyncLogRecord log;
    // The log's key is made by the program and has to be set before the insert, as the read back
    // looks the row up by it.
    log.id = SyncLogRecord::newIdentifier();
    log.imageID = image.id;
    log.xmpPath = "/shoots/a/b.xmp";
    log.action = "updated";
    log.beforeBackupPath = "/shoots/.Quillmere/backups/xmp-before-sync/b.xmp";
    log.message = "Rating written.";
    log.createdAt = fixedTime(1'700'000'500'000);
    EXPECT_EQ(roundTrip(f, log), log);
    // The length is that of a UUID written with its hyphens: 32 hexadecimal digits and 4 hyphens.
    // The next check holds the letters to upper case.
    EXPECT_EQ(log.id.size(), 36u);
    EXPECT_EQ(QString::fromStdString(log.id), QString::fromStdString(log.id).toUpper());
}

// Each field of a photograph lands in its own column, as other statements
// (and other programs) read the table by name, and the re-scan's read of the
// identity columns gives those fields alone.
TEST(Records, EachImageFieldHasItsOwnColumnAndTheIdentityReadTakesItsColumnsOnly)
{
    // A round trip alone would pass if writing and reading swapped the same two columns, so this
    // test reads the table with SQL of its own.
    WriterFixture f;
    ASSERT_TRUE(f.writer->write([&](CatalogueConnection &db) { return RecordStore::insert(db, sampleProject()); }));
    // Neighbouring fields get different values, such as 11, 12 and 13 for size, width and height,
    // and true and false for the two flags. A swap then shows up as a wrong value.
    ImageRecord image = sampleImage("image-a", "a/b.ARW");
    image.sourcePath = "/shoots/a/b.ARW";
    image.filename = "b.ARW";
    image.fileExtension = "ARW";
    image.fileSize = 11;
    image.modifiedAt = fixedTime(1'600'000'000'001);
    image.captureTime = fixedTime(1'500'000'000'999);
    image.cameraMake = "make";
    image.cameraModel = "model";
    image.lensModel = "lens";
    image.width = 12;
    image.height = 13;
    image.orientation = 6;
    image.hashShort = "hash";
    image.status = "preview_ready";
    image.errorMessage = "error";
    image.hasExistingXMP = true;
    image.hasJpegCompanion = false;
    image.jpegCompanionPath = "/shoots/a/b.JPG";
    image.createdAt = fixedTime(1'700'000'000'002);
    image.updatedAt = fixedTime(1'700'000'000'003);
    ASSERT_TRUE(f.writer->write([&](CatalogueConnection &db) { return RecordStore::insert(db, image); }));

    // Listed in the order of databaseColumns, which is compared below by position. Times are
    // expected as stored text and booleans as the integers 1 and 0.
    const std::vector<std::pair<std::string, DatabaseValue>> expected = {
        {"id", image.id},
        {"project_id", image.projectId},
        {"source_path", image.sourcePath},
        {"relative_path", image.relativePath},
        {"filename", image.filename},
        {"extension", image.fileExtension},
        {"file_size", std::int64_t(11)},
        {"modified_at", formatDatabaseTimestamp(*image.modifiedAt)},
        {"capture_time", formatDatabaseTimestamp(*image.captureTime)},
        {"camera_make", "make"},
        {"camera_model", "model"},
        {"lens_model", "lens"},
        {"width", std::int64_t(12)},
        {"height", std::int64_t(13)},
        {"orientation", std::int64_t(6)},
        {"hash_short", "hash"},
        {"status", "preview_ready"},
        {"error_message", "error"},
        {"has_existing_xmp", std::int64_t(1)},
        {"has_jpeg_companion", std::int64_t(0)},
        {"jpeg_companion_path", "/shoots/a/b.JPG"},
        {"created_at", formatDatabaseTimestamp(image.createdAt)},
        {"updated_at", formatDatabaseTimestamp(image.updatedAt)},
    };
    // Has to be fatal, since the loop below indexes databaseColumns by the length of this list. It
    // also makes a newly added column fail until it is given a value here.
    ASSERT_EQ(expected.size(), ImageRecord::databaseColumns.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(ImageRecord::databaseColumns[i], expected[i].first);
    auto stored =
        f.writer->read([&](CatalogueConnection &db) -> std::expected<std::vector<DatabaseValue>, AppDatabaseError> {
            std::vector<DatabaseValue> values;
            // One query per column, without a WHERE, as the table holds a single image.
            for (const auto &[column, value] : expected) {
                // SQL parameters bind values and not column names, so the name is joined into the
                // text. The names come from the fixed list above.
                SQLite::Statement query(db.sqlite(), "SELECT " + column + " FROM images");
                if (!query.executeStep())
                    return std::unexpected(AppDatabaseError::recordNotFound("images", column));
                const SQLite::Column cell = query.getColumn(0);
                // The cell is taken in the type SQLite holds it in, so a width stored as the text
                // 12 would not equal the integer 12.
                values.push_back(cell.isInteger() ? DatabaseValue(cell.getInt64()) : DatabaseValue(cell.getString()));
            }
            return values;
        });
    ASSERT_TRUE(stored.has_value());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ((*stored)[i], expected[i].second) << expected[i].first;

    // The same stored row is now read through the narrower query, by project rather than by image
    // id.
    auto identities =
        f.writer->read([&](CatalogueConnection &db) { return ImageQueries::fetchIdentities(db, sampleProjectID); });
    ASSERT_TRUE(identities.has_value());
    ASSERT_EQ(identities->size(), 1u);
    // Starts from a default record and copies only the identity fields. Everything not set here,
    // among it projectId, the camera fields and both row times, must still be at its default in
    // what the query returns. A column added to that query has to be added here too.
    ImageRecord identity;
    identity.id = image.id;
    identity.sourcePath = image.sourcePath;
    identity.relativePath = image.relativePath;
    identity.filename = image.filename;
    identity.fileExtension = image.fileExtension;
    identity.fileSize = image.fileSize;
    identity.modifiedAt = image.modifiedAt;
    identity.hashShort = image.hashShort;
    identity.status = image.status;
    identity.hasExistingXMP = image.hasExistingXMP;
    identity.hasJpegCompanion = image.hasJpegCompanion;
    identity.jpegCompanionPath = image.jpegCompanionPath;
    EXPECT_EQ(identities->front(), identity);
}

// A record with a time finer than a millisecond is not equal to its own stored copy. Code that
// compares a record in memory with one read back has to truncate first.
TEST(Records, FinerTimestampFractionsDoNotSurviveTheCatalogue)
{
    WriterFixture f;
    ProjectRecord project = sampleProject();
    // 250 microseconds vanish entirely in the stored form, so only the whole milliseconds of the
    // original time come back.
    project.createdAt += 250us;
    auto stored = roundTrip(f, project);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(*stored, project);
    EXPECT_EQ(stored->createdAt, truncatedToMilliseconds(project.createdAt));
}

// Takes one record through the three ways of writing: update refuses a key that has no row, save
// works whether or not the row exists, and insert refuses a key that is taken.
TEST(Records, UpdateNeedsItsRowAndSaveInsertsWhenThereIsNone)
{
    WriterFixture f;
    f.addProjectWithImages(1);
    PreviewRecord preview;
    preview.imageID = WriterFixture::imageID(0);
    auto missing = f.writer->write([&](CatalogueConnection &db) { return RecordStore::update(db, preview); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, AppDatabaseError::Code::recordNotFound);
    // The refused update must not have created the row. The fixture returns cells as text, hence
    // the quoted zero.
    EXPECT_EQ(f.column("SELECT count(*) FROM previews"), std::vector<std::string>{"0"});

    ASSERT_TRUE(f.writer->write([&](CatalogueConnection &db) { return RecordStore::save(db, preview); }));
    // The key is unchanged, so the second save has to replace the first row, and the table is
    // expected to hold one preview with the new status.
    preview.compareStatus = "processing";
    ASSERT_TRUE(f.writer->write([&](CatalogueConnection &db) { return RecordStore::save(db, preview); }));
    auto all = f.writer->read([](CatalogueConnection &db) { return RecordStore::fetchAll<PreviewRecord>(db); });
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, std::vector<PreviewRecord>{preview});

    // A second insert of the same key is the primary-key error.
    auto again = f.writer->write([&](CatalogueConnection &db) { return RecordStore::insert(db, preview); });
    ASSERT_FALSE(again.has_value());
    // This is SQLite's extended result code. The plain SQLITE_CONSTRAINT would not tell a
    // duplicate key from other broken constraints.
    EXPECT_EQ(again.error().sqliteCode, SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Writing only what differs from the row as read must leave exactly the row a
// full update leaves: set, cleared and untouched columns alike.
TEST(Records, AnUpdateFromTheReadRowStoresWhatAFullUpdateStores)
{
    WriterFixture f;
    f.addProjectWithImages(2);
    // Falls back to a default record when the read fails or finds nothing, so the caller's
    // comparison fails instead of an empty optional being dereferenced.
    const auto fetch = [&](const std::string &id) {
        auto row = f.writer->read([&](CatalogueConnection &db) { return RecordStore::fetchOne<ImageRecord>(db, id); });
        EXPECT_TRUE(row.has_value() && row->has_value());
        return row && *row ? **row : ImageRecord{};
    };
    const ImageRecord original = fetch(WriterFixture::imageID(0));

    // Each target builds on the one before, and the loop writes them in this order, so each pass
    // writes just one step: nothing, then a time, then several columns, then two columns back to
    // NULL.
    std::vector<ImageRecord> targets;
    targets.push_back(original); // nothing differs
    ImageRecord touched = original;
    touched.updatedAt = fixedTime(1'800'000'000'123);
    targets.push_back(touched);
    ImageRecord changed = touched;
    changed.status = "changed";
    changed.cameraMake = "SONY";
    changed.width = 6000;
    changed.hashShort = std::string(32, 'e');
    targets.push_back(changed);
    ImageRecord cleared = changed;
    cleared.cameraMake.reset();
    cleared.width.reset();
    targets.push_back(cleared);

    for (const ImageRecord &target : targets) {
        // Read afresh on each pass, because the update works out its changes against this copy. A
        // stale copy could hide a column that needs writing.
        const ImageRecord read = fetch(original.id);
        ASSERT_TRUE(f.writer->write([&](CatalogueConnection &db) { return RecordStore::update(db, read, target); }));
        EXPECT_EQ(fetch(original.id), target);
    }
    // The other photograph was never written to.
    ImageRecord other = fetch(WriterFixture::imageID(1));
    EXPECT_EQ(other.id, WriterFixture::imageID(1));

    // A read row with another key writes by the record's own key in full.
    ImageRecord moved = fetch(WriterFixture::imageID(1));
    moved.status = "failed";
    ASSERT_TRUE(f.writer->write([&](CatalogueConnection &db) { return RecordStore::update(db, original, moved); }));
    EXPECT_EQ(fetch(moved.id), moved);
    // The row whose copy was passed as the read one keeps what the last pass of the loop stored.
    EXPECT_EQ(fetch(original.id), cleared);

    // A difference to write with no row behind it is the missing-row error.
    ImageRecord ghost = original;
    ghost.status = "failed";
    ImageRecord ghostRead = original;
    // Both records get the same absent key, so this takes the path that writes differences and not
    // the full write tested just above.
    ghost.id = ghostRead.id = "no-such-image";
    auto missing = f.writer->write([&](CatalogueConnection &db) { return RecordStore::update(db, ghostRead, ghost); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, AppDatabaseError::Code::recordNotFound);
}

// A required column that is absent, NULL or of the wrong type fails the whole read and is named in
// the error as table.column. Optional columns may be left out of the query altogether and then
// read as unset.
TEST(Records, DecodingNeedsEveryNonOptionalColumn)
{
    WriterFixture f;
    f.addProjectWithImages(1);
    const std::string id = WriterFixture::imageID(0);
    // Only the key is given, so the other columns take the table's defaults. These must match the
    // defaults of a fresh PreviewRecord, as the comparison below sets nothing but the id.
    f.exec("INSERT INTO previews (image_id) VALUES ('" + id + "')");
    auto pending = f.writer->read([](CatalogueConnection &db) { return RecordStore::fetchAll<PreviewRecord>(db); });
    ASSERT_TRUE(pending.has_value());
    PreviewRecord expected;
    expected.imageID = id;
    EXPECT_EQ(*pending, std::vector<PreviewRecord>{expected});

    // An empty column means that the query decodes; otherwise it is the name the error has to
    // carry.
    struct Case {
        std::string sql;
        std::string column;
    };
    // A NULL placed before the real full_status is the one found, so that query fails although a
    // good value follows. Leaving native_status out is reported just like a NULL, and the number
    // 42 is not converted into a text key.
    const std::vector<Case> cases = {
        {"SELECT *, NULL AS full_status FROM previews", ""}, // the first full_status column wins, so this decodes
        // Columns are found by name, in any order.
        {"SELECT native_status, focus_status, compare_status, full_status, image_id FROM previews", ""},
        {"SELECT NULL AS full_status, * FROM previews", "previews.full_status"},
        {"SELECT image_id, NULL AS full_status, compare_status, focus_status, native_status FROM previews",
         "previews.full_status"},
        {"SELECT image_id, full_status, compare_status, focus_status FROM previews", "previews.native_status"},
        {"SELECT 42 AS image_id, full_status, compare_status, focus_status, native_status FROM previews",
         "previews.image_id"},
    };
    for (const Case &c : cases) {
        auto rows =
            f.writer->read([&](CatalogueConnection &db) { return RecordStore::fetch<PreviewRecord>(db, c.sql); });
        if (c.column.empty()) {
            ASSERT_TRUE(rows.has_value()) << c.sql;
            EXPECT_EQ(*rows, std::vector<PreviewRecord>{expected}) << c.sql;
            continue;
        }
        // Fatal, because the next lines use the error, which exists only when the read failed.
        ASSERT_FALSE(rows.has_value()) << c.sql;
        EXPECT_EQ(rows.error().code, AppDatabaseError::Code::decoding);
        EXPECT_EQ(rows.error().value, c.column);
    }

    // Booleans read as true for any non-zero number; a fractional rating does not read as an integer.
    f.exec("INSERT INTO focus_metadata (image_id, available) VALUES ('" + id + "', 7)");
    auto focus = f.writer->read([](CatalogueConnection &db) { return RecordStore::fetchAll<FocusMetadataRecord>(db); });
    ASSERT_TRUE(focus.has_value());
    ASSERT_EQ(focus->size(), 1u);
    EXPECT_TRUE(focus->front().available);
    EXPECT_FALSE(focus->front().focusX.has_value());
    EXPECT_FALSE(focus->front().focusHeight.has_value());
    // The fraction must be refused rather than cut to 2. One such row makes the whole fetchAll
    // fail; no partial list is returned.
    f.exec("INSERT INTO ratings (image_id, rating) VALUES ('" + id + "', 2.5)");
    auto ratings = f.writer->read([](CatalogueConnection &db) { return RecordStore::fetchAll<RatingRecord>(db); });
    ASSERT_FALSE(ratings.has_value());
    EXPECT_EQ(ratings.error().value, "ratings.rating");
}

// A row inserted with nothing but its image id has to equal the untouched default made in code, so
// a change to the defaults on one side needs the same change on the other.
TEST(Records, RatingDefaultAndSyncLogIdentity)
{
    WriterFixture f;
    f.addProjectWithImages(1);
    const std::string id = WriterFixture::imageID(0);
    f.exec("INSERT INTO ratings (image_id) VALUES ('" + id + "')");
    auto stored = f.writer->read([&](CatalogueConnection &db) { return RecordStore::fetchOne<RatingRecord>(db, id); });
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(**stored, RatingRecord::untouchedDefault(id));
    RatingRecord rated = RatingRecord::untouchedDefault(id);
    // One millisecond after the epoch is still a time that has been set, so it must not pass for
    // an untouched rating.
    rated.ratedAt = fixedTime(1);
    EXPECT_NE(rated, RatingRecord::untouchedDefault(id));

    SyncLogRecord first;
    first.id = SyncLogRecord::newIdentifier();
    first.imageID = id;
    first.action = "skipped";
    first.createdAt = fixedTime(5);
    // The copy differs in its id alone. Save goes by that key, so the second entry is added beside
    // the first and does not overwrite it.
    SyncLogRecord second = first;
    second.id = SyncLogRecord::newIdentifier();
    EXPECT_NE(first, second);
    ASSERT_TRUE(f.writer->write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        // A failed first save ends the write with its own error and the second is not tried.
        if (auto r = RecordStore::save(db, first); !r)
            return r;
        return RecordStore::save(db, second);
    }));
    EXPECT_EQ(f.column("SELECT count(*) FROM sync_log"), std::vector<std::string>{"2"});
}

// The total adds up the first number of each bucket, counts a negative one as zero and stops at
// the largest 64-bit value, since overflow of a signed integer is undefined.
TEST(PreviewStorage, TotalBytesNeverGoesNegativeOrWraps)
{
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    using T = PreviewStorageTier;
    struct Case {
        std::map<T, PreviewStorageBucket> tiers;
        std::int64_t total;
    };
    // 5 and -3 give 5, not 2. Adding 2000 to the largest value less 1000 would pass the limit by
    // 1000, so the total stays at the limit, and 7 more must not wrap it either. No tiers at all
    // give 0.
    const std::vector<Case> cases = {
        {{}, 0},
        {{{T::screen, {5, 1}}, {T::compare, {-3, 1}}}, 5},
        {{{T::screen, {largest - 1000, 1}}, {T::compare, {2000, 1}}}, largest},
        {{{T::screen, {largest - 1000, 1}}, {T::compare, {2000, 1}}, {T::native, {7, 1}}}, largest},
        {{{T::focus, {10, 2}}, {T::ai, {20, 3}}, {T::other, {0, 0}}}, 30},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PreviewStorageUsage{c.tiers}.totalBytes(), c.total);

    // Equality looks at the tiers and not at the total: 5 bytes under another tier differ, and so
    // does an extra empty bucket, although the totals are the same.
    EXPECT_NE((PreviewStorageUsage{{{T::screen, {5, 1}}}}), (PreviewStorageUsage{{{T::compare, {5, 1}}}}));
    EXPECT_NE((PreviewStorageUsage{{{T::screen, {5, 1}}, {T::ai, {0, 0}}}}),
              (PreviewStorageUsage{{{T::screen, {5, 1}}}}));
    EXPECT_EQ((PreviewStorageUsage{{{T::screen, {5, 1}}}}), (PreviewStorageUsage{{{T::screen, {5, 1}}}}));
    EXPECT_EQ(previewStorageTierFromString("focus-crops"), T::focus);
    EXPECT_EQ(previewStorageTierFromString("Full"), std::nullopt);
}

TEST(OriginalJPEG, OnlyCompleteJPEGRowsQualify)
{
    // A record that qualifies as it stands. Each case starts from a copy of it, so a refusal comes
    // from that case's own change.
    ImageRecord base = sampleImage("i", "day1/p.jpg");
    base.fileSize = 10;
    base.modifiedAt = fixedTime(1000);
    base.hashShort = "ab";
    base.status = "preview_ready";

    struct Case {
        std::string name;
        std::function<void(ImageRecord &)> change;
        bool qualifies;
    };
    // The extension is matched without regard to case, but only jpg and jpeg count among those
    // tried. A companion JPEG does not make the raw file's row qualify. An unknown status is let
    // through, while changed and missing are not.
    const std::vector<Case> cases = {
        {"jpg", [](ImageRecord &) {}, true},
        {"JPEG", [](ImageRecord &r) { r.fileExtension = "JPEG"; }, true},
        {"JpG", [](ImageRecord &r) { r.fileExtension = "JpG"; }, true},
        {"jpe", [](ImageRecord &r) { r.fileExtension = "jpe"; }, false},
        {"jfif", [](ImageRecord &r) { r.fileExtension = "jfif"; }, false},
        {"raw with companion",
         [](ImageRecord &r) {
             r.fileExtension = "ARW";
             r.hasJpegCompanion = true;
         },
         false},
        {"unknown status", [](ImageRecord &r) { r.status = "weird"; }, true},
        {"changed", [](ImageRecord &r) { r.status = "changed"; }, false},
        {"missing", [](ImageRecord &r) { r.status = "missing"; }, false},
        {"size 0", [](ImageRecord &r) { r.fileSize = 0; }, false},
        {"no size", [](ImageRecord &r) { r.fileSize.reset(); }, false},
        {"no time", [](ImageRecord &r) { r.modifiedAt.reset(); }, false},
        {"empty fingerprint", [](ImageRecord &r) { r.hashShort = ""; }, false},
        {"no fingerprint", [](ImageRecord &r) { r.hashShort.reset(); }, false},
    };
    for (const Case &c : cases) {
        ImageRecord record = base;
        c.change(record);
        EXPECT_EQ(record.originalJPEGSource("/shoots/a").has_value(), c.qualifies) << c.name;
    }
    // The root is normalised and loses its trailing slash: the dot goes, b and the two dots cancel
    // out, and /shoots/a remains. As the root is part of the cache key, two spellings of one
    // folder would otherwise give two keys.
    auto source = base.originalJPEGSource("/shoots/./a/b/../");
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->root, std::filesystem::path("/shoots/a"));
    EXPECT_EQ(source->relativePath, "day1/p.jpg");
    EXPECT_EQ(source->fingerprint, "ab");
}

// Each field is written as its length, a colon and its text, so the borders between fields cannot
// shift. The key and the equality must both change when any part of the source does.
TEST(OriginalJPEG, CacheKeysCarryEveryFieldWithItsLength)
{
    const Timestamp fiveAndAHalf = Timestamp{std::chrono::seconds{referenceDateUnixSeconds}} + 5500ms;
    OriginalJPEGSource source{"/a", "b.jpg", 10, fiveAndAHalf, "ab"};
    // Reads as 2:/a, 5:b.jpg, 2:10, 3:5.5 and 2:ab. The time is in seconds since the reference
    // date.
    EXPECT_EQ(source.cacheKey(), "original-jpeg:2:/a5:b.jpg2:103:5.52:ab");
    source.modifiedAt = Timestamp{std::chrono::seconds{referenceDateUnixSeconds + 7}};
    // A whole number of seconds keeps its decimal, giving 7.0 with length 3.
    EXPECT_EQ(source.cacheKey(), "original-jpeg:2:/a5:b.jpg2:103:7.02:ab");

    // Joined without lengths, both root and path pairs would read /a1:b.jpg. With them, one begins
    // 2:/a7: and the other 4:/a1:5:, so the keys differ.
    const OriginalJPEGSource a{"/a", "1:b.jpg", 10, fiveAndAHalf, "ab"};
    const OriginalJPEGSource b{"/a1:", "b.jpg", 10, fiveAndAHalf, "ab"};
    EXPECT_NE(a.cacheKey(), b.cacheKey());
    OriginalJPEGSource later = a;
    later.modifiedAt += 1ms;
    EXPECT_NE(later, a);
    EXPECT_NE(later.cacheKey(), a.cacheKey());
    // The repeated source collapses into one entry, and the other two stay apart from it.
    std::unordered_set<OriginalJPEGSource> set{a, a, b, later};
    EXPECT_EQ(set.size(), 3u);
}

// Records a real file's identity, then alters one recorded value at a time while the file on disk
// stays the same. The error type tells what went wrong: a mismatch, a refused name, a path outside
// the root, or a missing file.
TEST(OriginalJPEG, ValidationProvesTheFileIsStillTheRecordedOne)
{
    TempDir root("quillmere-original");
    writeFile(root / "day1" / "p.jpg", std::string(300000, '\x5a') + "\xff\xd9");
    writeFile(root / "day1" / "p.txt", "text");
    auto identity = readSourceIdentity(root / "day1" / "p.jpg", root.path());
    ASSERT_TRUE(identity.has_value());
    const OriginalJPEGSource recorded{root.path(), "day1/p.jpg", identity->size, identity->modifiedAt,
                                      identity->hashShort.toStdString()};

    // The error is a variant, and it is looked at only when there is no value. A different error
    // type gives a null pointer and so false.
    auto isUnknown = [](const auto &result) {
        const auto *error = result ? nullptr : std::get_if<FileReadError>(&result.error());
        return error && error->code == FileReadError::Code::fileReadUnknown;
    };
    struct Case {
        std::string name;
        std::function<void(OriginalJPEGSource &)> change;
        bool valid;
    };
    using namespace std::chrono;
    // Less than a millisecond of difference either way is accepted, as a time that has been
    // through the catalogue has lost its finer digits. At 1.1 ms the file counts as another one.
    const std::vector<Case> cases = {
        {"as recorded", [](OriginalJPEGSource &) {}, true},
        {"0.9 ms earlier", [](OriginalJPEGSource &s) { s.modifiedAt -= microseconds{900}; }, true},
        {"0.9 ms later", [](OriginalJPEGSource &s) { s.modifiedAt += microseconds{900}; }, true},
        {"1.1 ms earlier", [](OriginalJPEGSource &s) { s.modifiedAt -= microseconds{1100}; }, false},
        {"1.1 ms later", [](OriginalJPEGSource &s) { s.modifiedAt += microseconds{1100}; }, false},
        {"size", [](OriginalJPEGSource &s) { s.size += 1; }, false},
        {"fingerprint", [](OriginalJPEGSource &s) { s.fingerprint = std::string(32, '0'); }, false},
    };
    for (const Case &c : cases) {
        OriginalJPEGSource source = recorded;
        c.change(source);
        auto result = source.validatedPath();
        if (c.valid) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(*result, root / "day1" / "p.jpg") << c.name;
        } else {
            EXPECT_TRUE(isUnknown(result)) << c.name;
        }
    }

    OriginalJPEGSource text = recorded;
    // This file exists, so the refusal is about its name and not about a missing file.
    text.relativePath = "day1/p.txt";
    auto refusedName = text.validatedPath();
    ASSERT_FALSE(refusedName.has_value());
    ASSERT_TRUE(std::holds_alternative<FileReadError>(refusedName.error()));
    EXPECT_EQ(std::get<FileReadError>(refusedName.error()).code, FileReadError::Code::fileReadInvalidFileName);

    OriginalJPEGSource outside = recorded;
    // The extension is an accepted one, so it is the step out of the root that is refused, with an
    // error of another type.
    outside.relativePath = "../elsewhere.jpg";
    auto refusedPath = outside.validatedPath();
    ASSERT_FALSE(refusedPath.has_value());
    EXPECT_TRUE(std::holds_alternative<ProjectServiceError>(refusedPath.error()));

    OriginalJPEGSource gone = recorded;
    // Name and path are acceptable here, and the system's own error for the absent file comes
    // through unchanged.
    gone.relativePath = "day1/gone.jpg";
    auto missing = gone.validatedPath();
    ASSERT_FALSE(missing.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(missing.error()));
    EXPECT_EQ(std::get<PosixError>(missing.error()).code, ENOENT);
}
