// The ratings transfer document built from a real catalogue of a generated
// shoot: what is exported and how it is written, every refusal, and that a
// refusal leaves nothing behind.

#include "handoff/HandoffTestSupport.h"
#include "handoff/RatingsHandoff.h"
#include "handoff/RatingsTransfer.h"
#include "handoff/RatingsTransferController.h"
#include "platform/ErrorVariant.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// Reduces a build result to one string, so a refusal can be checked with a single comparison. A
// successful build gives "<built>", which equals no refusal message and shows up plainly when a
// test expected an error.
QString buildFailure(const std::expected<RatingsTransfer::Document, RatingsTransfer::BuildError> &built)
{
    if (built)
        return QStringLiteral("<built>");
    return errorMessage(built.error());
}

// For tests that need a document. ASSERT cannot be used in a function that returns a value, so a
// failed build is recorded with EXPECT and an empty document comes back; callers should check the
// number of entries before they index into them.
RatingsTransfer::Document buildOrFail(HandoffShoot &shoot, bool includeZeros = false)
{
    CancelToken cancel;
    auto built = RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), includeZeros, cancel);
    EXPECT_TRUE(built.has_value()) << buildFailure(built).toStdString();
    return built ? *built : RatingsTransfer::Document{};
}

const QString noStars = QStringLiteral("No stars to export. Rate some photos first, or include reviewed zero-star "
                                       "photos if you intend to clear their Lightroom ratings.");

TEST(RatingsTransferTest, OnlyZeroStarRatingsHaveNoStarsToExport)
{
    // One photograph rated 0 is the whole input. Left out by default, it leaves no entries, and
    // that is a refusal and not an empty document.
    HandoffShoot shoot;
    shoot.rate("DSC_0100.jpg", 0);
    CancelToken cancel;
    EXPECT_EQ(buildFailure(RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), false, cancel)), noStars);

    // Asked for, a reviewed zero-star photograph is an entry of rating 0.
    const auto document = buildOrFail(shoot, true);
    ASSERT_EQ(document.entries.size(), 1u);
    EXPECT_EQ(document.entries[0].relativePath, "DSC_0100.jpg");
    EXPECT_EQ(document.entries[0].rating, 0);
    EXPECT_TRUE(document.includesReviewedZeroStars);
}

TEST(RatingsTransferTest, ZeroStarRowWithoutReviewTimeIsNeverExported)
{
    HandoffShoot shoot;
    // Written as plain SQL because the row must have no review time, which the insert simply does
    // not name. The build below asks for zero-star photographs and still refuses, so a zero counts
    // only when the row shows that it was reviewed; a flag alone is not enough.
    execute(shoot.db(),
            {"INSERT INTO ratings (image_id, rating, flag, sync_status) VALUES ("
             + sqlText(shoot.image("DSC_0100.jpg").id) + ", 0, 'reject', 'not_synced')"});
    CancelToken cancel;
    EXPECT_EQ(buildFailure(RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), true, cancel)), noStars);
}

TEST(RatingsTransferTest, FlagsPlayNoPart)
{
    HandoffShoot shoot;
    shoot.rate("DSC_0100.jpg", 4);
    // The flag has to be stored before the build reads the catalogue, hence the wait. A rejected
    // photograph must still be exported with its 4 stars.
    auto flagged = shoot.db().setFlag(shoot.image("DSC_0100.jpg").id, FlagState::reject);
    flagged.waitForFinished();
    ASSERT_TRUE(flagged.result().has_value());
    const auto document = buildOrFail(shoot);
    ASSERT_EQ(document.entries.size(), 1u);
    EXPECT_EQ(document.entries[0].rating, 4);
}

// Rows straight into the catalogue, for the counts no shoot on disk needs.
void insertRatedRows(HandoffShoot &shoot, int count, int first = 0)
{
    // All rows go in through one write call. The first insert that fails ends the loop, and its
    // error comes back as the result of the write.
    auto written = shoot.db().dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        // Covers first up to, but not including, first + count. A call with 20,000 rows uses 0 to
        // 19,999, so a later call with first = 20,000 adds a new row and does not collide with
        // them.
        for (int i = first; i < first + count; ++i) {
            ImageRecord image;
            image.projectId = shoot.project().id;
            // The offset keeps all numbers six digits long, so the text order of the paths is also
            // their number order and IMG_100000.jpg comes first.
            image.relativePath = "bulk/IMG_" + std::to_string(100000 + i) + ".jpg";
            // The identifier is derived from the project and the relative path, the same rule that
            // the document test checks for imageID.
            image.id = pairHash(QString::fromStdString(image.projectId), QString::fromStdString(image.relativePath))
                           .toStdString();
            // Must agree with the root joined to the relative path, or the build refuses the row
            // with a path mismatch.
            image.sourcePath = (shoot.root() / image.relativePath).native();
            image.filename = fs::path(image.relativePath).filename().native();
            image.fileExtension = "jpg";
            // Size, time, a hash of 32 characters and a usable status are all needed: the row
            // refusal tests show that a row lacking one of them is turned down for that reason,
            // which would hide the count limit.
            image.fileSize = 1000;
            image.modifiedAt = catalogueNow();
            image.hashShort = std::string(32, 'a');
            image.status = "metadata_ready";
            image.createdAt = image.updatedAt = catalogueNow();
            if (auto ok = RecordStore::insert(db, image); !ok)
                return ok;
            RatingRecord rating;
            rating.imageID = image.id;
            // Above zero, so the row is a candidate without asking for zero-star photographs.
            rating.rating = 3;
            rating.ratedAt = catalogueNow();
            if (auto ok = RecordStore::insert(db, rating); !ok)
                return ok;
        }
        return {};
    });
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(written.has_value()) << written.error().message().toStdString();
}

TEST(RatingsTransferTest, CountLimitComesBeforeAnyFileIsRead)
{
    // None of these originals exists: 20,001 candidates are refused by
    // their number, 20,000 get as far as the first file.
    HandoffShoot shoot(std::vector<std::string>{});
    insertRatedRows(shoot, 20'000);
    CancelToken cancel;
    const QString atLimit =
        buildFailure(RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), false, cancel));
    // The message names the first path in sorted order, which shows that 20,000 rows passed the
    // limit and that checking the files had begun.
    EXPECT_TRUE(atLimit.startsWith(QStringLiteral("Could not verify bulk/IMG_100000.jpg: "))) << atLimit.toStdString();

    // Starts at 20,000 to add exactly one more row, bringing the total to 20,001.
    insertRatedRows(shoot, 1, 20'000);
    EXPECT_EQ(buildFailure(RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), false, cancel)),
              QStringLiteral("This transfer is limited to 20,000 photos. Use smaller shoot projects or the XMP "
                             "workflow."));
}

TEST(RatingsTransferTest, OriginalTouchedAfterTheScanRefusesAndCreatesNoChannel)
{
    HandoffShoot shoot;
    shoot.rate("Ceremony/DSC_0002.jpg", 5);
    shoot.rate("DSC_0100.jpg", 2);
    const fs::path touched = shoot.root() / "Ceremony/DSC_0002.jpg";
    struct stat st {};
    ASSERT_EQ(::stat(touched.c_str(), &st), 0);
    // Keeps the access time and moves the modification time on by one second. The content and size
    // stay as scanned, so the time alone must be enough to refuse.
    const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), times, 0), 0);

    CancelToken cancel;
    // No destination makes this a send, with the support folder as the place for its channel. The
    // other rated photograph is untouched, so one changed original stops the whole transfer.
    auto sent = RatingsTransferController::runTransfer(shoot.project(), shoot.root(), shoot.db(), false, cancel,
                                                       std::nullopt, shoot.support());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(errorMessage(sent.error()),
              QStringLiteral("Could not verify Ceremony/DSC_0002.jpg: The original has changed since the scan. No "
                             "transfer was created. Reconnect the originals or re-scan, then retry."));
    EXPECT_FALSE(fs::exists(shoot.support()));
}

TEST(RatingsTransferTest, MissingOriginalNamesItsPath)
{
    HandoffShoot shoot;
    shoot.rate("DSC_0100.jpg", 2);
    fs::remove(shoot.root() / "DSC_0100.jpg");
    CancelToken cancel;
    const QString failure =
        buildFailure(RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), false, cancel));
    // The middle of the message is the reason for the failed file access, whose wording can vary
    // by platform, so only the start and the end are compared.
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Could not verify DSC_0100.jpg: "))) << failure.toStdString();
    EXPECT_TRUE(
        failure.endsWith(QStringLiteral(" No transfer was created. Reconnect the originals or re-scan, then retry.")));
}

// What the catalogue row says, and the refusal that follows.
struct RowCase {
    const char *name;
    const char *statement; // with ?ID for the photograph's identifier
    const char *expected;  // the start of the message
};

class RowRefusalTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowRefusalTest, BadRowEndsTheBuild)
{
    HandoffShoot shoot;
    // A sound row stands beside the bad one, and sorts before it: the build must refuse as a whole
    // and not export the rows that are fine.
    shoot.rate("Ceremony/DSC_0001.jpg", 3);
    shoot.rate("DSC_0100.jpg", 3);
    std::string sql = GetParam().statement;
    // Puts the quoted identifier in place of the three characters of ?ID. Each statement must
    // contain the mark, since replace throws when find returns npos.
    sql.replace(sql.find("?ID"), 3, sqlText(shoot.image("DSC_0100.jpg").id));
    execute(shoot.db(), {sql});
    CancelToken cancel;
    EXPECT_EQ(buildFailure(RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), false, cancel)),
              QString::fromUtf8(GetParam().expected));
}

// Shared by the six cases in which the row no longer identifies its original: a bad status, or a
// size, time or hash that is absent or unusable.
const char cannotExport[] =
    "Cannot safely export DSC_0100.jpg. Re-scan the shoot to refresh its source identity, then try again.";

// Each statement spoils one column and leaves the others sound, so the refusal can be traced to
// that column. substr counts from 1, so substr(hash_short, 2) drops one character and makes the
// hash too short. The last case keeps the file name but changes the folder, and has a message of
// its own.
INSTANTIATE_TEST_SUITE_P(
    Rows, RowRefusalTest,
    ::testing::Values(RowCase{"missing", "UPDATE images SET status = 'missing' WHERE id = ?ID", cannotExport},
                      RowCase{"changed", "UPDATE images SET status = 'changed' WHERE id = ?ID", cannotExport},
                      RowCase{"noSize", "UPDATE images SET file_size = NULL WHERE id = ?ID", cannotExport},
                      RowCase{"zeroSize", "UPDATE images SET file_size = 0 WHERE id = ?ID", cannotExport},
                      RowCase{"noTime", "UPDATE images SET modified_at = NULL WHERE id = ?ID", cannotExport},
                      RowCase{"shortHash", "UPDATE images SET hash_short = substr(hash_short, 2) WHERE id = ?ID",
                              cannotExport},
                      RowCase{"elsewhere", "UPDATE images SET source_path = '/elsewhere/DSC_0100.jpg' WHERE id = ?ID",
                              "Source path mismatch for DSC_0100.jpg. Re-scan before exporting."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RatingsTransferTest, ShootAtTheFileSystemRootIsRefused)
{
    HandoffShoot shoot;
    shoot.rate("DSC_0100.jpg", 1);
    CancelToken cancel;
    // The rows' source paths do not fit "/" either, yet the expected message is about the folder,
    // so the root has to be judged before the rows are compared with it.
    EXPECT_EQ(buildFailure(RatingsTransfer::build(shoot.project(), "/", shoot.db(), false, cancel)),
              QStringLiteral("This shoot's folder path cannot be represented safely in a Lightroom transfer. Use a "
                             "normal absolute folder path without control characters."));
}

TEST(RatingsTransferTest, CancelledTokenBuildsNothing)
{
    HandoffShoot shoot;
    shoot.rate("DSC_0100.jpg", 1);
    CancelToken cancel;
    // Cancelled before the build starts, so even the first step must respect the token.
    cancel.cancel();
    auto built = RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), false, cancel);
    ASSERT_FALSE(built.has_value());
    // Cancelling is an alternative of its own in the error, which lets callers tell it from a
    // refusal without reading a message.
    EXPECT_TRUE(std::holds_alternative<OperationCancelled>(built.error()));
}

TEST(RatingsTransferTest, RatingChangedBetweenTheReadsIsRefused)
{
    HandoffShoot shoot;
    shoot.rate("Ceremony/DSC_0001.jpg", 3);
    shoot.rate("DSC_0100.jpg", 3);
    // Calls the first read by itself, so that the test can change ratings before the second check,
    // which in a real build follows without a gap to use.
    auto rows = shoot.db().dbWriter().read(
        [&](CatalogueConnection &db) { return RatingsTransfer::fetchRows(db, shoot.project(), false); });
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    // Gives true when the rows still match and false for the expected refusal. A database error is
    // passed on as an error, so it equals neither value and cannot be mistaken for a refusal.
    const auto verify = [&] {
        return shoot.db().dbWriter().read([&](CatalogueConnection &db) -> std::expected<bool, AppDatabaseError> {
            // Both calls compare with the same rows from the first read; they are not fetched
            // again.
            auto checked = RatingsTransfer::verifyUnchanged(db, *rows);
            if (checked)
                return true;
            if (auto *failure = std::get_if<RatingsTransfer::Failure>(&checked.error())) {
                EXPECT_EQ(failure->message(),
                          QStringLiteral("The catalogue changed while preparing the transfer. Export again to "
                                         "include your latest decisions."));
                return false;
            }
            return std::unexpected(std::get<AppDatabaseError>(checked.error()));
        });
    };
    // A photograph that is not exported may be rated meanwhile.
    shoot.rate("Ceremony/DSC_0002.jpg", 1);
    EXPECT_EQ(verify(), true);
    // This photograph is among the fetched rows with rating 3, so changing it to 4 makes those
    // rows out of date.
    shoot.rate("DSC_0100.jpg", 4);
    EXPECT_EQ(verify(), false);
}

TEST(RatingsTransferTest, DocumentIsWrittenSortedWithPlainSlashes)
{
    HandoffShoot shoot;
    // Rated in an order that is not the sorted one, so the order checked at the end cannot come
    // from the order of insertion.
    shoot.rate("DSC_0100.jpg", 2);
    shoot.rate("Ceremony/DSC_0002.jpg", 5);
    shoot.rate("Ceremony/DSC_0001.jpg", 1);
    const auto document = buildOrFail(shoot);
    auto bytes = RatingsTransfer::encode(document);
    ASSERT_TRUE(bytes.has_value());
    // JSON also allows a slash to be written with a backslash before it, and a parser would hide
    // the difference, so the raw bytes are searched.
    EXPECT_FALSE(bytes->contains("\\/"));
    EXPECT_TRUE(bytes->contains("\"Ceremony/DSC_0001.jpg\""));
    EXPECT_TRUE(bytes->contains("\n")); // pretty-printed

    // The file's own member order.
    const auto parsed = nlohmann::ordered_json::parse(bytes->toStdString());
    std::vector<std::string> keys;
    for (const auto &[key, value] : parsed.items())
        keys.push_back(key);
    // This check relies on parsing with ordered_json, which keeps the order of the text. The plain
    // json type sorts its keys and would match this alphabetical list whatever the file's order.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"createdAt", "entries", "exportID", "format", "includesReviewedZeroStars",
                                        "projectID", "rootPath", "version"}));
    EXPECT_EQ(parsed["format"], "com.quillmere.ratings");
    EXPECT_EQ(parsed["version"], 1);
    // The comparison with 1 would also accept 1.0, so the integer type is checked separately.
    EXPECT_TRUE(parsed["version"].is_number_integer());
    EXPECT_EQ(parsed["projectID"], shoot.project().id);
    EXPECT_EQ(parsed["rootPath"], shoot.root().native());
    EXPECT_FALSE(parsed["includesReviewedZeroStars"].get<bool>());
    // The pattern is anchored and allows upper-case hexadecimal digits only, in groups of 8, 4, 4,
    // 4 and 12.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(QString::fromStdString(parsed["exportID"].get<std::string>()))
                    .hasMatch());

    std::vector<std::string> paths;
    for (const auto &entry : parsed["entries"]) {
        std::vector<std::string> entryKeys;
        for (const auto &[key, value] : entry.items())
            entryKeys.push_back(key);
        EXPECT_EQ(
            entryKeys,
            (std::vector<std::string>{"fileSize", "fingerprint", "imageID", "modifiedAt", "rating", "relativePath"}));
        const std::string relative = entry["relativePath"];
        paths.push_back(relative);
        EXPECT_EQ(entry["imageID"],
                  pairHash(QString::fromStdString(shoot.project().id), QString::fromStdString(relative)).toStdString());
        // Size and time are compared with the file on disk and not with the catalogue row they
        // came through.
        struct stat st {};
        ASSERT_EQ(::stat((shoot.root() / relative).c_str(), &st), 0);
        EXPECT_EQ(entry["fileSize"], st.st_size);
        // Whole seconds are subtracted as integers before the fraction is added. A double of this
        // size cannot hold every nanosecond, so the times need only agree to within a microsecond.
        EXPECT_NEAR(entry["modifiedAt"].get<double>(),
                    double(st.st_mtim.tv_sec - 978307200) + double(st.st_mtim.tv_nsec) / 1e9, 1e-6);
        EXPECT_EQ(entry["fingerprint"], *shoot.image(relative).hashShort);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"Ceremony/DSC_0001.jpg", "Ceremony/DSC_0002.jpg", "DSC_0100.jpg"}));
    // The second entry is Ceremony/DSC_0002.jpg, rated 5, so the ratings moved together with their
    // paths when the entries were sorted.
    EXPECT_EQ(parsed["entries"][1]["rating"], 5);

    // Read back it is the same document.
    auto decoded = RatingsTransfer::decode(*bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->entries, document.entries);
    EXPECT_EQ(decoded->exportID, document.exportID);
    EXPECT_EQ(decoded->createdAt, document.createdAt);
    // Encoding again gives identical bytes, so encode takes the identifier and creation time from
    // the document and makes no new ones, and no precision is lost on the way through text.
    EXPECT_EQ(*RatingsTransfer::encode(*decoded), *bytes);
}

TEST(RatingsTransferTest, DecodingNeedsEveryKeyWithItsType)
{
    RatingsTransfer::Document document;
    document.exportID = "E";
    document.projectID = "P";
    document.rootPath = "/r";
    // The values are given by position. Neighbours of similar type, such as 3 and 10, could change
    // places without a compile error if the members were reordered.
    document.entries.push_back({std::string(64, 'a'), "a/b.jpg", 3, 10, 1.5, std::string(32, 'b')});
    const auto bytes = *RatingsTransfer::encode(document);
    // Each call parses the same original bytes again, so edits do not add up and every case
    // differs from a valid document by one change.
    auto edited = [&](const std::function<void(nlohmann::json &)> &edit) {
        auto object = nlohmann::json::parse(bytes.toStdString());
        edit(object);
        return RatingsTransfer::decode(QByteArray::fromStdString(object.dump()));
    };
    // The control case: parsing and dumping without an edit still decodes, so the failures below
    // come from the edits. It also shows that the compact form is accepted as well as the indented
    // one.
    EXPECT_TRUE(edited([](nlohmann::json &) {}).has_value());
    // An extra member is ignored and not treated as an error.
    EXPECT_TRUE(edited([](nlohmann::json &o) { o["unknown"] = 1; }).has_value());
    // A fraction is refused and not cut down to 3.
    EXPECT_FALSE(edited([](nlohmann::json &o) { o["entries"][0]["rating"] = 3.5; }).has_value());
    // A number written as a string is not converted.
    EXPECT_FALSE(edited([](nlohmann::json &o) { o["version"] = "1"; }).has_value());
    // Removing a member fails both at the top level and, in the next case, inside an entry; no
    // default is filled in.
    EXPECT_FALSE(edited([](nlohmann::json &o) { o.erase("rootPath"); }).has_value());
    EXPECT_FALSE(edited([](nlohmann::json &o) { o["entries"][0].erase("fingerprint"); }).has_value());
    EXPECT_FALSE(RatingsTransfer::decode("not json").has_value());
}

struct PathCase {
    const char *name;
    // A std::string and not a literal pointer, because the cases at the length limit build their
    // paths at run time.
    std::string path;
    bool safe;
};

class SafeRelativePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SafeRelativePathTest, Decides)
{
    EXPECT_EQ(RatingsTransfer::isSafeRelativePath(GetParam().path), GetParam().safe);
}

// The limit counts bytes: 4092 + 4 = 4096 passes and 4093 + 4 = 4097 does not. With "é", two bytes
// in UTF-8, 4091 + 2 + 4 is 4097 bytes but only 4096 characters, and it is refused. Dots are
// refused only as a whole component, so "..b.ARW" is a valid name. The "delete" literal is split
// because a hexadecimal escape takes in all following hexadecimal digits, and would swallow the b.
INSTANTIATE_TEST_SUITE_P(Paths, SafeRelativePathTest,
                         ::testing::Values(PathCase{"plain", "a/b.ARW", true}, PathCase{"doubled", "a//b.ARW", false},
                                           PathCase{"dot", "a/./b.ARW", false}, PathCase{"dotdot", "a/../b.ARW", false},
                                           PathCase{"colon", "a:b.ARW", false}, PathCase{"tab", "a\tb.ARW", false},
                                           PathCase{"delete",
                                                    "a\x7f"
                                                    "b.ARW",
                                                    false},
                                           PathCase{"backslash", "a\\b.ARW", false},
                                           PathCase{"leading", "/a/b.ARW", false},
                                           PathCase{"trailing", "a/b.ARW/", false}, PathCase{"empty", "", false},
                                           PathCase{"dotsInName", "a/..b.ARW", true},
                                           PathCase{"unicode", "Zoë/Été.ARW", true},
                                           PathCase{"bytes4096", std::string(4092, 'x') + ".ARW", true},
                                           PathCase{"bytes4097", std::string(4093, 'x') + ".ARW", false},
                                           PathCase{"multibyte4097", std::string(4091, 'x') + "é.ARW", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RatingsTransferTest, TwoExportsWriteTwoFilesWithTheBytesOfASend)
{
    HandoffShoot shoot;
    shoot.rate("DSC_0100.jpg", 2);
    const fs::path folder = shoot.dir() / "exports";
    fs::create_directories(folder);
    CancelToken cancel;
    std::vector<fs::path> written;
    for (int i = 0; i < 2; ++i) {
        auto exported = RatingsTransferController::runTransfer(shoot.project(), shoot.root(), shoot.db(), false, cancel,
                                                               folder, shoot.support());
        ASSERT_TRUE(exported.has_value()) << errorMessage(exported.error()).toStdString();
        written.push_back(*exported);
    }
    // Both runs export the same ratings, but each document has its own identifier, and the file
    // name is made from it.
    EXPECT_NE(written[0], written[1]);
    EXPECT_EQ(treeOf(folder).size(), 2u);
    // An export to a folder does not touch the channel's place at all.
    EXPECT_FALSE(fs::exists(shoot.support()));

    for (const fs::path &file : written) {
        const QByteArray bytes = QByteArray::fromStdString(readFile(file));
        auto document = RatingsTransfer::decode(bytes);
        ASSERT_TRUE(document.has_value());
        EXPECT_EQ(file.filename().native(), "Quillmere-" + document->exportID + ".quillmere-ratings.json");
        // The channel gets the very same bytes for the same document.
        auto snapshot =
            RatingsHandoff::sendToChannel(shoot.support(), *document, *RatingsTransfer::encode(*document), cancel);
        ASSERT_TRUE(snapshot.has_value()) << errorMessage(snapshot.error()).toStdString();
        // The document was decoded from the exported file and encoded again before sending, so the
        // match covers decode and encode as well as both writers.
        EXPECT_EQ(readFile(snapshot->directory / "transfer.json"), bytes.toStdString());
    }
}

TEST(RatingsTransferTest, ExportNeverReplacesAnExistingName)
{
    HandoffShoot shoot;
    shoot.rate("DSC_0100.jpg", 2);
    const auto document = buildOrFail(shoot);
    const fs::path folder = shoot.dir() / "exports";
    // This is exactly the name the export will choose. The document is built first and written
    // directly, because a full transfer would make a new identifier that the test could not know
    // beforehand.
    const fs::path taken = folder / ("Quillmere-" + document.exportID + ".quillmere-ratings.json");
    writeFile(taken, "someone else's file");
    auto exported = RatingsTransferController::writeRatingsFile(document, folder);
    ASSERT_FALSE(exported.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(exported.error()));
    // The failure has to be the system's "already exists" error, so the name is found taken when
    // the file is put there, and the content stays as it was.
    EXPECT_EQ(std::get<PosixError>(exported.error()).code, EEXIST);
    EXPECT_EQ(readFile(taken), "someone else's file");
    // The taken file is still alone in the folder, so the failed export left no partial or
    // temporary file beside it.
    EXPECT_EQ(treeOf(folder), (std::vector<std::string>{taken.filename().native()}));
}

TEST(RatingsTransferTest, CancelledExportWritesNoFile)
{
    HandoffShoot shoot;
    shoot.rate("DSC_0100.jpg", 2);
    const fs::path folder = shoot.dir() / "exports";
    // The folder is made beforehand, so the empty listing at the end shows that nothing was
    // written and not merely that the folder is absent.
    fs::create_directories(folder);
    CancelToken cancel;
    cancel.cancel();
    auto exported = RatingsTransferController::runTransfer(shoot.project(), shoot.root(), shoot.db(), false, cancel,
                                                           folder, shoot.support());
    ASSERT_FALSE(exported.has_value());
    // The cancellation passes through runTransfer as the same error alternative that the build
    // reports, and is not turned into a failure message.
    EXPECT_TRUE(std::holds_alternative<OperationCancelled>(exported.error()));
    EXPECT_TRUE(treeOf(folder).empty());
}

} // namespace
} // namespace quillmere
