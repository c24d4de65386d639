/*
 * Checks how JPEG header segments are read up to the first scan. The tests build a small stream in
 * memory, splice or cut bytes at known offsets, and compare the layout or the error with offsets
 * worked out by hand. The same streams go through the scan layout, the framing check and the EXIF
 * orientation lookup. The last test writes a stream with a long head to disk and reads it back
 * through an image source, whole and cut.
 */
#include "imaging/ImageSource.h"
#include "imaging/JPEGEntropy.h"
#include "imaging/JPEGMarkers.h"

#include "fixtures/TIFFWriter.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TestJPEG;

namespace {

// The span points into the string and copies nothing, so the string must outlive its use. A
// temporary passed here lasts until the end of the full expression, which covers the call that
// reads it.
std::span<const std::uint8_t> bytesOf(const std::string &s)
{
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// Without an orientation the stream yields none, as the orientation test checks. The size 40 by 24
// is asserted again in the image source test, so change both together.
std::string smallJPEG(std::optional<int> orientation = std::nullopt)
{
    TestJPEG spec;
    spec.width = 40;
    spec.height = 24;
    spec.orientation = orientation;
    return quillmere::testing::makeJPEG(spec);
}

// `inserted` placed right after the start-of-image marker.
std::string withAfterSOI(const std::string &jpeg, const std::string &inserted)
{
    return jpeg.substr(0, 2) + inserted + jpeg.substr(2);
}

std::vector<std::uint8_t> markersOf(const jpeg::MarkerLayout &layout)
{
    std::vector<std::uint8_t> markers;
    for (const auto &segment : layout.segments)
        markers.push_back(segment.marker);
    return markers;
}

} // namespace

TEST(JPEGMarkers, FindsTheSegmentsUpToTheFirstScan)
{
    const std::string jpeg = smallJPEG(6);
    const auto layout = jpeg::readMarkers(bytesOf(jpeg));
    ASSERT_TRUE(layout);
    const auto markers = markersOf(*layout);
    ASSERT_FALSE(markers.empty());
    EXPECT_NE(std::find(markers.begin(), markers.end(), 0xE1), markers.end()); // the EXIF block
    // Reading stops at the first start-of-scan marker, so that segment must be the last one
    // listed.
    EXPECT_EQ(markers.back(), 0xDA);
    EXPECT_NE(std::find(markers.begin(), markers.end(), 0xC0), markers.end());
    const auto &scan = layout->segments.back();
    EXPECT_EQ(layout->scanHeaderAt, scan.at);
    // A segment's length counts its own two bytes but not the two of the marker, hence the 2 added
    // to reach the first coded byte.
    EXPECT_EQ(layout->scanStart, scan.at + 2 + scan.length);
    EXPECT_EQ(jpeg.substr(scan.at, 2), "\xFF\xDA");
    // The scan layout reads the same places.
    const auto scanLayout = jpeg::readScanLayout(bytesOf(jpeg));
    ASSERT_TRUE(scanLayout);
    EXPECT_EQ(scanLayout->scanHeaderAt, layout->scanHeaderAt);
    EXPECT_EQ(scanLayout->headerEnd, layout->scanStart);
}

TEST(JPEGMarkers, EveryCutBeforeTheScanIsCutShortAndDamageIsMalformed)
{
    const std::string jpeg = smallJPEG();
    const auto whole = jpeg::readMarkers(bytesOf(jpeg));
    ASSERT_TRUE(whole);
    // Cuts the stream at each length short of the coded data. With 0 or 1 bytes the start-of-image
    // marker is incomplete, so the stream is not a JPEG; from 2 on it is one that ends too soon.
    for (std::size_t at = 0; at < whole->scanStart; ++at) {
        const auto cut = jpeg::readMarkers(bytesOf(jpeg.substr(0, at)));
        ASSERT_FALSE(cut) << at;
        EXPECT_EQ(cut.error(), at < 2 ? jpeg::MarkerError::notJPEG : jpeg::MarkerError::cutShort) << at;
    }
    // A cut exactly at the start of the coded data succeeds, since the header is then whole and no
    // coded byte is needed.
    EXPECT_TRUE(jpeg::readMarkers(bytesOf(jpeg.substr(0, whole->scanStart))));

    struct Case {
        const char *name;
        std::string stream;
        jpeg::MarkerError error;
    };
    // Strings holding a zero byte are given an explicit size, because a plain literal would end at
    // the zero and insert too little. The bad length is 1, less than the two bytes the length
    // field itself takes.
    const std::vector<Case> cases = {
        {"not a JPEG", "\x89PNG" + jpeg.substr(4), jpeg::MarkerError::notJPEG},
        {"a byte where a marker belongs", withAfterSOI(jpeg, std::string("\x00", 1)), jpeg::MarkerError::malformed},
        {"a length under two", withAfterSOI(jpeg, std::string("\xFF\xFE\x00\x01", 4)), jpeg::MarkerError::malformed},
        {"the end of the image before a scan", withAfterSOI(jpeg, "\xFF\xD9"), jpeg::MarkerError::malformed},
    };
    for (const Case &c : cases) {
        const auto layout = jpeg::readMarkers(bytesOf(c.stream));
        ASSERT_FALSE(layout) << c.name;
        EXPECT_EQ(layout.error(), c.error) << c.name;
    }
}

TEST(JPEGMarkers, FillBytesArePassedOverAndLoneMarkersKept)
{
    const std::string jpeg = smallJPEG();
    // The inserted bytes lie at offsets 2 to 8. A marker's position is that of the last 0xFF
    // before its code: 0xD0 is at 5, so its marker is at 4, and 0x01 is at 8, so its marker is at
    // 7. The scan moves by the 7 bytes inserted.
    const std::string stream = withAfterSOI(jpeg, "\xFF\xFF\xFF\xD0\xFF\xFF\x01");
    const auto layout = jpeg::readMarkers(bytesOf(stream));
    ASSERT_TRUE(layout);
    ASSERT_GE(layout->segments.size(), 3u);
    EXPECT_EQ(layout->segments[0].marker, 0xD0);
    EXPECT_EQ(layout->segments[0].at, 4u);
    EXPECT_TRUE(layout->segments[0].standsAlone());
    EXPECT_EQ(layout->segments[1].marker, 0x01);
    EXPECT_EQ(layout->segments[1].at, 7u);
    EXPECT_EQ(layout->scanStart, jpeg::readMarkers(bytesOf(jpeg))->scanStart + 7);
    // Such a header is left to the decoder as a whole.
    EXPECT_FALSE(jpeg::readScanLayout(bytesOf(stream)));
}

TEST(JPEGMarkers, FramedStreamsStartAndEndWithTheirMarkers)
{
    const std::string jpeg = smallJPEG();
    EXPECT_TRUE(jpeg::isFramed(bytesOf(jpeg)));
    EXPECT_TRUE(jpeg::isFramed(bytesOf("\xFF\xD8\xFF\xD9")));
    EXPECT_FALSE(jpeg::isFramed(bytesOf(jpeg.substr(0, jpeg.size() - 1))));
    EXPECT_FALSE(jpeg::isFramed(bytesOf(jpeg.substr(1))));
    // Three bytes cannot hold both markers: the 0xD9 at the end follows 0xD8, not 0xFF.
    EXPECT_FALSE(jpeg::isFramed(bytesOf("\xFF\xD8\xD9")));
}

TEST(JPEGMarkers, ExifOrientationComesFromTheStreamsOwnBlock)
{
    for (int orientation = 1; orientation <= 8; ++orientation)
        EXPECT_EQ(jpeg::exifOrientation(bytesOf(smallJPEG(orientation))), orientation);
    // Orientations run from 1 to 8, so a stored 9 counts as none at all.
    EXPECT_FALSE(jpeg::exifOrientation(bytesOf(smallJPEG(9))));
    EXPECT_FALSE(jpeg::exifOrientation(bytesOf(smallJPEG())));

    // An APP1 block that is not EXIF is passed over for the one that is.
    quillmere::testing::TIFFWriter tiff(false);
    // Tag 274 is the orientation, held as one value of type 3, a 16-bit integer.
    tiff.setFirstIFD(tiff.addIFD({quillmere::testing::TIFFEntry{274, 3, {5}}}));
    const std::string body(tiff.bytes().begin(), tiff.bytes().end());
    const auto app1 = [](const std::string &content) {
        // The length counts its own two bytes and is written high byte first: content of 33 bytes
        // gives 35, written as 0x00 0x23.
        const std::size_t length = content.size() + 2;
        return std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + content;
    };
    const std::string other = app1(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
    const std::string exif = app1(std::string("Exif\0\0", 6) + body);
    EXPECT_EQ(jpeg::exifOrientation(bytesOf(withAfterSOI(smallJPEG(), other + exif))), 5);
}

TEST(JPEGMarkers, AnImageSourceReadsAHeadLongerThanItsFirstRead)
{
    TempDir dir{"quillmere-jpegmarkers"};
    // Comment segments make the head longer than several first reads.
    const std::string jpeg = quillmere::testing::paddedJPEG(smallJPEG(), 600'000);
    const auto layout = jpeg::readMarkers(bytesOf(jpeg));
    ASSERT_TRUE(layout);
    // Guards the test itself: with a shorter head the cases below would no longer need further
    // reads.
    ASSERT_GT(layout->scanStart, 500'000u);
    struct Case {
        const char *name;
        std::size_t length;
        ImageSource::Status status;
        bool sized;
    };
    const std::vector<Case> cases = {
        {"whole", jpeg.size(), ImageSource::Status::complete, true},
        {"cut in the coded data", jpeg.size() - 10, ImageSource::Status::incomplete, true},
        {"cut in the head", layout->scanStart - 100, ImageSource::Status::incomplete, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quillmere::testing::writeFile(dir / "padded.jpg", jpeg.substr(0, c.length));
        const auto source = ImageSource::create(dir / "padded.jpg");
        ASSERT_TRUE(source);
        EXPECT_EQ(source->typeIdentifier(), imagetype::jpeg);
        EXPECT_EQ(source->status(), c.status);
        const auto props = source->copyProperties(0);
        // Stops here on a mismatch, so the properties are not dereferenced below when there are
        // none. A cut in the coded data still leaves the size known, while a cut in the head does
        // not.
        ASSERT_EQ(props.has_value(), c.sized);
        if (c.sized) {
            EXPECT_EQ(props->topLevel.at(property::pixelWidth).number, 40);
            EXPECT_EQ(props->topLevel.at(property::pixelHeight).number, 24);
        }
    }
}
