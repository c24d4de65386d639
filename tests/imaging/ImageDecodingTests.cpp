/*
 * Tests the way from an image file to a picture in memory and back to a JPEG: the limits on size,
 * the checks on opening, decoding, choosing a preview, shrinking and writing. Most input is
 * generated into a temporary folder, then opened as a source that the decoding functions take.
 * Opening does only cheap checks, while verifying decodes the whole stream, so damage can pass the
 * first and fail the second. Pictures with a different colour in each quarter show both that the
 * right image was chosen and that it is the right way up. The writing tests also look at what is
 * left on disk after success and after failure.
 */
#include "imaging/ImageDecoding.h"
#include "imaging/ImageMetadata.h"
#include "imaging/JPEGFiles.h"

#include "fixtures/Fixtures.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <sys/stat.h>

using namespace quillmere;
using namespace quillmere::ImageDecoding;
using namespace quillmere::ImageLimits;
using namespace quillmere::ImageMetadata;
using namespace quillmere::JPEGFiles;
using quillmere::testing::closeColour;
using quillmere::testing::quadrantColour;
using quillmere::testing::TempDir;
using quillmere::testing::TestJPEG;

namespace {

std::filesystem::path makeJPEGFile(const TempDir &dir, const std::string &name, const TestJPEG &spec)
{
    const auto path = dir / name;
    quillmere::testing::writeTestJPEG(path, spec);
    return path;
}

// Sets the size and pattern only; the rest keeps the fixture's defaults until a test changes it.
TestJPEG sized(int w, int h, TestJPEG::Pattern pattern = TestJPEG::Pattern::quadrants)
{
    TestJPEG spec;
    spec.width = w;
    spec.height = h;
    spec.pattern = pattern;
    return spec;
}

QImage flat(int w, int h, QColor c)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(c);
    return image;
}

// Samples the middle of each quarter, well away from the borders where JPEG and scaling blend the
// colours. The points are fractions of the size, so the check works at any scale: at 48x32 they
// are x 12 and 36, y 8 and 24. A wrong turn or mirroring moves at least two colours.
void expectUprightQuadrants(const QImage &image)
{
    for (double fy : {0.25, 0.75}) {
        for (double fx : {0.25, 0.75}) {
            const QColor got =
                image.pixelColor(static_cast<int>(fx * image.width()), static_cast<int>(fy * image.height()));
            EXPECT_TRUE(closeColour(got, quadrantColour(fx, fy)))
                << "at " << fx << "," << fy << " got " << got.name().toStdString();
        }
    }
}

// Finds names that start with a dot and end in .tmp. If the writer names its temporaries
// differently one day, this must follow, or the checks for an empty list prove nothing.
std::vector<std::string> hiddenTemporaries(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
        const auto n = e.path().filename().string();
        if (n.starts_with(".") && n.ends_with(".tmp"))
            names.push_back(n);
    }
    return names;
}

} // namespace

// ---- size limits ------------------------------------------------------------

TEST(ClampedPixelSize, FollowsTheSideAndAreaLimits)
{
    struct Case {
        int request, width, height, expected;
    };
    // The long edge is held to 12000 and the area to 64 million pixels. At 12000x8000 the area
    // allows sqrt(64,000,000 * 1.5), 9797.96, which is cut to 9797; a square stops at 8000. At
    // 20000x5000 the result is 12000x3000, 36 million pixels, so only the side limit counts. A
    // zero or negative size gives 0.
    const Case cases[] = {
        {5000, 6000, 4000, 5000},
        {20000, 6000, 4000, 12000},
        {12000, 10000, 10000, 8000},
        {12000, 12000, 8000, 9797},
        {12000, 20000, 5000, 12000},
        {100, 50, 50, 100}, // not limited to the image's own long edge
        {0, 100, 100, 0},
        {100, 0, 100, 0},
        {100, 100, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.request) + " for " + std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(clampedPixelSize(c.request, c.width, c.height), c.expected);
    }
}

TEST(ClampedMaxPixelSize, UsesTheSourceSizeOrTheSizelessLimit)
{
    TempDir dir;
    auto jpeg = ImageSource::create(makeJPEGFile(dir, "a.jpg", sized(100, 50)));
    ASSERT_TRUE(jpeg);
    // The picture is only 100 pixels wide, but the clamp looks at its shape and the limits, not at
    // whether the request would enlarge it.
    EXPECT_EQ(clampedMaxPixelSize(20000, *jpeg), 12000);
    EXPECT_EQ(clampedMaxPixelSize(300, *jpeg), 300);

    // A TIFF-structured RAW with a Make tag and no image size.
    std::string tiff("II*\0\x08\0\0\0", 8);
    // The lengths are given because the data contains zero bytes, where a plain C string would
    // end.
    tiff += std::string("\x01\0", 2);                              // one entry
    tiff += std::string("\x0f\x01\x02\0\x05\0\0\0\x1a\0\0\0", 12); // Make, ASCII, 5, offset 26
    tiff += std::string("\0\0\0\0", 4);                            // no next IFD
    // Header 8, entry count 2, entry 12 and next offset 4 put this text at byte 26, where the
    // entry points. Its length of 5 includes the closing zero.
    tiff += std::string("Cam!\0", 5);
    quillmere::testing::writeFile(dir / "nosize.nef", tiff);
    auto sizeless = ImageSource::create(dir / "nosize.nef");
    ASSERT_TRUE(sizeless);
    ASSERT_EQ(sizeless->typeIdentifier(), std::optional<std::string>(imagetype::cameraRAW));
    // With no shape to work from, the cap is 8000, the long edge at which even a square reaches 64
    // million pixels.
    EXPECT_EQ(clampedMaxPixelSize(12000, *sizeless), 8000);
    EXPECT_EQ(clampedMaxPixelSize(2000, *sizeless), 2000);
    // With no size the request is only limited from above, so a negative one comes back unchanged.
    // Callers must still refuse it.
    EXPECT_EQ(clampedMaxPixelSize(-3, *sizeless), -3);
}

// ---- verified opening ---------------------------------------------------------

TEST(OpenVerifiedJPEG, AcceptsAWholeJPEGAndRefusesEveryDamagedKind)
{
    TempDir dir;
    const auto good = makeJPEGFile(dir, "good.jpg", sized(320, 200, TestJPEG::Pattern::detailed));
    quillmere::testing::writeTruncatedCopy(good, dir / "truncated.jpg", 200);
    quillmere::testing::writeTruncatedCopy(good, dir / "short-by-one.jpg", 1);
    // Shorter than the two-byte end marker, so a check that reads the last two bytes must cope
    // with having only one.
    quillmere::testing::writeFile(dir / "one-byte.jpg", "\xFF");
    // A sound PNG under a JPEG name: the content decides, not the extension.
    quillmere::testing::writeFile(dir / "png.jpg", quillmere::testing::makePNG(32, 32, true));
    // Ends with the right marker but does not start like a JPEG, so the end alone is not enough.
    quillmere::testing::writeFile(dir / "text.jpg", "hello\xFF\xD9");
    // Refused although it points to the good file: the path itself must be a regular file.
    std::filesystem::create_symlink(good, dir / "link.jpg");
    // Neither the folder nor the FIFO made next is a regular file. A plain open of a FIFO for
    // reading waits until someone writes, so a test that hangs here is a failure too.
    std::filesystem::create_directory(dir / "folder.jpg");
    ::mkfifo((dir / "fifo.jpg").c_str(), 0600);

    EXPECT_TRUE(openVerifiedJPEG(good));
    EXPECT_TRUE(verifyJPEG(good));
    for (const char *name : {"truncated.jpg", "short-by-one.jpg", "one-byte.jpg", "png.jpg", "text.jpg", "link.jpg",
                             "folder.jpg", "fifo.jpg", "missing.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(openVerifiedJPEG(dir / name));
        EXPECT_FALSE(verifyJPEG(dir / name));
    }
}

TEST(OpenVerifiedJPEG, RefusesImagesJustOverEachLimit)
{
    TempDir dir;
    struct Case {
        int width, height;
        bool accepted;
    };
    // Each refused case breaks one limit only. 12001x100 is just 1.2 million pixels and fails on
    // its side; 8000x8001 has sides well within 12000 and fails on its area. A side of exactly
    // 12000 is still accepted.
    const Case cases[] = {
        {12000, 5333, true}, // 63,996,000 pixels
        {12001, 100, false}, // one pixel too wide
        {100, 12001, false},
        {8000, 8001, false}, // 64,008,000 pixels
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto path = makeJPEGFile(dir, "big.jpg", sized(c.width, c.height, TestJPEG::Pattern::flatGrey));
        // The size is already refused on opening, before any pixels are decoded.
        EXPECT_EQ(openVerifiedJPEG(path).has_value(), c.accepted);
        EXPECT_EQ(verifyJPEG(path), c.accepted);
    }
}

TEST(VerifyJPEG, FailsAStreamThatIsCorruptInsideButEndsWell)
{
    TempDir dir;
    const auto good = makeJPEGFile(dir, "good.jpg", sized(800, 600, TestJPEG::Pattern::detailed));
    std::string bytes = quillmere::testing::readFile(good);
    // Half of the stream is gone, but the header is whole and the marker added below makes the end
    // look right.
    bytes.resize(bytes.size() / 2);
    bytes += "\xFF\xD9"; // a download cut short and patched up
    quillmere::testing::writeFile(dir / "patched.jpg", bytes);
    // The cheap checks pass; only decoding the whole stream shows the damage.
    EXPECT_TRUE(openVerifiedJPEG(dir / "patched.jpg"));
    EXPECT_FALSE(verifyJPEG(dir / "patched.jpg"));
    auto source = openVerifiedJPEG(dir / "patched.jpg");
    // A decode that runs out of data gives nothing, not a picture with its lower part missing.
    EXPECT_FALSE(fullImageThumbnail(*source, 400));
}

TEST(HasJPEGEndMarker, ReadsTheLastTwoBytes)
{
    TempDir dir;
    quillmere::testing::writeFile(dir / "ok", "abc\xFF\xD9");
    quillmere::testing::writeFile(dir / "bad", "abc\xD9\xFF");
    // The second argument is the file's size, from which the place of the last two bytes follows:
    // with 5 they are at offsets 3 and 4. A size too small for two bytes, or one beyond the real
    // end, gives false.
    EXPECT_TRUE(hasJPEGEndMarker(dir / "ok", 5));
    EXPECT_FALSE(hasJPEGEndMarker(dir / "bad", 5));
    EXPECT_FALSE(hasJPEGEndMarker(dir / "ok", 1));
    EXPECT_FALSE(hasJPEGEndMarker(dir / "ok", 50)); // past the end
    EXPECT_FALSE(hasJPEGEndMarker(dir / "missing", 5));
}

// ---- decoding -------------------------------------------------------------------

TEST(FullImageThumbnail, TurnsEveryOrientationUpright)
{
    TempDir dir;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        // 96x64 is the size once upright. Orientations 5 to 8 swap the sides, so the same result
        // has to come from pixels stored as 64x96.
        TestJPEG spec = sized(96, 64);
        spec.orientation = orientation;
        const auto path = makeJPEGFile(dir, "o" + std::to_string(orientation) + ".jpg", spec);
        auto source = openVerifiedJPEG(path);
        ASSERT_TRUE(source);
        // The summary reports the orientation as stored in the file, although the decoded pictures
        // come out already turned.
        EXPECT_EQ(readSummary(*source).orientation, orientation);

        auto full = fullImageThumbnail(*source, 1000); // never enlarged
        ASSERT_TRUE(full);
        EXPECT_EQ(full->size(), QSize(96, 64));
        expectUprightQuadrants(*full);

        // No fallback is supplied, so the preview has to come from the file itself, turned upright
        // just like the full decode.
        auto small = previewImage(*source, 48, {});
        ASSERT_TRUE(small);
        EXPECT_EQ(small->size(), QSize(48, 32));
        expectUprightQuadrants(*small);
    }
}

TEST(FullImageThumbnail, DecodesAtTheRequestedLongEdge)
{
    TempDir dir;
    auto source = openVerifiedJPEG(makeJPEGFile(dir, "a.jpg", sized(4000, 3000)));
    ASSERT_TRUE(source);
    struct Case {
        int request;
        QSize expected;
    };
    // The short side follows the shape and is rounded: 3999 gives 3000 * 3999 / 4000, 2999.25, so
    // 2999. A request of 5000 stays at 4000x3000, as nothing is enlarged. The one source serves
    // each request in turn, so decoding must not use it up.
    for (const Case &c :
         {Case{1000, {1000, 750}}, Case{3999, {3999, 2999}}, Case{64, {64, 48}}, Case{5000, {4000, 3000}}}) {
        SCOPED_TRACE(c.request);
        auto image = fullImageThumbnail(*source, c.request);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), c.expected);
        expectUprightQuadrants(*image);
    }
    // Zero and negative sizes give no image; they do not stand for full size.
    EXPECT_FALSE(fullImageThumbnail(*source, 0));
    EXPECT_FALSE(fullImageThumbnail(*source, -5));
}

TEST(FullImageThumbnail, ProgressiveAndGreyJPEGsDecode)
{
    TempDir dir;
    TestJPEG progressive = sized(300, 200);
    progressive.progressive = true;
    auto p = openVerifiedJPEG(makeJPEGFile(dir, "p.jpg", progressive));
    ASSERT_TRUE(p);
    auto image = fullImageThumbnail(*p, 150);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(150, 100));
    expectUprightQuadrants(*image);

    auto g = openVerifiedJPEG(makeJPEGFile(dir, "g.jpg", sized(300, 200, TestJPEG::Pattern::flatGrey)));
    ASSERT_TRUE(g);
    auto grey = fullImageThumbnail(*g, 300);
    ASSERT_TRUE(grey);
    // A grey JPEG must come back with its three channels alike. The tolerance of 3 leaves room for
    // rounding in the encoding.
    EXPECT_TRUE(closeColour(grey->pixelColor(10, 10), QColor(128, 128, 128), 3));
}

TEST(PreviewImage, PrefersAnEmbeddedThumbnailThatIsBigEnough)
{
    TempDir dir;
    TestJPEG spec = sized(4000, 3000);
    // The smallest thumbnail that will do for a request of 2000: its long edge is 95 per cent of
    // the request. The next test uses 1899 and is turned down.
    spec.thumbnail = QSize(1900, 1425);
    spec.orientation = 3;
    auto source = openVerifiedJPEG(makeJPEGFile(dir, "thumb1900.jpg", spec));
    ASSERT_TRUE(source);
    int fallbackCalls = 0;
    // Would give a cyan picture, so a wrong choice shows in the size and the colour as well as in
    // the count.
    auto image = previewImage(*source, 2000, [&] {
        ++fallbackCalls;
        return std::optional<QImage>(flat(10, 10, Qt::cyan));
    });
    ASSERT_TRUE(image);
    EXPECT_EQ(fallbackCalls, 0);
    EXPECT_EQ(image->size(), QSize(1900, 1425));
    // The thumbnail has a colour of its own, which proves that the image is the embedded one and
    // not a decode shrunk to the same size.
    EXPECT_TRUE(closeColour(image->pixelColor(5, 5), spec.thumbnailColor));
}

TEST(PreviewImage, FallsBackThenDecodesWhenTheThumbnailIsTooSmall)
{
    TempDir dir;
    TestJPEG spec = sized(4000, 3000);
    spec.thumbnail = QSize(1899, 1424);
    auto source = openVerifiedJPEG(makeJPEGFile(dir, "thumb1899.jpg", spec));
    ASSERT_TRUE(source);

    int calls = 0;
    // Its long edge reaches 1900, so it is taken without a full decode. Its shape is not compared
    // with the photograph's 4:3.
    auto bigFallback = previewImage(*source, 2000, [&] {
        ++calls;
        return std::optional<QImage>(flat(1900, 1000, Qt::cyan));
    });
    ASSERT_TRUE(bigFallback);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bigFallback->size(), QSize(1900, 1000));

    calls = 0;
    // 1000 is too small as well, so the photograph is decoded at 2000. The fallback is still asked
    // just once, as it may be costly.
    auto decoded = previewImage(*source, 2000, [&] {
        ++calls;
        return std::optional<QImage>(flat(1000, 700, Qt::cyan));
    });
    ASSERT_TRUE(decoded);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(decoded->size(), QSize(2000, 1500));
    // Neither the one-colour thumbnail nor the cyan fallback could pass this, so the picture is
    // the decoded one.
    expectUprightQuadrants(*decoded);
}

TEST(PickPreviewCandidate, KeepsTheEarlierImageOnATie)
{
    TempDir dir;
    auto small = openVerifiedJPEG(makeJPEGFile(dir, "small.jpg", sized(500, 500)));
    ASSERT_TRUE(small);
    // Candidates are weighed in the order embedded, fallback, decode. None reaches 1900 here, so
    // the largest wins: the first two tie at a long edge of 1000 and the same area, and the
    // 500x500 decode is smaller. The first one stays.
    auto picked = pickPreviewCandidate(
        2000, flat(1000, 500, Qt::red), [] { return std::optional<QImage>(flat(500, 1000, Qt::green)); }, *small);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->size(), QSize(1000, 500));

    // The full decode wins when it is strictly the largest.
    auto decoded = pickPreviewCandidate(
        2000, flat(100, 100, Qt::red), [] { return std::optional<QImage>(); }, *small);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), QSize(500, 500));

    // With neither an embedded image nor a fallback, the decode is the only candidate and is
    // enough.
    auto none = pickPreviewCandidate(
        2000, std::nullopt, [] { return std::optional<QImage>(); }, *ImageSource::create(dir / "small.jpg"));
    EXPECT_TRUE(none); // the decode alone
}

TEST(PreviewImage, CameraRAWGivesItsEmbeddedPreviewOrTheFallback)
{
    const auto camera = quillmere::testing::testdataDir() / "camera";
    auto rw2 = ImageSource::create(camera / "Panasonic.rw2");
    ASSERT_TRUE(rw2);
    EXPECT_EQ(rw2->typeIdentifier(), std::optional<std::string>(imagetype::cameraRAW));
    EXPECT_FALSE(fullImageThumbnail(*rw2, 256)); // no RAW decoder in this process
    int calls = 0;
    // The embedded preview is only 8x8, far below 256, so the fallback is asked. It gives nothing
    // and a RAW file cannot be decoded here, so the tiny preview is returned after all, as better
    // than none.
    auto embedded = previewImage(*rw2, 256, [&] {
        ++calls;
        return std::optional<QImage>();
    });
    ASSERT_TRUE(embedded);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(embedded->size(), QSize(8, 8));

    auto nef = ImageSource::create(camera / "Nikon.nef");
    ASSERT_TRUE(nef);
    // This file yields no preview of its own, so the fallback decides: its picture is used, and
    // when it has none the result is empty.
    auto fallback = previewImage(*nef, 256, [] { return std::optional<QImage>(flat(256, 170, Qt::cyan)); });
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->size(), QSize(256, 170));
    EXPECT_FALSE(previewImage(*nef, 256, [] { return std::optional<QImage>(); }));
}

TEST(PreviewImage, OtherFormatsDecodeThroughQt)
{
    TempDir dir;
    quillmere::testing::writeFile(dir / "a.png", quillmere::testing::makePNG(200, 100, false));
    auto png = ImageSource::create(dir / "a.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->typeIdentifier(), std::optional<std::string>(imagetype::png));
    // A PNG goes through the same call as a JPEG, and comes back at half of 100 by a quarter of
    // 200, its shape kept.
    auto image = previewImage(*png, 50, {});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(50, 25));
}

// ---- resizing --------------------------------------------------------------------

TEST(ResizedImage, ShrinksButNeverEnlarges)
{
    const QImage big = flat(6000, 4000, Qt::darkGreen);
    auto small = resizedImage(big, 2048);
    ASSERT_TRUE(small);
    // 4000 * 2048 / 6000 is 1365.33, rounded to 1365.
    EXPECT_EQ(small->size(), QSize(2048, 1365));
    EXPECT_TRUE(closeColour(small->pixelColor(100, 100), QColor(Qt::darkGreen), 2));

    auto same = resizedImage(big, 7000);
    ASSERT_TRUE(same);
    // An equal cache key means that the result shares the pixels of the input. Nothing is copied
    // when the picture already fits.
    EXPECT_EQ(same->cacheKey(), big.cacheKey());
    EXPECT_FALSE(resizedImage(big, 0));
    EXPECT_FALSE(resizedImage(QImage(), 100));
    // The height would be 1 * 100 / 3000, which rounds to 0, and an image with an empty side is
    // null. It is held at 1 instead.
    auto thin = resizedImage(flat(3000, 1, Qt::red), 100);
    ASSERT_TRUE(thin);
    EXPECT_EQ(thin->size(), QSize(100, 1));
}

// An opaque picture stays opaque when it is made smaller: it comes back as
// RGB32, so that the encoder need not look at each pixel's alpha, with the
// pixels of the premultiplied resampling, to the bit. Others keep their alpha.
TEST(ResizedImage, AnOpaquePictureComesBackOpaqueWithThePremultipliedPixels)
{
    QImage noisy(1201, 799, QImage::Format_RGB32);
    for (int y = 0; y < noisy.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(noisy.scanLine(y));
        for (int x = 0; x < noisy.width(); ++x)
            line[x] = qRgb((x * 7 + y * 13) % 256, (x * x + y) % 256, (x ^ y) % 256);
    }
    // With an alpha of 255 premultiplying changes no channel, so both inputs start with the same
    // colours and differ only in format.
    const QImage premultiplied = noisy.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (const int edge : {1200, 640, 97}) {
        SCOPED_TRACE(edge);
        const auto opaque = resizedImage(noisy, edge);
        const auto reference = resizedImage(premultiplied, edge);
        ASSERT_TRUE(opaque && reference);
        EXPECT_EQ(opaque->format(), QImage::Format_RGB32);
        EXPECT_EQ(reference->format(), QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(opaque->size(), reference->size());
        // The formats differ, so the rows are compared as raw bytes. That takes in the fourth byte
        // too, which RGB32 must therefore hold as 255. Only width * 4 bytes are compared, leaving
        // out any padding at the end of a row.
        int differing = 0;
        for (int y = 0; y < opaque->height(); ++y)
            differing += std::memcmp(opaque->constScanLine(y), reference->constScanLine(y), opaque->width() * 4) != 0;
        EXPECT_EQ(differing, 0);
    }
    QImage translucent(400, 300, QImage::Format_ARGB32_Premultiplied);
    // The channels stay below the alpha of 128, as a premultiplied format needs. Averaging equal
    // pixels must leave the alpha at exactly 128.
    translucent.fill(qRgba(40, 20, 10, 128));
    const auto halved = resizedImage(translucent, 200);
    ASSERT_TRUE(halved);
    EXPECT_EQ(halved->format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(qAlpha(halved->pixel(10, 10)), 128);
}

// ---- writing -------------------------------------------------------------------

TEST(WriteJPEG, CreatesFoldersAndWritesAVerifiedFile)
{
    TempDir dir;
    // Neither folder exists yet, so the writer has to make both.
    const auto dest = dir / "new" / "deeper" / "out.jpg";
    auto written = writeJPEG(flat(640, 480, Qt::blue), dest, 85);
    // The text after << is evaluated only when the check fails, which is the only time error() may
    // be called.
    ASSERT_TRUE(written) << message(written.error()).toStdString();
    EXPECT_TRUE(verifyJPEG(dest));
    auto source = openVerifiedJPEG(dest);
    ASSERT_TRUE(source);
    auto back = fullImageThumbnail(*source, 640);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), QSize(640, 480));
    // JPEG is lossy at quality 85, so a strong blue comes back slightly shifted.
    EXPECT_TRUE(closeColour(back->pixelColor(320, 240), QColor(Qt::blue), 8));
    // Looks beside the destination, since a rename replaces a file in one step only within the
    // same file system.
    EXPECT_TRUE(hiddenTemporaries(dest.parent_path()).empty());
}

TEST(WriteJPEG, ReplacesAnExistingFileWhole)
{
    TempDir dir;
    const auto dest = dir / "out.jpg";
    quillmere::testing::writeFile(dest, "old content");
    // The new file is written while the old one still exists, so the two cannot share an inode
    // number. A different number afterwards therefore proves that the file was swapped and not
    // rewritten in place.
    struct stat before {};
    ::stat(dest.c_str(), &before);
    ASSERT_TRUE(writeJPEG(flat(100, 100, Qt::red), dest, 90));
    struct stat after {};
    ::stat(dest.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino); // renamed into place, not rewritten
    EXPECT_TRUE(verifyJPEG(dest));
    EXPECT_TRUE(hiddenTemporaries(dir.path()).empty());
}

TEST(WriteJPEG, LimitsTheQualityToZeroThroughOneHundred)
{
    TempDir dir;
    TestJPEG spec = sized(256, 256, TestJPEG::Pattern::detailed);
    auto source = openVerifiedJPEG(makeJPEGFile(dir, "src.jpg", spec));
    auto image = fullImageThumbnail(*source, 256);
    ASSERT_TRUE(image);
    // Out-of-range qualities are pulled to the nearest end, 150 to 100 and -5 to 0. Comparing
    // whole files works because the same pixels at the same quality encode to the same bytes.
    for (auto [a, b] : {std::pair{150, 100}, std::pair{-5, 0}}) {
        ASSERT_TRUE(writeJPEG(*image, dir / "a.jpg", a));
        ASSERT_TRUE(writeJPEG(*image, dir / "b.jpg", b));
        EXPECT_EQ(quillmere::testing::readFile(dir / "a.jpg"), quillmere::testing::readFile(dir / "b.jpg"));
    }
    ASSERT_TRUE(writeJPEG(*image, dir / "q30.jpg", 30));
    EXPECT_LT(std::filesystem::file_size(dir / "q30.jpg"), std::filesystem::file_size(dir / "b.jpg") * 100);
    ASSERT_TRUE(writeJPEG(*image, dir / "q100.jpg", 100));
    EXPECT_LT(std::filesystem::file_size(dir / "q30.jpg"), std::filesystem::file_size(dir / "q100.jpg"));
}

TEST(WriteJPEG, FailuresLeaveTheDestinationAndNoTemporaryFile)
{
    TempDir dir;
    const auto dest = dir / "out.jpg";
    quillmere::testing::writeFile(dest, "old content");

    // A null image has nothing to encode. The write must fail before the destination is touched,
    // so its old content is still there.
    auto finalize = writeJPEG(QImage(), dest, 90);
    ASSERT_FALSE(finalize);
    EXPECT_EQ(message(finalize.error()), QStringLiteral("Failed to write out.jpg: finalize failed"));
    EXPECT_EQ(quillmere::testing::readFile(dest), "old content");
    EXPECT_TRUE(hiddenTemporaries(dir.path()).empty());

    // A file cannot be renamed onto a folder, so this fails at the last step, with the temporary
    // already written. That makes it the case where cleaning up matters most.
    std::filesystem::create_directory(dir / "folder.jpg");
    auto moved = writeJPEG(flat(10, 10, Qt::red), dir / "folder.jpg", 90);
    ASSERT_FALSE(moved);
    ASSERT_TRUE(std::holds_alternative<ImageProcessorError>(moved.error()));
    EXPECT_EQ(std::get<ImageProcessorError>(moved.error()).code, ImageProcessorError::Code::writeFailed);
    // Only the start is compared, because the rest gives the reason for the failed move.
    EXPECT_TRUE(message(moved.error()).startsWith("Failed to write folder.jpg: "));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.jpg"));
    EXPECT_TRUE(hiddenTemporaries(dir.path()).empty());

    // With its extension the name has 244 bytes, within the usual limit of 255, but that leaves
    // little room for a longer temporary name built on it.
    const std::string longName(240, 'n');
    auto created = writeJPEG(flat(10, 10, Qt::red), dir / (longName + ".jpg"), 90);
    ASSERT_FALSE(created);
    EXPECT_EQ(message(created.error()),
              QString::fromStdString("Failed to write " + longName + ".jpg: could not create destination"));

    // A plain file stands where the folder should be, so the folder cannot be made. This comes
    // back as its own error type, apart from the errors of writing the image, and the file in the
    // way is left alone.
    quillmere::testing::writeFile(dir / "plain-file", "x");
    auto folder = writeJPEG(flat(10, 10, Qt::red), dir / "plain-file" / "out.jpg", 90);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(std::holds_alternative<FolderCreationError>(folder.error()));
    EXPECT_EQ(quillmere::testing::readFile(dir / "plain-file"), "x");
}

TEST(ImageProcessorErrorText, GivesTheUserFacingSentences)
{
    // The message shows the file's name without its folder.
    EXPECT_EQ(ImageProcessorError::sourceUnavailable("/a/b/photo.jpg").message(),
              QStringLiteral("Could not open: photo.jpg"));
    EXPECT_EQ(ImageProcessorError::writeFailed("/a/x.jpg", "disk full").message(),
              QStringLiteral("Failed to write x.jpg: disk full"));
    EXPECT_EQ(ImageProcessorError::noImageAtIndex().message(), QStringLiteral("No image inside file"));
    EXPECT_EQ(ImageProcessorError::thumbnailFailed().message(),
              QStringLiteral("Could not create a preview from this photograph"));
}

TEST(ImageOperations, RunSafelyOnManyThreads)
{
    TempDir dir;
    std::vector<std::filesystem::path> files;
    // The files differ in size and orientation, so a mix-up between threads is likelier to show.
    // The thumbnail is too small for the 300 asked for below, which makes each preview go through
    // a real decode.
    for (int i = 0; i < 4; ++i) {
        TestJPEG spec = sized(600 + i * 10, 400);
        spec.orientation = 1 + i;
        spec.thumbnail = QSize(160, 120);
        files.push_back(makeJPEGFile(dir, "t" + std::to_string(i) + ".jpg", spec));
    }
    std::vector<std::future<bool>> runs;
    for (int t = 0; t < 8; ++t) {
        runs.push_back(std::async(
            std::launch::async,
            [&, t] {
                bool ok = true;
                for (int round = 0; round < 10; ++round) {
                    // Eight threads share four files, each starting one further on, so threads 0
                    // and 4 can be reading the same file at the same time. The list is not changed
                    // once the threads run, so it needs no lock.
                    const auto &f = files[static_cast<std::size_t>(round + t) % files.size()];
                    auto s = openVerifiedJPEG(f);
                    ok = ok && s && verifyJPEG(f) && previewImage(*s, 300, {}).has_value();
                    // Each thread writes to a name of its own and replaces that file in each
                    // round. All of them put their temporaries in the same folder, so those names
                    // must not clash.
                    ok = ok
                        && writeJPEG(flat(50, 50, Qt::red), dir / ("w" + std::to_string(t) + ".jpg"), 80).has_value();
                }
                return ok;
            }));
    }
    // get waits for the thread and hands back its result. The threads use the folder and the file
    // list by reference, so they have to finish before this test returns.
    for (auto &r : runs)
        EXPECT_TRUE(r.get());
}
