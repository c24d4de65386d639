/*
 * Checks how worker output and focus requests are validated, without starting a worker. Small
 * header structs are turned into JSON, joined with filler pixels and handed to the decode
 * functions, which must either give a result or refuse the whole buffer. Most refusal cases start
 * from a valid header and change one thing, so the valid defaults must stay valid for the cases to
 * mean anything. The rest covers the preview size rule, the way back from a result to bytes or an
 * image, and the text form of numbers.
 */
#include "RAWKitInternal.h"
#include "RAWKitTestSupport.h"
#include "quillmere/rawkit/RAWPreviewSizing.h"
#include "quillmere/rawkit/RAWResults.h"

#include <gtest/gtest.h>

#include <QColorSpace>

#include <cmath>
#include <limits>

using namespace quillmere::rawkit;
using namespace quillmere::rawkit::testing;

namespace {

// The pixel count follows the header's own width and height, so changing a side keeps the length
// consistent and the length check does not hide the rule under test. extra breaks that length on
// purpose. The sum is made in long so that -1 is applied before the conversion to an unsigned
// size.
std::vector<std::uint8_t> previewBytes(const PreviewHeader &h, long extra = 0)
{
    return workerOutput(previewHeaderJson(h),
                        static_cast<std::size_t>(static_cast<long>(h.width) * h.height * 3 + extra));
}

std::vector<std::uint8_t> focusBytes(const FocusHeader &h, long extra = 0)
{
    return workerOutput(focusHeaderJson(h),
                        static_cast<std::size_t>(static_cast<long>(h.width) * h.height * 3 + extra));
}

// 600 by 400 at a long edge of 60 scales by a tenth to exactly 60 by 40, so the header obeys the
// size rule and has 7,200 pixel bytes.
PreviewHeader smallPreview()
{
    PreviewHeader h;
    h.nativeWidth = 600;
    h.nativeHeight = 400;
    h.longEdge = 60;
    h.width = 60;
    h.height = 40;
    return h;
}

} // namespace

TEST(ExpectedPreviewSize, FollowsThePixelBudgetTheLongEdgeAndNeverEnlarges)
{
    // Native width and height, the long edge asked for, then the expected width and height.
    struct Case {
        int w, h, l, ew, eh;
    };
    // 6000 by 4000 is reduced to 3840 but not enlarged to 12000. 10000 by 8000 is 80 million
    // pixels; fitting it into 64 million scales it by about 0.8944, giving 8944 by 7155. For 1 by
    // 12000 the short side would round down to 0 and is held at 1. 4000 by 6000 at 1000 gives
    // 666.67, cut to 666.
    const Case cases[] = {
        {6000, 4000, 3840, 3840, 2560}, {6000, 4000, 12000, 6000, 4000}, {10000, 8000, 12000, 8944, 7155},
        {1, 12000, 32, 1, 32},          {4000, 6000, 1000, 666, 1000},
    };
    for (const Case &c : cases) {
        const RAWPreviewSize size = expectedPreviewSize(c.w, c.h, c.l);
        EXPECT_EQ(size.width, c.ew) << c.w << "x" << c.h << "@" << c.l;
        EXPECT_EQ(size.height, c.eh) << c.w << "x" << c.h << "@" << c.l;
    }
}

TEST(RAWPreviewResultDecode, AcceptsAValidHeaderAndCopiesThePixels)
{
    const PreviewHeader h = smallPreview();
    const auto bytes = previewBytes(h);
    const auto result = RAWPreviewResult::decode(bytes);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->metadata().width(), 60);
    EXPECT_EQ(result->metadata().nativeWidth(), 600);
    EXPECT_EQ(result->metadata().longEdge(), 60);
    ASSERT_EQ(result->rgb().size(), 60u * 40 * 3);
    // Counting back from the end finds the pixels whatever the length of the header line.
    EXPECT_TRUE(std::equal(result->rgb().begin(), result->rgb().end(), bytes.end() - 60 * 40 * 3));
    // A different address shows that the result owns its pixels, so the input buffer need not
    // outlive it.
    EXPECT_NE(result->rgb().data(), bytes.data() + (bytes.size() - 60 * 40 * 3));
}

TEST(RAWPreviewResultDecode, RefusesEveryBrokenRule)
{
    const PreviewHeader good = smallPreview();
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
    // Each call starts from a fresh copy of the good header, so no change leaks into the next
    // case.
    const auto with = [&](const char *name, auto change) {
        PreviewHeader h = good;
        change(h);
        cases.emplace_back(name, previewBytes(h));
    };
    with(
        "version 1", [](PreviewHeader &h) { h.version = 1; });
    with(
        "other decoder", [](PreviewHeader &h) { h.decoder = "LibRaw 0.0.1-Release"; });
    with(
        "long edge 31", [](PreviewHeader &h) { h.longEdge = 31; });
    // Orientations run from 1 to 8; 0 and 9 are the nearest values outside.
    with(
        "orientation 0", [](PreviewHeader &h) { h.orientation = 0; });
    with(
        "orientation 9", [](PreviewHeader &h) { h.orientation = 9; });
    with(
        "native too wide", [](PreviewHeader &h) { h.nativeWidth = 12001; });
    // The buffer grows to 61 * 40 * 3 = 7,320 pixel bytes along with the header, so the length
    // agrees and the size rule has to refuse it.
    with(
        "one pixel wider than the rule", [](PreviewHeader &h) { h.width = 61; });
    with("zero height", [](PreviewHeader &h) { h.height = 0; });
    // 7,199 and 7,201 bytes against the 7,200 the header promises: the length must match exactly,
    // not just suffice.
    cases.emplace_back("one pixel byte missing", previewBytes(good, -1));
    cases.emplace_back("one pixel byte too many", previewBytes(good, 1));
    cases.emplace_back("no header line", std::vector<std::uint8_t>(100, 'x'));
    cases.emplace_back("empty", std::vector<std::uint8_t>{});
    {
        std::string header = previewHeaderJson(good);
        // Cuts longEdge and whatever follows it; the brace added next keeps the JSON well formed,
        // so the missing key is what fails.
        header.erase(header.find(",\"longEdge\""));
        header += "}";
        cases.emplace_back("missing longEdge", workerOutput(header, 60 * 40 * 3));
    }
    {
        std::string header = previewHeaderJson(good);
        // 10 is the length of "width":60 with its quotes. The pixel bytes stay at 7,200.
        header.replace(header.find("\"width\":60"), 10, "\"width\":1.5");
        cases.emplace_back("fractional width", workerOutput(header, 60 * 40 * 3));
    }
    {
        std::string header = previewHeaderJson(good);
        header.replace(header.find("\"width\":60"), 10, "\"width\":\"60\"");
        cases.emplace_back("width as text", workerOutput(header, 60 * 40 * 3));
    }
    // Valid JSON whose top level is not an object.
    cases.emplace_back("array", workerOutput("[1,2]", 0));
    for (const auto &[name, bytes] : cases) {
        const auto result = RAWPreviewResult::decode(bytes);
        // Must stop the test here, since error() may not be read from a result that holds a value.
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error(), RAWRenderError::invalidOutput()) << name;
    }
}

TEST(RAWPreviewResultDecode, UnknownKeysAreIgnored)
{
    std::string header = previewHeaderJson(smallPreview());
    // Position 1 is just behind the opening brace. The nested array and object make sure a whole
    // value is skipped, not just a plain one.
    header.insert(1, "\"extra\":[1,{\"a\":null}],");
    EXPECT_TRUE(RAWPreviewResult::decode(workerOutput(header, 60 * 40 * 3)).has_value());
}

TEST(RAWPreviewResultDecode, HeaderLineFeedMustComeWithinTheFirst8192Bytes)
{
    const PreviewHeader h = smallPreview();
    const std::size_t pixels = 60 * 40 * 3;
    const auto padded = [&](std::size_t headerLength) {
        std::string header = previewHeaderJson(h);
        // The text around the padding, from the comma to the closing quote, takes 9 characters,
        // which are subtracted along with the present size. Inserting before the last character
        // keeps the closing brace at the end. headerLength must exceed the plain header by at
        // least 9, or the unsigned subtraction wraps.
        header.insert(header.size() - 1, ",\"pad\":\"" + std::string(headerLength - header.size() - 9, 'p') + "\"");
        EXPECT_EQ(header.size(), headerLength);
        return workerOutput(header, pixels);
    };
    // 8,191 header bytes and the line feed make 8,192, so the line feed counts towards the limit.
    EXPECT_TRUE(RAWPreviewResult::decode(padded(8191)).has_value());  // line feed at index 8191
    EXPECT_FALSE(RAWPreviewResult::decode(padded(8192)).has_value()); // line feed at index 8192
}

TEST(RAWResultDecode, BuffersOverTheCapAreRefusedUnparsed)
{
    // Zero bytes: no header at all, so only the cap can be what refuses it
    // when the size is right; just over the cap must fail as well.
    std::vector<std::uint8_t> preview(RAWPreviewResult::byteCap + 1, 0);
    // The cap is 64,000,000 pixels * 3 bytes + 8,192 for the header = 192,008,192.
    EXPECT_EQ(preview.size(), 192'008'193u);
    EXPECT_FALSE(RAWPreviewResult::decode(preview).has_value());
    std::vector<std::uint8_t> focus(RAWFocusResult::byteCap + 1, 0);
    // 2048 * 2048 * 3 + 8,192 = 12,591,104 is the cap for focus crops.
    EXPECT_EQ(focus.size(), 12'591'105u);
    EXPECT_FALSE(RAWFocusResult::decode(focus).has_value());

    // A valid focus crop of the largest size sits exactly at the cap minus
    // the unused header room, so it decodes.
    FocusHeader h;
    h.width = 2048;
    h.height = 2048;
    // The native size has to grow too, because a 2048 crop does not fit into the default 600 by
    // 400.
    h.nativeWidth = 4000;
    h.nativeHeight = 3000;
    EXPECT_TRUE(RAWFocusResult::decode(focusBytes(h)).has_value());
}

TEST(RAWFocusMetadata, ValidationBounds)
{
    // change edits a default FocusHeader, a 64 by 64 crop from 600 by 400. A plain function
    // pointer is enough because the lambdas capture nothing.
    struct Case {
        const char *name;
        void (*change)(FocusHeader &);
        bool valid;
    };
    const Case cases[] = {
        {"default", [](FocusHeader &) {}, true},
        {"af sum within the tolerance",
         [](FocusHeader &h) {
             // The AF values are text so that a case controls the digits in the JSON. Here x +
             // width is 1.0000000005 and passes; the next case reaches 1.000000002 and does not,
             // so the tolerance lies between the two.
             h.afX = "0.5";
             h.afWidth = "0.5000000005";
         },
         true},
        {"af sum past the tolerance",
         [](FocusHeader &h) {
             h.afX = "0.5";
             h.afWidth = "0.500000002";
         },
         false},
        {"af height past the tolerance",
         [](FocusHeader &h) {
             h.afY = "0.9";
             h.afHeight = "0.2";
         },
         false},
        {"negative af", [](FocusHeader &h) { h.afX = "-0.1"; }, false},
        {"crop at the right edge", [](FocusHeader &h) { h.cropX = 600 - 64; }, true},
        {"crop one past the right edge", [](FocusHeader &h) { h.cropX = 600 - 64 + 1; }, false},
        {"crop one past the bottom", [](FocusHeader &h) { h.cropY = 400 - 64 + 1; }, false},
        {"negative crop", [](FocusHeader &h) { h.cropY = -1; }, false},
        {"crop too wide",
         [](FocusHeader &h) {
             // One more than the largest crop. The wider native size and cropX 0 keep the crop
             // inside the image, so its width is the reason for the refusal.
             h.width = 2049;
             h.nativeWidth = 4000;
             h.cropX = 0;
         },
         false},
        {"no AF with AF values", [](FocusHeader &h) { h.hasAF = false; }, true},
        {"version 2", [](FocusHeader &h) { h.version = 2; }, false},
        {"orientation 9", [](FocusHeader &h) { h.orientation = 9; }, false},
        {"native over the pixel limit",
         [](FocusHeader &h) {
             // 84 million pixels, though neither side is over 12,000: the product is limited as
             // well as the sides.
             h.nativeWidth = 12000;
             h.nativeHeight = 7000;
         },
         false},
        {"af written as an integer", [](FocusHeader &h) { h.afX = "0"; }, true},
    };
    for (const Case &c : cases) {
        FocusHeader h;
        c.change(h);
        EXPECT_EQ(RAWFocusResult::decode(focusBytes(h)).has_value(), c.valid) << c.name;
    }
    std::string header = focusHeaderJson(FocusHeader{});
    // The first "true" in the header is the value of hasAF; the number 1 must not be taken for it.
    header.replace(header.find("true"), 4, "1");
    EXPECT_FALSE(RAWFocusResult::decode(workerOutput(header, 64 * 64 * 3)).has_value()) << "hasAF must be a literal";
}

TEST(RAWFocusResult, IndicatorFollowsHasAF)
{
    FocusHeader h;
    auto result = RAWFocusResult::decode(focusBytes(h));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->metadata().indicator().has_value());
    EXPECT_EQ(*result->metadata().indicator(), (RAWRect{0.25, 0.25, 0.5, 0.5}));
    // The AF numbers stay in the header, so the flag alone decides whether there is an indicator.
    h.hasAF = false;
    result = RAWFocusResult::decode(focusBytes(h));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->metadata().indicator().has_value());
}

TEST(RAWFocusResult, EncodedRoundTrips)
{
    FocusHeader h;
    // Twelve digits would be lost if encoded() wrote numbers with a short fixed precision, and the
    // metadata would then differ below.
    h.afX = "0.123456789012";
    const auto original = RAWFocusResult::decode(focusBytes(h));
    ASSERT_TRUE(original.has_value());
    const auto encoded = original->encoded();
    ASSERT_TRUE(encoded.has_value());
    // One header line, then exactly the pixels.
    const auto lineFeed = std::find(encoded->begin(), encoded->end(), '\n');
    ASSERT_NE(lineFeed, encoded->end());
    // Searching from the front finds the header's end even if pixels contain the value 10; what
    // follows is 64 * 64 * 3 = 12,288 bytes.
    EXPECT_EQ(encoded->end() - lineFeed - 1, static_cast<std::ptrdiff_t>(original->rgb().size()));
    const auto again = RAWFocusResult::decode(*encoded);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->metadata(), original->metadata());
    EXPECT_EQ(again->rgb(), original->rgb());
}

TEST(RAWResults, MakeImageGivesTheSamePixelsInSRGB)
{
    const auto result = RAWPreviewResult::decode(previewBytes(smallPreview()));
    ASSERT_TRUE(result.has_value());
    const auto image = result->makeImage();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width(), 60);
    EXPECT_EQ(image->height(), 40);
    EXPECT_EQ(image->colorSpace(), QColorSpace(QColorSpace::SRgb));
    const auto &rgb = result->rgb();
    for (const auto &[x, y] : {std::pair{0, 0}, {59, 0}, {13, 17}, {59, 39}}) {
        // Rows are packed without padding: (13, 17) starts at (17 * 60 + 13) * 3 = 3,099, and (59,
        // 39) at 7,197, the last three of the 7,200 bytes.
        const std::size_t i = (static_cast<std::size_t>(y) * 60 + x) * 3;
        EXPECT_EQ(image->pixel(x, y), qRgb(rgb[i], rgb[i + 1], rgb[i + 2])) << x << "," << y;
    }
}

TEST(RAWFocusRequestValidate, RefusesUnsafeRequests)
{
    // The defaults are valid, so each refused row differs from a good request in one argument.
    const auto make = [](std::optional<RAWRect> region, int orientation = 1, int cropEdge = 512,
                         std::filesystem::path path = "/tmp/a.dng") {
        RAWFocusRequest r;
        r.sourcePath = std::move(path);
        r.region = region;
        r.orientation = orientation;
        r.cropEdge = cropEdge;
        return r;
    };
    // Comparisons with NaN are false, so a check written as "refuse when x is below 0" would let
    // it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<const char *, RAWFocusRequest> refused[] = {
        {"zero width", make(RAWRect{0.1, 0.1, 0, 0.2})},
        {"past the right edge", make(RAWRect{0.5, 0.1, 0.5000001, 0.2})},
        {"nan", make(RAWRect{nan, 0.1, 0.1, 0.1})},
        {"negative x", make(RAWRect{-0.1, 0.1, 0.2, 0.2})},
        {"crop edge 31", make(std::nullopt, 1, 31)},
        {"crop edge 2049", make(std::nullopt, 1, 2049)},
        {"orientation 0", make(std::nullopt, 0)},
        {"orientation 9", make(std::nullopt, 9)},
        {"relative path", make(std::nullopt, 1, 512, "a.dng")},
        {"empty path", make(std::nullopt, 1, 512, "")},
    };
    for (const auto &[name, request] : refused)
        EXPECT_EQ(detail::validateFocusRequest(request), std::unexpected(RAWRenderError::invalidRequest())) << name;

    // A width of -0.5 from x 0.6 covers 0.1 to 0.6, which lies inside the image once normalised.
    // The last row takes the largest orientation and crop edge.
    const std::pair<const char *, RAWFocusRequest> accepted[] = {
        {"whole image", make(RAWRect{0, 0, 1, 1})},
        {"no region", make(std::nullopt)},
        {"negative width normalised", make(RAWRect{0.6, 0.1, -0.5, 0.2})},
        {"edges 32 and 2048", make(std::nullopt, 8, 2048)},
    };
    for (const auto &[name, request] : accepted)
        EXPECT_TRUE(detail::validateFocusRequest(request).has_value()) << name;
}

TEST(DecimalText, ShortestRoundTripWithAFraction)
{
    EXPECT_EQ(detail::decimalText(0.0), "0.0");
    // A whole number keeps its ".0".
    EXPECT_EQ(detail::decimalText(60.0), "60.0");
    EXPECT_EQ(detail::decimalText(0.25), "0.25");
    EXPECT_EQ(detail::decimalText(0.1), "0.1");
    // 0.1 + 0.2 needs 17 significant digits; fewer would read back as another double, and the
    // comparison is exact.
    for (const double v : {0.1 + 0.2, 1.0 / 3.0, 1e-7})
        EXPECT_EQ(std::stod(detail::decimalText(v)), v);
}
