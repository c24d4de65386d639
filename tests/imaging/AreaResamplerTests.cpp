#include "imaging/AreaResampler.h"
#include "imaging/JPEGCodec.h"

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
using quillmere::testing::TestJPEG;

namespace {

// Peak signal-to-noise ratio over the colour channels, in dB.
double psnr(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 0.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0.0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int dr = qRed(p[col]) - qRed(q[col]);
            const int dg = qGreen(p[col]) - qGreen(q[col]);
            const int db = qBlue(p[col]) - qBlue(q[col]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * x.width() * x.height());
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::span<const std::uint8_t> bytesOf(const std::string &s)
{
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// The whole picture at full size, through TurboJPEG, as a reference;
// filled: into memory cleared beforehand.
QImage fullDecode(const std::string &jpeg, bool filled = false)
{
    tjhandle handle = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    QImage image;
    if (tjDecompressHeader3(handle, bytesOf(jpeg).data(), jpeg.size(), &w, &h, &subsampling, &colorspace) == 0) {
        image = QImage(w, h, QImage::Format_RGB32);
        if (filled)
            image.fill(Qt::black);
        if (tjDecompress2(handle, bytesOf(jpeg).data(), jpeg.size(), image.bits(), w,
                          static_cast<int>(image.bytesPerLine()), h, TJPF_BGRX, 0)
            != 0)
            image = QImage();
    }
    tjDestroy(handle);
    return image;
}

// Smooth gradients under per-pixel noise, the same for the same size.
QImage noisyImage(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    std::uint32_t state = 12345;
    for (int y = 0; y < h; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 27) - 16;
            row[x] = qRgb(std::clamp(x * 255 / w + noise, 0, 255), std::clamp(y * 255 / h - noise, 0, 255),
                          std::clamp((x + y) * 127 / (w + h) + 64 + noise, 0, 255));
        }
    }
    return image;
}

std::string photographicJPEG(int w, int h, bool progressive = false)
{
    TestJPEG spec;
    spec.width = w;
    spec.height = h;
    spec.pattern = TestJPEG::Pattern::photographic;
    spec.progressive = progressive;
    return quillmere::testing::makeJPEG(spec);
}

struct SizeCase {
    QSize source;
    QSize target;
};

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
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb(x * 255 / std::max(1, size.width() - 1), y * 255 / std::max(1, size.height() - 1), 77);
    }
    return image;
}

// The mean of source values i * 255 / (n - 1) over target pixel t's span,
// each source pixel weighted by how much of it the span covers.
double expectedMean(int t, int source, int target)
{
    const double from = static_cast<double>(t) * source / target;
    const double to = static_cast<double>(t + 1) * source / target;
    double sum = 0.0;
    for (int i = static_cast<int>(std::floor(from)); i < static_cast<int>(std::ceil(to)); ++i) {
        const double overlap = std::min<double>(i + 1, to) - std::max<double>(i, from);
        sum += overlap * (i * 255 / std::max(1, source - 1));
    }
    return sum / (to - from);
}

} // namespace

TEST(AreaResampler, GivesTheTargetSizeAndKeepsFlatColoursAndGradients)
{
    for (const auto &c : sizeCases) {
        SCOPED_TRACE(::testing::Message() << c.source.width() << "x" << c.source.height() << " to " << c.target.width()
                                          << "x" << c.target.height());
        ASSERT_TRUE(AreaResampler::canResample(c.source, c.target));
        const AreaResampler resampler(c.source, c.target);

        for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
            QImage flat(c.source, format);
            const QRgb colour = format == QImage::Format_RGB32 ? qRgb(200, 101, 3) : qRgba(64, 32, 0, 128);
            flat.fill(colour);
            const QImage out = resampler.resample(flat);
            ASSERT_EQ(out.size(), c.target);
            EXPECT_EQ(out.format(), format);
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
        EXPECT_LE(worst, 1.0) << "each pixel is the mean of the area it covers";
    }
}

TEST(AreaResampler, RefusesEnlargingAndEmptySizes)
{
    EXPECT_FALSE(AreaResampler::canResample({10, 10}, {11, 10}));
    EXPECT_FALSE(AreaResampler::canResample({10, 10}, {10, 11}));
    EXPECT_FALSE(AreaResampler::canResample({10, 10}, {0, 5}));
    EXPECT_FALSE(AreaResampler::canResample({0, 10}, {0, 5}));
    EXPECT_FALSE(AreaResampler::canResample({1, 70000}, {1, 1}));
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
        banded.fill(Qt::black);
        std::vector<int> cuts = {0, target.height() / 3, target.height() / 3 + 1, target.height() * 4 / 5,
                                 target.height()};
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            AreaResampler::Band band(resampler, cuts[i], cuts[i + 1],
                                     banded.scanLine(0) + cuts[i] * banded.bytesPerLine(), banded.bytesPerLine());
            const int first = resampler.firstSourceRow(cuts[i]);
            const int end = resampler.endSourceRow(cuts[i + 1]);
            EXPECT_EQ(band.nextSourceRow(), first);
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
        EXPECT_GE(psnr(ours, qt), 45.0) << target.width() << "x" << target.height();
    }
}

// ---- the decoder that feeds it ------------------------------------------------

TEST(StreamedJPEGDecode, MatchesAFullDecodeScaledByQt)
{
    struct Case {
        int width, height, edge;
        bool progressive;
    };
    // 3000x2000 is decoded in bands by several decoders; the progressive
    // one by one; the others at DCT scales 1/1, 1/2 and 1/4.
    const Case cases[] = {
        {3000, 2000, 1920, false}, {3000, 2000, 1000, false}, {3000, 2000, 3000, false}, {3000, 2000, 1500, true},
        {1200, 800, 1100, false},  {1200, 800, 500, false},   {1200, 800, 250, false},   {1201, 799, 333, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << " to " << c.edge << (c.progressive ? " progressive" : ""));
        const std::string jpeg = photographicJPEG(c.width, c.height, c.progressive);
        const auto decoded = jpeg::decode(bytesOf(jpeg), c.edge);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::max(decoded->width(), decoded->height()), c.edge);
        EXPECT_EQ(decoded->format(), QImage::Format_RGB32);
        const QImage reference =
            fullDecode(jpeg).scaled(decoded->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_GE(psnr(*decoded, reference), 42.0);
        EXPECT_EQ(qAlpha(decoded->pixel(0, 0)), 255);
    }
}

TEST(StreamedJPEGDecode, RefusesCorruptDataInAnyBand)
{
    const std::string whole = photographicJPEG(3000, 2000);
    // Damage near the start (inside the first band), in the middle and near
    // the end; the file still ends in its end marker.
    for (double at : {0.05, 0.5, 0.97}) {
        std::string damaged = whole;
        const auto offset = static_cast<std::size_t>(at * static_cast<double>(damaged.size()));
        for (std::size_t i = offset; i < offset + 64; ++i)
            damaged[i] = static_cast<char>(0xFF);
        EXPECT_FALSE(jpeg::decode(bytesOf(damaged), 1920)) << "damage at " << at;
        EXPECT_FALSE(jpeg::decode(bytesOf(damaged), 3000)) << "damage at " << at;
    }
    std::string cut = whole.substr(0, whole.size() / 2) + "\xFF\xD9";
    EXPECT_FALSE(jpeg::decode(bytesOf(cut), 1920)) << "a stream cut short";
    // With the resampling on a thread of its own beside the decoder, or on
    // the decoder's.
    for (int pieces : {1, 7}) {
        for (double at : {0.05, 0.5, 0.97}) {
            std::string damaged = whole;
            const auto offset = static_cast<std::size_t>(at * static_cast<double>(damaged.size()));
            for (std::size_t i = offset; i < offset + 64; ++i)
                damaged[i] = static_cast<char>(0xFF);
            EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(damaged), 1920, pieces)) << "damage at " << at;
        }
        EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(cut), 1920, pieces)) << "a stream cut short";
    }
}

// ---- pieces cut at restart markers ------------------------------------------

struct PieceCase {
    int width, height;
    TestJPEG::Chroma chroma;
    int restartInterval, restartRows;
    bool progressive;
};

std::string pieceJPEG(const PieceCase &c, bool withRestarts)
{
    TestJPEG spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.pattern = TestJPEG::Pattern::photographic;
    spec.chroma = c.chroma;
    spec.progressive = c.progressive;
    if (withRestarts) {
        spec.restartInterval = c.restartInterval;
        spec.restartRows = c.restartRows;
    }
    return quillmere::testing::makeJPEG(spec);
}

TEST(StreamedJPEGDecode, PiecesCutAtRestartMarkersOrAnyRowGiveThePixelsOfOneDecode)
{
    using Chroma = TestJPEG::Chroma;
    // Intervals of one and two MCU rows, of 7 MCUs (a cut every 7 rows or
    // so) and of 300 MCUs (2.4 rows of a 2000-wide 4:2:0 picture: a cut
    // every 12 rows); chroma halved both ways (a cut needs the rows around
    // it), across only and not at all; odd sides.
    const PieceCase cases[] = {
        {2000, 2600, Chroma::half, 0, 1, false},       {2000, 2600, Chroma::half, 300, 0, false},
        {1999, 2601, Chroma::halfAcross, 7, 0, false}, {2400, 1700, Chroma::full, 0, 2, false},
        {2001, 2203, Chroma::half, 0, 1, false},
    };
    for (const PieceCase &c : cases) {
        const std::string cut = pieceJPEG(c, true);
        const std::string plain = pieceJPEG(c, false);
        ASSERT_NE(cut, plain);
        const QImage reference = fullDecode(plain);
        ASSERT_FALSE(reference.isNull());
        for (int edge : {std::max(c.width, c.height), 1920, 1000}) {
            SCOPED_TRACE(::testing::Message()
                         << c.width << "x" << c.height << " chroma " << int(c.chroma) << " restart "
                         << c.restartInterval << "/" << c.restartRows << " to " << edge);
            const auto whole = jpeg::decodeInPieces(bytesOf(plain), edge, 1);
            ASSERT_TRUE(whole);
            if (edge == std::max(c.width, c.height))
                EXPECT_EQ(*whole, reference);
            for (int pieces : {2, 3, 7}) {
                // With restart markers, and without: then cut at any MCU row.
                for (const std::string *stream : {&cut, &plain}) {
                    EXPECT_GT(jpeg::pieceCount(bytesOf(*stream), edge, pieces), 1) << pieces << " pieces";
                    const auto inPieces = jpeg::decodeInPieces(bytesOf(*stream), edge, pieces);
                    ASSERT_TRUE(inPieces) << pieces << " pieces";
                    EXPECT_TRUE(*inPieces == *whole) << pieces << " pieces" << (stream == &cut ? "" : ", no markers");
                }
            }
        }
    }
}

TEST(StreamedJPEGDecode, StreamsThatCannotBeCutAreDecodedWhole)
{
    // Progressive, with restart markers and without.
    const PieceCase withMarkers{2000, 2600, TestJPEG::Chroma::half, 0, 1, true};
    const PieceCase without{2000, 2600, TestJPEG::Chroma::half, 0, 0, true};
    for (const PieceCase &c : {withMarkers, without}) {
        const std::string jpeg = pieceJPEG(c, true);
        EXPECT_EQ(jpeg::pieceCount(bytesOf(jpeg), 1920, 7), 1);
        const auto decoded = jpeg::decodeInPieces(bytesOf(jpeg), 2600, 7);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == fullDecode(pieceJPEG(c, false)));
        // Resampled, with the resampling on a second thread or on the decoder's.
        const auto shared = jpeg::decodeInPieces(bytesOf(jpeg), 1920, 7);
        const auto alone = jpeg::decodeInPieces(bytesOf(jpeg), 1920, 1);
        ASSERT_TRUE(shared && alone);
        EXPECT_TRUE(*shared == *alone);
    }
}

TEST(StreamedJPEGDecode, RefusesDamageInAnyPiece)
{
    const std::string whole = pieceJPEG({2000, 2600, TestJPEG::Chroma::half, 0, 1, false}, true);
    ASSERT_GT(jpeg::pieceCount(bytesOf(whole), 1920, 7), 2);
    for (double at : {0.05, 0.5, 0.97}) {
        std::string damaged = whole;
        const auto offset = static_cast<std::size_t>(at * static_cast<double>(damaged.size()));
        for (std::size_t i = offset; i < offset + 64; ++i)
            damaged[i] = static_cast<char>(0x5A);
        EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(damaged), 1920, 7)) << "damage at " << at;
        EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(damaged), 2600, 7)) << "damage at " << at;
    }
    // A restart marker out of its order: the stream is not cut, and the one
    // decoder that reads it whole reports it.
    std::string misnumbered = whole;
    const std::size_t middle = misnumbered.size() / 2;
    std::size_t marker = middle;
    while (!(static_cast<unsigned char>(misnumbered[marker]) == 0xFF
             && (static_cast<unsigned char>(misnumbered[marker + 1]) & 0xF8) == 0xD0))
        ++marker;
    misnumbered[marker + 1] = static_cast<char>(0xD0 | ((misnumbered[marker + 1] + 3) & 7));
    EXPECT_EQ(jpeg::pieceCount(bytesOf(misnumbered), 1920, 7), 1);
    EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(misnumbered), 1920, 7));
    const std::string cut = whole.substr(0, whole.size() / 2) + "\xFF\xD9";
    EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(cut), 1920, 7)) << "a stream cut short";
}

// ---- encodes in bands -------------------------------------------------------

std::span<const std::uint8_t> bytesOf(const QByteArray &a)
{
    return {reinterpret_cast<const std::uint8_t *>(a.constData()), static_cast<std::size_t>(a.size())};
}

// Whether a restart marker stands anywhere in the stream (outside its
// entropy-coded data 0xFF is never followed by 0xD0-0xD7).
bool hasRestartMarkers(std::span<const std::uint8_t> d)
{
    for (std::size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] == 0xFF && (d[i + 1] & 0xF8) == 0xD0)
            return true;
    return false;
}

TEST(BandedJPEGEncode, DecodesToThePixelsOfOneEncode)
{
    struct Case {
        int width, height, quality;
    };
    // 4:2:0 (below 90) and 4:4:4; sides that are no multiple of an MCU; a
    // row so wide that the asked-for bands would pass the 16-bit restart
    // interval, so more and shorter ones are made.
    const Case cases[] = {{3000, 2000, 88}, {2001, 1999, 84}, {1999, 1203, 92}, {12000, 1200, 95}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " q" << c.quality);
        const QImage image = noisyImage(c.width, c.height);
        const auto one = jpeg::encodeInBands(image, c.quality, 1);
        ASSERT_TRUE(one);
        EXPECT_FALSE(hasRestartMarkers(bytesOf(*one)));
        const QImage reference = fullDecode(one->toStdString());
        ASSERT_FALSE(reference.isNull());
        for (int bands : {2, 3, 7}) {
            const auto banded = jpeg::encodeInBands(image, c.quality, bands);
            ASSERT_TRUE(banded) << bands << " bands";
            EXPECT_NE(*banded, *one) << bands << " bands";
            EXPECT_TRUE(fullDecode(banded->toStdString()) == reference) << bands << " bands";
            EXPECT_TRUE(hasRestartMarkers(bytesOf(*banded))) << bands << " bands";
            const auto inPieces = jpeg::decodeInPieces(bytesOf(*banded), 100000, 7);
            ASSERT_TRUE(inPieces) << bands << " bands";
            EXPECT_TRUE(*inPieces == reference) << bands << " bands";
        }
    }
}

TEST(BandedJPEGEncode, SmallImagesAreEncodedWhole)
{
    // Under two megapixels, or too few MCU rows for two bands of eight.
    for (const QSize size : {QSize(1600, 1200), QSize(20000, 120)}) {
        const QImage image = noisyImage(size.width(), size.height());
        const auto banded = jpeg::encodeInBands(image, 88, 7);
        const auto one = jpeg::encodeInBands(image, 88, 1);
        ASSERT_TRUE(banded && one);
        EXPECT_EQ(*banded, *one) << size.width() << "x" << size.height();
    }
}

TEST(StreamedJPEGDecode, TurnsAdobeCMYKIntoRGB)
{
    // Big enough to be decoded in bands; Adobe stores CMYK inverted, so
    // these bytes mean red 200, green 100, blue 50 at full K.
    const int w = 2400, h = 1700;
    std::vector<unsigned char> cmyk(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < cmyk.size(); i += 4) {
        cmyk[i] = 200;
        cmyk[i + 1] = 100;
        cmyk[i + 2] = 50;
        cmyk[i + 3] = 255;
    }
    tjhandle handle = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(handle, cmyk.data(), w, w * 4, h, TJPF_CMYK, &out, &size, TJSAMP_444, 95, 0), 0);
    const std::string jpeg(reinterpret_cast<const char *>(out), size);
    tjFree(out);
    tjDestroy(handle);

    for (int edge : {2400, 1000}) {
        const auto decoded = jpeg::decode(bytesOf(jpeg), edge);
        ASSERT_TRUE(decoded) << edge;
        EXPECT_EQ(decoded->width(), edge);
        for (QPoint at : {QPoint(0, 0), QPoint(decoded->width() / 2, decoded->height() / 2),
                          QPoint(decoded->width() - 1, decoded->height() - 1)}) {
            const QRgb p = decoded->pixel(at);
            EXPECT_NEAR(qRed(p), 200, 2);
            EXPECT_NEAR(qGreen(p), 100, 2);
            EXPECT_NEAR(qBlue(p), 50, 2);
            EXPECT_EQ(qAlpha(p), 255);
        }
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
    AreaResampler::Band band(resampler, 0, target.height(), out.bits(), out.bytesPerLine());
    for (int y = band.nextSourceRow(); !band.done(); y = band.nextSourceRow())
        band.push(source.constScanLine(y));
    return out;
}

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

    const ImageMemoryReuse reuse(std::size_t{256} << 20);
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
            const QImage expected =
                edge == longEdge ? p->full : referenceResample(p->full, withLongEdge(p->full.size(), edge));
            EXPECT_TRUE(*decoded == expected) << edge << " in " << pieces;
            released.push_back(decoded->constBits());
        }
        QImage decoded = *jpeg::decodeInPieces(bytesOf(p->jpeg), longEdge, 1);
        const QImage tier = jpeg::scaledToLongEdge(decoded, 1920);
        madeInKeptMemory += std::ranges::count(released, tier.constBits()) > 0;
        EXPECT_TRUE(tier == referenceResample(p->full, tier.size())) << "tier";
        released.push_back(tier.constBits());
        released.push_back(decoded.constBits());
    }
    EXPECT_GE(madeInKeptMemory, 15) << "almost every image is made in memory an earlier one held";
    EXPECT_GT(ImageMemoryReuse::heldBytes(), 0u);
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
        const ImageMemoryReuse reuse(50 * mib);
        {
            QImage a = image(twentyMiB), b = image(twentyMiB), c = image(twentyMiB);
            const uchar *first = a.constBits();
            a = QImage();
            EXPECT_EQ(ImageMemoryReuse::heldBytes(), 20 * mib);
            EXPECT_EQ(image(twentyMiB).constBits(), first) << "the kept memory is handed out again";
            b = QImage();
            c = QImage(); // the longest kept gives way
            EXPECT_EQ(ImageMemoryReuse::heldBytes(), 40 * mib);
            (void)image(QSize(2560, 6144)); // 60 MiB, over the limit on its own
            EXPECT_EQ(ImageMemoryReuse::heldBytes(), 40 * mib);
            (void)image(QSize(100, 100)); // small images never come from kept memory
            EXPECT_EQ(ImageMemoryReuse::heldBytes(), 40 * mib);
        }
        QImage late = image(twentyMiB);
        EXPECT_EQ(ImageMemoryReuse::heldBytes(), 20 * mib);
        {
            const ImageMemoryReuse inner(10 * mib);
        }
        EXPECT_EQ(ImageMemoryReuse::heldBytes(), 20 * mib) << "the outer one still lives";
        // Released on another thread, as a run's pictures are.
        std::thread([released = std::move(late)]() mutable { released = QImage(); }).join();
        EXPECT_EQ(ImageMemoryReuse::heldBytes(), 40 * mib);
    }
    EXPECT_EQ(ImageMemoryReuse::heldBytes(), 0u);
    (void)image(twentyMiB);
    EXPECT_EQ(ImageMemoryReuse::heldBytes(), 0u);
}
