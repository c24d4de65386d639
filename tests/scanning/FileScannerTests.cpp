/*
 * Builds small photo folders in temporary directories, scans them, and checks the files, counters,
 * issues and errors that come back. Most tests go through a helper that turns a failed scan into a
 * test failure plus an empty result; tests that expect an error, count progress reports or cancel
 * the scan call the scanner themselves. Table-driven cases cover pairing RAW with JPEG, choosing a
 * sidecar and file names that are not UTF-8. Two larger tests check that fingerprinting files
 * ahead of the walk changes neither the results nor their order.
 */
#include "scanning/FileScanner.h"

#include "catalogue/Digest.h"

#include "fixtures/DescriptorLimit.h"
#include "fixtures/TempDir.h"
#include "scanning/ScanWalk.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// Keeps the order of the result, so comparing this list checks the order of the walk as well as
// its contents.
std::vector<std::string> relativePaths(const ScanResult &result)
{
    std::vector<std::string> paths;
    for (const auto &file : result.files)
        paths.push_back(file.relativePath.toStdString());
    return paths;
}

// EXPECT does not stop the test, so a failed scan is recorded here and the caller goes on with an
// empty result. Callers therefore assert the number of files before they index into them.
ScanResult scanOK(const fs::path &root, const QSet<QString> &excluded = {})
{
    auto result = FileScanner::scan(root, excluded);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message().toStdString());
    return result ? *result : ScanResult{};
}

struct PairingCase {
    const char *name;
    std::vector<std::string> files;          // created with distinct contents
    std::vector<std::string> excluded;       // excluded companion paths
    std::vector<std::string> expectedFiles;  // relative paths, in result order
    std::vector<std::string> expectedPaired; // relative path of RAW -> companion relative path, "raw=jpg"
};

class PairingTest : public ::testing::TestWithParam<PairingCase> {};

// Creates the case's files, scans, and compares both the listed photographs and the pairs. A JPEG
// taken as a companion must vanish from the list, and one that stays unpaired must appear there as
// a photograph of its own.
TEST_P(PairingTest, PairsOnlyOneRawWithOneJpegOfTheSameKey)
{
    const PairingCase &c = GetParam();
    TempDir dir("scan-pairing");
    int n = 0;
    for (const auto &f : c.files)
        writeFile(dir / f, "content " + std::to_string(n++));
    QSet<QString> excluded;
    for (const auto &e : c.excluded)
        excluded.insert(q(e));

    const ScanResult result = scanOK(dir.path(), excluded);
    EXPECT_EQ(relativePaths(result), c.expectedFiles);

    // The companion path comes back with the root in front, so it is made relative to the
    // temporary folder to match the "raw=jpg" form of the table.
    std::vector<std::string> paired;
    for (const auto &file : result.files) {
        if (file.jpegCompanionPath)
            paired.push_back(file.relativePath.toStdString() + "="
                             + fs::relative(*file.jpegCompanionPath, dir.path()).string());
    }
    EXPECT_EQ(paired, c.expectedPaired);
    // The counter covers companions that were really paired, so an excluded or ambiguous JPEG must
    // not raise it.
    EXPECT_EQ(result.jpegCompanionCount, static_cast<qint64>(c.expectedPaired.size()));
    EXPECT_TRUE(result.issues.empty());
}

// Two RAWs or two JPEGs of one name make the match ambiguous and nothing is paired; a different
// folder or letter case is a different name. An excluded JPEG is still listed, just not folded
// into its RAW. In RawsFirstThenJpegsByPath a.jpg joins a.dng, which leaves the two RAWs by path
// and then m/x.jpg, m/y.jpeg and z.JPG.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairingTest,
    ::testing::Values(
        PairingCase{"RawAndJpeg", {"IMG_1.CR2", "IMG_1.JPG"}, {}, {"IMG_1.CR2"}, {"IMG_1.CR2=IMG_1.JPG"}},
        PairingCase{"TwoJpegsOneKey",
                    {"IMG_1.CR2", "IMG_1.JPG", "IMG_1.jpeg"},
                    {},
                    {"IMG_1.CR2", "IMG_1.JPG", "IMG_1.jpeg"},
                    {}},
        PairingCase{
            "TwoRawsOneKey", {"IMG_1.CR2", "IMG_1.NEF", "IMG_1.JPG"}, {}, {"IMG_1.CR2", "IMG_1.NEF", "IMG_1.JPG"}, {}},
        PairingCase{"CaseDiffers", {"img_1.cr2", "IMG_1.JPG"}, {}, {"img_1.cr2", "IMG_1.JPG"}, {}},
        PairingCase{"DifferentFolders", {"a/IMG_1.CR2", "b/IMG_1.JPG"}, {}, {"a/IMG_1.CR2", "b/IMG_1.JPG"}, {}},
        PairingCase{"ExcludedCompanion", {"IMG_1.CR2", "IMG_1.JPG"}, {"IMG_1.JPG"}, {"IMG_1.CR2", "IMG_1.JPG"}, {}},
        PairingCase{"RawsFirstThenJpegsByPath",
                    {"z.JPG", "b/c.ARW", "a.dng", "a.jpg", "m/y.jpeg", "m/x.jpg"},
                    {},
                    {"a.dng", "b/c.ARW", "m/x.jpg", "m/y.jpeg", "z.JPG"},
                    {"a.dng=a.jpg"}},
        PairingCase{
            "NestedPair", {"d/e/IMG_2.nef", "d/e/IMG_2.jpg"}, {}, {"d/e/IMG_2.nef"}, {"d/e/IMG_2.nef=d/e/IMG_2.jpg"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The scan and the check of a single file must agree on size, time and hash, or an unchanged file
// would look changed when one is compared with the other.
TEST(FileScannerTest, RecordsTheSameIdentityAsASingleFileCheck)
{
    TempDir dir("scan-identity");
    std::string big(300'000, 'x');
    // Every seventh byte holds its offset modulo 251, so the content varies along the file: offset
    // 7 holds 7 and offset 252 holds 1. The other bytes stay 'x'.
    for (std::size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>(i % 251);
    writeFile(dir / "day" / "IMG_1.CR2", big);
    writeFile(dir / "solo.jpg", "jpeg bytes");

    const ScanResult result = scanOK(dir.path());
    ASSERT_EQ(result.files.size(), 2u);
    for (const auto &file : result.files) {
        auto identity = readSourceIdentity(file.sourcePath, dir.path());
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(file.fileSize, identity->size);
        EXPECT_EQ(file.modifiedAt, identity->modifiedAt);
        EXPECT_EQ(file.hashShort, identity->hashShort);
        EXPECT_EQ(file.hashShort.size(), 32);
    }
    const DiscoveredFile &raw = result.files[0];
    EXPECT_EQ(raw.sourcePath, dir / "day" / "IMG_1.CR2");
    EXPECT_EQ(raw.relativePath, QStringLiteral("day/IMG_1.CR2"));
    EXPECT_EQ(raw.filename, QStringLiteral("IMG_1.CR2"));
    // The extension is given in lower case, while the file name and the paths keep the case they
    // have on disk.
    EXPECT_EQ(raw.fileExtension, QStringLiteral("cr2"));
    // "jpeg bytes" is 10 bytes long, so the total covers the RAW and the JPEG that stands alone.
    EXPECT_EQ(result.totalBytes, 300'000 + 10);
    EXPECT_EQ(result.jpegFiles().size(), 1u);
    EXPECT_EQ(result.jpegFiles()[0].relativePath, QStringLiteral("solo.jpg"));
}

// Pins the exact input of the hash for a tiny file: its size in decimal, a bar, then its bytes,
// which gives "3|abc" for three bytes. Changing this form changes the fingerprint of files that
// were already recorded.
TEST(FileScannerTest, TheFingerprintIsTheShortHashOfTheSizeAndTheSamples)
{
    TempDir dir("scan-fingerprint");
    writeFile(dir / "A.CR2", "abc");
    const ScanResult result = scanOK(dir.path());
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_EQ(result.files[0].hashShort, shortHash(QByteArrayView("3|abc")));
}

TEST(FileScannerTest, SkipsHiddenItemsWorkingFoldersAndLinksAndCountsTheRest)
{
    TempDir dir("scan-skips");
    TempDir outside("scan-outside");
    writeFile(outside / "OUT.CR2", "outside");
    writeFile(dir / "keep" / "A.CR2", "a");
    writeFile(dir / "keep" / ".hidden.CR2", "hidden file");
    writeFile(dir / ".cache" / "B.CR2", "in hidden folder");
    writeFile(dir / ".Quillmere" / "previews" / "C.jpg", "working folder");
    writeFile(dir / "deep" / "x" / ".Quillmere" / "D.CR2", "nested working folder");
    writeFile(dir / "clip.mov", "movie");
    writeFile(dir / "README", "no extension");
    writeFile(dir / "orphan.xmp", "<x/>");
    writeFile(dir / "keep" / "A.XMP", "<x/>");
    // The links lead to a folder outside, a file outside and a file already in the tree. Following
    // the last would list A.CR2 twice, and following the others would leave the root.
    fs::create_directory_symlink(outside.path(), dir / "linked-folder");
    fs::create_symlink(outside / "OUT.CR2", dir / "linked.CR2");
    fs::create_symlink(dir / "keep" / "A.CR2", dir / "inside-link.CR2");
    // A pipe with a photograph's extension must be recognised by its file type, since opening it
    // for reading in the ordinary way would block until a writer came.
    ASSERT_EQ(::mkfifo((dir / "pipe.CR2").c_str(), 0600), 0);

    const ScanResult result = scanOK(dir.path());
    EXPECT_EQ(relativePaths(result), std::vector<std::string>{"keep/A.CR2"});
    EXPECT_EQ(result.foldersScanned, 3);     // keep, deep, deep/x
    EXPECT_EQ(result.skippedHiddenCount, 4); // .hidden.CR2, .cache, .Quillmere, deep/x/.Quillmere
    // These are clip.mov and README. The links and the pipe raise no counter and leave no issue.
    EXPECT_EQ(result.unsupportedCount, 2);
    // Both XMP files count, orphan.xmp too, although no photograph goes with it.
    EXPECT_EQ(result.existingXMPCount, 2);
    EXPECT_TRUE(result.issues.empty());
    ASSERT_TRUE(result.files[0].hasXMPSidecar);
    EXPECT_EQ(*result.files[0].xmpSidecarPath, dir / "keep" / "A.XMP");
}

TEST(FileScannerTest, AShootFolderThatIsALinkIsRefusedAndOneBelowALinkIsWalked)
{
    TempDir dir("scan-linked-root");
    writeFile(dir / "real" / "shoot" / "IMG.CR2", "raw");
    fs::create_directory_symlink(dir / "real" / "shoot", dir / "alias");
    fs::create_directory_symlink(dir / "real", dir / "parent");
    // The target does not exist, yet the expected error is still the one for a link, so the root
    // itself has to be examined before its target is looked for.
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    // A trailing "/" would make the kernel follow the link; it is refused the same.
    const std::vector<std::pair<fs::path, fs::path>> links{{dir / "alias", dir / "alias"},
                                                           {fs::path((dir / "alias").native() + "/"), dir / "alias"},
                                                           {dir / "dangling", dir / "dangling"}};
    for (const auto &[link, shown] : links) {
        SCOPED_TRACE(link);
        auto refused = FileScanner::scan(link, {});
        ASSERT_FALSE(refused);
        // The error holds the path just as the caller gave it, trailing "/" included, while its
        // message shows the path without the slash.
        EXPECT_EQ(refused.error(), FileScannerError::rootIsSymbolicLink(link));
        EXPECT_EQ(refused.error().message(), q("Folder is a symbolic link: " + shown.string()));
    }

    // Only the last component counts: a link further up is the caller's path.
    const ScanResult result = scanOK(dir / "parent" / "shoot");
    // The source path keeps "parent" as the caller wrote it and is not resolved to "real".
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_EQ(result.files[0].sourcePath, dir / "parent" / "shoot" / "IMG.CR2");
    EXPECT_EQ(result.files[0].relativePath, QStringLiteral("IMG.CR2"));
}

struct SidecarCase {
    const char *name;
    std::vector<std::string> sidecars;
    std::string expected; // "" for none
};

class SidecarTest : public ::testing::TestWithParam<SidecarCase> {};

// Checks one choice of sidecar three ways: in the scan's result, in the index lookup, and in the
// path that the sync would use. If they disagreed, a rating could be read from one file and
// written to another.
TEST_P(SidecarTest, PicksTheWantedNameFirst)
{
    const SidecarCase &c = GetParam();
    TempDir dir("scan-sidecar");
    writeFile(dir / "IMG_1.CR2", "raw");
    for (const auto &s : c.sidecars)
        writeFile(dir / s, "<x/>");

    const ScanResult result = scanOK(dir.path());
    ASSERT_EQ(result.files.size(), 1u);
    const DiscoveredFile &raw = result.files[0];
    EXPECT_EQ(raw.hasXMPSidecar, !c.expected.empty());
    if (c.expected.empty())
        EXPECT_FALSE(raw.xmpSidecarPath);
    else
        EXPECT_EQ(raw.xmpSidecarPath, dir / c.expected);

    // The sync's own lookup agrees with the walk.
    const SidecarIndex index = FileScanner::sidecarIndex({dir / "IMG_1.CR2"});
    EXPECT_EQ(FileScanner::indexedSidecar(dir / "IMG_1.CR2", index),
              c.expected.empty() ? std::nullopt : std::optional<fs::path>(dir / c.expected));
    // Without an existing sidecar, indexedSidecar gives nothing, but sidecarPath still gives a
    // path, the base name with ".xmp", so IMG_1.CR2 leads to IMG_1.xmp.
    EXPECT_EQ(FileScanner::sidecarPath(dir / "IMG_1.CR2", index),
              dir / (c.expected.empty() ? "IMG_1.xmp" : c.expected));
}

// IMG_1.xmp wins over IMG_1.CR2.xmp when both exist. The letter case of the extension may vary, as
// in .Xmp, but that of the base name may not: img_1.xmp does not belong to IMG_1.CR2.
INSTANTIATE_TEST_SUITE_P(Cases, SidecarTest,
                         ::testing::Values(SidecarCase{"None", {}, ""},
                                           SidecarCase{
                                               "BaseBeforeFullName", {"IMG_1.CR2.xmp", "IMG_1.xmp"}, "IMG_1.xmp"},
                                           SidecarCase{"OddCaseByFallback", {"IMG_1.Xmp"}, "IMG_1.Xmp"},
                                           SidecarCase{"FullNameUpperCase", {"IMG_1.CR2.XMP"}, "IMG_1.CR2.XMP"},
                                           SidecarCase{"OtherBaseIgnored", {"IMG_2.xmp", "img_1.xmp"}, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// The XMP file has the JPEG's base name and is counted as existing, but it is not attached,
// because the photograph has no RAW.
TEST(FileScannerTest, JpegOnlyPhotographsNeverGetASidecar)
{
    TempDir dir("scan-jpeg-sidecar");
    writeFile(dir / "IMG_1.JPG", "jpeg");
    writeFile(dir / "IMG_1.xmp", "<x/>");
    const ScanResult result = scanOK(dir.path());
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_FALSE(result.files[0].hasXMPSidecar);
    EXPECT_EQ(result.existingXMPCount, 1);
}

TEST(FileScannerTest, AnEmptyFolderGivesAnEmptyResult)
{
    TempDir dir("scan-empty");
    const ScanResult result = scanOK(dir.path());
    EXPECT_TRUE(result.files.empty());
    EXPECT_TRUE(result.issues.empty());
    // Counts and byte totals do not go below zero, so a sum of zero means that each of them is
    // zero. The root itself is not counted as a scanned folder.
    EXPECT_EQ(result.foldersScanned + result.skippedHiddenCount + result.unsupportedCount + result.existingXMPCount
                  + result.jpegCompanionCount + result.totalBytes,
              0);
}

// The two failures carry different codes, so a caller can tell a folder that is gone from a path
// that leads to a file.
TEST(FileScannerTest, AMissingRootOrAFileAsRootEndsTheWalk)
{
    TempDir dir("scan-root");
    writeFile(dir / "file.CR2", "raw");

    auto missing = FileScanner::scan(dir / "gone", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, FileScannerError::Code::rootDoesNotExist);
    EXPECT_EQ(missing.error().message(), q("Folder does not exist: " + (dir / "gone").string()));

    auto file = FileScanner::scan(dir / "file.CR2", {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, FileScannerError::Code::notADirectory);
    EXPECT_EQ(file.error().message(), q("Not a folder: " + (dir / "file.CR2").string()));
}

TEST(FileScannerTest, CancellationEndsTheWalkWithoutAResult)
{
    TempDir dir("scan-cancel");
    for (int i = 0; i < 20; ++i)
        writeFile(dir / ("IMG_" + std::to_string(i) + ".CR2"), "raw");
    for (int i = 0; i < 5; ++i)
        writeFile(dir / ("solo_" + std::to_string(i) + ".jpg"), "jpg");

    // Cancelled partway through the walk, and partway through the JPEG-only pass.
    for (int allowed : {3, 27}) {
        int asked = 0;
        // The answer turns to yes after the allowed number of questions and stays yes: with 3 the
        // fourth question cancels. With 27 the scan must ask at least 28 times over these 25
        // files, or it would finish and fail the test. The counter is a plain int, so the scan
        // must not ask from several threads at once.
        auto result = FileScanner::scan(dir.path(), {}, {}, [&] { return ++asked > allowed; });
        ASSERT_FALSE(result) << allowed;
        EXPECT_EQ(result.error().code, FileScannerError::Code::cancelled);
        EXPECT_EQ(result.error().message(), QStringLiteral("Scan was cancelled"));
    }
}

// Enough photographs in enough folders that files are fingerprinted ahead of
// the walk: every result still belongs to its own file, in walk order, and a
// walk cancelled anywhere ends cleanly.
TEST(FileScannerTest, ManyPhotographsKeepTheirOwnIdentitiesInWalkOrder)
{
    TempDir dir("scan-many");
    std::vector<std::string> expectedRaw;
    // Each of the 4 folders gets 60 RAWs, 30 companions for the even numbers and 6 JPEGs of their
    // own for every tenth, which makes 240, 120 and 24 in all.
    for (int folder = 0; folder < 4; ++folder) {
        const std::string name = "card" + std::to_string(folder);
        for (int i = 0; i < 60; ++i) {
            // Starting at 1000 keeps the numbers at four digits, so the order of creation is also
            // the sorted order and expectedRaw needs no sorting.
            const std::string base = "IMG_" + std::to_string(1000 + i);
            // Sizes on both sides of the one-sample limit.
            std::string bytes(static_cast<std::size_t>(1 + (i * 7919 + folder * 104729) % 140'000), '\0');
            // Byte 0 holds i, so files of one folder differ from their first byte, and files of
            // the same number in different folders differ in size: the first is 1 byte in card0
            // and 104,730 in card1. A fingerprint or size handed to the wrong file would therefore
            // show up below.
            for (std::size_t k = 0; k < bytes.size(); k += 97)
                bytes[k] = static_cast<char>(k + static_cast<std::size_t>(i));
            writeFile(dir / name / (base + ".CR2"), bytes);
            expectedRaw.push_back(name + "/" + base + ".CR2");
            if (i % 2 == 0)
                writeFile(dir / name / (base + ".JPG"), "companion " + base);
            // The "solo_" prefix gives a base name that no RAW has, so these JPEGs stay unpaired.
            if (i % 10 == 0)
                writeFile(dir / name / ("solo_" + base + ".jpg"), "solo " + base);
        }
    }
    std::vector<std::pair<QString, qint64>> calls;
    auto result =
        FileScanner::scan(dir.path(), {}, [&](const QString &name, qint64 found) { calls.emplace_back(name, found); });
    ASSERT_TRUE(result);
    ASSERT_EQ(result->files.size(), 240u + 24u);
    std::vector<std::string> paths = relativePaths(*result);
    // RAWs come first in walk order, and the 24 JPEGs without a RAW follow, sorted by path.
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 240), expectedRaw);
    EXPECT_TRUE(std::is_sorted(paths.begin() + 240, paths.end()));
    EXPECT_EQ(result->jpegCompanionCount, 120);
    for (const DiscoveredFile &file : result->files) {
        auto identity = readSourceIdentity(file.sourcePath, dir.path());
        ASSERT_TRUE(identity.has_value()) << file.sourcePath;
        EXPECT_EQ(file.fileSize, identity->size) << file.sourcePath;
        EXPECT_EQ(file.modifiedAt, identity->modifiedAt) << file.sourcePath;
        EXPECT_EQ(file.hashShort, identity->hashShort) << file.sourcePath;
        EXPECT_EQ(file.filename.toStdString(), file.sourcePath.filename().native());
    }
    // One report per folder and per photograph, counting up as they are added.
    ASSERT_EQ(calls.size(), 4u + 264u);
    qint64 last = 0;
    for (const auto &[name, found] : calls) {
        // A folder's report repeats the count so far and a photograph's raises it by one. Over 268
        // reports the count must reach 264 without a jump or a step back.
        EXPECT_TRUE(found == last || found == last + 1) << name.toStdString();
        last = found;
    }
    EXPECT_EQ(last, 264);

    // The points range from the very first question, with 0 allowed, to late in the scan: 290
    // needs at least 291 questions. Wherever it stops, the scan must give the cancelled error and
    // no partial result.
    for (int allowed : {0, 1, 2, 30, 61, 150, 250, 270, 290}) {
        int asked = 0;
        auto cancelled = FileScanner::scan(dir.path(), {}, {}, [&] { return ++asked > allowed; });
        ASSERT_FALSE(cancelled) << allowed;
        EXPECT_EQ(cancelled.error().code, FileScannerError::Code::cancelled);
    }
}

// What a walk gives, with its progress reports in the order they came.
struct WalkRecord {
    std::vector<std::string> files; // relative path, size, fingerprint, companion, sidecar
    std::vector<std::string> issues;
    std::vector<std::pair<QString, qint64>> calls;
    qint64 companions = 0;
};

// Flattens a scan into strings so that two whole walks can be compared with ==. A "-" stands for a
// missing companion or sidecar, and the modification time is left out.
WalkRecord recordWalk(const fs::path &root)
{
    WalkRecord record;
    auto result =
        FileScanner::scan(root, {}, [&](const QString &name, qint64 found) { record.calls.emplace_back(name, found); });
    EXPECT_TRUE(result.has_value());
    // EXPECT_TRUE lets the function run on, and a failed scan has no files to read, so only the
    // progress reports are returned.
    if (!result)
        return record;
    for (const DiscoveredFile &file : result->files) {
        record.files.push_back(file.relativePath.toStdString() + " " + std::to_string(file.fileSize) + " "
                               + file.hashShort.toStdString() + " "
                               + (file.jpegCompanionPath ? file.jpegCompanionPath->filename().string() : "-") + " "
                               + (file.xmpSidecarPath ? file.xmpSidecarPath->filename().string() : "-"));
    }
    for (const ScanIssue &issue : result->issues)
        record.issues.push_back(issue.path.toStdString() + ": " + issue.message.toStdString());
    record.companions = result->jpegCompanionCount;
    return record;
}

TEST(FileScannerTest, ReadingAheadAcrossFoldersGivesWhatAWalkReadingEachFileInTurnGives)
{
    // More folders than the walk keeps open behind it, some nested, each
    // with RAW files, a pair, a JPEG of its own, a sidecar and a name that
    // is not UTF-8 (an issue met between two RAW files).
    TempDir dir("scan-ahead");
    // Spreads 45 folders over nine days of five cards each: f = 7 becomes day1/card2.
    for (int f = 0; f < 45; ++f) {
        const fs::path folder = dir / ("day" + std::to_string(f / 5)) / ("card" + std::to_string(f % 5));
        for (int i = 0; i < 4; ++i)
            writeFile(folder / ("A" + std::to_string(i) + ".CR2"), "raw " + std::to_string(f * 10 + i));
        // The escape ends at the "." because that is no hexadecimal digit; a digit or a letter
        // from a to f there would be taken into the escape.
        writeFile(folder / std::string("A1\xff.CR2"), "not text");
        writeFile(folder / "P.NEF", "pair " + std::to_string(f));
        writeFile(folder / "P.JPG", "pair jpeg " + std::to_string(f));
        writeFile(folder / "A2.xmp", "<x/>");
        writeFile(folder / ("solo" + std::to_string(f) + ".jpg"), "solo " + std::to_string(f));
    }
    writeFile(dir / "top.ARW", "top");

    const WalkRecord ahead = recordWalk(dir.path());
    // Without helpers both walks would read in turn, and comparing them would prove nothing, so
    // the test stops here.
    ASSERT_GT(ScanWalk::helpersAhead(), 0u) << "this machine reads nothing ahead";
    WalkRecord inTurn;
    {
        // So few descriptors that the walk reads every file itself, in turn.
        testing::DescriptorLimit limit(64);
        // Confirms that the low limit really switches the helpers off; otherwise the second walk
        // would be no independent reference.
        ASSERT_EQ(ScanWalk::helpersAhead(), 0u);
        inTurn = recordWalk(dir.path());
    }
    // Each folder lists A0 to A3, P.NEF and its solo JPEG. P.JPG is folded into P.NEF and the
    // misnamed file becomes an issue, so 45 times 6 plus top.ARW gives 271.
    ASSERT_EQ(ahead.files.size(), 45u * 6 + 1);
    EXPECT_EQ(ahead.companions, 45);
    EXPECT_EQ(ahead.issues.size(), 45u);
    EXPECT_EQ(ahead.files, inTurn.files);
    EXPECT_EQ(ahead.issues, inTurn.issues);
    // The reports must match in order too, so helpers that finish early must not let a later file
    // be announced first.
    EXPECT_EQ(ahead.calls, inTurn.calls);
}

TEST(FileScannerTest, ReportsEachFolderAndPhotographAsItIsFound)
{
    TempDir dir("scan-progress");
    writeFile(dir / "day1" / "A.CR2", "a");
    writeFile(dir / "day1" / "A.JPG", "a jpg");
    writeFile(dir / "solo.jpeg", "solo");

    std::vector<std::pair<QString, qint64>> calls;
    auto result =
        FileScanner::scan(dir.path(), {}, [&](const QString &name, qint64 found) { calls.emplace_back(name, found); });
    ASSERT_TRUE(result);
    // The folder is reported with the count still at 0. A.JPG gets no report because it is a
    // companion, and solo.jpeg comes last, after the RAWs.
    const std::vector<std::pair<QString, qint64>> expected{
        {QStringLiteral("day1"), 0}, {QStringLiteral("A.CR2"), 1}, {QStringLiteral("solo.jpeg"), 2}};
    EXPECT_EQ(calls, expected);
}

TEST(FileScannerTest, AFolderThatCannotBeOpenedBecomesAnIssueAndTheWalkGoesOn)
{
    TempDir dir("scan-unopenable");
    writeFile(dir / "a" / "b" / "c" / "d" / "e" / "f" / "DEEP.CR2", "deep");
    writeFile(dir / "z" / "B.CR2", "b");
    ScanResult result;
    {
        // Enough for the root and a few levels, not for all six.
        testing::DescriptorLimit limit(5);
        result = scanOK(dir.path());
    }
    // z/B.CR2 can only be read if the descriptors held along the failed branch are given back
    // before the walk reaches z.
    EXPECT_EQ(relativePaths(result), std::vector<std::string>{"z/B.CR2"});
    ASSERT_EQ(result.issues.size(), 1u);
    // The level at which descriptors run out depends on how many the process already holds, so
    // a/b/c or any folder below it is accepted.
    EXPECT_TRUE(result.issues[0].path.startsWith(q((dir / "a" / "b" / "c").string())))
        << result.issues[0].path.toStdString();
    EXPECT_TRUE(result.issues[0].message.contains(QStringLiteral("EMFILE"))) << result.issues[0].message.toStdString();
}

struct NameCase {
    const char *name;
    std::string file;  // its bytes
    std::string shown; // the name as a skipped item shows it; "" when it is valid and listed
};

class NameTest : public ::testing::TestWithParam<NameCase> {};

// A valid name must come through unchanged. An invalid one must leave a single issue, and the
// photograph beside it must still be listed.
TEST_P(NameTest, ANameThatIsNotUTF8IsASkippedItemShownWithItsBytesEscaped)
{
    const NameCase &c = GetParam();
    TempDir dir("scan-names");
    writeFile(dir / c.file, "photograph");
    writeFile(dir / "keep.CR2", "kept");

    const ScanResult result = scanOK(dir.path());
    if (c.shown.empty()) {
        EXPECT_TRUE(result.issues.empty());
        ASSERT_EQ(result.files.size(), 2u);
        const auto found = std::find_if(result.files.begin(), result.files.end(),
                                        [&](const DiscoveredFile &f) { return f.sourcePath == dir / c.file; });
        ASSERT_NE(found, result.files.end());
        EXPECT_EQ(found->filename, QString::fromUtf8(c.file.data(), static_cast<qsizetype>(c.file.size())));
        // Turning the name back into bytes must give the original; a lossy conversion would have
        // put replacement characters in it.
        EXPECT_EQ(found->filename.toUtf8().toStdString(), c.file);
        return;
    }
    EXPECT_EQ(relativePaths(result), std::vector<std::string>{"keep.CR2"});
    // The check of the name comes before the sorting by extension, so even a misnamed .mov or .xmp
    // file raises neither of these counters.
    EXPECT_EQ(result.unsupportedCount + result.existingXMPCount, 0);
    ASSERT_EQ(result.issues.size(), 1u);
    EXPECT_EQ(result.issues[0].kind, ScanIssue::Kind::skipped);
    EXPECT_EQ(result.issues[0].path.toStdString(), dir.path().native() + "/" + c.shown);
    EXPECT_EQ(result.issues[0].message.toStdString(),
              "Skipped: the file name " + c.shown + " is not valid UTF-8. Rename it to include it in the shoot.");
    // A skipped name does not make the scan incomplete: the walk saw the item and knows why it was
    // left out.
    EXPECT_TRUE(result.sawEverything());
}

// Only the invalid bytes are escaped, in upper-case hexadecimal, so a valid letter before a stray
// byte stays readable. The bytes C0 AF would be an overlong "/", ED A0 80 a surrogate and F4 90 80
// 80 the value 0x110000, one past the end of Unicode; UTF-8 allows none of them.
INSTANTIATE_TEST_SUITE_P(Cases, NameTest,
                         ::testing::Values(NameCase{"TwoByteLetter", "caf\xc3\xa9.CR2", ""},
                                           NameCase{"ThreeByteSign", "\xe2\x82\xac.jpg", ""},
                                           NameCase{"FourByteSymbol", "\xf0\x9f\x93\xb7.dng", ""},
                                           NameCase{"LoneContinuation", "a\x80.CR2", "a\\x80.CR2"},
                                           NameCase{"Overlong", "\xc0\xaf.CR2", "\\xC0\\xAF.CR2"},
                                           NameCase{"Surrogate", "\xed\xa0\x80.CR2", "\\xED\\xA0\\x80.CR2"},
                                           NameCase{"BeyondUnicode", "\xf4\x90\x80\x80.CR2",
                                                    "\\xF4\\x90\\x80\\x80.CR2"},
                                           NameCase{"CutShort", "x\xe2\x82.jpg", "x\\xE2\\x82.jpg"},
                                           NameCase{"Latin1", "\xe9t\xe9.jpg", "\\xE9t\\xE9.jpg"},
                                           NameCase{"ValidThenNot", "\xc3\xa9\xff.xmp", "\xc3\xa9\\xFF.xmp"},
                                           NameCase{"InTheExtension", "a.CR\xff", "a.CR\\xFF"},
                                           NameCase{"Unsupported", "clip\xfe.mov", "clip\\xFE.mov"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FileScannerTest, NothingBelowAFolderWhoseNameIsNotUTF8IsEntered)
{
    TempDir dir("scan-bad-folder");
    writeFile(dir / "day\xff" / "IMG_1.CR2", "raw");
    writeFile(dir / "day\xff" / "inner" / "IMG_2.CR2", "raw");
    // A valid folder whose name is the start of the bad one must still be walked as usual.
    writeFile(dir / "day" / "IMG_1.CR2", "raw");

    std::vector<QString> reported;
    auto result = FileScanner::scan(dir.path(), {}, [&](const QString &name, qint64) { reported.push_back(name); });
    ASSERT_TRUE(result);
    EXPECT_EQ(relativePaths(*result), std::vector<std::string>{"day/IMG_1.CR2"});
    // The misnamed folder is neither counted nor reported as progress, and its whole subtree gives
    // one issue instead of one for each photograph.
    EXPECT_EQ(result->foldersScanned, 1);
    EXPECT_EQ(reported, (std::vector<QString>{QStringLiteral("day"), QStringLiteral("IMG_1.CR2")}));
    ASSERT_EQ(result->issues.size(), 1u);
    EXPECT_EQ(result->issues[0].kind, ScanIssue::Kind::skipped);
    EXPECT_EQ(result->issues[0].path.toStdString(), dir.path().native() + "/day\\xFF");
    EXPECT_EQ(result->issues[0].message.toStdString(),
              "Skipped with everything in it: the folder name day\\xFF is not valid UTF-8. Rename it to include it "
              "in the shoot.");
}

TEST(FileScannerTest, TheSyncsSidecarIndexHoldsNoNameThatIsNotUTF8)
{
    TempDir dir("scan-bad-sidecar");
    writeFile(dir / "IMG_1.CR2", "raw");
    writeFile(dir / "IMG_1.xmp", "<x/>");
    writeFile(dir / "IMG_1\xff.xmp", "<x/>");
    writeFile(dir / "\xff.xmp", "<x/>");
    const SidecarIndex index = FileScanner::sidecarIndex({dir / "IMG_1.CR2"});
    // Both misnamed sidecars are left out, so the one entry lists IMG_1.xmp alone and the sync
    // cannot pick a path that it could not show as text.
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index.begin()->second, std::vector<fs::path>{dir / "IMG_1.xmp"});
}

// The folder is tidied as text, so "/a/b/./c/../" becomes "/a/b", and a bar separates it from the
// name. Only the last extension is dropped: IMG.1.cr2.xmp keeps "IMG.1.cr2", and a name without an
// extension stays whole.
TEST(FileScannerTest, PairingKeyIsTheStandardisedFolderAndTheBaseName)
{
    EXPECT_EQ(FileScanner::pairingKey("/a/b/./c/../IMG_0001.CR2"), "/a/b|IMG_0001");
    EXPECT_EQ(FileScanner::pairingKey("/a/IMG.1.cr2.xmp"), "/a|IMG.1.cr2");
    EXPECT_EQ(FileScanner::pairingKey("/a/README"), "/a|README");
}

} // namespace
} // namespace quillmere
