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
#include <utility>
#include <vector>

using namespace quillmere;
using namespace quillmere::testing;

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
    const std::uint64_t redone = jpeg::piecesRedoneWhole();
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
    EXPECT_EQ(jpeg::piecesRedoneWhole(), redone) << "pieces were made again by a decode of the whole stream";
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
