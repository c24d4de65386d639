#include "imaging/JPEGCodec.h"
#include "imaging/JPEGEntropy.h"

#include "fixtures/TestJPEG.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <array>
#include <csetjmp>
#include <optional>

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
    // A noisy checkerboard at q100: one byte in forty of its coded data is
    // a stuffed 0xFF.
    const int cw = 256, ch = 8 * 512;
    std::vector<std::uint8_t> checker = noisyPixels(cw, ch, 1, 41);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            std::uint8_t &p = checker[static_cast<std::size_t>(y) * cw + x];
            p = static_cast<std::uint8_t>((x + y) % 2 ? p / 16 : 255 - p / 16);
        }
    cases.push_back({"checkerboard", compress(checker, cw, ch, TJPF_GRAY, TJSAMP_GRAY, 100)});
    return cases;
}

// The row starts one decoder finds from the start.
std::vector<jpeg::RowStart> sequentialStarts(std::span<const std::uint8_t> d, const jpeg::ScanLayout &layout)
{
    const auto starts = jpeg::findRowStarts(d, layout, 1);
    return starts ? starts->rows : std::vector<jpeg::RowStart>{};
}

// What libjpeg's own entropy decoder reads from a stream: every block's
// quantised coefficients, in natural order, for each component of the scan
// in the scan's order. None when it reports an error or a warning.
struct Coefficients {
    struct Component {
        int h = 1;
        int v = 1;
        int widthInBlocks = 0; // as libjpeg keeps them: padded to whole MCUs
        int heightInBlocks = 0;
        std::vector<std::array<std::int16_t, 64>> blocks;
    };
    std::vector<Component> components;
    bool interleaved = false;

    const std::array<std::int16_t, 64> &block(std::size_t c, int row, int column) const
    {
        const Component &component = components[c];
        return component.blocks[static_cast<std::size_t>(row) * static_cast<std::size_t>(component.widthInBlocks)
                                + static_cast<std::size_t>(column)];
    }
};

struct LibjpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

std::optional<Coefficients> libjpegCoefficients(std::span<const std::uint8_t> d)
{
    jpeg_decompress_struct cinfo{};
    LibjpegErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<LibjpegErrors *>(c->err)->jump, 1); };
    errors.pub.emit_message = [](j_common_ptr c, int level) {
        if (level < 0)
            std::longjmp(reinterpret_cast<LibjpegErrors *>(c->err)->jump, 1);
    };
    jpeg_create_decompress(&cinfo);
    auto *coefficients = new Coefficients;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        delete coefficients;
        return std::nullopt;
    }
    jpeg_mem_src(&cinfo, d.data(), static_cast<unsigned long>(d.size()));
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
    coefficients->interleaved = cinfo.comps_in_scan > 1;
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
        jpeg_component_info *info = cinfo.cur_comp_info[i];
        Coefficients::Component component;
        component.h = coefficients->interleaved ? info->h_samp_factor : 1;
        component.v = coefficients->interleaved ? info->v_samp_factor : 1;
        component.widthInBlocks =
            static_cast<int>((info->width_in_blocks + info->h_samp_factor - 1) / info->h_samp_factor)
            * info->h_samp_factor;
        component.heightInBlocks =
            static_cast<int>((info->height_in_blocks + info->v_samp_factor - 1) / info->v_samp_factor)
            * info->v_samp_factor;
        for (int row = 0; row < component.heightInBlocks; ++row) {
            JBLOCKARRAY line =
                cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[info->component_index],
                                              static_cast<JDIMENSION>(row), 1, FALSE);
            for (int column = 0; column < component.widthInBlocks; ++column) {
                std::array<std::int16_t, 64> block{};
                std::copy_n(line[0][column], 64, block.begin());
                component.blocks.push_back(block);
            }
        }
        coefficients->components.push_back(std::move(component));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::optional<Coefficients> result(std::move(*coefficients));
    delete coefficients;
    return result;
}

// Reads `count` MCUs from MCU `first` on and compares each block with
// libjpeg's; an empty message when all are the same.
std::string readAndCompare(jpeg::CoefficientDecoder::Reader &reader, const jpeg::ScanLayout &layout,
                           const Coefficients &truth, long long first, long long count)
{
    std::vector<std::array<std::int16_t, 64>> blocks(reader.blocks());
    std::vector<std::int16_t *> pointers;
    for (auto &b : blocks)
        pointers.push_back(b.data());
    for (long long mcu = first; mcu < first + count; ++mcu) {
        for (auto &b : blocks)
            b.fill(0);
        if (!reader.next(pointers.data()))
            return "MCU " + std::to_string(mcu) + " not read";
        const int row = static_cast<int>(mcu / layout.mcusPerRow);
        const int column = static_cast<int>(mcu % layout.mcusPerRow);
        std::size_t b = 0;
        for (std::size_t c = 0; c < truth.components.size(); ++c) {
            const Coefficients::Component &component = truth.components[c];
            for (int y = 0; y < component.v; ++y)
                for (int x = 0; x < component.h; ++x, ++b)
                    if (blocks[b] != truth.block(c, row * component.v + y, column * component.h + x))
                        return "MCU " + std::to_string(mcu) + " block " + std::to_string(b) + " differs";
        }
    }
    return {};
}

// Where the rows of a stream start, as the places where a piece is cut:
// tallied so that a test can show its fixture holds each.
struct CutKinds {
    int midByte = 0;       // the cut falls inside a byte
    int onByte = 0;        // on a byte boundary
    int inStuffed = 0;     // inside a byte stuffed in the file (an 0xFF)
    int besideStuffed = 0; // on the boundary of one
};

// Reads every MCU row of the stream on its own, from its start and DC
// predictions as found on several threads, with our decoder: every block
// must be libjpeg's own, which checks both the row starts and the decoder
// against libjpeg's reading of the whole stream, not against our reader.
// From one row in the middle it reads on to the end, which must be where
// the coded data ends.
void expectEveryRowDecodesOnItsOwn(std::span<const std::uint8_t> d, CutKinds &kinds)
{
    const auto truth = libjpegCoefficients(d);
    ASSERT_TRUE(truth);
    const auto layout = jpeg::readScanLayout(d);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->interval, 0);
    ASSERT_EQ(truth->components.size(), layout->components.size());
    const auto starts = jpeg::findRowStarts(d, *layout, 4, 64);
    ASSERT_TRUE(starts);
    const auto decoder = jpeg::CoefficientDecoder::make(*layout);
    ASSERT_TRUE(decoder);
    const std::uint8_t *coded = starts->coded.get();
    const long long perRow = layout->mcusPerRow;
    for (int row = 0; row < layout->mcuRows; ++row) {
        const std::uint64_t bit = starts->rows[static_cast<std::size_t>(row)].bit;
        const std::uint64_t byte = bit / 8;
        ++(bit % 8 ? kinds.midByte : kinds.onByte);
        kinds.inStuffed += bit % 8 && coded[byte] == 0xFF;
        kinds.besideStuffed += bit % 8 == 0 && (coded[byte] == 0xFF || (byte > 0 && coded[byte - 1] == 0xFF));
        auto reader = decoder->from(*starts, row);
        ASSERT_TRUE(reader) << "row " << row;
        ASSERT_EQ(readAndCompare(*reader, *layout, *truth, row * perRow, perRow), "") << "row " << row;
        EXPECT_EQ(reader->atEnd(), row == layout->mcuRows - 1) << "row " << row;
    }
    const int middle = layout->mcuRows / 2;
    auto reader = decoder->from(*starts, middle);
    ASSERT_TRUE(reader);
    ASSERT_EQ(readAndCompare(*reader, *layout, *truth, middle * perRow, (layout->mcuRows - middle) * perRow), "");
    EXPECT_TRUE(reader->atEnd());
}

} // namespace

TEST(UnmarkedJPEGPieces, DecodeInPiecesGivesThePixelsOfOneDecode)
{
    // Every piece is decoded as cut: none is made again by a decode of the
    // whole stream, which would hide what our decoder does.
    const std::uint64_t redone = jpeg::piecesRedoneWhole();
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
    EXPECT_EQ(jpeg::piecesRedoneWhole(), redone);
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

TEST(UnmarkedJPEGPieces, RowsFoundThroughARowAreThoseOfOneDecodeAndReadOnFromThereAsOne)
{
    // Only the rows up to one are read; from the last of them our decoder
    // reads on to the end as libjpeg does from the start, with its own
    // tables and with optimised ones.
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
            const auto truth = libjpegCoefficients(d);
            ASSERT_TRUE(truth);
            const auto decoder = jpeg::CoefficientDecoder::make(*layout);
            ASSERT_TRUE(decoder);
            for (const int threads : {1, 3, 8}) {
                for (const int through : {1, layout->mcuRows / 3, layout->mcuRows - 1}) {
                    SCOPED_TRACE(::testing::Message() << threads << " threads through row " << through);
                    auto starts = jpeg::findRowStartsThrough(d, *layout, threads, through, 300);
                    ASSERT_TRUE(starts);
                    ASSERT_EQ(starts->known, through);
                    EXPECT_TRUE(
                        std::equal(whole->rows.begin(), whole->rows.begin() + through + 1, starts->rows.begin()));
                    EXPECT_FALSE(decoder->from(*starts, through + 1));
                    auto reader = decoder->from(*starts, through);
                    ASSERT_TRUE(reader);
                    const long long first = static_cast<long long>(through) * layout->mcusPerRow;
                    const long long rest = static_cast<long long>(layout->mcuRows) * layout->mcusPerRow - first;
                    ASSERT_EQ(readAndCompare(*reader, *layout, *truth, first, rest), "");
                    EXPECT_TRUE(reader->atEnd());
                    // From the first row: two rows at a time while the next
                    // one's start is known, then one at a time.
                    if (threads != 3)
                        continue;
                    auto fromTop = decoder->from(*starts, 0);
                    ASSERT_TRUE(fromTop);
                    ASSERT_EQ(readAndCompare(*fromTop, *layout, *truth, 0, first + rest), "");
                    EXPECT_TRUE(fromTop->atEnd());
                }
            }
        }
    }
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
    // The real files are small: cut into stretches of 64 bytes, and every
    // MCU row read on its own from where they find it, every block is the
    // one libjpeg reads.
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
        CutKinds kinds;
        expectEveryRowDecodesOnItsOwn(bytesOf(jpeg), kinds);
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
    // A byte or two more than the padding: whether libjpeg reports them
    // hangs on how far it has read ahead, so the pieces leave it to it.
    for (const int bytes : {1, 2, 3}) {
        std::string few = whole;
        few.insert(few.size() - 2, std::string(static_cast<std::size_t>(bytes), '\x12'));
        damages.push_back({"a few bytes after the last MCU", few});
    }
    // In 2 pieces, damage in the second half lies in the coded data that
    // only the last piece's decoder reads.
    for (const Damage &d : damages) {
        const auto one = jpeg::decodeInPieces(bytesOf(d.stream), 1920, 1);
        for (const int count : {2, 7}) {
            const auto pieces = jpeg::decodeInPieces(bytesOf(d.stream), 1920, count);
            EXPECT_EQ(one.has_value(), pieces.has_value()) << d.name << ", " << count << " pieces";
            if (one && pieces)
                EXPECT_TRUE(*one == *pieces) << d.name << ", " << count << " pieces";
        }
    }
    // Damage that only our decoder of the last piece reads, it finds: the
    // stream is judged again by one decode of it.
    for (const std::string name : {"cut short", "a few bytes after the last MCU"}) {
        const auto late =
            std::find_if(damages.rbegin(), damages.rend(), [&](const Damage &d) { return d.name == name; });
        ASSERT_NE(late, damages.rend());
        const std::uint64_t redone = jpeg::piecesRedoneWhole();
        EXPECT_EQ(jpeg::decodeInPieces(bytesOf(late->stream), 1920, 2).has_value(),
                  jpeg::decodeInPieces(bytesOf(late->stream), 1920, 1).has_value());
        EXPECT_EQ(jpeg::piecesRedoneWhole(), redone + 1) << name;
    }
    // What a decode from the start refuses, every guess refuses too.
    for (const Damage &d : damages) {
        if (std::string(d.name) != "overwritten" && std::string(d.name) != "cut short")
            continue;
        EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(d.stream), 1920, 7)) << d.name;
        EXPECT_FALSE(jpeg::decodeInPieces(bytesOf(d.stream), 1920, 2)) << d.name;
    }
}

TEST(UnmarkedJPEGPieces, RowsTheCodedDataEndsBeforeAreNotFound)
{
    // The data is cut a byte or two before a row starts, inside the MCU that
    // ends the row before: that MCU runs past the data, so the row's start
    // is not known, though the rows before it are.
    const int w = 1200, h = 800;
    const std::string whole = compress(noisyPixels(w, h, 3, 51), w, h, TJPF_RGB, TJSAMP_420, 92);
    const auto layout = jpeg::readScanLayout(bytesOf(whole));
    ASSERT_TRUE(layout);
    const std::vector<jpeg::RowStart> truth = sequentialStarts(bytesOf(whole), *layout);
    ASSERT_EQ(truth.size(), static_cast<std::size_t>(layout->mcuRows) + 1);
    // The file's offset of each byte of the coded data without its stuffing.
    std::vector<std::size_t> offsets;
    for (std::size_t at = layout->headerEnd; at + 1 < whole.size() && !(whole.compare(at, 2, "\xFF\xD9") == 0); ++at) {
        offsets.push_back(at);
        if (static_cast<unsigned char>(whole[at]) == 0xFF)
            ++at;
    }
    for (const int row : {2, layout->mcuRows / 2, layout->mcuRows - 1}) {
        for (const std::uint64_t before : {1u, 2u}) {
            SCOPED_TRACE(::testing::Message() << "cut " << before << " bytes before row " << row);
            const std::uint64_t keep = truth[static_cast<std::size_t>(row)].bit / 8 - before;
            ASSERT_LT(keep, offsets.size());
            const std::string cut = whole.substr(0, offsets[keep]) + "\xFF\xD9";
            for (const int threads : {1, 4}) {
                EXPECT_FALSE(jpeg::findRowStartsThrough(bytesOf(cut), *layout, threads, row, 64)) << threads;
                const auto earlier = jpeg::findRowStartsThrough(bytesOf(cut), *layout, threads, row - 1, 64);
                ASSERT_TRUE(earlier) << threads;
                EXPECT_TRUE(std::equal(truth.begin(), truth.begin() + row, earlier->rows.begin())) << threads;
            }
        }
    }
}

TEST(UnmarkedJPEGPieces, TablesWithoutACodeForTheDCValueARowStartsFromCutAllTheSame)
{
    // Brighter down the left edge, flat across: the tables made for it have
    // no code for the DC value a row's first block starts from. Nothing is
    // coded afresh, so the pieces decode all the same.
    const int w = 2000, h = 2000;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<std::uint8_t>(128 + y * 120 / h);
    const std::string optimised = withOptimisedTables(compress(pixels, w, h, TJPF_RGB, TJSAMP_444, 95));
    const auto layout = jpeg::readScanLayout(bytesOf(optimised));
    ASSERT_TRUE(layout);
    const std::uint64_t redone = jpeg::piecesRedoneWhole();
    EXPECT_GT(jpeg::pieceCount(bytesOf(optimised), 1920, 7), 1);
    const auto whole = jpeg::decodeInPieces(bytesOf(optimised), 1920, 1);
    const auto pieces = jpeg::decodeInPieces(bytesOf(optimised), 1920, 7);
    ASSERT_TRUE(whole && pieces);
    EXPECT_TRUE(*whole == *pieces);
    EXPECT_EQ(jpeg::piecesRedoneWhole(), redone);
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
        expectEveryRowDecodesOnItsOwn(bytesOf(withOptimisedTables(c.jpeg)), kinds);
    }
    EXPECT_GT(kinds.midByte, 0);
    EXPECT_GT(kinds.onByte, 0);
}

TEST(UnmarkedJPEGPieces, CutsAtStuffedBytesDecodeOnTheirOwn)
{
    // A narrow grey picture has an MCU row for every block, thousands of
    // them: enough cuts fall in, just behind and just before the 0xFF bytes
    // the file stuffs. Its blocks alternate between dark and bright, so
    // that a row's first DC codes are the longest, all ones at their start.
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
}

TEST(UnmarkedJPEGPieces, MemoryHandedOnFromABiggerPhotographLeaksNothingIntoASmallerOne)
{
    // A run keeps the memory of each decode for the next: the coded data
    // of a small photograph then lies where that of a big one was, with its
    // bytes after it.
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
