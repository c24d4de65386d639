/*
 * Tests the shrinking of images by area averaging, and the keeping of image memory between one
 * picture and the next. The resampler tests compare its output with a mean worked out in floating
 * point, with itself when the work is split into bands or threads, and with Qt's own smooth
 * scaling. A resampler is built for one pair of sizes; its bands are then fed source rows in order
 * until they report that they are done. The memory tests follow pixel addresses and the count of
 * held bytes, which is shared by the whole process and grows only while an ImageMemoryReuse object
 * lives.
 */
#include "imaging/AreaResampler.h"
#include "imaging/JPEGCodec.h"

#include "JPEGTestImages.h"
#include "fixtures/TestJPEG.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

struct SizeCase {
    QSize source;
    QSize target;
};

// Every target fits inside its source on both axes, as canResample demands. The pairs cover
// unchanged sizes, whole-number ratios, shrinking along one axis only, single-pixel sides and
// ratios barely above one, such as 1023 to 1022.
const SizeCase sizeCases[] = {
    {{1, 1}, {1, 1}},         {{5, 3}, {5, 3}},         {{7, 5}, {3, 2}},           {{1, 100}, {1, 7}},
    {{100, 1}, {7, 1}},       {{64, 48}, {32, 24}},     {{64, 48}, {16, 12}},       {{64, 48}, {8, 6}},
    {{13, 13}, {13, 1}},      {{13, 13}, {1, 13}},      {{1000, 3}, {1, 1}},        {{601, 401}, {384, 256}},
    {{6000, 40}, {3840, 26}}, {{3000, 20}, {1920, 13}}, {{1023, 767}, {1022, 766}}, {{9, 9}, {2, 2}},
};

// A gradient whose channels are exact linear functions of the pixel index
// along one axis (red across, green down) and constant blue.
QImage gradient(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // The division truncates, so a width of 5 gives reds 0, 63, 127, 191 and 255. A side of
        // one pixel divides by 1 instead of 0 and holds just the value 0. expectedMean repeats
        // this expression, so the two must change together.
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb(x * 255 / std::max(1, size.width() - 1), y * 255 / std::max(1, size.height() - 1), 77);
    }
    return image;
}

// The mean of source values i * 255 / (n - 1) over target pixel t's span,
// each source pixel weighted by how much of it the span covers.
double expectedMean(int t, int source, int target)
{
    // Target pixel t covers the source from t to t + 1 times source / target. Shrinking 7 to 3,
    // pixel 1 covers 2.33 to 4.67: two thirds of source pixel 2, the whole of 3 and two thirds of
    // 4.
    const double from = static_cast<double>(t) * source / target;
    const double to = static_cast<double>(t + 1) * source / target;
    double sum = 0.0;
    for (int i = static_cast<int>(std::floor(from)); i < static_cast<int>(std::ceil(to)); ++i) {
        const double overlap = std::min<double>(i + 1, to) - std::max<double>(i, from);
        sum += overlap * (i * 255 / std::max(1, source - 1));
    }
    // The overlaps add up to the length of the span, so dividing by it makes them weights. In the
    // 7 to 3 case the values 85, 127 and 170 give 297 / 2.33, about 127.3.
    return sum / (to - from);
}

} // namespace

TEST(AreaResampler, GivesTheTargetSizeAndKeepsFlatColoursAndGradients)
{
    for (const auto &c : sizeCases) {
        SCOPED_TRACE(::testing::Message() << c.source.width() << "x" << c.source.height() << " to " << c.target.width()
                                          << "x" << c.target.height());
        ASSERT_TRUE(AreaResampler::canResample(c.source, c.target));
        // Depends on the two sizes alone, so one resampler serves both pixel formats and the
        // gradient below.
        const AreaResampler resampler(c.source, c.target);

        for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
            QImage flat(c.source, format);
            // In a premultiplied format no colour channel may exceed the alpha, hence 64 and 32
            // under an alpha of 128. fill and pixel both handle the stored value as it is here, so
            // the comparison is exact.
            const QRgb colour = format == QImage::Format_RGB32 ? qRgb(200, 101, 3) : qRgba(64, 32, 0, 128);
            flat.fill(colour);
            const QImage out = resampler.resample(flat);
            ASSERT_EQ(out.size(), c.target);
            EXPECT_EQ(out.format(), format);
            // Counted rather than checked one by one, so a broken size gives one failure and not
            // thousands.
            int wrong = 0;
            for (int y = 0; y < out.height(); ++y)
                for (int x = 0; x < out.width(); ++x)
                    wrong += out.pixel(x, y) != colour;
            EXPECT_EQ(wrong, 0) << "a flat colour stays exactly that colour";
        }

        const QImage out = resampler.resample(gradient(c.source));
        ASSERT_EQ(out.size(), c.target);
        double worst = 0.0;
        for (int y = 0; y < out.height(); ++y) {
            for (int x = 0; x < out.width(); ++x) {
                const QRgb p = out.pixel(x, y);
                worst = std::max(worst, std::abs(qRed(p) - expectedMean(x, c.source.width(), c.target.width())));
                worst = std::max(worst, std::abs(qGreen(p) - expectedMean(y, c.source.height(), c.target.height())));
                worst = std::max(worst, std::abs(qBlue(p) - 77.0));
                EXPECT_EQ(qAlpha(p), 255);
            }
        }
        // The output holds whole 8-bit levels while the expected mean is a fraction, so a
        // difference of up to one level is allowed.
        EXPECT_LE(worst, 1.0) << "each pixel is the mean of the area it covers";
    }
}

TEST(AreaResampler, RefusesEnlargingAndEmptySizes)
{
    EXPECT_FALSE(AreaResampler::canResample({10, 10}, {11, 10}));
    EXPECT_FALSE(AreaResampler::canResample({10, 10}, {10, 11}));
    EXPECT_FALSE(AreaResampler::canResample({10, 10}, {0, 5}));
    EXPECT_FALSE(AreaResampler::canResample({0, 10}, {0, 5}));
    // This shrinks and has no empty side, yet is refused: fitting inside the source is not the
    // only condition.
    EXPECT_FALSE(AreaResampler::canResample({1, 70000}, {1, 1}));
    // A resampler takes only images of the source size it was built for, in a format it knows.
    // Anything else gives a null image, which callers have to check for.
    const AreaResampler resampler({8, 8}, {4, 4});
    EXPECT_TRUE(resampler.resample(QImage(9, 8, QImage::Format_RGB32)).isNull()) << "another size";
    EXPECT_TRUE(resampler.resample(QImage(8, 8, QImage::Format_ARGB32)).isNull()) << "unpremultiplied alpha";
}

TEST(AreaResampler, BandsMadeApartEqualTheWholeImage)
{
    const QImage source =
        QImage::fromData(QByteArray::fromStdString(photographicJPEG(301, 203))).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(source.isNull());
    for (QSize target : {QSize(300, 202), QSize(193, 130), QSize(40, 27), QSize(301, 1)}) {
        const AreaResampler resampler(source.size(), target);
        const QImage whole = resampler.resample(source);
        QImage banded(target, QImage::Format_RGB32);
        // A new QImage has undefined pixels. Filling it makes a row that no band wrote show up as
        // black, not as chance leftovers.
        banded.fill(Qt::black);
        // A height of 130 gives cuts at 0, 43, 44, 104 and 130, so one band is a single row. A
        // height of 1 gives 0, 0, 1, 0, 1, out of order and with repeats, which is why the cuts
        // are sorted and made unique before they become bands.
        std::vector<int> cuts = {0, target.height() / 3, target.height() / 3 + 1, target.height() * 4 / 5,
                                 target.height()};
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            // Each band writes straight into the shared image, starting at its own first row and
            // stepping by the image's stride. Bands cover separate target rows, so they never
            // write to the same memory.
            AreaResampler::Band band(resampler, cuts[i], cuts[i + 1],
                                     banded.scanLine(0) + cuts[i] * banded.bytesPerLine(), banded.bytesPerLine());
            // Neighbouring bands can need the same source row. From 203 rows to 130, the cut at 43
            // falls at source position 67.1, inside row 67, which counts towards the target rows
            // on both sides; so each band is fed its full range by itself.
            const int first = resampler.firstSourceRow(cuts[i]);
            const int end = resampler.endSourceRow(cuts[i + 1]);
            EXPECT_EQ(band.nextSourceRow(), first);
            // Rows go in one after another from the first one the band asks for. The band is
            // complete only after the last row before end.
            for (int y = first; y < end; ++y)
                band.push(source.constScanLine(y));
            EXPECT_TRUE(band.done());
        }
        EXPECT_EQ(banded, whole) << target.width() << "x" << target.height();
    }
}

TEST(AreaResampler, BigImagesResampledOnSeveralThreadsEqualOneThreadsResult)
{
    const QImage source = noisyImage(3001, 2003);
    for (QSize target : {QSize(1920, 1281), QSize(3000, 2002), QSize(1000, 40)}) {
        const AreaResampler resampler(source.size(), target);
        const QImage alone = resampler.resample(source, 1);
        // The 40-row target has fewer rows than the 64 bands asked for, so this also covers a
        // request that cannot give each band a row. The result must stay the same to the bit,
        // whatever the split.
        for (int bands : {2, 7, 64})
            EXPECT_EQ(resampler.resample(source, bands), alone)
                << target.width() << "x" << target.height() << " in " << bands << " bands";
    }
}

TEST(AreaResampler, MatchesQtSmoothScalingOnAPhotograph)
{
    const QImage source =
        QImage::fromData(QByteArray::fromStdString(photographicJPEG(1200, 800))).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(source.isNull());
    for (QSize target :
         {QSize(768, 512), QSize(1199, 799), QSize(600, 400), QSize(384, 256), QSize(97, 65), QSize(64, 43)}) {
        const QImage ours = AreaResampler(source.size(), target).resample(source);
        const QImage qt = source.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Likeness and not equality is asked for, as two scalers need not round alike. With a peak
        // of 255, 45 dB means a root mean square error of about 1.4 levels.
        EXPECT_GE(psnr(ours, qt), 45.0) << target.width() << "x" << target.height();
    }
}

// ---- memory kept between images ---------------------------------------------

namespace {

// The whole picture at full size, decoded into memory filled beforehand, so
// that nothing in it depends on what the memory held before.
QImage referenceDecode(const std::string &jpeg)
{
    return fullDecode(jpeg, true);
}

// The same resampling into memory filled beforehand.
QImage referenceResample(const QImage &source, QSize target)
{
    const AreaResampler resampler(source.size(), target);
    QImage out(target, QImage::Format_RGB32);
    out.fill(Qt::black);
    // The band is driven by hand so that its output lands in the memory filled just above, and not
    // in an image the resampler makes for itself.
    AreaResampler::Band band(resampler, 0, target.height(), out.bits(), out.bytesPerLine());
    for (int y = band.nextSourceRow(); !band.done(); y = band.nextSourceRow())
        band.push(source.constScanLine(y));
    return out;
}

// Has to arrive at the same size as the decoder, or the comparisons fail on size alone. 3600x2400
// with an edge of 3240 gives 3240x2160; a short side that rounds to 0 is held at 1.
QSize withLongEdge(QSize size, int edge)
{
    const double scale = static_cast<double>(edge) / std::max(size.width(), size.height());
    return {std::max(1, static_cast<int>(std::round(size.width() * scale))),
            std::max(1, static_cast<int>(std::round(size.height() * scale)))};
}

} // namespace

TEST(ImageMemoryReuse, ImagesMadeInKeptMemoryEqualThoseMadeInFreshMemory)
{
    // Big, small, big on its side, small, big: every image below is over
    // 8 MB, so each is made in memory a bigger or smaller one held before.
    struct Photo {
        std::string jpeg;
        QImage full;
    };
    const auto photo = [](int w, int h, TestJPEG::Pattern pattern, int restartRows) {
        TestJPEG spec;
        spec.width = w;
        spec.height = h;
        spec.pattern = pattern;
        spec.restartRows = restartRows;
        Photo p{quillmere::testing::makeJPEG(spec), {}};
        p.full = referenceDecode(p.jpeg);
        return p;
    };
    const Photo big = photo(3600, 2400, TestJPEG::Pattern::photographic, 1);
    const Photo small = photo(2000, 1500, TestJPEG::Pattern::detailed, 0);
    const Photo upright = photo(2400, 3600, TestJPEG::Pattern::photographic, 1);
    ASSERT_FALSE(big.full.isNull() || small.full.isNull() || upright.full.isNull());

    // Made after the three reference pictures, so those were decoded while nothing was being kept.
    // The limit is 256 MiB, against about 33 MiB for the biggest picture at four bytes a pixel.
    const ImageMemoryReuse reuse(std::size_t{256} << 20);
    // Addresses of images that are gone by the time they are looked up. They are only compared,
    // never read through.
    std::vector<const uchar *> released;
    int madeInKeptMemory = 0;
    for (const Photo *p : {&big, &small, &upright, &small, &big}) {
        const int longEdge = std::max(p->full.width(), p->full.height());
        SCOPED_TRACE(::testing::Message() << p->full.width() << "x" << p->full.height());
        // Whole at full size, in pieces, resampled on the way (longest edge
        // nine tenths), and the tier made from the full-size picture.
        for (const auto &[edge, pieces] : {std::pair{longEdge, 1}, {longEdge, 4}, {longEdge * 9 / 10, 4}}) {
            const auto decoded = jpeg::decodeInPieces(bytesOf(p->jpeg), edge, pieces);
            ASSERT_TRUE(decoded) << edge << " in " << pieces;
            madeInKeptMemory += std::ranges::count(released, decoded->constBits()) > 0;
            // Shrinking during the decode must give exactly what decoding whole and resampling
            // afterwards gives.
            const QImage expected =
                edge == longEdge ? p->full : referenceResample(p->full, withLongEdge(p->full.size(), edge));
            EXPECT_TRUE(*decoded == expected) << edge << " in " << pieces;
            released.push_back(decoded->constBits());
        }
        QImage decoded = *jpeg::decodeInPieces(bytesOf(p->jpeg), longEdge, 1);
        // The full-size picture is still alive here, so the tier cannot be given its memory and
        // must find another block.
        const QImage tier = jpeg::scaledToLongEdge(decoded, 1920);
        madeInKeptMemory += std::ranges::count(released, tier.constBits()) > 0;
        EXPECT_TRUE(tier == referenceResample(p->full, tier.size())) << "tier";
        released.push_back(tier.constBits());
        released.push_back(decoded.constBits());
    }
    // Four images are counted for each of the five rounds, twenty in all. The full-size decode
    // behind the tier is not counted, though its address is noted for later rounds.
    EXPECT_GE(madeInKeptMemory, 15) << "almost every image is made in memory an earlier one held";
    EXPECT_GT(ImageMemoryReuse::heldBytes(), 0u);
}

// Kept memory goes only to what fills most of it: a buffer of half a kept
// image's size is given memory of its own, so that the next image of that
// size finds the block, not a buffer sitting in it.
TEST(ImageMemoryReuse, ASmallImageNeverTakesABigOnesKeptMemory)
{
    constexpr std::size_t mib = std::size_t{1} << 20;
    const ImageMemoryReuse reuse(100 * mib);
    const uchar *kept = nullptr;
    {
        const QImage big = allocateImage(QSize(2560, 2048), QImage::Format_RGB32); // 20 MiB
        ASSERT_FALSE(big.isNull());
        kept = big.constBits();
    }
    // The picture's memory is handed back when it goes out of scope, and the whole 20 MiB block
    // counts as held.
    ASSERT_EQ(ImageMemoryReuse::heldBytes(), 20 * mib);
    // Stays alive to the end of the test, so the next allocation cannot be given this block.
    const QImage half = allocateImage(QSize(2560, 1024), QImage::Format_RGB32); // 10 MiB
    EXPECT_NE(half.constBits(), kept);
    EXPECT_EQ(ImageMemoryReuse::heldBytes(), 20 * mib);
    // 16 of 20 MiB is enough to be given the kept block. The block leaves the store whole, so the
    // held count drops to 0 and not to 4 MiB.
    const QImage most = allocateImage(QSize(2560, 1640), QImage::Format_RGB32); // 16 MiB
    EXPECT_EQ(most.constBits(), kept);
    EXPECT_EQ(ImageMemoryReuse::heldBytes(), 0u);
}

TEST(ImageMemoryReuse, KeepsNoMoreThanItsLimitAndNothingOnceItEnds)
{
    constexpr std::size_t mib = std::size_t{1} << 20;
    const QSize twentyMiB(2560, 2048);
    const auto image = [](QSize size) {
        QImage made = allocateImage(size, QImage::Format_RGB32);
        EXPECT_FALSE(made.isNull());
        return made;
    };
    // Without one alive nothing is kept.
    (void)image(twentyMiB);
    EXPECT_EQ(ImageMemoryReuse::heldBytes(), 0u);
    {
        // Room for two blocks of 20 MiB but not for three.
        const ImageMemoryReuse reuse(50 * mib);
        {
            // The three are alive together, so they sit in three separate blocks.
            QImage a = image(twentyMiB), b = image(twentyMiB), c = image(twentyMiB);
            const uchar *first = a.constBits();
            a = QImage();
            EXPECT_EQ(ImageMemoryReuse::heldBytes(), 20 * mib);
            // The temporary picture dies at the end of this statement and its block goes back, so
            // 20 MiB are held again.
            EXPECT_EQ(image(twentyMiB).constBits(), first) << "the kept memory is handed out again";
            b = QImage();
            c = QImage(); // the longest kept gives way
            EXPECT_EQ(ImageMemoryReuse::heldBytes(), 40 * mib);
            (void)image(QSize(2560, 6144)); // 60 MiB, over the limit on its own
            // A block over the limit is freed at once and does not push out the two that are kept.
            EXPECT_EQ(ImageMemoryReuse::heldBytes(), 40 * mib);
            (void)image(QSize(100, 100)); // small images never come from kept memory
            EXPECT_EQ(ImageMemoryReuse::heldBytes(), 40 * mib);
        }
        // Takes one of the two kept blocks, which leaves 20 MiB held.
        QImage late = image(twentyMiB);
        EXPECT_EQ(ImageMemoryReuse::heldBytes(), 20 * mib);
        {
            // Its limit is below what is already held, yet its end must not empty the store while
            // the outer object lives.
            const ImageMemoryReuse inner(10 * mib);
        }
        EXPECT_EQ(ImageMemoryReuse::heldBytes(), 20 * mib) << "the outer one still lives";
        // Released on another thread, as a run's pictures are.
        std::thread([released = std::move(late)]() mutable { released = QImage(); }).join();
        // The store is shared between threads: the block released over there joins the 20 MiB held
        // here. The join comes first, so the count is settled when it is read.
        EXPECT_EQ(ImageMemoryReuse::heldBytes(), 40 * mib);
    }
    EXPECT_EQ(ImageMemoryReuse::heldBytes(), 0u);
    (void)image(twentyMiB);
    EXPECT_EQ(ImageMemoryReuse::heldBytes(), 0u);
}
