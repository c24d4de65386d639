#include "imaging/JPEGCodec.h"
#include "imaging/JPEGEntropy.h"

#include "fixtures/TestJPEG.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace quillmere;
using quillmere::testing::TestJPEG;

namespace {

std::span<const std::uint8_t> bytesOf(const std::string &s)
{
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// The whole picture at full size through TurboJPEG; null when it refuses it
// (TurboJPEG refuses warnings too, as our decoder does).
QImage referenceDecode(std::span<const std::uint8_t> d)
{
    tjhandle handle = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    QImage image;
    if (tjDecompressHeader3(handle, d.data(), d.size(), &w, &h, &subsampling, &colorspace) == 0) {
        image = QImage(w, h, QImage::Format_RGB32);
        if (tjDecompress2(handle, d.data(), d.size(), image.bits(), w, static_cast<int>(image.bytesPerLine()), h,
                          TJPF_BGRX, TJFLAG_STOPONWARNING)
            != 0)
            image = QImage();
    }
    tjDestroy(handle);
    return image;
}

// Fine noise over gradients, different for every seed: what a camera's
// JPEG looks like to an entropy decoder.
std::vector<std::uint8_t> noisyPixels(int w, int h, int channels, std::uint32_t seed)
{
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * channels);
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                const int noise = static_cast<int>(state >> 26) - 32;
                const int base = (c == 0 ? x * 255 / w : c == 1 ? y * 255 / h : (x + y) * 255 / (w + h));
                pixels[(static_cast<std::size_t>(y) * w + x) * channels + c] =
                    static_cast<std::uint8_t>(std::clamp(base + noise, 0, 255));
            }
    return pixels;
}

std::string compress(const std::vector<std::uint8_t> &pixels, int w, int h, int format, int subsampling, int quality)
{
    tjhandle handle = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long size = 0;
    const int pitch = w * tjPixelSize[format];
    std::string jpeg;
    if (tjCompress2(handle, pixels.data(), w, pitch, h, format, &out, &size, subsampling, quality, 0) == 0)
        jpeg.assign(reinterpret_cast<const char *>(out), size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

std::string withOptimisedTables(const std::string &jpeg)
{
    return quillmere::testing::recodeJPEG(jpeg, 0, 0, true);
}

struct StreamCase {
    const char *name;
    std::string jpeg;
};

std::vector<StreamCase> noisyStreams()
{
    const int w = 2003, h = 1501; // no multiple of any MCU
    std::vector<StreamCase> cases;
    cases.push_back({"4:2:0", compress(noisyPixels(w, h, 3, 1), w, h, TJPF_RGB, TJSAMP_420, 92)});
    cases.push_back({"4:2:2", compress(noisyPixels(w, h, 3, 2), w, h, TJPF_RGB, TJSAMP_422, 92)});
    cases.push_back({"4:4:4", compress(noisyPixels(w, h, 3, 3), w, h, TJPF_RGB, TJSAMP_444, 92)});
    cases.push_back({"4:4:0", compress(noisyPixels(w, h, 3, 4), w, h, TJPF_RGB, TJSAMP_440, 85)});
    cases.push_back({"grey", compress(noisyPixels(w, h, 1, 5), w, h, TJPF_GRAY, TJSAMP_GRAY, 92)});
    TestJPEG photo;
    photo.width = 2400;
    photo.height = 1600;
    photo.pattern = TestJPEG::Pattern::photographic;
    photo.quality = 95;
    cases.push_back({"photographic 4:2:0", quillmere::testing::makeJPEG(photo)});
    return cases;
}

// The row starts one decoder finds from the start.
std::vector<jpeg::RowStart> sequentialStarts(std::span<const std::uint8_t> d, const jpeg::ScanLayout &layout)
{
    const auto starts = jpeg::findRowStarts(d, layout, 1);
    return starts ? starts->rows : std::vector<jpeg::RowStart>{};
}

// Where the rows of a stream start, as the places where a piece is cut
// and spliced: tallied so that a test can show its fixture holds each.
struct CutKinds {
    int midByte = 0;       // the cut falls inside a byte
    int onByte = 0;        // on a byte boundary
    int inStuffed = 0;     // inside a byte stuffed in the file (an 0xFF)
    int besideStuffed = 0; // on the boundary of one
    int stuffedAtDC = 0;   // a stuffed byte among those the first MCU's DC codes lie in
    int stuffedAtCopy = 0; // the first bytes copied shifted hold one
};

// Cuts the stream into one stream per MCU row and has TurboJPEG decode each:
// every one must give the rows of the whole picture (those upsampled
// across a cut excepted). This checks the row starts against libjpeg's
// own decode, not against our reader. With `unmade` a row may be refused
// for want of a DC code in the stream's tables (which then is decoded whole).
void expectEveryRowDecodesOnItsOwn(std::span<const std::uint8_t> d, CutKinds &kinds, bool unmade = false)
{
    const QImage reference = referenceDecode(d);
    ASSERT_FALSE(reference.isNull());
    const auto layout = jpeg::readScanLayout(d);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->interval, 0);
    const auto starts = jpeg::findRowStarts(d, *layout, 4, 64);
    ASSERT_TRUE(starts);
    const std::uint8_t *coded = starts->coded.get();
    const int rowHeight = layout->mcuRowHeight;
    const bool context = layout->verticalContext;
    for (int row = 0; row < layout->mcuRows; ++row) {
        const std::uint64_t bit = starts->rows[static_cast<std::size_t>(row)].bit;
        const std::uint64_t byte = bit / 8;
        ++(bit % 8 ? kinds.midByte : kinds.onByte);
        kinds.inStuffed += bit % 8 && coded[byte] == 0xFF;
        kinds.besideStuffed += bit % 8 == 0 && (coded[byte] == 0xFF || (byte > 0 && coded[byte - 1] == 0xFF));
        kinds.stuffedAtDC += std::find(coded + byte, coded + byte + 3, 0xFF) != coded + byte + 3;
        kinds.stuffedAtCopy += std::find(coded + byte + 3, coded + byte + 12, 0xFF) != coded + byte + 12;
        std::vector<std::uint8_t> stream;
        if (!jpeg::appendRowsStream(d, *layout, *starts, row, row + 1, stream)) {
            ASSERT_TRUE(unmade) << "row " << row;
            ASSERT_TRUE(stream.empty()) << "row " << row;
            continue;
        }
        const QImage piece = referenceDecode(stream);
        ASSERT_FALSE(piece.isNull()) << "row " << row;
        const int top = row * rowHeight;
        ASSERT_EQ(piece.height(), std::min(rowHeight, reference.height() - top)) << "row " << row;
        for (int y = context ? 1 : 0; y < piece.height() - (context ? 1 : 0); ++y)
            ASSERT_EQ(0,
                      std::memcmp(piece.constScanLine(y), reference.constScanLine(top + y),
                                  static_cast<std::size_t>(piece.width()) * 4))
                << "row " << row << " line " << y;
    }
}

} // namespace

TEST(UnmarkedJPEGPieces, DecodeInPiecesGivesThePixelsOfOneDecode)
{
    for (const StreamCase &c : noisyStreams()) {
        ASSERT_FALSE(c.jpeg.empty()) << c.name;
        const QImage reference = referenceDecode(bytesOf(c.jpeg));
        ASSERT_FALSE(reference.isNull()) << c.name;
        const int full = std::max(reference.width(), reference.height());
        for (int edge : {full, 1920, 1000, 400}) {
            SCOPED_TRACE(::testing::Message() << c.name << " to " << edge);
            const auto whole = jpeg::decodeInPieces(bytesOf(c.jpeg), edge, 1);
            ASSERT_TRUE(whole);
            if (edge == full)
                EXPECT_TRUE(*whole == reference);
            for (int pieces : {2, 5, 16}) {
                EXPECT_GT(jpeg::pieceCount(bytesOf(c.jpeg), edge, pieces), 1) << pieces << " pieces";
                const auto inPieces = jpeg::decodeInPieces(bytesOf(c.jpeg), edge, pieces);
                ASSERT_TRUE(inPieces) << pieces << " pieces";
                EXPECT_TRUE(*inPieces == *whole) << pieces << " pieces";
            }
        }
    }
}

TEST(UnmarkedJPEGPieces, StretchesReadFromGuessedStartsFindTheRowStartsOfOneDecode)
{
    // Stretches of a few hundred bytes, so that dozens of guesses must come
    // into step, in every kind of stream.
    for (const StreamCase &c : noisyStreams()) {
        SCOPED_TRACE(c.name);
        const auto layout = jpeg::readScanLayout(bytesOf(c.jpeg));
        ASSERT_TRUE(layout);
        const std::vector<jpeg::RowStart> truth = sequentialStarts(bytesOf(c.jpeg), *layout);
        ASSERT_EQ(truth.size(), static_cast<std::size_t>(layout->mcuRows) + 1);
        for (int threads : {2, 7, 64}) {
            const auto found = jpeg::findRowStarts(bytesOf(c.jpeg), *layout, threads, 300);
            ASSERT_TRUE(found) << threads << " threads";
            EXPECT_TRUE(found->rows == truth) << threads << " threads";
        }
    }
}

TEST(UnmarkedJPEGPieces, RowsFoundThroughARowAreThoseOfOneDecodeAndTheRestIsCopiedUnread)
{
    // Only the rows up to one are read. A stream from one of them to the end
    // copies the rest as it lies, unread, which keeps its bytes only from a
    // row where they stay aligned: from there it is the very stream that the
    // rows of a whole read give, and from any other it is refused.
    int aligned = 0;
    int refused = 0;
    for (const StreamCase &c : noisyStreams()) {
        for (const bool optimised : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (optimised ? ", optimised tables" : ""));
            const std::string jpeg = optimised ? withOptimisedTables(c.jpeg) : c.jpeg;
            const auto d = bytesOf(jpeg);
            const auto layout = jpeg::readScanLayout(d);
            ASSERT_TRUE(layout);
            const auto whole = jpeg::findRowStarts(d, *layout, 1);
            ASSERT_TRUE(whole);
            EXPECT_EQ(whole->known, layout->mcuRows);
            const QImage reference = referenceDecode(d);
            for (const int threads : {1, 3, 8}) {
                for (const int through : {1, layout->mcuRows / 3, layout->mcuRows - 1}) {
                    SCOPED_TRACE(::testing::Message() << threads << " threads through row " << through);
                    auto starts = jpeg::findRowStartsThrough(d, *layout, threads, through, 300);
                    ASSERT_TRUE(starts);
                    ASSERT_EQ(starts->known, through);
                    EXPECT_TRUE(
                        std::equal(whole->rows.begin(), whole->rows.begin() + through + 1, starts->rows.begin()));
                    for (int row = std::max(1, through - (threads == 3 ? 10 : 0)); row <= through; ++row) {
                        std::vector<std::uint8_t> tail;
                        const bool made = jpeg::appendRowsStream(d, *layout, *starts, row, layout->mcuRows, tail);
                        EXPECT_EQ(made, jpeg::alignedRowsStart(*layout, *starts, row, row, 1) == row) << row;
                        if (!made) {
                            ++refused;
                            continue;
                        }
                        ++aligned;
                        std::vector<std::uint8_t> expected;
                        ASSERT_TRUE(jpeg::appendRowsStream(d, *layout, *whole, row, layout->mcuRows, expected));
                        EXPECT_TRUE(tail == expected) << "row " << row;
                        // And libjpeg decodes it to the picture's last rows.
                        const QImage piece = referenceDecode({tail.data(), tail.size()});
                        ASSERT_FALSE(piece.isNull()) << "row " << row;
                        const int top = row * layout->mcuRowHeight;
                        ASSERT_EQ(piece.height(), reference.height() - top);
                        for (int y = layout->verticalContext ? 1 : 0; y < piece.height(); ++y)
                            ASSERT_EQ(0,
                                      std::memcmp(piece.constScanLine(y), reference.constScanLine(top + y),
                                                  static_cast<std::size_t>(piece.width()) * 4))
                                << "row " << row << " line " << y;
                    }
                    // The rest read on in order from there.
                    ASSERT_TRUE(jpeg::findRemainingRowStarts(*layout, *starts));
                    EXPECT_EQ(starts->known, layout->mcuRows);
                    EXPECT_TRUE(starts->rows == whole->rows);
                }
            }
            // No aligned row among none, nor past the rows known.
            auto starts = jpeg::findRowStartsThrough(d, *layout, 2, 5, 300);
            ASSERT_TRUE(starts);
            EXPECT_FALSE(jpeg::alignedRowsStart(*layout, *starts, 4, 3, 1));
            const auto latest = jpeg::alignedRowsStart(*layout, *starts, 1, layout->mcuRows, 1);
            EXPECT_TRUE(!latest || *latest <= 5);
            std::vector<std::uint8_t> unknown;
            EXPECT_FALSE(jpeg::appendRowsStream(d, *layout, *starts, 2, 7, unknown));
            EXPECT_FALSE(jpeg::appendRowsStream(d, *layout, *starts, 6, layout->mcuRows, unknown));
        }
    }
    EXPECT_GT(aligned, 10);
    EXPECT_GT(refused, 10);
}

TEST(UnmarkedJPEGPieces, TheRestCopiedUnreadStartsRightBesideStuffedBytes)
{
    // The striped grey stream stuffs a byte every few dozen: streams to the
    // end from its thousands of rows take the file's own bytes from just
    // after one and from just before one.
    const int w = 8, h = 8 * 3000;
    std::vector<std::uint8_t> striped = noisyPixels(w, h, 1, 21);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t &p = striped[static_cast<std::size_t>(y) * w + x];
            p = static_cast<std::uint8_t>(y / 8 % 2 ? std::min(255, p / 4 + 190) : p / 4);
        }
    const std::string jpeg = compress(striped, w, h, TJPF_GRAY, TJSAMP_GRAY, 100);
    const auto d = bytesOf(jpeg);
    const auto layout = jpeg::readScanLayout(d);
    ASSERT_TRUE(layout);
    auto starts = jpeg::findRowStarts(d, *layout, 1);
    ASSERT_TRUE(starts);
    int afterStuffed = 0;
    int beforeStuffed = 0;
    int made = 0;
    std::vector<std::uint8_t> head(jpeg::rowsStreamHeadRoom(*layout));
    for (int row = 1; row < layout->mcuRows; ++row) {
        starts->known = layout->mcuRows;
        std::vector<std::uint8_t> expected;
        ASSERT_TRUE(jpeg::appendRowsStream(d, *layout, *starts, row, layout->mcuRows, expected));
        starts->known = row;
        const auto written = jpeg::writeRowsStreamHead(d, *layout, *starts, row, head);
        ASSERT_EQ(written.has_value(), jpeg::alignedRowsStart(*layout, *starts, row, row, 1) == row) << row;
        if (!written)
            continue;
        ++made;
        // The head and the file's bytes from restAt are the whole stream.
        ASSERT_LE(written->length, expected.size());
        ASSERT_TRUE(
            std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(written->length), expected.begin()))
            << row;
        ASSERT_EQ(d.size() - written->restAt, expected.size() - written->length) << row;
        ASSERT_TRUE(std::equal(d.begin() + static_cast<std::ptrdiff_t>(written->restAt), d.end(),
                               expected.begin() + static_cast<std::ptrdiff_t>(written->length)))
            << row;
        afterStuffed += d[written->restAt - 2] == 0xFF && d[written->restAt - 1] == 0x00;
        beforeStuffed += d[written->restAt] == 0xFF && d[written->restAt + 1] == 0x00;
    }
    EXPECT_GT(made, 100);
    EXPECT_GT(afterStuffed, 0);
    EXPECT_GT(beforeStuffed, 0);
}

TEST(UnmarkedJPEGPieces, RowsWantedPastTheDataTheirShareOfTheFrameTakesAreReadOnTo)
{
    // Noise in the top rows, flat below: the rows down to three quarters
    // take nearly all the coded data, far more than their share of the
    // frame, so the stretches end before them and the last reads on.
    const int w = 640, h = 8 * 400;
    std::vector<std::uint8_t> pixels = noisyPixels(w, h, 1, 17);
    std::fill(pixels.begin() + static_cast<std::ptrdiff_t>(w) * h / 4, pixels.end(), std::uint8_t{100});
    const std::string jpeg = compress(pixels, w, h, TJPF_GRAY, TJSAMP_GRAY, 92);
    const auto d = bytesOf(jpeg);
    const auto layout = jpeg::readScanLayout(d);
    ASSERT_TRUE(layout);
    const auto whole = jpeg::findRowStarts(d, *layout, 1);
    ASSERT_TRUE(whole);
    const int through = layout->mcuRows * 3 / 4;
    ASSERT_GT(whole->rows[static_cast<std::size_t>(through)].bit, whole->codedBits * 9 / 10);
    for (const int threads : {2, 4}) {
        for (const int wanted : {through, layout->mcuRows - 1}) {
            const auto starts = jpeg::findRowStartsThrough(d, *layout, threads, wanted, 300);
            ASSERT_TRUE(starts) << threads << " threads, through " << wanted;
            EXPECT_EQ(starts->known, wanted);
            EXPECT_TRUE(std::equal(whole->rows.begin(), whole->rows.begin() + wanted + 1, starts->rows.begin()))
                << threads << " threads, through " << wanted;
        }
    }
    const auto decoded = jpeg::decodeInPieces(d, w, 2);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == *jpeg::decodeInPieces(d, w, 1));
}

TEST(UnmarkedJPEGPieces, EveryRowOfACameraJPEGDecodesOnItsOwn)
{
    // The real files are small: cut into stretches of 64 bytes and into
    // streams of one MCU row each, every row decodes to the rows of the
    // whole picture (those upsampled across a cut excepted).
    int cut = 0;
    for (const auto &entry : std::filesystem::directory_iterator(QUILLMERE_TESTDATA_DIR "/camera")) {
        if (entry.path().extension() != ".jpg")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const QImage reference = referenceDecode(bytesOf(jpeg));
        const auto layout = jpeg::readScanLayout(bytesOf(jpeg));
        if (!layout || layout->interval != 0 || reference.isNull())
            continue;
        const auto starts = jpeg::findRowStarts(bytesOf(jpeg), *layout, 8, 64);
        ASSERT_TRUE(starts);
        EXPECT_TRUE(starts->rows == sequentialStarts(bytesOf(jpeg), *layout));
        const int rowHeight = layout->mcuRowHeight;
        for (int row = 0; row < layout->mcuRows; ++row) {
            std::vector<std::uint8_t> stream;
            ASSERT_TRUE(jpeg::appendRowsStream(bytesOf(jpeg), *layout, *starts, row, row + 1, stream)) << row;
            const QImage piece = referenceDecode(stream);
            ASSERT_FALSE(piece.isNull()) << "row " << row;
            const int top = row * rowHeight;
            ASSERT_EQ(piece.height(), std::min(rowHeight, reference.height() - top)) << "row " << row;
            const bool context = layout->verticalContext;
            for (int y = context ? 1 : 0; y < piece.height() - (context ? 1 : 0); ++y)
                ASSERT_EQ(0,
                          std::memcmp(piece.constScanLine(y), reference.constScanLine(top + y),
                                      static_cast<std::size_t>(piece.width()) * 4))
                    << "row " << row << " line " << y;
        }
        ++cut;
    }
    EXPECT_GE(cut, 5);
}

TEST(UnmarkedJPEGPieces, DamagedStreamsAreRefusedAsByOneDecode)
{
    const std::string whole = compress(noisyPixels(2400, 1800, 3, 9), 2400, 1800, TJPF_RGB, TJSAMP_420, 92);
    const auto layout = jpeg::readScanLayout(bytesOf(whole));
    ASSERT_TRUE(layout);
    const std::size_t start = layout->headerEnd;
    struct Damage {
        const char *name;
        std::string stream;
    };
    std::vector<Damage> damages;
    for (double at : {0.02, 0.3, 0.61, 0.999}) {
        const std::size_t offset =
            start + static_cast<std::size_t>(at * static_cast<double>(whole.size() - start - 80));
        std::string overwritten = whole;
        for (std::size_t i = offset; i < offset + 64; ++i)
            overwritten[i] = static_cast<char>(0x5A);
        damages.push_back({"overwritten", overwritten});
        std::string flipped = whole;
        flipped[offset] = static_cast<char>(flipped[offset] ^ 0x10);
        damages.push_back({"one bit flipped", flipped});
        std::string dropped = whole;
        dropped.erase(offset, 3);
        damages.push_back({"bytes dropped", dropped});
        std::string marker = whole;
        marker.insert(offset, "\xFF\xD3", 2);
        damages.push_back({"a restart marker", marker});
        damages.push_back({"cut short", whole.substr(0, offset) + "\xFF\xD9"});
    }
    std::string junk = whole;
    junk.insert(junk.size() - 2, std::string(40, '\x12'));
    damages.push_back({"data after the last MCU", junk});
    // In 2 pieces, damage in the second half lies in the coded data that
    // only the last piece's decoder reads.
    for (const Damage &d : damages) {
        const auto one = jpeg::decodeInPieces(bytesOf(d.stream), 1920, 1);
        for (const int count : {2, 7}) {
            const auto pieces = jpeg::decodeInPieces(bytesOf(d.stream), 1920, count);
            EXPECT_EQ(one.has_value(), pieces.has_value()) << d.name << ", " << count << " pieces";
            if (one && pieces) {
                EXPECT_TRUE(*one == *pieces) << d.name << ", " << count << " pieces";
            }
        }
    }
    // What a decode from the start refuses, every guess refuses too.
    for (const Damage &d : damages) {
        if (std::string(d.name) != "overwritten" && std::string(d.name) != "cut short")
            continue;
        EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(d.stream), 1920, 7)) << d.name;
        EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(d.stream), 1920, 2)) << d.name;
    }
}

TEST(UnmarkedJPEGPieces, TablesWithoutTheCodesACutNeedsFallBackToOneDecode)
{
    // Brighter down the left edge, flat across: the tables made for it have
    // no code for the DC value a row's first block starts from, so no piece
    // can be coded afresh; the picture is decoded whole all the same.
    const int w = 2000, h = 2000;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<std::uint8_t>(128 + y * 120 / h);
    const std::string optimised = withOptimisedTables(compress(pixels, w, h, TJPF_RGB, TJSAMP_444, 95));
    const auto layout = jpeg::readScanLayout(bytesOf(optimised));
    ASSERT_TRUE(layout);
    const auto starts = jpeg::findRowStarts(bytesOf(optimised), *layout, 4, 64);
    ASSERT_TRUE(starts);
    std::vector<std::uint8_t> stream;
    EXPECT_FALSE(
        jpeg::appendRowsStream(bytesOf(optimised), *layout, *starts, layout->mcuRows - 2, layout->mcuRows, stream));
    EXPECT_TRUE(stream.empty());
    const auto whole = jpeg::decodeInPieces(bytesOf(optimised), 1920, 1);
    const auto pieces = jpeg::decodeInPieces(bytesOf(optimised), 1920, 7);
    ASSERT_TRUE(whole && pieces);
    EXPECT_TRUE(*whole == *pieces);
    // A noisy picture's optimised tables hold every code it needs.
    const std::string noisy =
        withOptimisedTables(compress(noisyPixels(2000, 1500, 3, 11), 2000, 1500, TJPF_RGB, TJSAMP_422, 90));
    const auto a = jpeg::decodeInPieces(bytesOf(noisy), 2000, 1);
    const auto b = jpeg::decodeInPieces(bytesOf(noisy), 2000, 7);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(*a == referenceDecode(bytesOf(noisy)));
}

TEST(UnmarkedJPEGPieces, ReadsOnlyOneSequentialScanHoldingEveryComponent)
{
    TestJPEG spec;
    spec.width = 640;
    spec.height = 480;
    spec.pattern = TestJPEG::Pattern::photographic;
    spec.progressive = true;
    EXPECT_FALSE(jpeg::readScanLayout(bytesOf(quillmere::testing::makeJPEG(spec))));
    spec.progressive = false;
    const std::string sequential = quillmere::testing::makeJPEG(spec);
    const auto layout = jpeg::readScanLayout(bytesOf(sequential));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->mcusPerRow, 40);
    EXPECT_EQ(layout->mcuRows, 30);
    EXPECT_EQ(layout->blockComponents, (std::vector<int>{0, 0, 0, 0, 1, 2}));
    // Cut anywhere in its headers, the stream has no scan to read.
    const std::size_t headers = layout->headerEnd;
    for (std::size_t at = 0; at < headers; at += 7)
        EXPECT_FALSE(jpeg::readScanLayout(bytesOf(sequential.substr(0, at)))) << at;
}

TEST(UnmarkedJPEGPieces, EveryRowOfANoisyStreamDecodesOnItsOwn)
{
    // Noisy blocks code most of their 64 coefficients, so their ends come
    // after every kind of code; optimised tables give codes of other
    // lengths, some longer than a look-up holds.
    CutKinds kinds;
    for (const StreamCase &c : noisyStreams()) {
        SCOPED_TRACE(c.name);
        expectEveryRowDecodesOnItsOwn(bytesOf(c.jpeg), kinds);
        SCOPED_TRACE("optimised tables");
        expectEveryRowDecodesOnItsOwn(bytesOf(withOptimisedTables(c.jpeg)), kinds, true);
    }
    EXPECT_GT(kinds.midByte, 0);
    EXPECT_GT(kinds.onByte, 0);
}

TEST(UnmarkedJPEGPieces, CutsAtStuffedBytesDecodeOnTheirOwn)
{
    // A narrow grey picture has an MCU row for every block, thousands of
    // them: enough cuts fall in, just behind and just before the 0xFF bytes
    // the file stuffs, both where a row's first DC codes are coded afresh
    // and where the rest is copied shifted.
    // Its blocks alternate between dark and bright, so that the DC codes a
    // cut codes afresh are the longest, all ones at their start.
    CutKinds kinds;
    for (std::uint32_t seed : {21u, 22u}) {
        const int w = 8, h = 8 * 3000;
        SCOPED_TRACE(seed);
        std::vector<std::uint8_t> striped = noisyPixels(w, h, 1, seed);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t &p = striped[static_cast<std::size_t>(y) * w + x];
                p = static_cast<std::uint8_t>(y / 8 % 2 ? std::min(255, p / 4 + 190) : p / 4);
            }
        expectEveryRowDecodesOnItsOwn(bytesOf(compress(striped, w, h, TJPF_GRAY, TJSAMP_GRAY, 100)), kinds);
        expectEveryRowDecodesOnItsOwn(bytesOf(compress(noisyPixels(w, h, 1, seed), w, h, TJPF_GRAY, TJSAMP_GRAY, 95)),
                                      kinds);
        const int cw = 16, ch = 16 * 1000;
        expectEveryRowDecodesOnItsOwn(bytesOf(compress(noisyPixels(cw, ch, 3, seed), cw, ch, TJPF_RGB, TJSAMP_420, 95)),
                                      kinds);
    }
    EXPECT_GT(kinds.inStuffed, 0);
    EXPECT_GT(kinds.besideStuffed, 0);
    EXPECT_GT(kinds.stuffedAtDC, 0);
    EXPECT_GT(kinds.stuffedAtCopy, 0);
}

TEST(UnmarkedJPEGPieces, ARowsStreamTooBigForItsRoomIsRefusedUnwritten)
{
    // Beside the noisy streams, a noisy checkerboard at q100 whose coded
    // data is one fortieth stuffed bytes: more than the room a stream is
    // first given.
    std::vector<StreamCase> cases = noisyStreams();
    const int w = 256, h = 8 * 512; // big enough to be cut
    std::vector<std::uint8_t> checker = noisyPixels(w, h, 1, 41);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t &p = checker[static_cast<std::size_t>(y) * w + x];
            p = static_cast<std::uint8_t>((x + y) % 2 ? p / 16 : 255 - p / 16);
        }
    cases.push_back({"checkerboard", compress(checker, w, h, TJPF_GRAY, TJSAMP_GRAY, 100)});
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = bytesOf(c.jpeg);
        const auto layout = jpeg::readScanLayout(d);
        ASSERT_TRUE(layout);
        const auto starts = jpeg::findRowStarts(d, *layout, 3);
        ASSERT_TRUE(starts);
        const int rows = layout->mcuRows;
        const bool dense = std::string_view(c.name) == "checkerboard";
        for (const auto [first, end] : {std::pair{0, rows}, {1, 2}, {rows / 3, rows}, {rows - 1, rows}}) {
            SCOPED_TRACE(::testing::Message() << "rows " << first << " to " << end);
            std::vector<std::uint8_t> expected;
            ASSERT_TRUE(jpeg::appendRowsStream(d, *layout, *starts, first, end, expected));
            ASSERT_LE(expected.size(), jpeg::rowsStreamRoom(*layout, *starts, first, end, true));
            // Exactly the room it needs is enough; a byte less never is, and
            // nothing is written past the room (each buffer is its own
            // allocation, so a write past it is caught).
            for (std::size_t less : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{16},
                                     expected.size() / 2, expected.size() - layout->headerEnd - 1}) {
                std::vector<std::uint8_t> room(expected.size() - less, 0xAB);
                const auto length = jpeg::writeRowsStream(d, *layout, *starts, first, end, room);
                if (less == 0) {
                    ASSERT_TRUE(length);
                    ASSERT_EQ(*length, expected.size());
                    EXPECT_TRUE(room == expected);
                } else {
                    EXPECT_FALSE(length) << less << " bytes less";
                }
            }
            std::vector<std::uint8_t> usual(jpeg::rowsStreamRoom(*layout, *starts, first, end, false));
            const auto length = jpeg::writeRowsStream(d, *layout, *starts, first, end, usual);
            if (dense && end - first > rows / 2)
                EXPECT_FALSE(length) << "the fixture no longer stuffs more than the usual room holds";
            else
                EXPECT_TRUE(length);
        }
        // In pieces the decode falls back on the room for the worst, and
        // gives the pixels of one decode.
        const QImage reference = referenceDecode(d);
        ASSERT_FALSE(reference.isNull());
        const int full = std::max(reference.width(), reference.height());
        for (int pieces : {2, 5}) {
            ASSERT_GT(jpeg::pieceCount(d, full, pieces), 1);
            const auto inPieces = jpeg::decodeInPieces(d, full, pieces);
            ASSERT_TRUE(inPieces) << pieces << " pieces";
            EXPECT_TRUE(*inPieces == reference) << pieces << " pieces";
        }
    }
}

TEST(UnmarkedJPEGPieces, MemoryHandedOnFromABiggerPhotographLeaksNothingIntoASmallerOne)
{
    // A run keeps the memory of each decode for the next: the coded data
    // and the pieces' streams of a small photograph then lie where those of
    // a big one were, with its bytes after them.
    const ImageMemoryReuse reuse(std::size_t{512} << 20);
    const int bw = 3000, bh = 2000;
    const std::string big = compress(noisyPixels(bw, bh, 3, 31), bw, bh, TJPF_RGB, TJSAMP_422, 95);
    const QImage bigReference = referenceDecode(bytesOf(big));
    ASSERT_FALSE(bigReference.isNull());
    for (const StreamCase &c : noisyStreams()) {
        SCOPED_TRACE(c.name);
        const auto bigPieces = jpeg::decodeInPieces(bytesOf(big), bw, 6);
        ASSERT_TRUE(bigPieces);
        EXPECT_TRUE(*bigPieces == bigReference);
        EXPECT_GT(ImageMemoryReuse::heldBytes(), 0u);
        const auto d = bytesOf(c.jpeg);
        const QImage reference = referenceDecode(d);
        ASSERT_FALSE(reference.isNull());
        const auto small = jpeg::decodeInPieces(d, std::max(reference.width(), reference.height()), 6);
        ASSERT_TRUE(small);
        EXPECT_TRUE(*small == reference);
        const auto layout = jpeg::readScanLayout(d);
        ASSERT_TRUE(layout);
        {
            const auto bigStarts = jpeg::findRowStarts(bytesOf(big), *jpeg::readScanLayout(bytesOf(big)), 4);
            ASSERT_TRUE(bigStarts);
        }
        const auto starts = jpeg::findRowStarts(d, *layout, 4, 300);
        ASSERT_TRUE(starts);
        EXPECT_TRUE(starts->rows == sequentialStarts(d, *layout));
    }
}

TEST(UnmarkedJPEGPieces, ARowsStreamEndingInAStuffedByteIsRefusedByteShortOfRoom)
{
    // Thousands of one-block rows: many a row's stream ends in a stuffed
    // 0xFF, the one byte that takes two bytes of room to write.
    const int w = 8, h = 8 * 3000;
    const std::string jpeg = compress(noisyPixels(w, h, 1, 51), w, h, TJPF_GRAY, TJSAMP_GRAY, 95);
    const auto d = bytesOf(jpeg);
    const auto layout = jpeg::readScanLayout(d);
    ASSERT_TRUE(layout);
    const auto starts = jpeg::findRowStarts(d, *layout, 2, 64);
    ASSERT_TRUE(starts);
    int endingStuffed = 0;
    for (int row = 0; row < layout->mcuRows; ++row) {
        std::vector<std::uint8_t> expected;
        ASSERT_TRUE(jpeg::appendRowsStream(d, *layout, *starts, row, row + 1, expected)) << row;
        const std::size_t n = expected.size();
        if (n < 4 || expected[n - 4] != 0xFF || expected[n - 3] != 0x00)
            continue;
        ++endingStuffed;
        std::vector<std::uint8_t> room(n - 1);
        EXPECT_FALSE(jpeg::writeRowsStream(d, *layout, *starts, row, row + 1, room)) << "row " << row;
    }
    EXPECT_GT(endingStuffed, 0);
}
