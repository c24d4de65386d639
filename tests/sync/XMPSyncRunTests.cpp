/*
 * Runs the sync over small shoots and checks what it leaves on disk, in its result and in the
 * catalogue. The run tests go much the same way: the fixture supplies a RAW and its record, a
 * rating marks it pending, the sync runs, then sidecar, log entries, rating status and backups are
 * compared. Outside readers, exiftool and exiv2, confirm that a merge changes the rating alone.
 * Later tests call the file operations, the summary, the issue texts and the backup names
 * directly, and the last drives the asynchronous service through sync, drain and reset.
 */
#include "metadata/XMPPacket.h"
#include "sync/SyncShoot.h"

#include "fixtures/Fixtures.h"
#include "fixtures/QtApplication.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace quillmere {
namespace {

using testing::readFile;
using testing::SyncShoot;
using testing::writeFile;

// What exiftool makes of a sidecar's XMP, keyed by tag name.
QJsonObject exiftoolTags(const std::filesystem::path &path)
{
    QProcess process;
    // -n asks for plain numbers instead of exiftool's descriptive text, and -j for a JSON array
    // with one object per file, of which there is one here.
    process.start(QStringLiteral("exiftool"),
                  {QStringLiteral("-j"), QStringLiteral("-n"), QStringLiteral("-XMP:all"),
                   QString::fromStdString(path.string())});
    EXPECT_TRUE(process.waitForFinished(60'000));
    const auto doc = QJsonDocument::fromJson(process.readAllStandardOutput());
    EXPECT_TRUE(doc.isArray()) << path;
    QJsonObject tags = doc.array().at(0).toObject();
    tags.remove(QStringLiteral("SourceFile"));
    return tags;
}

// What exiv2 prints of a sidecar's XMP: key to "type count value".
std::map<std::string, std::string> exiv2Tags(const std::filesystem::path &path)
{
    QProcess process;
    process.start(QStringLiteral("exiv2"), {QStringLiteral("-px"), QString::fromStdString(path.string())});
    EXPECT_TRUE(process.waitForFinished(60'000));
    std::map<std::string, std::string> tags;
    // A line with the key Xmp.xmp.Rating, the type XmpText, the count 1 and the value 4 is cut at
    // the first space; simplified() folds the column padding, leaving "XmpText 1 4".
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QString text = QString::fromUtf8(line);
        const qsizetype space = text.indexOf(u' ');
        // Skips blank lines, where the search gives -1, and lines that begin with a space, which
        // have no key.
        if (space <= 0)
            continue;
        // Appends, so a key printed on several lines keeps all its values.
        tags[text.left(space).toStdString()] += text.mid(space).simplified().toStdString() + "\n";
    }
    EXPECT_FALSE(tags.empty()) << path;
    return tags;
}

// The whole file expected for a rejected photograph, byte for byte: the rejection is written as
// the rating -1.
const char *const rejectedSidecar = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                                    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Quillmere 0.1.0-mvp\">\n"
                                    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                                    "  <rdf:Description rdf:about=\"\"\n"
                                    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"-1\"/>\n"
                                    " </rdf:RDF>\n"
                                    "</x:xmpmeta>\n"
                                    "<?xpacket end=\"w\"?>";

// Three stars and a reject give -1, so the flag wins over the stars. A sidecar that did not exist
// counts as created and has nothing to back up.
TEST(XMPSyncRun, RejectedRawWithoutSidecarGetsExactNewSidecar)
{
    SyncShoot shoot;
    const ImageRecord image = shoot.photo("IMG_0412.CR2");
    shoot.rate(image, 3, "reject");

    const XMPSyncResult result = shoot.run();

    EXPECT_EQ(readFile(shoot.path("IMG_0412.xmp")), rejectedSidecar);
    EXPECT_EQ(result.created, 1);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(result.issues.empty());
    ASSERT_EQ(result.logEntries.size(), 1u);
    EXPECT_EQ(result.logEntries[0].action, "created");
    EXPECT_EQ(result.logEntries[0].xmpPath, shoot.path("IMG_0412.xmp").string());
    EXPECT_FALSE(result.logEntries[0].beforeBackupPath);
    EXPECT_EQ(shoot.rating(image)->syncStatus, "synced");
    EXPECT_EQ(shoot.log(), result.logEntries);
    EXPECT_TRUE(shoot.backups().empty());
}

// A sidecar with other writers' properties, a comment and a processing
// instruction.
const char *const generatedSidecar =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Other Writer 2.0\">\n"
    " <!-- written by hand for this test -->\n"
    " <?other-tool keep=\"me\"?>\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmp:Rating=\"2\" xmp:CreatorTool=\"Other Writer\"\n"
    "    crs:Exposure2012=\"+0.35\" crs:WhiteBalance=\"As Shot\" crs:Temperature=\"5450\">\n"
    "   <dc:subject>\n"
    "    <rdf:Bag>\n"
    "     <rdf:li>wedding</rdf:li>\n"
    "     <rdf:li>first dance</rdf:li>\n"
    "    </rdf:Bag>\n"
    "   </dc:subject>\n"
    "   <dc:title>\n"
    "    <rdf:Alt><rdf:li xml:lang=\"x-default\">Evening &amp; lights</rdf:li></rdf:Alt>\n"
    "   </dc:title>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "                                                                \n"
    "<?xpacket end=\"w\"?>";

// One sidecar to merge into. The name becomes part of the test's name, for which googletest
// accepts letters, digits and underscores and wants no duplicates.
struct MergeCase {
    const char *name;
    std::string original;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MergeCase; otherwise failures would print the struct's raw bytes.
void PrintTo(const MergeCase &c, std::ostream *os)
{
    *os << c.name;
}

class XMPSyncMerge : public ::testing::TestWithParam<MergeCase> {};

// Gives four stars and a pick to a photograph whose sidecar already has foreign content. Both
// tools read the tags before and after the run, the rating is checked on its own and then removed
// from either side, and what remains must be equal.
TEST_P(XMPSyncMerge, ChangesOnlyTheRatingAndKeepsABackupOfTheOriginal)
{
    SyncShoot shoot;
    const std::string original = GetParam().original;
    const ImageRecord image = shoot.photo("day1/DSC_0007.NEF");
    writeFile(shoot.path("day1/DSC_0007.xmp"), original);
    shoot.rate(image, 4, "pick");
    const auto exiftoolBefore = exiftoolTags(shoot.path("day1/DSC_0007.xmp"));
    auto exiv2Before = exiv2Tags(shoot.path("day1/DSC_0007.xmp"));

    const XMPSyncResult result = shoot.run();

    ASSERT_EQ(result.updated, 1) << (result.issues.empty() ? "" : result.issues[0].message.toStdString());
    const std::string merged = readFile(shoot.path("day1/DSC_0007.xmp"));
    // Header and trailer exactly as they were.
    const auto wrapperOf = [](const std::string &text) {
        return XMPPacket::splitWrapper(QString::fromUtf8(text.data(), qsizetype(text.size())));
    };
    EXPECT_EQ(wrapperOf(merged).header, wrapperOf(original).header);
    EXPECT_EQ(wrapperOf(merged).trailer, wrapperOf(original).trailer);
    EXPECT_TRUE(merged.ends_with(wrapperOf(original).trailer.toStdString()));

    // Both readers see the new rating and every other tag as before.
    auto exiftoolAfter = exiftoolTags(shoot.path("day1/DSC_0007.xmp"));
    EXPECT_EQ(exiftoolAfter.value(QStringLiteral("Rating")).toInt(), 4);
    auto exiftoolExpected = exiftoolBefore;
    exiftoolExpected.remove(QStringLiteral("Rating"));
    exiftoolAfter.remove(QStringLiteral("Rating"));
    EXPECT_EQ(exiftoolAfter, exiftoolExpected);
    auto exiv2After = exiv2Tags(shoot.path("day1/DSC_0007.xmp"));
    EXPECT_EQ(exiv2After["Xmp.xmp.Rating"], "XmpText 1 4\n");
    exiv2Before.erase("Xmp.xmp.Rating");
    exiv2After.erase("Xmp.xmp.Rating");
    EXPECT_EQ(exiv2After, exiv2Before);

    // The backup holds the original bytes under the run's name for it.
    const auto backups = shoot.backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(readFile(backups[0]), original);
    // A timestamp such as 2026-05-02T14-03-27Z, the image id and DSC_0007.xmp, joined by
    // underscores; the folder day1 is not part of the name.
    EXPECT_TRUE(
        std::regex_match(backups[0].filename().string(),
                         std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ_" + image.id + "_DSC_0007\\.xmp")))
        << backups[0];
    ASSERT_EQ(result.logEntries.size(), 1u);
    EXPECT_EQ(result.logEntries[0].action, "updated");
    EXPECT_EQ(result.logEntries[0].beforeBackupPath, backups[0].string());
    EXPECT_EQ(shoot.rating(image)->syncStatus, "synced");
    // The pick stays in the catalogue; the equal tag lists above show that the sidecar gained
    // nothing for it.
    EXPECT_EQ(shoot.rating(image)->flag, "pick");
}

// The camera file is read when googletest registers the cases, before any test body runs. The last
// argument turns each name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(Sidecars, XMPSyncMerge,
                         ::testing::Values(MergeCase{"RealFromTestData",
                                                     readFile(testing::testdataDir() / "camera" / "XMP.xmp")},
                                           MergeCase{"GeneratedWithCommentAndInstruction", generatedSidecar}),
                         [](const auto &info) { return std::string(info.param.name); });

// Comments and processing instructions are not tags, so the comparison in XMPSyncMerge would not
// notice their loss; here the text itself is searched. The value +0.35 has to keep its plus sign,
// which a rewrite of it as a number could drop.
TEST(XMPSyncRun, GeneratedSidecarKeepsCommentAndInstruction)
{
    SyncShoot shoot;
    const ImageRecord image = shoot.photo("A.CR3");
    writeFile(shoot.path("A.xmp"), generatedSidecar);
    shoot.rate(image, 0, "reject");
    ASSERT_EQ(shoot.run().updated, 1);
    const std::string merged = readFile(shoot.path("A.xmp"));
    EXPECT_NE(merged.find("<!-- written by hand for this test -->"), std::string::npos);
    EXPECT_NE(merged.find("<?other-tool keep=\"me\"?>"), std::string::npos);
    EXPECT_NE(merged.find("crs:Exposure2012=\"+0.35\""), std::string::npos);
    auto text = XMPPacket::decodeUTF8(QByteArray::fromStdString(merged));
    ASSERT_TRUE(text);
    EXPECT_EQ(XMPPacket::readRating(*text).value(), -1);
}

// ---- Refusals --------------------------------------------------------------

const std::string sidecarWithRating1 = XMPPacket::newSidecar(1).toStdString();

// A state of the shoot in which the run must not touch A.xmp, with the outcome expected for it.
// The preparing function runs inside the test, after the default sidecar and rating are in place.
struct Refusal {
    const char *name;
    // Prepares the shoot around photograph A.CR2 (already catalogued, rated 4,
    // with A.xmp holding sidecarWithRating1 unless the case replaces it).
    std::function<void(SyncShoot &, const ImageRecord &)> prepare;
    // Either "failed" or "skipped"; of the two, "failed" makes the issue count as a failure.
    const char *action;
    const char *messagePart;
    // One when the refusal comes after the backup was made, zero when it comes before.
    int backupsLeft = 0;
};

// Moves the modification time by shift from its present value. It returns void because the ASSERT
// macros need that, so a failure here does not by itself stop the calling test.
void setModificationTime(const std::filesystem::path &path, std::chrono::nanoseconds shift)
{
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::chrono::nanoseconds time =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec) + shift;
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    // floor keeps the nanoseconds from 0 to 999,999,999, as utimensat requires, even for times
    // before 1970: -0.5 s becomes -1 s and 500,000,000 ns.
    times[1].tv_sec = std::chrono::floor<std::chrono::seconds>(time).count();
    times[1].tv_nsec = (time - std::chrono::floor<std::chrono::seconds>(time)).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void PrintTo(const Refusal &r, std::ostream *os)
{
    *os << r.name;
}

class XMPSyncRefusal : public ::testing::TestWithParam<Refusal> {};

// Runs one prepared refusal and checks it in four places: the sidecar on disk, the first log
// entry, the rating's status and the backup folder. Even a skipped write leaves the status
// "failed", so the change stays on record as not written.
TEST_P(XMPSyncRefusal, LeavesTheSidecarBytesAndRecordsTheRefusal)
{
    const Refusal &refusal = GetParam();
    SyncShoot shoot;
    const ImageRecord image = shoot.photo("A.CR2");
    writeFile(shoot.path("A.xmp"), sidecarWithRating1);
    shoot.rate(image, 4);
    refusal.prepare(shoot, image);
    // readFile would follow the link, so for a link the test checks that it is still a link. The
    // variable before then stays empty, which does not matter as that case leaves no backup to
    // compare.
    const bool isLink = std::filesystem::is_symlink(shoot.path("A.xmp"));
    const std::string before = isLink ? std::string() : readFile(shoot.path("A.xmp"));

    const XMPSyncResult result = shoot.run();

    if (isLink)
        EXPECT_TRUE(std::filesystem::is_symlink(shoot.path("A.xmp")));
    else
        EXPECT_EQ(readFile(shoot.path("A.xmp")), before);
    ASSERT_GE(result.logEntries.size(), 1u);
    const SyncLogRecord &entry = result.logEntries[0];
    EXPECT_EQ(entry.action, refusal.action);
    EXPECT_NE(entry.message.value_or("").find(refusal.messagePart), std::string::npos) << entry.message.value_or("");
    // Holds even where a backup file was left: the entry names none when the sidecar was not
    // replaced.
    EXPECT_FALSE(entry.beforeBackupPath);
    EXPECT_EQ(shoot.rating(image)->syncStatus, "failed");
    ASSERT_FALSE(result.issues.empty());
    EXPECT_EQ(result.issues[0].isFailure, std::string(refusal.action) == "failed");
    EXPECT_EQ(int(shoot.backups().size()), refusal.backupsLeft);
    for (const auto &backup : shoot.backups())
        EXPECT_EQ(readFile(backup), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XMPSyncRefusal,
    ::testing::Values(
        Refusal{"DoctypeInsideComment",
                [](SyncShoot &shoot, const ImageRecord &) {
                    // The declaration sits in a comment and is in lower case, yet it must be
                    // refused. The file can be read and is backed up first; the update then fails,
                    // hence one backup left.
                    std::string text = sidecarWithRating1;
                    text.insert(text.find("<x:xmpmeta"), "<!-- <!doctype x [ <!entity e 'boom'> ]> -->\n");
                    writeFile(shoot.path("A.xmp"), text);
                },
                "failed", "update failed: Could not parse XMP: DTD and entity declarations are not allowed", 1},
        Refusal{"OneByteOverTheLimit",
                [](SyncShoot &shoot, const ImageRecord &) {
                    // 33,554,433 is 32 x 1024 x 1024 plus one. The size is refused while reading,
                    // before a backup is made.
                    std::string text = sidecarWithRating1;
                    text.resize(33'554'433, ' ');
                    writeFile(shoot.path("A.xmp"), text);
                },
                "failed", "could not read existing: Refused A.xmp: XMP exceeds the 32 MB safety limit."},
        Refusal{"ReadOnlyTarget",
                [](SyncShoot &shoot, const ImageRecord &) { ASSERT_EQ(::chmod(shoot.path("A.xmp").c_str(), 0444), 0); },
                "skipped", "skipped: read-only target"},
        Refusal{"SymbolicLink",
                [](SyncShoot &shoot, const ImageRecord &) {
                    // The link leads to a good sidecar with the same bytes, so the link itself is
                    // the one ground for refusal.
                    writeFile(shoot.path("elsewhere/real.xmp"), sidecarWithRating1);
                    std::filesystem::remove(shoot.path("A.xmp"));
                    std::filesystem::create_symlink(shoot.path("elsewhere/real.xmp"), shoot.path("A.xmp"));
                },
                "failed", "Refused unsafe Quillmere storage path"},
        Refusal{"RawTimeMovedByTwoMilliseconds",
                [](SyncShoot &shoot, const ImageRecord &) {
                    // Two full milliseconds are too many, while
                    // RawTimeWithinTheToleranceStillSyncs passes with 1.9.
                    setModificationTime(shoot.path("A.CR2"), std::chrono::milliseconds(2));
                },
                "failed", "because the RAW no longer matches the latest scan"},
        Refusal{"SharedWithAnotherRaw",
                [](SyncShoot &shoot, const ImageRecord &) {
                    // A.NEF would be written to A.xmp as well, so neither of the two ratings can
                    // claim the file.
                    const ImageRecord nef = shoot.photo("A.NEF");
                    shoot.rate(nef, 2);
                },
                "failed", "Refused ambiguous XMP destination A.xmp"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(XMPSyncRun, RawTimeWithinTheToleranceStillSyncs)
{
    SyncShoot shoot;
    const ImageRecord image = shoot.photo("A.CR2");
    shoot.rate(image, 5);
    setModificationTime(shoot.path("A.CR2"), std::chrono::microseconds(1900));
    EXPECT_EQ(shoot.run().created, 1);
    EXPECT_EQ(shoot.rating(image)->syncStatus, "synced");
}

// The names differ in case, and on a case-sensitive disk A.xmp and a.xmp would be two files. They
// still count as one destination, so both photographs fail, not just the later one.
TEST(XMPSyncRun, BothPhotographsSharingASidecarFailAndNothingIsWritten)
{
    SyncShoot shoot;
    const ImageRecord cr2 = shoot.photo("A.CR2");
    const ImageRecord nef = shoot.photo("a.nef");
    shoot.rate(cr2, 3);
    shoot.rate(nef, 1);
    const XMPSyncResult result = shoot.run();
    EXPECT_EQ(result.failed, 2);
    EXPECT_FALSE(std::filesystem::exists(shoot.path("A.xmp")));
    EXPECT_FALSE(std::filesystem::exists(shoot.path("a.xmp")));
    EXPECT_EQ(shoot.rating(cr2)->syncStatus, "failed");
    EXPECT_EQ(shoot.rating(nef)->syncStatus, "failed");
}

// JPEGs are counted and otherwise passed over: no log row, no issue, no sidecar, and the status
// stays what it was, "dirty" for one and "failed" for the other. The extension is recognised in
// upper case and in its longer form too.
TEST(XMPSyncRun, JPEGOnlyPhotographsAreSkippedUntouched)
{
    SyncShoot shoot;
    const ImageRecord jpeg = shoot.photo("IMG_1.JPG");
    const ImageRecord jpeg2 = shoot.photo("IMG_2.jpeg");
    shoot.rate(jpeg, 4);
    shoot.rate(jpeg2, 2, "reject", "failed");
    const XMPSyncResult result = shoot.run();
    EXPECT_EQ(result.jpegSkipped, 2);
    EXPECT_TRUE(result.logEntries.empty());
    EXPECT_TRUE(result.issues.empty());
    EXPECT_EQ(shoot.rating(jpeg)->syncStatus, "dirty");
    EXPECT_EQ(shoot.rating(jpeg2)->syncStatus, "failed");
    EXPECT_FALSE(std::filesystem::exists(shoot.path("IMG_1.xmp")));
    EXPECT_TRUE(shoot.log().empty());
}

// The callback changes the catalogue after the run has taken its values. A.xmp therefore gets the
// old 2 while the catalogue holds 5, and the row must stay dirty or the 5 would not reach the
// file. B becomes a pick, which does not alter the rating 3 for its sidecar, so it is synced as
// usual.
TEST(XMPSyncRun, RatingChangedMidRunStaysPendingWithItsNote)
{
    SyncShoot shoot;
    const ImageRecord stars = shoot.photo("A.CR2");
    const ImageRecord picked = shoot.photo("B.CR2");
    shoot.rate(stars, 2);
    shoot.rate(picked, 3);
    const XMPSyncResult result = shoot.run([&](const ImageRecord &image) {
        // The user acts in the culling screen while the sidecar is written.
        if (image.id == stars.id)
            ASSERT_TRUE(shoot.database->setRating(stars.id, 5).result());
        else
            ASSERT_TRUE(shoot.database->setFlag(picked.id, FlagState::pick).result());
    });

    auto written = XMPPacket::decodeUTF8(QByteArray::fromStdString(readFile(shoot.path("A.xmp"))));
    EXPECT_EQ(XMPPacket::readRating(*written).value(), 2);
    EXPECT_EQ(result.concurrentChanges, 1);
    EXPECT_EQ(shoot.rating(stars)->syncStatus, "dirty");
    EXPECT_EQ(shoot.rating(stars)->rating, 5);
    EXPECT_EQ(shoot.rating(picked)->syncStatus, "synced");
    ASSERT_EQ(result.issues.size(), 1u);
    EXPECT_FALSE(result.issues[0].isFailure);
    EXPECT_EQ(result.issues[0].message, QStringLiteral("rating changed during sync; newer change remains pending"));

    // The next run writes the newer value.
    const XMPSyncResult second = shoot.run();
    // Updated, not created, since the first run left A.xmp with 2 stars.
    EXPECT_EQ(second.updated, 1);
    EXPECT_EQ(shoot.rating(stars)->syncStatus, "synced");
}

// In same.xmp the rating is already 3, none.CR2 has neither stars nor a sidecar, and zero.xmp says
// 0 outright. Of the three, zero.xmp alone is rewritten, because a rating of zero is expressed by
// leaving the property out.
TEST(XMPSyncRun, MatchingSidecarIsLeftAloneAndZeroRemovesTheRating)
{
    SyncShoot shoot;
    const ImageRecord same = shoot.photo("same.CR2");
    const ImageRecord zero = shoot.photo("zero.CR2");
    const ImageRecord none = shoot.photo("none.CR2");
    writeFile(shoot.path("same.xmp"), XMPPacket::newSidecar(3).toStdString());
    std::string explicitZero = XMPPacket::newSidecar(3).toStdString();
    // 14 is the length of the replaced text, from the x of xmp to the closing quote.
    explicitZero.replace(explicitZero.find("xmp:Rating=\"3\""), 14, "xmp:Rating=\"0\"");
    writeFile(shoot.path("zero.xmp"), explicitZero);
    shoot.rate(same, 3);
    shoot.rate(zero, 0, "none");
    shoot.rate(none, 0, "none");

    const XMPSyncResult result = shoot.run();
    EXPECT_EQ(result.skipped, 2);
    EXPECT_EQ(result.updated, 1);
    EXPECT_EQ(shoot.backups().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(shoot.path("none.xmp")));
    auto rewritten = XMPPacket::decodeUTF8(QByteArray::fromStdString(readFile(shoot.path("zero.xmp"))));
    EXPECT_EQ(XMPPacket::readRating(*rewritten).value(), std::nullopt);
    std::map<std::string, std::string> messages;
    for (const auto &entry : result.logEntries)
        messages[*entry.imageID] = entry.message.value_or("");
    EXPECT_EQ(messages[same.id], "already up to date");
    EXPECT_EQ(messages[none.id], "no XMP change required");
    EXPECT_EQ(messages[zero.id], "");
}

// Backup names carry the time to the second, so a second run within it would meet the first one's
// name and has to pick another. The second rating differs from the first, otherwise there would be
// nothing to write.
TEST(XMPSyncRun, TwoRunsInOneSecondGiveDistinctBackups)
{
    SyncShoot shoot;
    const ImageRecord image = shoot.photo("A.CR2");
    writeFile(shoot.path("A.xmp"), sidecarWithRating1);
    shoot.rate(image, 2);
    ASSERT_EQ(shoot.run().updated, 1);
    shoot.rate(image, 3);
    ASSERT_EQ(shoot.run().updated, 1);
    EXPECT_EQ(shoot.backups().size(), 2u);
}

// ---- Sidecar file operations -----------------------------------------------

TEST(XMPSidecarFiles, ReplaceRefusesASidecarChangedSinceItWasRead)
{
    // The bytes read first are what replaceSidecar later compares the file with. One variant has
    // the same length and another digit, the other has one extra space, so neither a comparison of
    // sizes nor one of beginnings would do.
    SyncShoot shoot;
    writeFile(shoot.path("A.xmp"), sidecarWithRating1);
    auto root = ShootRoot::open(shoot.root);
    ASSERT_TRUE(root);
    auto read = XMPSyncService::readSidecar(*root, shoot.path("A.xmp"));
    ASSERT_TRUE(read);
    std::string oneByte = sidecarWithRating1;
    oneByte[oneByte.find("Rating=\"1\"") + 8] = '2';
    for (const std::string &other : {oneByte, sidecarWithRating1 + " "}) {
        writeFile(shoot.path("A.xmp"), other);
        auto replaced = XMPSyncService::replaceSidecar(*root, shoot.path("A.xmp"), *read, "new");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(describe(replaced.error()),
                  QStringLiteral("Refused to overwrite A.xmp because it changed in another app."));
        EXPECT_EQ(readFile(shoot.path("A.xmp")), other);
    }
    // Unchanged, it is replaced and nothing is left beside it.
    auto current = XMPSyncService::readSidecar(*root, shoot.path("A.xmp"));
    ASSERT_TRUE(XMPSyncService::replaceSidecar(*root, shoot.path("A.xmp"), *current, "new"));
    EXPECT_EQ(readFile(shoot.path("A.xmp")), "new");
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(shoot.root))
        names.push_back(entry.path().filename());
    // Sorted because directory order is unspecified. A temporary file left behind by the
    // replacement would show up as a third name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".Quillmere", "A.xmp"}));
}

// The file is there before the call, as if another program had been quicker. createSidecar must
// refuse with the message that replaceSidecar gives and leave the bytes alone.
TEST(XMPSidecarFiles, CreateNeverReplacesAFileThatAppeared)
{
    SyncShoot shoot;
    writeFile(shoot.path("A.xmp"), "theirs");
    auto root = ShootRoot::open(shoot.root);
    auto created =
        XMPSyncService::createSidecar(*root, "ours", shoot.path("A.xmp"), ExclusiveFileWriter::Operations::defaults());
    ASSERT_FALSE(created);
    EXPECT_EQ(describe(created.error()),
              QStringLiteral("Refused to overwrite A.xmp because it changed in another app."));
    EXPECT_EQ(readFile(shoot.path("A.xmp")), "theirs");
}

// The limit itself, 33,554,432 bytes, is accepted, and the content is not parsed at this stage, as
// a run of x passes. A link and a folder get the same error from readSidecar and
// requireRegularFile, even though the link leads to a regular file.
TEST(XMPSidecarFiles, ReadAcceptsExactlyTheLimitAndRefusesLinksAndFolders)
{
    SyncShoot shoot;
    writeFile(shoot.path("limit.xmp"), std::string(33'554'432, 'x'));
    writeFile(shoot.path("real.xmp"), "x");
    std::filesystem::create_symlink(shoot.path("real.xmp"), shoot.path("link.xmp"));
    std::filesystem::create_directories(shoot.path("folder.xmp"));
    auto root = ShootRoot::open(shoot.root);
    auto limit = XMPSyncService::readSidecar(*root, shoot.path("limit.xmp"));
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->size(), 33'554'432);
    for (const char *name : {"link.xmp", "folder.xmp"}) {
        auto refused = XMPSyncService::readSidecar(*root, shoot.path(name));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(describe(refused.error()),
                  QStringLiteral("Failed to write %1: XMP path is not a regular file").arg(QString::fromLatin1(name)));
        auto check = XMPSyncService::requireRegularFile(*root, shoot.path(name));
        ASSERT_FALSE(check) << name;
        EXPECT_EQ(describe(check.error()), describe(refused.error()));
    }
    ASSERT_EQ(::chmod(shoot.path("real.xmp").c_str(), 0444), 0);
    auto readOnly = XMPSyncService::requireRegularFile(*root, shoot.path("real.xmp"));
    ASSERT_FALSE(readOnly);
    EXPECT_EQ(describe(readOnly.error()), QStringLiteral("Refused to overwrite read-only XMP file real.xmp."));
    // This error can be told from the others because a run records a read-only target as skipped,
    // not as failed.
    EXPECT_TRUE(XMPSyncService::isReadOnlyFailure(readOnly.error()));
}

// The result holds the ids of photographs whose RAWs would share a sidecar. In the first list 1
// and 2 meet in /s once case is ignored, 3 lies in another folder, and 4 is a JPEG, which takes no
// part even though its name matches.
TEST(XMPSidecarFiles, SharedKeysIgnoreCaseNormalisationAndJPEGs)
{
    const auto image = [](std::string id, std::string path) {
        ImageRecord record;
        record.id = std::move(id);
        record.sourcePath = std::move(path);
        // Drops the dot. A path without an extension would make substr(1) throw.
        record.fileExtension = std::filesystem::path(record.sourcePath).extension().string().substr(1);
        return record;
    };
    EXPECT_EQ(XMPSyncService::sharedSidecarKeys({image("1", "/s/A.CR2"), image("2", "/s/a.nef"),
                                                 image("3", "/s/other/A.NEF"), image("4", "/s/A.JPG")}),
              (std::set<std::string>{"1", "2"}));
    // An accented name precomposed and decomposed.
    EXPECT_EQ(XMPSyncService::sharedSidecarKeys(
                  {image("1", "/s/Caf\xC3\xA9.CR2"), image("2", "/s/Cafe\xCC\x81.NEF"), image("3", "/s/B.NEF")}),
              (std::set<std::string>{"1", "2"}));
    EXPECT_TRUE(XMPSyncService::sharedSidecarKeys({image("1", "/s/A.CR2"), image("2", "/s/A.jpg")}).empty());
}

// ---- Summary and issues ----------------------------------------------------

TEST(XMPSyncSummary, CountsWhatARunWouldDo)
{
    // Ten photographs for the different outcomes. S.NEF is not rated, yet it puts S.CR2 in
    // conflict; nothing.CR2 failed before and still counts as pending; done.CR2 is synced and
    // counts among the rated but not among the pending.
    SyncShoot shoot;
    const ImageRecord create = shoot.photo("create.CR2");
    const ImageRecord update = shoot.photo("update.CR2");
    const ImageRecord same = shoot.photo("same.CR2");
    const ImageRecord nothing = shoot.photo("nothing.CR2");
    const ImageRecord broken = shoot.photo("broken.CR2");
    const ImageRecord linked = shoot.photo("linked.CR2");
    const ImageRecord sharedA = shoot.photo("S.CR2");
    shoot.photo("S.NEF");
    const ImageRecord jpeg = shoot.photo("J.jpg");
    const ImageRecord done = shoot.photo("done.CR2");
    writeFile(shoot.path("update.xmp"), XMPPacket::newSidecar(1).toStdString());
    writeFile(shoot.path("same.xmp"), XMPPacket::newSidecar(2).toStdString());
    // Not valid UTF-8, so there is no rating to read from it; the summary still counts it as an
    // update.
    writeFile(shoot.path("broken.xmp"), "\xFF\xFE not xml");
    writeFile(shoot.path("elsewhere.xmp"), XMPPacket::newSidecar(5).toStdString());
    std::filesystem::create_symlink(shoot.path("elsewhere.xmp"), shoot.path("linked.xmp"));
    shoot.rate(create, 0, "reject");
    shoot.rate(update, 4, "pick");
    shoot.rate(same, 2);
    shoot.rate(nothing, 0, "none", "failed");
    shoot.rate(broken, 1);
    shoot.rate(linked, 5);
    shoot.rate(sharedA, 3);
    shoot.rate(jpeg, 3);
    shoot.rate(done, 5, "none", "synced");

    const XMPSyncSummary summary = shoot.summary();
    EXPECT_EQ(summary.totalImagesInProject, 10);
    EXPECT_EQ(summary.rejectedImages, 1);
    // These are update, same, broken, linked, S.CR2, J.jpg and done. S.CR2 and J.jpg are the two
    // with three stars, linked and done the two with five.
    EXPECT_EQ(summary.ratedImages, 7);
    EXPECT_EQ(summary.ratedByStar, (std::map<int, int>{{1, 1}, {2, 1}, {3, 2}, {4, 1}, {5, 2}}));
    EXPECT_EQ(summary.pickedImages, 1);
    // The pending RAWs: create, update, same, nothing, broken, linked and S.CR2. The JPEG is
    // counted apart.
    EXPECT_EQ(summary.pendingChanges, 7);
    EXPECT_EQ(summary.xmpToCreate, 1);
    // update, broken, and the link refused by the path checks.
    EXPECT_EQ(summary.xmpToUpdate, 3);
    EXPECT_EQ(summary.existingXMPBackupsToCreate, 3);
    EXPECT_EQ(summary.noWriteNeeded, 2);
    EXPECT_EQ(summary.sidecarConflictImages, 1);
    EXPECT_EQ(summary.jpegImageCount, 1);
    EXPECT_EQ(summary.pendingJPEGChanges, 1);
    EXPECT_EQ(summary.rawFilesToModify, 0);
    // 1 + 3 + 2 + 1 = 7: each pending RAW falls into one of the four groups.
    EXPECT_EQ(summary.xmpToCreate + summary.xmpToUpdate + summary.noWriteNeeded + summary.sidecarConflictImages,
              summary.pendingChanges);
    // The summary reads and writes nothing but what it reads.
    EXPECT_FALSE(std::filesystem::exists(shoot.path("create.xmp")));
}

// One photograph is skipped for a read-only sidecar, one fails because its RAW's time moved by
// five seconds, one succeeds. The issues loaded from the catalogue must be the two that did not
// succeed, with the failure flagged as such and the skip not.
TEST(XMPSyncIssues, RecordedIssuesComeFromEachPhotographsLatestLogRow)
{
    SyncShoot shoot;
    const ImageRecord readOnly = shoot.photo("ro.CR2");
    const ImageRecord changed = shoot.photo("changed.CR2");
    const ImageRecord fine = shoot.photo("fine.CR2");
    writeFile(shoot.path("ro.xmp"), sidecarWithRating1);
    ASSERT_EQ(::chmod(shoot.path("ro.xmp").c_str(), 0444), 0);
    shoot.rate(readOnly, 3);
    shoot.rate(changed, 2);
    shoot.rate(fine, 4);
    setModificationTime(shoot.path("changed.CR2"), std::chrono::seconds(5));
    const XMPSyncResult result = shoot.run();
    ASSERT_EQ(result.issues.size(), 2u);

    auto recorded = shoot.database->dbWriter().read(
        [&](CatalogueConnection &db) { return XMPSyncIssue::loadRecorded(db, shoot.project.id); });
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->size(), 2u);
    // Same time: ordered by relative path.
    EXPECT_EQ((*recorded)[0].imagePath, "changed.CR2");
    EXPECT_TRUE((*recorded)[0].isFailure);
    EXPECT_EQ((*recorded)[1].imagePath, "ro.CR2");
    EXPECT_FALSE((*recorded)[1].isFailure);
    EXPECT_EQ((*recorded)[1].message, QStringLiteral("skipped: read-only target"));

    const QString report = XMPSyncIssue::reportText(*recorded);
    // The test does not know the time of the run, so it takes the line from detailText, checks how
    // it begins and puts it into the expected report.
    const QString time = XMPSyncIssue::detailText((*recorded)[1]).split(u'\n')[1];
    EXPECT_TRUE(time.startsWith(QStringLiteral("Recorded: "))) << time.toStdString();
    EXPECT_EQ(report,
              QStringLiteral("Quillmere XMP sync issues (2)\n\n") + XMPSyncIssue::detailText((*recorded)[0])
                  + QStringLiteral("\n\nNeeds attention: ro.CR2\n") + time + QStringLiteral("\nXMP: ")
                  + QString::fromStdString(shoot.path("ro.xmp").string())
                  + QStringLiteral("\nskipped: read-only target"));
    EXPECT_EQ(XMPSyncIssue::reportText({}), QStringLiteral("Quillmere XMP sync issues (0)"));
}

// A message of blanks counts as none and gets the standard sentence. A note from the catalogue
// goes on a line after the row's message and turns even an "updated" row into a failure.
TEST(XMPSyncIssues, MessageJoinsTheRowAndTheCatalogueNote)
{
    SyncLogRecord row;
    row.id = "X";
    row.action = "updated";
    row.message = "   ";
    EXPECT_EQ(XMPSyncIssue::fromLogEntry(row, "a").message, QStringLiteral("No error description was recorded."));
    EXPECT_FALSE(XMPSyncIssue::fromLogEntry(row, "a").isFailure);
    row.message = "first";
    const XMPSyncIssue both = XMPSyncIssue::fromLogEntry(row, "a", QStringLiteral("second"));
    EXPECT_EQ(both.message, QStringLiteral("first\nsecond"));
    EXPECT_TRUE(both.isFailure);
}

// ---- Backup names ----------------------------------------------------------

TEST(XMPBackupNames, FollowTheGrammar)
{
    // Spaces and brackets become underscores one by one, the extension becomes .xmp in lower case,
    // an empty stem becomes "sidecar" and a long one is cut to 96 characters.
    EXPECT_EQ(XMPSyncService::sanitizedSidecarName("IMG_0412.xmp"), "IMG_0412.xmp");
    EXPECT_EQ(XMPSyncService::sanitizedSidecarName("My photo (1).XMP"), "My_photo__1_.xmp");
    EXPECT_EQ(XMPSyncService::sanitizedSidecarName(".xmp"), "sidecar.xmp");
    EXPECT_EQ(XMPSyncService::sanitizedSidecarName(std::string(200, 'a') + ".xmp"), std::string(96, 'a') + ".xmp");
    // The accented letter takes two bytes in UTF-8 but gives one underscore, so replacement does
    // not go byte by byte.
    EXPECT_EQ(XMPSyncService::sanitizedSidecarName("Caf\xC3\xA9.xmp"), "Caf_.xmp");

    const std::string id(64, 'a');
    EXPECT_EQ(XMPSyncService::backupFileName("2026-05-02T14-03-27Z", id, "IMG_0412.CR2.xmp").value(),
              "2026-05-02T14-03-27Z_" + id + "_IMG_0412.CR2.xmp");
    // A timestamp of 41 characters is refused while the check after the loop accepts 40, and an id
    // of 65 is refused while 64 passes. Underscores are refused in both, since they separate the
    // parts of the name. Empty parts are refused too.
    for (const auto &[timestamp, identifier] :
         std::vector<std::pair<std::string, std::string>>{{std::string(41, '1'), id},
                                                          {"2026:05", id},
                                                          {"2026_05", id},
                                                          {"2026/05", id},
                                                          {"", id},
                                                          {"2026", std::string(65, 'a')},
                                                          {"2026", "a_b"},
                                                          {"2026", "a.b"},
                                                          {"2026", ""}}) {
        auto name = XMPSyncService::backupFileName(timestamp, identifier, "A.xmp");
        ASSERT_FALSE(name) << timestamp << " " << identifier;
        EXPECT_EQ(name.error().message(), QStringLiteral("Refused an XMP backup with invalid or mismatched metadata."));
    }
    EXPECT_TRUE(XMPSyncService::backupFileName(std::string(40, '1'), id, "A.xmp"));

    SyncShoot shoot;
    auto root = ShootRoot::open(shoot.root);
    const std::string name = "2026-05-02T14-03-27Z_" + id + "_A.xmp";
    // A free name is returned as it is. A taken one gets a counter from 2 upwards at the end of
    // the timestamp, before the first underscore, and a name without underscores gets it before
    // the extension.
    EXPECT_EQ(XMPSyncService::uniqueBackupPath(*root, name, shoot.backupFolder()), shoot.backupFolder() / name);
    writeFile(shoot.backupFolder() / name, "1");
    EXPECT_EQ(XMPSyncService::uniqueBackupPath(*root, name, shoot.backupFolder()).filename(),
              "2026-05-02T14-03-27Z-2_" + id + "_A.xmp");
    writeFile(shoot.backupFolder() / ("2026-05-02T14-03-27Z-2_" + id + "_A.xmp"), "2");
    EXPECT_EQ(XMPSyncService::uniqueBackupPath(*root, name, shoot.backupFolder()).filename(),
              "2026-05-02T14-03-27Z-3_" + id + "_A.xmp");
    writeFile(shoot.backupFolder() / "plain.xmp", "1");
    EXPECT_EQ(XMPSyncService::uniqueBackupPath(*root, "plain.xmp", shoot.backupFolder()).filename(), "plain-2.xmp");
}

// ---- The service -----------------------------------------------------------

TEST(XMPSyncServiceFrame, PublishesCurrentResultsAndDropsThoseOfAClosedProject)
{
    testing::coreApplication();
    SyncShoot shoot;
    const ImageRecord image = shoot.photo("A.CR2");
    shoot.rate(image, 2);
    CatalogueWorkGate gate;
    XMPSyncService service(ExclusiveFileWriter::Operations::defaults(), gate);

    // No waiting lies between this call and the checks that follow, so the admission has to happen
    // within sync itself.
    QFuture<void> syncing = service.sync(shoot.project, shoot.database, shoot.root);
    EXPECT_TRUE(service.isSyncing());
    // Its ticket holds from the admission on, so the pages see it at once.
    EXPECT_EQ(gate.count(WorkKind::sidecar), 1);
    EXPECT_TRUE(gate.isBusy(Forbids::scan));
    // Refused while another operation runs: nothing changes.
    QFuture<void> refused = service.prepareSummary(shoot.project, shoot.database, shoot.root);
    EXPECT_TRUE(refused.isFinished());
    ASSERT_TRUE(testing::waitForFuture(syncing));
    EXPECT_FALSE(service.isSyncing());
    EXPECT_EQ(gate.count(WorkKind::sidecar), 0);
    ASSERT_TRUE(service.lastResult());
    EXPECT_EQ(service.lastResult()->created, 1);
    // Still empty, which shows that the refused prepareSummary did not run later either.
    EXPECT_FALSE(service.summary());

    ASSERT_TRUE(testing::waitForFuture(service.prepareSummary(shoot.project, shoot.database, shoot.root)));
    ASSERT_TRUE(service.summary());
    EXPECT_EQ(service.summary()->totalImagesInProject, 1);

    // An operation admitted before a drain publishes nothing.
    shoot.rate(image, 4);
    // The drain follows at once, before this sync is published. Both futures finish and the ticket
    // is given back, but lastResult keeps the first run: its created is 1, whereas this one would
    // update the existing A.xmp and create nothing.
    QFuture<void> late = service.sync(shoot.project, shoot.database, shoot.root);
    QFuture<void> drained = service.drain();
    ASSERT_TRUE(testing::waitForFuture(late));
    ASSERT_TRUE(testing::waitForFuture(drained));
    EXPECT_FALSE(service.isSyncing());
    EXPECT_EQ(service.lastResult()->created, 1);
    EXPECT_FALSE(service.error());
    EXPECT_EQ(gate.count(WorkKind::sidecar), 0);

    // Closed until reset.
    EXPECT_TRUE(service.prepareSummary(shoot.project, shoot.database, shoot.root).isFinished());
    EXPECT_FALSE(service.isSyncing());
    // Clears what was published and admits operations again, as the sync after it shows.
    service.reset();
    EXPECT_FALSE(service.summary());
    EXPECT_FALSE(service.lastResult());
    ASSERT_TRUE(testing::waitForFuture(service.sync(shoot.project, shoot.database, shoot.root)));
    ASSERT_TRUE(service.lastResult());
}

} // namespace
} // namespace quillmere
