/*
 * These tests drive the rating importer against real files written into temporary folders. Most
 * follow one path: fixtures write photographs and sidecars, a scan of the folder yields the
 * photograph's record, and the importer is asked for that record's rating beneath a held root. The
 * answer has three shapes, a value with a flag for whether a sidecar gave it, no rating, or a
 * typed error, and the tests keep them apart. A record describes the photograph as it was when
 * scanned, so fixtures must be finished before the scan unless a test means to provoke the
 * changed-file error. The later tests cover cancellation, files changing during a read, links, and
 * XMP placed far into a file.
 */
#include "scanning/RatingImport.h"

#include "ScanTestSupport.h"
#include "fixtures/ShrinkingFile.h"
#include "imaging/ImageFileIO.h"
#include "imaging/ImageSource.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// The one photograph a walk of root finds at relativePath.
DiscoveredFile discovered(const fs::path &root, const std::string &relativePath)
{
    // Each call walks the folder afresh, so the record matches the files as they stand at that
    // moment. Altering the photograph afterwards makes the record stale.
    auto result = FileScanner::scan(root, {});
    EXPECT_TRUE(result.has_value());
    for (const auto &file : result->files)
        if (file.relativePath.toStdString() == relativePath)
            return file;
    // This failure is not fatal: the test is marked failed, yet the caller carries on with an
    // empty record.
    ADD_FAILURE() << "not found: " << relativePath;
    return {};
}

// Peels off the outer layer of the result. An error fails the test here and comes back as none, so
// a caller expecting none cannot mistake an error for a photograph without a rating.
std::optional<RatingImport::Value> ratingOK(const DiscoveredFile &file, const fs::path &root)
{
    auto value = RatingImport::existingRating(file, testing::heldRoot(root));
    EXPECT_TRUE(value.has_value()) << (value ? "" : RatingImport::errorMessage(value.error()).toStdString());
    return value ? *value : std::nullopt;
}

// An empty expected value means the text must be refused.
struct TextCase {
    const char *text;
    std::optional<int> expected;
};

class RatingTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(RatingTextTest, AcceptsOnlyWholeNumbersFromMinusOneToFive)
{
    EXPECT_EQ(RatingImport::parseRatingText(QString::fromUtf8(GetParam().text)), GetParam().expected);
}

// The limits are tried from both sides: -1 and 5 pass, -2 and 6 do not. Surrounding white space, a
// plus sign and leading zeros are accepted, while "3.0" and "1e0" are refused although their
// values are whole. The twenty nines exceed even 64 bits and must give none, not a wrapped number.
INSTANTIATE_TEST_SUITE_P(Cases, RatingTextTest,
                         ::testing::Values(TextCase{" 3\n", 3}, TextCase{"+5", 5}, TextCase{"-1", -1}, TextCase{"0", 0},
                                           TextCase{"005", 5}, TextCase{"6", std::nullopt},
                                           TextCase{"-2", std::nullopt}, TextCase{"3.0", std::nullopt},
                                           TextCase{"three", std::nullopt}, TextCase{"", std::nullopt},
                                           TextCase{"+", std::nullopt}, TextCase{"3 4", std::nullopt},
                                           TextCase{"1e0", std::nullopt},
                                           TextCase{"99999999999999999999", std::nullopt}));

TEST(RatingImportTest, ReadsTheEmbeddedRatingOfAJpegAndOfARawFile)
{
    TempDir dir("rating-embedded");
    testing::writeJPEG(dir / "a.jpg", " 3\n");
    testing::writeJPEG(dir / "b.jpg", "7");
    testing::writeJPEG(dir / "c.jpg");
    testing::writeDNG(dir / "d.dng");
    testing::embedRating(dir / "d.dng", "-1");
    const ShootRoot root = testing::heldRoot(dir.path());
    // This call folds every failure into none: the out-of-range "7", the JPEG without XMP and the
    // file that does not exist all look alike. Callers that must tell an error from an unrated
    // file use embeddedRating or existingRating.
    EXPECT_EQ(RatingImport::parseXMPRating(dir / "a.jpg", root), 3);
    EXPECT_EQ(RatingImport::parseXMPRating(dir / "b.jpg", root), std::nullopt);
    EXPECT_EQ(RatingImport::parseXMPRating(dir / "c.jpg", root), std::nullopt);
    EXPECT_EQ(RatingImport::parseXMPRating(dir / "d.dng", root), -1);
    EXPECT_EQ(RatingImport::parseXMPRating(dir / "missing.jpg", root), std::nullopt);

    const auto value = ratingOK(discovered(dir.path(), "d.dng"), dir.path());
    // The false says that the rating came from a photograph and not from a sidecar.
    EXPECT_EQ(value, (RatingImport::Value{-1, false}));
}

// exiftool's reading of the embedded XMP rating, or none.
std::optional<int> exiftoolRating(const fs::path &file)
{
    QProcess p;
    // With -n and -s3 exiftool prints only the bare number, or nothing when the tag is absent, so
    // the output can be converted without parsing.
    p.start(QStringLiteral("exiftool"), {"-n", "-s3", "-XMP-xmp:Rating", QString::fromStdString(file.string())});
    EXPECT_TRUE(p.waitForFinished(60000));
    const QString text = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    // Empty output has to be caught before toInt, which would turn it into 0 and make an unrated
    // file look rated zero.
    return text.isEmpty() ? std::nullopt : std::optional<int>(text.toInt());
}

// True only if exiftool finishes within a minute and exits with 0. The file is rewritten in place
// with no backup left beside it.
bool setRatingWithExiftool(const fs::path &file, int rating)
{
    QProcess p;
    p.start(QStringLiteral("exiftool"),
            {"-q", "-m", "-overwrite_original", QStringLiteral("-XMP-xmp:Rating=%1").arg(rating),
             QString::fromStdString(file.string())});
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

// Real TIFF-based RAW files of both byte orders and a Panasonic RAW file:
// the quick look that settles unrated TIFF files must never hide a rating
// another program wrote, and every one must agree with exiftool.
TEST(RatingImportTest, RealRawFilesGiveTheEmbeddedRatingExiftoolReads)
{
    if (QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
        GTEST_SKIP() << "exiftool is not installed";
    TempDir dir("rating-real-raw");
    const ShootRoot root = testing::heldRoot(dir.path());
    // The files are compared as they come, whatever rating they hold. Copies are used because the
    // second loop writes to them.
    for (const char *name : {"DNG.dng", "Nikon.nef", "Panasonic.rw2"}) {
        const fs::path copy = dir / name;
        fs::copy_file(fs::path(QUILLMERE_TESTDATA_DIR) / "camera" / name, copy);
        EXPECT_EQ(RatingImport::parseXMPRating(copy, root), exiftoolRating(copy)) << name;
    }
    for (const char *name : {"DNG.dng", "Nikon.nef", "Panasonic.rw2"}) {
        const fs::path copy = dir / name;
        ASSERT_TRUE(setRatingWithExiftool(copy, 2)) << name;
        // Confirms that the rating really is in the file first, so that a mismatch on the next
        // line can only come from the importer.
        ASSERT_EQ(exiftoolRating(copy), 2) << name;
        EXPECT_EQ(RatingImport::parseXMPRating(copy, root), 2) << name;
    }
}

TEST(RatingImportTest, ADamagedTiffDirectoryGivesNoRatingAndNoError)
{
    // The strings hold NUL bytes, so each is built with an explicit length. In past.dng the
    // little-endian offset is 0xFFFF, or 65,535, in a file of 72 bytes.
    TempDir dir("rating-damaged-tiff");
    // A first directory past the end, one cut short, and a bare header.
    writeFile(dir / "past.dng", std::string("II*\0\xff\xff\0\0", 8) + std::string(64, '\0'));
    // Big-endian: the directory starts at offset 8 and announces 0x0010, or 16, entries. At 12
    // bytes each they need 192 bytes, but only 20 follow.
    writeFile(dir / "short.dng", std::string("MM\0*\0\0\0\x08\x00\x10", 10) + std::string(20, '\0'));
    // Four bytes end before the offset of the first directory, so there is nothing to follow.
    writeFile(dir / "header.dng", std::string("II*\0", 4));
    const ShootRoot root = testing::heldRoot(dir.path());
    for (const char *name : {"past.dng", "short.dng", "header.dng"})
        EXPECT_EQ(RatingImport::parseXMPRating(dir / name, root), std::nullopt) << name;
}

TEST(RatingImportTest, ASidecarOfExactlyOneMebibyteIsReadAndOneByteMoreIsRefused)
{
    TempDir dir("rating-cap");
    testing::writeDNG(dir / "IMG_1.DNG", 1);
    // 1,048,576 is 1024 times 1024, and the limit is inclusive: this size is read, and the one a
    // byte longer below is refused.
    testing::writePaddedSidecar(dir / "IMG_1.xmp", 3, 1'048'576);
    EXPECT_EQ(ratingOK(discovered(dir.path(), "IMG_1.DNG"), dir.path()), (RatingImport::Value{3, true}));

    testing::writePaddedSidecar(dir / "IMG_1.xmp", 3, 1'048'577);
    auto refused = RatingImport::existingRating(discovered(dir.path(), "IMG_1.DNG"), testing::heldRoot(dir.path()));
    ASSERT_FALSE(refused.has_value());
    // The error is a variant, and std::get throws on the wrong alternative, so the kind is
    // asserted before its code is read.
    ASSERT_TRUE(std::holds_alternative<XMPError>(refused.error()));
    EXPECT_EQ(std::get<XMPError>(refused.error()).code(), XMPError::Code::parseFailed);
    EXPECT_EQ(RatingImport::errorMessage(refused.error()),
              QStringLiteral("Could not parse XMP: Rating sidecar exceeds 1 MB"));
}

TEST(RatingImportTest, ASidecarDecidesAloneAndWithoutARatingGivesZero)
{
    TempDir dir("rating-sidecar-only");
    testing::writeDNG(dir / "IMG_2.DNG", 2);
    testing::embedRating(dir / "IMG_2.DNG", "5");
    // The embedded 5 must not show through: once a sidecar exists, its answer stands even when it
    // is 0. The result is a value of 0 flagged as a sidecar's, which differs from no value at all.
    // This sidecar's name keeps the photograph's extension, where other tests replace it with
    // .xmp.
    testing::writeSidecar(dir / "IMG_2.DNG.xmp", 0);
    EXPECT_EQ(ratingOK(discovered(dir.path(), "IMG_2.DNG"), dir.path()), (RatingImport::Value{0, true}));
}

TEST(RatingImportTest, ARealSidecarFromAnotherWriterGivesItsRating)
{
    TempDir dir("rating-real");
    testing::writeDNG(dir / "XMP.dng", 3);
    fs::copy_file(testing::testdataDir() / "camera" / "XMP.xmp", dir / "XMP.xmp");
    // The copy can take over the mode of the test data, so the owner's read and write rights are
    // set outright.
    fs::permissions(dir / "XMP.xmp", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ratingOK(discovered(dir.path(), "XMP.dng"), dir.path()), (RatingImport::Value{1, true}));
}

TEST(RatingImportTest, ASidecarThatIsNotUTF8OrNotXMPIsRefusedWithTheReadersError)
{
    TempDir dir("rating-bad-sidecar");
    testing::writeDNG(dir / "IMG_3.DNG", 3);
    const fs::path sidecar = dir / "IMG_3.xmp";

    // The bytes 0xFF and 0xFE never occur in UTF-8, so this fails on its encoding. The second text
    // below is plain ASCII that stops inside a tag, so it gets past that check and fails in the
    // parser.
    writeFile(sidecar, "<x:xmpmeta xmp:Rating=\"\xff\xfe\"/>");
    auto notUTF8 = RatingImport::existingRating(discovered(dir.path(), "IMG_3.DNG"), testing::heldRoot(dir.path()));
    ASSERT_FALSE(notUTF8.has_value());
    EXPECT_EQ(RatingImport::errorMessage(notUTF8.error()), QStringLiteral("XMP content is not valid UTF-8."));

    writeFile(sidecar, "<x:xmpmeta><rdf:RDF");
    auto malformed = RatingImport::existingRating(discovered(dir.path(), "IMG_3.DNG"), testing::heldRoot(dir.path()));
    ASSERT_FALSE(malformed.has_value());
    ASSERT_TRUE(std::holds_alternative<XMPError>(malformed.error()));
    EXPECT_EQ(std::get<XMPError>(malformed.error()).code(), XMPError::Code::parseFailed);
}

TEST(RatingImportTest, ASidecarRewrittenWhileItIsReadIsAChangedFile)
{
    TempDir dir("rating-rewritten");
    testing::writeDNG(dir / "IMG_4.DNG", 4);
    const fs::path sidecar = dir / "IMG_4.xmp";
    testing::writeSidecar(sidecar, 2);
    const DiscoveredFile file = discovered(dir.path(), "IMG_4.DNG");
    // The last argument is a callback run in the course of the read. It changes the rating from 2
    // to 4, and neither number may be returned: the answer is an error that names the sidecar, not
    // the photograph.
    auto value = RatingImport::existingRating(file, testing::heldRoot(dir.path()), nullptr,
                                              [&] { testing::writeSidecar(sidecar, 4); });
    ASSERT_FALSE(value.has_value());
    ASSERT_TRUE(std::holds_alternative<FileReadError>(value.error()));
    EXPECT_EQ(std::get<FileReadError>(value.error()), (FileReadError{FileReadError::Code::fileReadUnknown, sidecar}));
}

TEST(RatingImportTest, TheRawFilesOwnRatingWinsAndOnlyThenTheCompanionIsRead)
{
    TempDir dir("rating-companion");
    testing::writeDNG(dir / "IMG_5.DNG", 5);
    testing::writeJPEG(dir / "IMG_5.JPG", "4");
    // The RAW file has no rating yet, so the companion's 4 is used. The flag stays false because a
    // companion is a photograph, not a sidecar.
    EXPECT_EQ(ratingOK(discovered(dir.path(), "IMG_5.DNG"), dir.path()), (RatingImport::Value{4, false}));

    testing::embedRating(dir / "IMG_5.DNG", "2");
    DiscoveredFile file = discovered(dir.path(), "IMG_5.DNG");
    // A companion that cannot be read at all: reading it would fail.
    fs::remove(dir / "IMG_5.JPG");
    // The record was taken while the companion was still a JPEG, so it can still point to this
    // path. The link now leads nowhere, and getting 2 instead of an error shows that the companion
    // was left alone.
    fs::create_symlink(dir / "elsewhere.jpg", dir / "IMG_5.JPG");
    EXPECT_EQ(ratingOK(file, dir.path()), (RatingImport::Value{2, false}));
}

TEST(RatingImportTest, APhotographWithNothingToImportGivesNone)
{
    TempDir dir("rating-none");
    testing::writeDNG(dir / "IMG_6.DNG", 6);
    testing::writeJPEG(dir / "solo.jpg");
    // None here is a successful answer, unlike the 0 a sidecar can give: no sidecar, no embedded
    // rating and, for the RAW file, no companion.
    EXPECT_EQ(ratingOK(discovered(dir.path(), "IMG_6.DNG"), dir.path()), std::nullopt);
    EXPECT_EQ(ratingOK(discovered(dir.path(), "solo.jpg"), dir.path()), std::nullopt);
}

TEST(RatingImportTest, APhotographThatDiffersFromTheScansRecordIsAChangedFileEvenWithARating)
{
    TempDir dir("rating-differs");
    testing::writeDNG(dir / "IMG_7.DNG", 7);
    testing::writeSidecar(dir / "IMG_7.xmp", 5);
    const DiscoveredFile file = discovered(dir.path(), "IMG_7.DNG");
    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have different types and could not share one initializer list. Each changes a single
    // property of a fresh copy of the record, down to one nanosecond of the modification time.
    for (auto alter : {+[](DiscoveredFile &f) { f.fileSize += 1; },
                       +[](DiscoveredFile &f) { f.modifiedAt += std::chrono::nanoseconds(1); },
                       +[](DiscoveredFile &f) { f.hashShort = QString(32, QLatin1Char('0')); }}) {
        DiscoveredFile recorded = file;
        alter(recorded);
        auto value = RatingImport::existingRating(recorded, testing::heldRoot(dir.path()));
        ASSERT_FALSE(value.has_value());
        // The sidecar with its 5 is intact, yet the photograph's mismatch decides, and the error
        // names the photograph's path.
        EXPECT_EQ(std::get<FileReadError>(value.error()),
                  (FileReadError{FileReadError::Code::fileReadUnknown, file.sourcePath}));
    }
}

TEST(RatingImportTest, ACancelledCallOpensNothing)
{
    TempDir dir("rating-cancelled");
    DiscoveredFile file;
    // Neither path exists, so an attempt to open one would end in a different error. Getting the
    // cancelled one shows that the token is looked at first.
    file.sourcePath = dir / "gone.DNG";
    file.xmpSidecarPath = dir / "gone.xmp";
    CancelToken cancel;
    cancel.cancel();
    auto value = RatingImport::existingRating(file, testing::heldRoot(dir.path()), &cancel);
    ASSERT_FALSE(value.has_value());
    EXPECT_TRUE(std::holds_alternative<OperationCancelled>(value.error()));
}

// A token cancelled while a photograph's own rating is read makes the read
// a cancelled one, not a photograph without a rating.
TEST(RatingImportTest, ACancelledEmbeddedReadIsCancelledNotUnrated)
{
    TempDir dir("rating-embedded-cancelled");
    testing::writeDNG(dir / "IMG_9.DNG", 9);
    testing::embedRating(dir / "IMG_9.DNG", "4");
    CancelToken cancel;
    const ShootRoot root = testing::heldRoot(dir.path());
    // The same token, not yet cancelled, lets the read through and gives 4, so the later outcome
    // is due to the cancellation alone.
    const auto live = RatingImport::embeddedRating(dir / "IMG_9.DNG", root, &cancel);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(*live, std::optional<int>(4));
    cancel.cancel();
    // This form has no way to report an error, so cancellation reads as none. Only embeddedRating
    // below tells the two apart.
    EXPECT_EQ(RatingImport::parseXMPRating(dir / "IMG_9.DNG", root, &cancel), std::nullopt);
    auto value = RatingImport::embeddedRating(dir / "IMG_9.DNG", root, &cancel);
    ASSERT_FALSE(value.has_value());
    EXPECT_TRUE(std::holds_alternative<OperationCancelled>(value.error()));
}

// A thread keeps cutting a rated DNG short and writing it back while its
// rating is imported again and again: every import gives the rating, none,
// or the file's typed error, and the process lives through all of them.
TEST(RatingImportTest, ARawFileShrinkingWhileItsRatingIsReadGivesTheRatingOrAnError)
{
    TempDir dir("rating-shrinking");
    testing::DNGOptions options;
    options.width = 256;
    options.height = 192;
    options.embedJpegPreview = true;
    options.previewWidth = 640;
    options.previewHeight = 480;
    ASSERT_TRUE(testing::writeDNGFile(dir / "IMG_10.DNG", options));
    testing::embedRating(dir / "IMG_10.DNG", "4");
    const DiscoveredFile file = discovered(dir.path(), "IMG_10.DNG");
    const RatingImport::Value rated{4, false};

    const ShootRoot root = testing::heldRoot(dir.path());
    constexpr int rounds = 300;
    int answered = 0;
    {
        // The inner scope ends the cutting before the checks that follow it, which need the file
        // whole and at rest.
        testing::ShrinkingFile shrinking(dir / "IMG_10.DNG");
        for (int round = 0; round < rounds; ++round) {
            auto value = RatingImport::existingRating(file, root);
            // The outer test asks for success and the inner one for a rating. A success without a
            // rating matches neither branch and is accepted, while cancellation is ruled out
            // because no token was passed.
            if (value && *value)
                EXPECT_EQ(**value, rated);
            else if (!value)
                EXPECT_FALSE(std::holds_alternative<OperationCancelled>(value.error()));
            ++answered;
        }
    }
    EXPECT_EQ(answered, rounds);
    // Whole again, though written since the scan's record was taken.
    EXPECT_TRUE(std::holds_alternative<FileReadError>(RatingImport::existingRating(file, root).error()));
    // A fresh scan records the file as it now is, so the rating can be read again.
    EXPECT_EQ(ratingOK(discovered(dir.path(), "IMG_10.DNG"), dir.path()), rated);
}

TEST(RatingImportTest, ALinkedSidecarIsRefusedByThePathGuard)
{
    TempDir dir("rating-linked");
    testing::writeDNG(dir / "IMG_8.DNG", 8);
    testing::writeSidecar(dir / "real.xmp", 3);
    fs::create_symlink(dir / "real.xmp", dir / "IMG_8.xmp");
    DiscoveredFile file = discovered(dir.path(), "IMG_8.DNG");
    // The path is set by hand so that the link reaches the importer whatever the walk recorded.
    // Its target lies inside the root and is a good sidecar, so it is refused for being a link and
    // not for where it leads.
    file.xmpSidecarPath = dir / "IMG_8.xmp";
    auto value = RatingImport::existingRating(file, testing::heldRoot(dir.path()));
    ASSERT_FALSE(value.has_value());
    EXPECT_TRUE(std::holds_alternative<ProjectServiceError>(value.error()));
}

// A link anywhere on the way to a file, not only as its last component,
// keeps every read from the file it leads to, whichever way paths are
// resolved beneath the root.
TEST(RatingImportTest, ALinkInAnyComponentIsRefusedByEveryRead)
{
    TempDir dir("rating-middle-link");
    const fs::path shoot = dir / "shoot";
    const fs::path outside = dir / "outside";
    for (const fs::path &top : {shoot / "real", outside}) {
        // Files outside the shoot are rated 5 and those inside 3, so a read that followed a link
        // would betray itself by its number.
        testing::writeJPEG(top / "x.jpg", top == outside ? "5" : "3");
        testing::writeJPEG(top / "deeper" / "y.jpg", top == outside ? "5" : "3");
    }
    testing::writeDNG(shoot / "real" / "IMG_9.DNG", 9);
    testing::writeSidecar(outside / "IMG_9.xmp", 5);
    fs::create_directory_symlink(outside, shoot / "linked");
    // The links cover three positions: a folder directly beneath the root, a folder further down,
    // and the file itself.
    fs::create_directory_symlink(outside, shoot / "real" / "inner");
    fs::create_symlink(outside / "x.jpg", shoot / "last.jpg");

    const struct {
        const char *file;
        bool readable;
    } cases[] = {
        {"real/x.jpg", true},        {"real/deeper/y.jpg", true},
        {"linked/x.jpg", false},     {"linked/deeper/y.jpg", false},
        {"real/inner/x.jpg", false}, {"real/inner/deeper/y.jpg", false},
        {"last.jpg", false},
    };
    for (const auto resolution : {ShootRoot::Resolution::automatic, ShootRoot::Resolution::componentWalk}) {
        // The mode is chosen before the root is taken, so that the whole table runs once under
        // each way of resolving paths. It is a static setting shared by the process, hence the
        // return to automatic after the loop.
        ShootRoot::setResolutionForTesting(resolution);
        const ShootRoot root = testing::heldRoot(shoot);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.file) + (resolution == ShootRoot::Resolution::automatic ? "" : ", walked"));
            const fs::path file = shoot / c.file;
            auto fd = ImageFileIO::openForReading(root, file);
            ASSERT_EQ(fd.has_value(), c.readable);
            if (!fd)
                EXPECT_EQ(fd.error().code, ELOOP);
            EXPECT_EQ(ImageSource::create(root, file).has_value(), c.readable);
            // A refused link looks like an unrated file here, whereas embeddedRating just below
            // must report it as an error.
            EXPECT_EQ(RatingImport::parseXMPRating(file, root), c.readable ? std::optional(3) : std::nullopt);
            auto embedded = RatingImport::embeddedRating(file, root);
            ASSERT_EQ(embedded.has_value(), c.readable);
            if (embedded)
                EXPECT_EQ(*embedded, 3);
        }
        // A sidecar reached through a linked folder decides nothing.
        DiscoveredFile photograph = discovered(shoot, "real/IMG_9.DNG");
        // The record is filled in by hand to point through the linked folder at a sidecar rated 5.
        // The import must fail, not fall back to treating the photograph as unrated.
        photograph.hasXMPSidecar = true;
        photograph.xmpSidecarPath = shoot / "real" / "inner" / "IMG_9.xmp";
        EXPECT_FALSE(RatingImport::existingRating(photograph, root).has_value());
    }
    ShootRoot::setResolutionForTesting(ShootRoot::Resolution::automatic);
}

// A JPEG with segments of `padding` bytes in all (APP2 blocks of another
// program's, at most 65,533 bytes each) between its start and the rest of its
// header, and an XMP segment rating it `rating` after them when given.
std::string paddedJPEG(std::size_t padding, std::optional<int> rating, int seed)
{
    testing::TestJPEG spec;
    // The seed changes the width, so files made with different seeds differ in content: 1 gives 25
    // pixels and 2 gives 26.
    spec.width = 24 + seed % 16;
    spec.height = 16;
    const std::string plain = testing::makeJPEG(spec);
    const auto segment = [](unsigned char marker, const std::string &body) {
        // A JPEG segment's length counts its own two bytes and is stored high byte first. A body
        // of 65,533 bytes therefore gives 65,535, the most that 16 bits can hold.
        const std::size_t length = body.size() + 2;
        return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                           static_cast<char>(length & 0xFF)}
        + body;
    };
    std::string inserted;
    // A padding of 70,000 becomes two bodies, of 65,533 and 4,467 bytes. Zero adds no segment.
    for (std::size_t left = padding; left > 0;) {
        const std::size_t body = std::min<std::size_t>(left, 65533);
        inserted += segment(0xE2, std::string(body, 'p'));
        left -= body;
    }
    // The XMP signature is 28 characters and a closing NUL. The explicit 29 keeps that NUL, which
    // a plain C string conversion would drop.
    if (rating)
        inserted += segment(
            0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + XMPPacket::newSidecar(*rating).toStdString());
    // The first two bytes are the start-of-image marker, which must stay in front of everything
    // inserted.
    return plain.substr(0, 2) + inserted + plain.substr(2);
}

// What a file's first bytes are taken to settle: only the absence of XMP
// that they show whole. The head is what a fingerprint reads first.
TEST(RatingImportTest, AFilesFirstBytesSettleOnlyAnAbsenceOfXMPTheyShowWhole)
{
    TempDir dir("rating-heads");
    testing::TestJPEG exif;
    exif.exif = {{"Exif.Image.Make", "Fixture"}};
    exif.thumbnail = QSize(32, 24);
    testing::writeTestJPEG(dir / "exif.jpg", exif);
    testing::TestJPEG iptc;
    iptc.iptc = {{"Iptc.Application2.Caption", "a caption"}};
    testing::writeTestJPEG(dir / "iptc.jpg", iptc);
    testing::writeJPEG(dir / "plain.jpg");
    testing::writeJPEG(dir / "rated.jpg", "2");
    // 70,000 bytes of padding push the rest of the header beyond the 65,536 bytes shown, so the
    // head cannot rule XMP out.
    writeFile(dir / "padded.jpg", paddedJPEG(70'000, std::nullopt, 2));
    testing::writeDNG(dir / "raw-plain.dng", 1);
    testing::writeDNG(dir / "raw-rated.dng", 2);
    testing::embedRating(dir / "raw-rated.dng", "3");
    // The little-endian offset is 0x00020000, or 131,072: inside this file of 200,008 bytes but
    // beyond the head, so the directory goes unseen.
    writeFile(dir / "far.dng", std::string("II*\0\x00\x00\x02\x00", 8) + std::string(200'000, '\0'));
    writeFile(dir / "notes.txt", "not an image");
    // An XMP segment with no packet in it still marks the file as one to read.
    {
        std::string bare = paddedJPEG(0, std::nullopt, 3);
        // The length 0x0020 is 32: two bytes for itself, 29 for the signature and one for the lone
        // "x".
        const std::string segment = std::string("\xFF\xE1\x00\x20", 4)
            + std::string("http://ns.adobe.com/xap/1.0/\0", 29) + std::string(1, 'x');
        bare.insert(2, segment);
        writeFile(dir / "bare-xmp.jpg", bare);
    }

    const struct {
        const char *file;
        // False does not mean that XMP is present, only that the file must be read: iptc.jpg and
        // notes.txt are given none, yet remain unsettled. The cut of raw-plain.dng to 6 bytes ends
        // inside the directory offset.
        bool settled;
        std::size_t cut = 0; // shown only this many first bytes of a longer file
    } cases[] = {
        {"plain.jpg", true},      {"exif.jpg", true},    {"iptc.jpg", false},      {"rated.jpg", false},
        {"bare-xmp.jpg", false},  {"padded.jpg", false}, {"plain.jpg", false, 40}, {"raw-plain.dng", true},
        {"raw-rated.dng", false}, {"far.dng", false},    {"notes.txt", false},     {"raw-plain.dng", false, 6},
    };
    const auto walked = FileScanner::scan(dir.path(), {});
    ASSERT_TRUE(walked.has_value());
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.cut ? " cut" : ""));
        const std::string bytes = testing::readFile(dir / c.file);
        const std::size_t shown = c.cut ? c.cut : std::min<std::size_t>(bytes.size(), 65536);
        const auto head = std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), shown);
        // The full size goes along with the head, since a head that stops short of the file's end
        // can leave part of its header unseen.
        EXPECT_EQ(RatingImport::headHoldsNoXMP(head, bytes.size()), c.settled);
        // The walk reads the same head of each photograph and says the same.
        const auto found = std::find_if(walked->files.begin(), walked->files.end(),
                                        [&](const DiscoveredFile &f) { return f.filename == QLatin1String(c.file); });
        if (!c.cut && found != walked->files.end())
            EXPECT_EQ(found->headShowsNoXMP, c.settled);
    }
    // The loop passes over a file the walk did not list, as it may for notes.txt. This count makes
    // sure that none of the nine photographs was skipped that way.
    EXPECT_EQ(walked->files.size(), 9u); // every photograph was held against its head
}

// XMP kept behind other programs' blocks, past the first look at a file,
// past the first 64 KiB a fingerprint reads, and past the longest look a
// quick read takes, is still found, in a JPEG of its own and in the
// companion of a RAW file; the same files without XMP give no rating.
TEST(RatingImportTest, XMPBehindLongHeadersIsStillFoundInAPhotographAndInItsCompanion)
{
    for (const std::size_t padding :
         {std::size_t(0), std::size_t(20'000), std::size_t(70'000), std::size_t(300'000), std::size_t(1'200'000)}) {
        SCOPED_TRACE(padding);
        for (const bool rated : {true, false}) {
            TempDir dir("rating-long-header");
            const std::optional<int> rating = rated ? std::optional(4) : std::nullopt;
            writeFile(dir / "solo.jpg", paddedJPEG(padding, rating, 1));
            testing::writeDNG(dir / "IMG_1.DNG", 1);
            writeFile(dir / "IMG_1.JPG", paddedJPEG(padding, rating, 2));
            const ShootRoot root = testing::heldRoot(dir.path());
            EXPECT_EQ(RatingImport::parseXMPRating(dir / "solo.jpg", root), rating);
            const auto expected = rated ? std::optional(RatingImport::Value{4, false}) : std::nullopt;
            EXPECT_EQ(ratingOK(discovered(dir.path(), "solo.jpg"), dir.path()), expected);
            const DiscoveredFile raw = discovered(dir.path(), "IMG_1.DNG");
            // Without this check, a pairing that failed would go unnoticed in the unrated round,
            // where none is expected anyway.
            ASSERT_TRUE(raw.jpegCompanionPath.has_value());
            EXPECT_EQ(ratingOK(raw, dir.path()), expected);
        }
    }
}

// A companion that is no longer a regular file when its rating is asked for
// is reported as one, not passed over as a file without XMP.
TEST(RatingImportTest, ACompanionThatIsNoLongerARegularFileIsReported)
{
    TempDir dir("rating-companion-folder");
    testing::writeDNG(dir / "IMG_2.DNG", 2);
    testing::writeJPEG(dir / "IMG_2.JPG");
    // The record is taken while the companion is still a JPEG. Only then does a folder take its
    // name, and as the RAW file is unchanged and unrated, the import goes on to the companion.
    const DiscoveredFile raw = discovered(dir.path(), "IMG_2.DNG");
    ASSERT_TRUE(raw.jpegCompanionPath.has_value());
    fs::remove(dir / "IMG_2.JPG");
    fs::create_directory(dir / "IMG_2.JPG");
    auto value = RatingImport::existingRating(raw, testing::heldRoot(dir.path()));
    ASSERT_FALSE(value.has_value());
    ASSERT_TRUE(std::holds_alternative<FileReadError>(value.error()));
    // The error names the companion's path, and its code differs from the one used for a changed
    // file.
    EXPECT_EQ(std::get<FileReadError>(value.error()),
              (FileReadError{FileReadError::Code::fileReadInvalidFileName, dir / "IMG_2.JPG"}));
}

} // namespace
} // namespace quillmere
