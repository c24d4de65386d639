/*
 * Tests how a focus box in image pixels is worked out from a dictionary of metadata texts.
 * AFRegion::parse needs the image size first, from exifImageSize, then looks for a focus position
 * in the area tags, the focus location and the focus pixel, in that order, and places a box around
 * it. AFRegion::validated checks that a box lies within its image, and splitNumberList cuts tag
 * texts into pieces. Most cases are table rows with the expected box worked out by hand.
 */
#include "focus/AFRegion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

// Adds the size tags that parse cannot do without, replacing values already under those keys. The
// rows below count on 6000 x 4000 unless they pass another size.
TagDictionary onImage(TagDictionary tags, const std::string &width = "6000", const std::string &height = "4000")
{
    tags["EXIF:ExifImageWidth"] = width;
    tags["EXIF:ExifImageHeight"] = height;
    return tags;
}

// The box is given by its top left corner, while the tags give a centre. No box means that parse
// must find no region.
struct BoxCase {
    const char *name;
    TagDictionary tags;
    std::optional<std::array<double, 4>> box; // x, y, width, height
};

// A position without a usable frame gets a square box: 360 pixels on the 6000 x 4000 image, so
// centre 3000, 2000 starts at 2820, 1820. A centre somewhat outside the image is accepted and its
// box pulled in, so 6100 and 6700 both start at 6000 - 360 = 5640, while 6800 is refused. A source
// that is incomplete or has width 0 gives way to the next one.
TEST(AFRegionTest, ParsesEachSourceInItsOrderWithTheParsersMargins)
{
    // FocusLocation holds a reference width and height, then x and y. With 640 480 320 240 the
    // scale across is 6000 / 640 = 9.375, so x is 3000, and a frame 100 wide becomes 937.5,
    // starting at 3000 - 468.75 = 2531.25. A frame counts only with exactly three numbers, the
    // last not 0, and a width within the reference; otherwise the square box is used and the
    // location is kept.
    const std::vector<BoxCase> cases = {
        {"focus pixel", onImage({{"MakerNotes:FocusPixel", "3000 2000"}}), {{2820, 1820, 360, 360}}},
        {"pixel past the right edge, pulled in",
         onImage({{"MakerNotes:FocusPixel", "6100 2000"}}),
         {{5640, 1820, 360, 360}}},
        {"pixel within the margin", onImage({{"MakerNotes:FocusPixel", "6700 2000"}}), {{5640, 1820, 360, 360}}},
        {"pixel beyond the margin", onImage({{"MakerNotes:FocusPixel", "6800 2000"}}), std::nullopt},
        {"pixel left within the margin", onImage({{"MakerNotes:FocusPixel", "-700 2000"}}), {{0, 1820, 360, 360}}},
        {"pixel left beyond the margin", onImage({{"MakerNotes:FocusPixel", "-800 2000"}}), std::nullopt},
        {"location scaled", onImage({{"MakerNotes:FocusLocation", "640 480 320 240"}}), {{2820, 1820, 360, 360}}},
        {"location with a frame",
         onImage({{"MakerNotes:FocusLocation", "640 480 320 240"}, {"MakerNotes:FocusFrameSize", "100 80 1"}}),
         {{2531.25, 2000 - 4000.0 / 480 * 40, 937.5, 4000.0 / 480 * 80}}},
        {"frame with third number 0",
         onImage({{"MakerNotes:FocusLocation", "640 480 320 240"}, {"MakerNotes:FocusFrameSize", "100 80 0"}}),
         {{2820, 1820, 360, 360}}},
        {"frame wider than the reference",
         onImage({{"MakerNotes:FocusLocation", "640 480 320 240"}, {"MakerNotes:FocusFrameSize", "641 80 1"}}),
         {{2820, 1820, 360, 360}}},
        {"frame of two numbers",
         onImage({{"MakerNotes:FocusLocation", "640 480 320 240"}, {"MakerNotes:FocusFrameSize", "100 80"}}),
         {{2820, 1820, 360, 360}}},
        {"frame of four numbers",
         onImage({{"MakerNotes:FocusLocation", "640 480 320 240"}, {"MakerNotes:FocusFrameSize", "100 80 1 1"}}),
         {{2820, 1820, 360, 360}}},
        {"commas like spaces",
         onImage({{"MakerNotes:FocusLocation", "6000,4000 3000,2000"}}),
         {{2820, 1820, 360, 360}}},
        {"pieces that are not numbers are dropped",
         onImage({{"MakerNotes:FocusPixel", "3000 a 2000"}}),
         {{2820, 1820, 360, 360}}},
        {"a tab stays inside its piece", onImage({{"MakerNotes:FocusPixel", "3000\t2000"}}), std::nullopt},
        {"area without a size",
         onImage({{"Composite:AFAreaXPosition", "3000"}, {"Composite:AFAreaYPosition", "2000"}}),
         {{2820, 1820, 360, 360}}},
        {"area with a size",
         onImage({{"Composite:AFAreaXPosition", "3000"},
                  {"Composite:AFAreaYPosition", "2000"},
                  {"Composite:AFAreaWidth", "200"},
                  {"Composite:AFAreaHeight", "100"}}),
         {{2900, 1950, 200, 100}}},
        {"area first, before the location",
         onImage({{"Composite:AFAreaXPosition", "1000"},
                  {"Composite:AFAreaYPosition", "1000"},
                  {"MakerNotes:FocusPixel", "3000 2000"}}),
         {{820, 820, 360, 360}}},
        {"area of width 0 gives way to the location",
         onImage({{"Composite:AFAreaXPosition", "1000"},
                  {"Composite:AFAreaYPosition", "1000"},
                  {"Composite:AFAreaWidth", "0"},
                  {"MakerNotes:FocusLocation", "6000 4000 3000 2000"}}),
         {{2820, 1820, 360, 360}}},
        {"area without y gives way",
         onImage({{"Composite:AFAreaXPosition", "1000"}, {"MakerNotes:FocusLocation", "6000 4000 3000 2000"}}),
         {{2820, 1820, 360, 360}}},
        {"location with three numbers gives way to the pixel",
         onImage({{"MakerNotes:FocusLocation", "6000 4000 3000"}, {"MakerNotes:FocusPixel", "1000 1000"}}),
         {{820, 820, 360, 360}}},
        {"no focus tags", onImage({{"EXIF:Make", "SONY"}}), std::nullopt},
        {"narrow image gets 160",
         onImage({{"MakerNotes:FocusPixel", "1000 500"}}, "2000", "1000"),
         {{920, 420, 160, 160}}},
        {"wide image gets 800",
         onImage({{"MakerNotes:FocusPixel", "10000 5000"}}, "20000", "10000"),
         {{9600, 4600, 800, 800}}},
    };
    for (const BoxCase &c : cases) {
        const auto region = AFRegion::parse(c.tags);
        // Both sides must agree on whether there is a box before either is dereferenced below.
        ASSERT_EQ(region.has_value(), c.box.has_value()) << c.name;
        if (!region)
            continue;
        EXPECT_NEAR(region->x, (*c.box)[0], 1e-9) << c.name;
        EXPECT_NEAR(region->y, (*c.box)[1], 1e-9) << c.name;
        EXPECT_NEAR(region->width, (*c.box)[2], 1e-9) << c.name;
        EXPECT_NEAR(region->height, (*c.box)[3], 1e-9) << c.name;
        EXPECT_EQ(region->confidence, FocusConfidence::precise) << c.name;
        EXPECT_EQ(region->source, FocusSource::exiftool) << c.name;
        // A box from parse has to pass validation as it stands, including those pulled in from
        // outside the image.
        EXPECT_TRUE(AFRegion::validated(region)) << c.name;
    }
}

TEST(AFRegionTest, TheImageSizeComesFromTheFirstUsableKeysOrTheCompositeSize)
{
    struct SizeCase {
        const char *name;
        TagDictionary tags;
        std::optional<std::pair<std::int64_t, std::int64_t>> size;
    };
    // Width and height are looked up separately, so they may come from different tag groups, and a
    // value that is not a number is passed over. The composite size replaces both at once: with
    // width 0 and height 4000 the result is 30 x 20, not 30 x 4000. Its text must be two positive
    // numbers around an x, without spaces.
    const std::vector<SizeCase> cases = {
        {"exif size", {{"EXIF:ExifImageWidth", "6000"}, {"EXIF:ExifImageHeight", "4000"}}, {{6000, 4000}}},
        {"letters passed over",
         {{"EXIF:ExifImageWidth", "wide"}, {"File:ImageWidth", "6000"}, {"EXIF:ImageHeight", "4000"}},
         {{6000, 4000}}},
        {"fraction dropped", {{"File:ImageWidth", "6000.9"}, {"File:ImageHeight", "4000"}}, {{6000, 4000}}},
        {"composite", {{"Composite:ImageSize", "6000x4000"}}, {{6000, 4000}}},
        {"composite with spaces", {{"Composite:ImageSize", "6000 x 4000"}}, std::nullopt},
        {"composite with three numbers", {{"Composite:ImageSize", "6000x4000x3"}}, std::nullopt},
        {"composite with a plus", {{"Composite:ImageSize", "+6000x4000"}}, {{6000, 4000}}},
        {"composite with zero", {{"Composite:ImageSize", "0x4000"}}, std::nullopt},
        {"only a width", {{"File:ImageWidth", "6000"}}, std::nullopt},
        {"zero width falls to the composite",
         {{"File:ImageWidth", "0"}, {"File:ImageHeight", "4000"}, {"Composite:ImageSize", "30x20"}},
         {{30, 20}}},
    };
    for (const SizeCase &c : cases)
        EXPECT_EQ(exifImageSize(c.tags), c.size) << c.name;

    // Without a size there is no region, whatever focus tags there are.
    EXPECT_FALSE(AFRegion::parse({{"Composite:ImageSize", "6000 x 4000"}, {"MakerNotes:FocusPixel", "3000 2000"}}));
    // The same focus pixel gives a region once the size can be read, so the refusal above is due
    // to the size text alone.
    EXPECT_TRUE(AFRegion::parse({{"Composite:ImageSize", "6000x4000"}, {"MakerNotes:FocusPixel", "3000 2000"}}));
}

TEST(AFRegionTest, CarriesMakeModelAndModeFromTheirFirstKeys)
{
    // Presence decides, not content: the empty EXIF:Make wins over MakerNotes:Make, whereas the
    // model comes from the maker notes because there is no EXIF:Model at all.
    auto region = AFRegion::parse(onImage({{"MakerNotes:FocusPixel", "3000 2000"},
                                           {"MakerNotes:Make", "Other"},
                                           {"EXIF:Make", ""},
                                           {"MakerNotes:Model", "A7"},
                                           {"Composite:AFAreaMode", "Wide"}}));
    ASSERT_TRUE(region);
    EXPECT_EQ(region->cameraMake, ""); // an empty value is present
    EXPECT_EQ(region->cameraModel, "A7");
    EXPECT_EQ(region->afMode, "Wide");
    EXPECT_EQ(region->imageWidth, 6000);
    EXPECT_EQ(region->imageHeight, 4000);
}

TEST(AFRegionTest, ValidationRefusesBoxesOutsideTheirGrid)
{
    // This box touches the right edge exactly, 5640 + 360 = 6000, and the top at y = 0; both
    // limits are allowed. The variants below each change one field of it, so 5641 fails by a
    // single pixel.
    AFRegion inside{5640, 0, 360, 360, 6000, 4000};
    EXPECT_EQ(AFRegion::validated(inside), inside);
    AFRegion pastRight = inside;
    pastRight.x = 5641;
    EXPECT_FALSE(AFRegion::validated(pastRight));
    AFRegion zeroWidth = inside;
    zeroWidth.width = 0;
    EXPECT_FALSE(AFRegion::validated(zeroWidth));
    AFRegion negative = inside;
    negative.y = -1;
    EXPECT_FALSE(AFRegion::validated(negative));
    AFRegion noGrid = inside;
    noGrid.imageHeight = 0;
    EXPECT_FALSE(AFRegion::validated(noGrid));
    AFRegion notANumber = inside;
    // Comparisons with NaN are false, so a check written only as "refuse if x < 0 or too large"
    // would let it through. For the same reason such a region is not equal to itself.
    notANumber.x = std::nan("");
    EXPECT_FALSE(AFRegion::validated(notANumber));
    EXPECT_FALSE(notANumber == notANumber);
    // An empty optional goes in and comes out empty, so the result of parse can be passed on
    // without a check.
    EXPECT_FALSE(AFRegion::validated(std::nullopt));
}

TEST(AFRegionTest, NumberListsSplitAtSpacesAndCommasOnly)
{
    // Separators in a row or at the end give no empty pieces, so the count of pieces is the count
    // of values.
    EXPECT_EQ(splitNumberList("6000,4000 3000,,2000 "), (std::vector<std::string>{"6000", "4000", "3000", "2000"}));
    // Tabs and line breaks do not split, which is why the pixel text with a tab gives no region in
    // the table above.
    EXPECT_EQ(splitNumberList("1\t2\n3"), (std::vector<std::string>{"1\t2\n3"}));
    EXPECT_TRUE(splitNumberList(" , ").empty());
}

} // namespace
} // namespace quillmere
