/*
 * Checks how the focus point is read from generated Sony ARW files and turned into a focus box. A
 * test alters an ARWSpec, buildARW makes the bytes, and readSonyFocusLocation reads them from a
 * temporary file; anything doubtful must give an empty result and not a guess. The parameterised
 * tests run once for each byte order, so every structural rule is tried in both. The last test
 * starts from a finished reading and follows it through sonyTagDictionary to AFRegion::parse.
 */
#include "ARWFixture.h"

#include "files/ShootRoot.h"
#include "fixtures/TempDir.h"
#include "focus/AFRegion.h"
#include "focus/SonyFocusReader.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::ARWSpec;
using testing::buildARW;
using testing::TempDir;
namespace fs = std::filesystem;

// The result is complete before the temporary folder goes away with this function. The name is a
// parameter because the extension decides whether the file is read.
std::optional<SonyFocusLocation> readSpec(const ARWSpec &spec, const std::string &name = "DSC00001.ARW")
{
    TempDir dir;
    testing::writeFile(dir / name, buildARW(spec));
    return readSonyFocusLocation(dir / name);
}

// The order is pixel size, reference size, focus point, frame. The two sizes are equal in most
// cases here, so a swap would easily go unnoticed.
SonyFocusLocation expected(std::int64_t w, std::int64_t h, std::int64_t rw, std::int64_t rh, std::int64_t x,
                           std::int64_t y, std::optional<std::array<std::int64_t, 3>> frame = {})
{
    return SonyFocusLocation{w, h, rw, rh, x, y, frame};
}

// The parameter is true for big-endian files. Tests take their starting spec from here, so that
// the byte order is not forgotten.
class SonyFocusReaderTest : public ::testing::TestWithParam<bool> {
protected:
    ARWSpec spec() const
    {
        ARWSpec s;
        s.bigEndian = GetParam();
        return s;
    }
};

TEST_P(SonyFocusReaderTest, ReadsTheFocusLocationAndPixelSize)
{
    EXPECT_EQ(readSpec(spec()), expected(6000, 4000, 6000, 4000, 3000, 2000));
}

TEST_P(SonyFocusReaderTest, TableOfStructures)
{
    struct Case {
        const char *name;
        std::function<void(ARWSpec &)> change;
        std::optional<SonyFocusLocation> result;
    };
    // What an unchanged spec gives. A case that expects it shows that its change was tolerated or
    // that a doubtful optional part was dropped.
    const auto base = expected(6000, 4000, 6000, 4000, 3000, 2000);
    const std::vector<Case> cases = {
        {"mixed-case make", [](ARWSpec &s) { s.make = "Sony"; }, base},
        {"make with a trailing space", [](ARWSpec &s) { s.make = "SONY "; }, base},
        {"make count 65", [](ARWSpec &s) { s.makeCount = 65; }, std::nullopt},
        {"another maker", [](ARWSpec &s) { s.make = "NIKON"; }, std::nullopt},
        {"a make byte above 127", [](ARWSpec &s) { s.make = "SONY\xC3"; }, std::nullopt},
        {"maker-note directory of 0 entries", [](ARWSpec &s) { s.makerNoteEntryCount = 0; }, std::nullopt},
        {"maker-note directory of 513 entries",
         [](ARWSpec &s) {
             s.makerNoteEntryCount = 513;
             // A TIFF directory entry takes 12 bytes, so the padding makes room for all 513 and
             // the note does not end early. The count alone is then the reason for refusal; 512 is
             // the last one accepted.
             s.makerNotePadding = 12 * 513 + 16;
         },
         std::nullopt},
        {"maker-note directory of 512 entries, the rest zero entries",
         [](ARWSpec &s) {
             s.makerNoteEntryCount = 512;
             s.makerNotePadding = 12 * 512 + 16;
         },
         base},
        {"maker note of 1,048,577 bytes",
         [](ARWSpec &s) {
             // The padding is larger than either count, so the note lies within the file and only
             // the limit of 1,048,576 bytes separates this case from the next.
             s.makerNotePadding = 1'048'600;
             s.makerNoteCount = 1'048'577;
         },
         std::nullopt},
        {"maker note of 1,048,576 bytes",
         [](ARWSpec &s) {
             s.makerNotePadding = 1'048'600;
             s.makerNoteCount = 1'048'576;
         },
         base},
        {"maker note ending past the file", [](ARWSpec &s) { s.makerNoteCount = 10'000; }, std::nullopt},
        {"copies differing by 2",
         [](ARWSpec &s) {
             // The x values differ by 3002 - 3000 = 2, which still counts as agreement, and the
             // first copy's 3000 is the one returned. A difference of 3, tried on y below,
             // discards both.
             s.locationCopy = std::array<std::uint16_t, 4>{6000, 4000, 3002, 2000};
         },
         base},
        {"copies differing by 3",
         [](ARWSpec &s) {
             s.locationCopy = std::array<std::uint16_t, 4>{6000, 4000, 3000, 2003};
         },
         std::nullopt},
        {"first copy of count 2, second used",
         [](ARWSpec &s) {
             // A location needs four numbers, so the first copy is unusable. The second holds a
             // different point, 1000 and 900, to show where the answer came from.
             s.locationCount = 2;
             s.locationCopy = std::array<std::uint16_t, 4>{6000, 4000, 1000, 900};
         },
         expected(6000, 4000, 6000, 4000, 1000, 900)},
        {"the tag twice counts as absent", [](ARWSpec &s) { s.locationTwice = true; }, std::nullopt},
        {"the tag twice, the copy used",
         [](ARWSpec &s) {
             s.locationTwice = true;
             s.locationCopy = std::array<std::uint16_t, 4>{6000, 4000, 10, 20};
         },
         expected(6000, 4000, 6000, 4000, 10, 20)},
        {"no location", [](ARWSpec &s) { s.location.reset(); }, std::nullopt},
        {"frame size kept",
         [](ARWSpec &s) {
             s.frame = std::array<std::uint16_t, 3>{100, 80, 1};
         },
         expected(6000, 4000, 6000, 4000, 3000, 2000, std::array<std::int64_t, 3>{100, 80, 1})},
        {"frame size as bytes kept",
         [](ARWSpec &s) {
             s.frame = std::array<std::uint16_t, 3>{100, 80, 1};
             s.frameAsBytes = true;
         },
         expected(6000, 4000, 6000, 4000, 3000, 2000, std::array<std::int64_t, 3>{100, 80, 1})},
        {"frame whose third number is 0 dropped",
         [](ARWSpec &s) {
             s.frame = std::array<std::uint16_t, 3>{100, 80, 0};
         },
         base},
        {"frame wider than the reference dropped",
         [](ARWSpec &s) {
             // One more than the reference width of 6000. A bad frame costs only the frame; the
             // focus point is kept.
             s.frame = std::array<std::uint16_t, 3>{6001, 80, 1};
         },
         base},
        {"no pixel size: the reference size",
         [](ARWSpec &s) {
             s.pixelWidth.reset();
             s.pixelHeight.reset();
             // With no pixel size in the file, 640 by 480 serves as both sizes in the result.
             s.location = std::array<std::uint16_t, 4>{640, 480, 320, 240};
         },
         expected(640, 480, 640, 480, 320, 240)},
        {"x beyond the reference width",
         [](ARWSpec &s) {
             s.location = std::array<std::uint16_t, 4>{6000, 4000, 6001, 2000};
         },
         std::nullopt},
        {"reference width 0",
         [](ARWSpec &s) {
             // The x is 0 as well, so it does not lie beyond the width, and the zero width is what
             // causes the refusal.
             s.location = std::array<std::uint16_t, 4>{0, 4000, 0, 2000};
         },
         std::nullopt},
    };
    for (const Case &c : cases) {
        ARWSpec s = spec();
        c.change(s);
        EXPECT_EQ(readSpec(s), c.result) << c.name;
    }
}

// The bytes are the same each time, so the name alone decides: the extension is matched without
// regard to case, and a missing one is refused.
TEST_P(SonyFocusReaderTest, OnlyARWFilesAreRead)
{
    EXPECT_TRUE(readSpec(spec(), "DSC00001.arw"));
    EXPECT_TRUE(readSpec(spec(), "DSC00001.ArW"));
    EXPECT_FALSE(readSpec(spec(), "DSC00001.tif"));
    EXPECT_FALSE(readSpec(spec(), "DSC00001"));
}

TEST_P(SonyFocusReaderTest, ALinkToAValidFileGivesNothing)
{
    TempDir dir;
    testing::writeFile(dir / "real.ARW", buildARW(spec()));
    fs::create_symlink(dir / "real.ARW", dir / "link.ARW");
    // Reading the real file first shows that the contents are valid, so the empty result that
    // follows is due to the link.
    EXPECT_TRUE(readSonyFocusLocation(dir / "real.ARW"));
    EXPECT_FALSE(readSonyFocusLocation(dir / "link.ARW"));
    // Beneath a held root a link in a folder component is refused too.
    fs::create_directory(dir / "real");
    testing::writeFile(dir / "real" / "a.ARW", buildARW(spec()));
    fs::create_directory_symlink(dir / "real", dir / "linked");
    auto root = ShootRoot::open(dir.path());
    ASSERT_TRUE(root);
    EXPECT_TRUE(readSonyFocusLocation(*root, dir / "real" / "a.ARW"));
    EXPECT_FALSE(readSonyFocusLocation(*root, dir / "linked" / "a.ARW"));
    EXPECT_FALSE(readSonyFocusLocation(*root, dir / "link.ARW"));
}

TEST_P(SonyFocusReaderTest, ShortAndForeignFilesGiveNothing)
{
    const std::string whole = buildARW(spec());
    // The cuts leave nothing, less than the 8 bytes of a TIFF header, a little more than the
    // header, half the file, and all but the last byte.
    for (std::size_t cut : {std::size_t(0), std::size_t(7), std::size_t(30), whole.size() / 2, whole.size() - 1}) {
        TempDir dir;
        testing::writeFile(dir / "cut.ARW", whole.substr(0, cut));
        EXPECT_FALSE(readSonyFocusLocation(dir / "cut.ARW")) << cut;
    }
    TempDir dir;
    std::string notTIFF = whole;
    notTIFF[0] = 'X';
    testing::writeFile(dir / "x.ARW", notTIFF);
    EXPECT_FALSE(readSonyFocusLocation(dir / "x.ARW"));
    std::string not42 = whole;
    // Both bytes of the TIFF number 42 are changed, so the value is wrong in either byte order.
    not42[2] = not42[3] = 43;
    testing::writeFile(dir / "y.ARW", not42);
    EXPECT_FALSE(readSonyFocusLocation(dir / "y.ARW"));
    fs::create_directory(dir / "folder.ARW");
    EXPECT_FALSE(readSonyFocusLocation(dir / "folder.ARW"));
}

TEST_P(SonyFocusReaderTest, TheReadingBecomesTheTagsThatGiveTheDefaultBox)
{
    ImageRecord image;
    image.cameraModel = "ILCE-7M4";
    const auto reading = expected(6000, 4000, 6000, 4000, 3000, 2000);
    const TagDictionary tags = sonyTagDictionary(reading, image);
    EXPECT_EQ(tags,
              (TagDictionary{{"EXIF:ExifImageWidth", "6000"},
                             {"EXIF:ExifImageHeight", "4000"},
                             {"EXIF:Make", "SONY"},
                             {"EXIF:Model", "ILCE-7M4"},
                             {"MakerNotes:FocusLocation", "6000 4000 3000 2000"}}));
    const auto region = AFRegion::parse(tags);
    ASSERT_TRUE(region);
    // The default box is 360 pixels square around the point: 3000 - 180 = 2820 and 2000 - 180 =
    // 1820.
    EXPECT_EQ(region->x, 2820);
    EXPECT_EQ(region->y, 1820);
    EXPECT_EQ(region->width, 360);
    EXPECT_EQ(region->height, 360);

    image.cameraModel.reset();
    const auto framed = expected(6000, 4000, 640, 480, 320, 240, std::array<std::int64_t, 3>{100, 80, 1});
    const TagDictionary framedTags = sonyTagDictionary(framed, image);
    EXPECT_EQ(framedTags.at("EXIF:Model"), "");
    EXPECT_EQ(framedTags.at("MakerNotes:FocusFrameSize"), "100 80 1");
    // The frame is measured in reference pixels and scaled to the picture: 100 * 6000 / 640 =
    // 937.5.
    EXPECT_NEAR(AFRegion::parse(framedTags)->width, 937.5, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, SonyFocusReaderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Names the two runs by byte order, so a failure says which one it
                             // was.
                             return info.param ? "bigEndian" : "littleEndian";
                         });

} // namespace
} // namespace quillmere
