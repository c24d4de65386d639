/*
 * Checks the search for the largest JPEG embedded in a TIFF-based RAW file. Each test lays out a
 * file byte by byte with TIFFWriter, writes it to a temporary folder and asks for its largest
 * picture. The search walks the directories from the first one along next links and SubIFD lists,
 * gathers JPEG ranges as candidates, then reads and decodes them within fixed limits. Many tests
 * come in pairs, one value at a limit and one just past it, so that a limit moved by one is
 * noticed.
 */
#include "previews/TIFFEmbeddedPreview.h"

#include "files/CancelToken.h"
#include "fixtures/TIFFWriter.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// Uses the default test pattern, whose coloured quadrants let a test tell which part of the
// picture, and which picture, it is looking at.
std::string jpegOf(int width, int height, std::optional<int> orientation = std::nullopt)
{
    TestJPEG spec;
    spec.width = width;
    spec.height = height;
    spec.orientation = orientation;
    return makeJPEG(spec);
}

// A file whose first IFD holds one JPEG (and optional extra entries).
TIFFWriter singleJPEG(const std::string &jpeg, std::vector<TIFFEntry> extra = {})
{
    TIFFWriter tiff;
    // The JPEG goes in first because its directory entries need the offset it landed at. The
    // header is pointed at the directory last, once that has an offset too.
    const auto at = tiff.append(jpeg);
    auto entries = TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size()));
    entries.insert(entries.end(), extra.begin(), extra.end());
    tiff.setFirstIFD(tiff.addIFD(entries));
    return tiff;
}

// The folder must be declared before the root, which opens it. Each call of largest overwrites the
// same file, so a test can try several layouts in turn. The default size of 4000 is larger than
// the test pictures, which are not scaled up, so results keep their own size.
struct TIFFWalkTest : ::testing::Test {
    TempDir dir{"quillmere-tiff"};
    ShootRoot root = ShootRoot::open(dir.path()).value();
    std::optional<QImage> largest(const TIFFWriter &tiff, int size = 4000, std::optional<int> orientation = {})
    {
        tiff.write(dir / "file.nef");
        return TIFFEmbeddedPreview::largestImage(root, dir / "file.nef", size, orientation);
    }
};

} // namespace

TEST_F(TIFFWalkTest, FindsTheEmbeddedJPEGAtTheRequestedSize)
{
    auto image = largest(singleJPEG(jpegOf(400, 300)), 200);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(200, 150));
    EXPECT_TRUE(closeColour(image->pixelColor(10, 10), quadrantColour(0.1, 0.1)));
}

TEST_F(TIFFWalkTest, BigEndianFilesAreRead)
{
    // The first argument selects the byte order, and false writes the file big-endian. The rest
    // matches the little-endian layout used elsewhere.
    TIFFWriter tiff(false);
    const std::string jpeg = jpegOf(64, 48);
    const auto at = tiff.append(jpeg);
    tiff.setFirstIFD(tiff.addIFD(TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size()))));
    EXPECT_TRUE(largest(tiff));
}

TEST_F(TIFFWalkTest, NonTIFFShortAndBigTIFFFilesGiveNothing)
{
    // Starts with the right byte-order mark but ends before the eight-byte header is complete.
    writeFile(dir / "short.nef", "II*\0abc");
    EXPECT_FALSE(TIFFEmbeddedPreview::largestImage(root, dir / "short.nef", 100, {}));
    writeFile(dir / "plain.nef", jpegOf(64, 48));
    EXPECT_FALSE(TIFFEmbeddedPreview::largestImage(root, dir / "plain.nef", 100, {}));

    // Version 43 marks a BigTIFF, where a classic file has 42. The directory and the JPEG are
    // otherwise in order, so the version number alone makes the search refuse it.
    TIFFWriter big(true, 43);
    const std::string jpeg = jpegOf(64, 48);
    const auto at = big.append(jpeg);
    big.setFirstIFD(big.addIFD(TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size()))));
    EXPECT_FALSE(largest(big));
}

TEST_F(TIFFWalkTest, ZeroSizeAndSymbolicLinksGiveNothing)
{
    singleJPEG(jpegOf(64, 48)).write(dir / "real.nef");
    EXPECT_FALSE(TIFFEmbeddedPreview::largestImage(root, dir / "real.nef", 0, {}));
    // The link leads to a good file inside the same root and is refused all the same. The last
    // check reads that file directly to show that nothing else was wrong with it.
    std::filesystem::create_symlink(dir / "real.nef", dir / "link.nef");
    EXPECT_FALSE(TIFFEmbeddedPreview::largestImage(root, dir / "link.nef", 100, {}));
    EXPECT_TRUE(TIFFEmbeddedPreview::largestImage(root, dir / "real.nef", 100, {}));
}

TEST_F(TIFFWalkTest, OrientationOfTheCallerTheIFDAndTheFirstIFD)
{
    // The caller's orientation when the file says nothing.
    auto turned = largest(singleJPEG(jpegOf(80, 40)), 4000, 6);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->size(), QSize(40, 80));

    // A preview IFD without Orientation takes the first IFD's; 9 is ignored.
    for (auto [first, own, expected] : {std::tuple{6, 0, QSize(40, 80)}, std::tuple{6, 9, QSize(40, 80)},
                                        std::tuple{1, 8, QSize(40, 80)}, std::tuple{6, 1, QSize(80, 40)}}) {
        // Each row gives the first directory's orientation, the preview's own (0 for no entry) and
        // the expected size. A valid own value wins: 8 turns the picture although the first says
        // 1, and 1 keeps it at 80 x 40 although the first says 6.
        TIFFWriter tiff;
        const std::string jpeg = jpegOf(80, 40);
        const auto at = tiff.append(jpeg);
        auto entries = TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size()));
        if (own)
            entries.push_back({274, 3, {std::uint32_t(own)}});
        const auto preview = tiff.addIFD(entries);
        // The first directory holds nothing but its orientation and links on to the preview, so
        // the two values cannot be mixed up.
        tiff.setFirstIFD(tiff.addIFD({{274, 3, {std::uint32_t(first)}}}, preview));
        auto image = largest(tiff);
        ASSERT_TRUE(image) << first << " " << own;
        EXPECT_EQ(image->size(), expected) << first << " " << own;
    }
}

TEST_F(TIFFWalkTest, LoopsEndAndOnlyThirtyTwoIFDsAreVisited)
{
    TIFFWriter loop;
    const std::string jpeg = jpegOf(64, 48);
    const auto at = loop.append(jpeg);
    // The entry is filler, so this directory offers no picture. It is written without a link
    // because b has no offset yet; setNext closes the circle afterwards.
    const auto a = loop.addIFD({{1, 4, {0}}});
    const auto b = loop.addIFD(TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size())), a);
    loop.setNext(a, b);
    loop.setFirstIFD(a);
    EXPECT_TRUE(largest(loop));

    for (auto [jpegAt, found] : {std::pair{31, true}, std::pair{32, false}}) {
        // The chain has 40 directories and one JPEG. At index 31 it sits in the thirty-second
        // directory, the last one visited; at index 32 it is one too far.
        TIFFWriter chain;
        const auto bytes = chain.append(jpeg);
        std::uint32_t next = 0;
        // Built backwards: IFD index 39 first, so each links to the one after it.
        for (int i = 39; i >= 0; --i) {
            std::vector<TIFFEntry> entries{{1, 4, {std::uint32_t(i)}}};
            if (i == jpegAt)
                entries = TIFFWriter::jpegEntries(bytes, std::uint32_t(jpeg.size()));
            next = chain.addIFD(entries, next);
        }
        // After the loop, next holds the offset of index 0, written last.
        chain.setFirstIFD(next);
        EXPECT_EQ(largest(chain).has_value(), found) << jpegAt;
    }
}

TEST_F(TIFFWalkTest, FirstIFDInsideTheHeaderGivesNothing)
{
    TIFFWriter tiff = singleJPEG(jpegOf(64, 48));
    // Offset 4 lies within the eight-byte header, where no directory can start.
    tiff.setFirstIFD(4);
    EXPECT_FALSE(largest(tiff));
}

TEST_F(TIFFWalkTest, OversizedDirectoriesAreSkippedWithTheirLinks)
{
    for (auto [entries, found] : {std::pair{1024, true}, std::pair{1025, false}}) {
        TIFFWriter tiff;
        const std::string jpeg = jpegOf(64, 48);
        const auto at = tiff.append(jpeg);
        // The big directory carries the JPEG and links to a second one that does too.
        const auto second = tiff.addIFD(TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size())));
        std::vector<TIFFEntry> list = TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size()));
        // The second directory can be reached in two ways, by this SubIFD entry and by the next
        // link. With 1025 entries neither may be followed, or its JPEG would be found.
        list.push_back({330, 4, {second}});
        while (int(list.size()) < entries)
            list.push_back({1, 4, {0}});
        tiff.setFirstIFD(tiff.addIFD(list, second));
        EXPECT_EQ(largest(tiff).has_value(), found) << entries;
    }
}

TEST_F(TIFFWalkTest, SubIFDListsUpToThirtyTwoValues)
{
    for (auto [values, found] : {std::pair{32, true}, std::pair{33, false}}) {
        TIFFWriter tiff;
        const std::string jpeg = jpegOf(64, 48);
        const auto at = tiff.append(jpeg);
        const auto preview = tiff.addIFD(TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size())));
        // The other values point at offset 2, inside the header, and lead nowhere. The one usable
        // offset comes first, so with 33 values a miss means the whole list was dropped and not
        // just its end.
        std::vector<std::uint32_t> offsets(values, 2);
        offsets[0] = preview;
        tiff.setFirstIFD(tiff.addIFD({{330, 13, offsets}}));
        EXPECT_EQ(largest(tiff).has_value(), found) << values;
    }
}

TEST_F(TIFFWalkTest, JPEGRangesOutsideTheLimitsGiveNoCandidate)
{
    const std::string jpeg = jpegOf(64, 48);
    // The directory first (30 bytes at offset 8), the JPEG as the file's last bytes.
    for (auto [delta, found] : {std::pair{0u, true}, std::pair{1u, false}}) {
        TIFFWriter tiff;
        // A directory of two entries takes 2 + 2 x 12 + 4 = 30 bytes, so the JPEG starts at 8 + 30
        // = 38. With a delta of 1 the range ends one byte past the end of the file.
        tiff.setFirstIFD(tiff.addIFD(TIFFWriter::jpegEntries(38, std::uint32_t(jpeg.size()) + delta)));
        ASSERT_EQ(tiff.append(jpeg), 38u);
        EXPECT_EQ(largest(tiff).has_value(), found) << delta;
    }
    // Three bytes are too few for a JPEG, and 33,554,433 is one more than 32 MiB.
    for (std::uint32_t length : {3u, 33'554'433u}) {
        TIFFWriter tiff;
        const auto at = tiff.append(jpeg);
        tiff.reserve(33'554'440); // room enough that only the length limit refuses it
        tiff.setFirstIFD(tiff.addIFD(TIFFWriter::jpegEntries(at, length)));
        EXPECT_FALSE(largest(tiff)) << length;
    }
    TIFFWriter noLength;
    const auto at = noLength.append(jpeg);
    // Tag 513 gives the offset of the JPEG. Without the matching length the range is unknown, so
    // there is no candidate.
    noLength.setFirstIFD(noLength.addIFD({{513, 4, {at}}}));
    EXPECT_FALSE(largest(noLength));
}

TEST_F(TIFFWalkTest, TruncatedJPEGIsNotDecoded)
{
    std::string jpeg = jpegOf(64, 48);
    // The cut comes before the directory is written, so the recorded length matches the bytes that
    // are left. The range is valid; the picture inside it is not complete.
    jpeg.resize(jpeg.size() - 40);
    EXPECT_FALSE(largest(singleJPEG(jpeg)));
}

TEST_F(TIFFWalkTest, LargestByPixelsAndOnEqualAreasTheLongerInBytes)
{
    TIFFWriter tiff;
    TestJPEG red;
    red.width = 64;
    red.height = 48;
    red.pattern = TestJPEG::Pattern::flatGrey;
    const std::string small = jpegOf(32, 24);
    const std::string plain = jpegOf(64, 48);
    // Both larger pictures measure 64 x 48. The padding makes this one 5,000 bytes longer than the
    // other without changing its pixels.
    const std::string longer = paddedJPEG(makeJPEG(red), plain.size() + 5'000);
    const auto a = tiff.append(small);
    const auto b = tiff.append(plain);
    const auto c = tiff.append(longer);
    const auto ifdC = tiff.addIFD(TIFFWriter::jpegEntries(c, std::uint32_t(longer.size())));
    const auto ifdB = tiff.addIFD(TIFFWriter::jpegEntries(b, std::uint32_t(plain.size())), ifdC);
    // The walk meets the small picture first, then the plain one, then the longer one. Keeping the
    // first of two equal areas would return the plain one.
    tiff.setFirstIFD(tiff.addIFD(TIFFWriter::jpegEntries(a, std::uint32_t(small.size())), ifdB));
    auto image = largest(tiff);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(64, 48));
    const QColor centre = image->pixelColor(5, 5);
    // At this spot the plain picture has a quadrant's colour, while grey has nearly equal
    // channels. The margin of 10 allows for JPEG loss.
    EXPECT_LT(std::abs(centre.red() - centre.green()), 10) << "the grey, longer JPEG wins the tie";
}

TEST_F(TIFFWalkTest, ReadBudgetSkipsWhatNoLongerFits)
{
    constexpr std::size_t MiB = 1024 * 1024;
    // 30 + 30 MiB of bytes that do not decode, then a 10 MiB JPEG that would
    // win on size but no longer fits the 64 MiB budget, then a 3 MiB one that does.
    const std::string big = paddedJPEG(jpegOf(200, 150), 10 * MiB);
    // After 60 MiB of junk, 10 more would make 70, but 3 make 63 and still fit. A candidate that
    // is too large is passed over and does not end the search.
    const std::string fits = paddedJPEG(jpegOf(100, 75), 3 * MiB);
    TIFFWriter tiff;
    const auto junkA = tiff.reserve(30 * MiB);
    const auto junkB = tiff.reserve(30 * MiB);
    const auto bigAt = tiff.append(big);
    const auto fitsAt = tiff.append(fits);
    // Built from the end of the chain to its start, since each directory needs the offset of the
    // next. The walk then meets junk, junk, the big JPEG and the small one.
    auto d = tiff.addIFD(TIFFWriter::jpegEntries(fitsAt, std::uint32_t(fits.size())));
    auto c = tiff.addIFD(TIFFWriter::jpegEntries(bigAt, std::uint32_t(big.size())), d);
    auto b = tiff.addIFD(TIFFWriter::jpegEntries(junkB, std::uint32_t(30 * MiB)), c);
    // Each junk range stays under the 32 MiB limit for a single JPEG, so it is read and uses up
    // budget although nothing comes of it.
    tiff.setFirstIFD(tiff.addIFD(TIFFWriter::jpegEntries(junkA, std::uint32_t(30 * MiB)), b));
    auto image = largest(tiff);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(100, 75));
}

TEST_F(TIFFWalkTest, CancellationAfterADecodeStillGivesNothing)
{
    TIFFWriter tiff;
    const std::string first = paddedJPEG(jpegOf(64, 48), 20'000);
    const std::string second = jpegOf(32, 24);
    const auto a = tiff.append(first);
    const auto b = tiff.append(second);
    const auto ifdB = tiff.addIFD(TIFFWriter::jpegEntries(b, std::uint32_t(second.size())));
    tiff.setFirstIFD(tiff.addIFD(TIFFWriter::jpegEntries(a, std::uint32_t(first.size())), ifdB));
    tiff.write(dir / "two.nef");
    // Polls: before the walk, one per directory (2), then one per candidate:
    // the fifth poll comes after the first candidate was decoded.
    int polls = 0;
    // Four polls pass before the first candidate is decoded. The fifth says stop, and the picture
    // already in hand must be dropped instead of returned as the largest.
    auto image = TIFFEmbeddedPreview::largestImage(root, dir / "two.nef", 100, {}, [&polls] { return ++polls >= 5; });
    EXPECT_FALSE(image);
    CancelToken token;
    // The same file with a token that is not cancelled gives its picture, so the empty results
    // around this line come from cancellation and not from the file.
    EXPECT_TRUE(TIFFEmbeddedPreview::largestImage(root, dir / "two.nef", 100, {}, token));
    token.cancel();
    EXPECT_FALSE(TIFFEmbeddedPreview::largestImage(root, dir / "two.nef", 100, {}, token));
}

TEST(TIFFReadInteger, BothByteOrders)
{
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
    // The arguments after the bytes are the offset, the number of bytes and whether the lowest
    // byte comes first. Bytes 01 02 read as 0x0201 in little-endian order and as 0x0102 in
    // big-endian order.
    EXPECT_EQ(TIFFEmbeddedPreview::readInteger(bytes, 0, 2, true), 0x0201u);
    EXPECT_EQ(TIFFEmbeddedPreview::readInteger(bytes, 0, 2, false), 0x0102u);
    EXPECT_EQ(TIFFEmbeddedPreview::readInteger(bytes, 0, 4, true), 0x04030201u);
    EXPECT_EQ(TIFFEmbeddedPreview::readInteger(bytes, 0, 4, false), 0x01020304u);
}
