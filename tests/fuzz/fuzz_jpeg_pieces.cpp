// The JPEG decode cut into pieces, at restart markers or at any MCU row,
// must give exactly the pixels and the verdict of one decode of the whole
// stream, for any stream. The cutting is lowered to streams of a few
// thousand pixels, so that the fuzzer's small streams are cut as a
// photograph is. A stream is either given whole, or made here from a few
// parameters (size, chroma sampling, restart interval, tables, noise) and
// then edited where a reader of coded data meets what libjpeg reads in a
// way of its own: fill bytes before a stuffed byte or a marker, bytes
// before a restart marker, bytes overwritten, put in or taken out.
//
// The input: a header of 19 bytes, then edits of 6 bytes each, then, for a
// stream given whole, the stream.
//   0     chroma sampling (low 3 bits: 4:2:0, 4:2:2, 4:4:4, 4:4:0, grey),
//         0x08 the stream follows, 0x10 tables made for the picture
//   1     quality 50-100
//   2-3   width - 1, 4-5 height - 1 (big-endian, taken modulo 192 and 1536)
//   6     restart markers: 0 none, 1-127 every that many MCUs, 128-255
//         every 1-4 MCU rows
//   7     pieces - 2 (modulo 7)
//   8     least MCU rows of a piece, 9 the same where a cut needs the rows
//         around it (1-8 each)
//   10-11 long edge of the decode, modulo the picture's, 0 for its own
//   12    least coded bytes each thread reads finding rows, - 1
//   13-16 the noise's seed, 17 its strength
//   18    edits (modulo 9)
// An edit: its kind, where in the coded data (big-endian fraction of 2^32)
// and a byte:
//   0 that byte written there      1 that byte put in there
//   2 1-4 bytes taken out there    3 1-3 fill bytes before the next stuffed byte
//   4 that byte (0xFF as 0xFF 0x00) before the next marker
//   5 a fill byte before the next marker

#include "imaging/JPEGCodec.h"
#include "imaging/JPEGCodecInternals.h"
#include "imaging/JPEGEntropy.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

using namespace quillmere;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    std::uint32_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint32_t u16()
    {
        const std::uint32_t high = byte();
        return high << 8 | byte();
    }
    std::uint32_t u32()
    {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }
    std::span<const std::uint8_t> rest() const
    {
        return {m_data + std::min(m_at, m_size), m_size - std::min(m_at, m_size)};
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// The picture through libjpeg's own encoder, which writes restart markers
// and tables made for the picture; empty when it fails.
std::vector<std::uint8_t> encode(int sampling, int quality, int width, int height, int restart, bool optimise,
                                 std::uint32_t seed, int noise)
{
    const bool grey = sampling == 4;
    const int channels = grey ? 1 : 3;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
    std::uint32_t state = seed | 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                const int base = c == 0 ? x * 255 / width
                    : c == 1            ? y * 255 / height
                                        : (x + y) * 127 / (width + height);
                const int value =
                    base + static_cast<int>((state >> 24) * static_cast<std::uint32_t>(noise) / 255) - noise / 2;
                pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] =
                    static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
    jpeg_compress_struct cinfo{};
    Errors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Errors *>(c->err)->jump, 1); };
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> stream;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return {};
    }
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = channels;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (!grey) {
        static constexpr int factors[4][2] = {{2, 2}, {2, 1}, {1, 1}, {1, 2}};
        cinfo.comp_info[0].h_samp_factor = factors[sampling][0];
        cinfo.comp_info[0].v_samp_factor = factors[sampling][1];
    }
    if (restart >= 128)
        cinfo.restart_in_rows = (restart & 3) + 1;
    else
        cinfo.restart_interval = static_cast<unsigned int>(restart);
    cinfo.optimize_coding = optimise ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * channels;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    stream.assign(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return stream;
}

// The offset in the coded data that a fraction of 2^32 of it names.
std::size_t placeIn(const std::vector<std::uint8_t> &d, std::uint32_t fraction)
{
    const auto layout = jpeg::readScanLayout(d);
    const std::size_t from = layout ? std::min(layout->headerEnd, d.size()) : 0;
    std::size_t to = d.size();
    if (to >= 2 && d[to - 2] == 0xFF && d[to - 1] == 0xD9)
        to -= 2;
    to = std::max(from, to);
    return from + static_cast<std::size_t>((static_cast<std::uint64_t>(to - from) * fraction) >> 32);
}

// The first 0xFF from `at` on that `next` follows; the end when none does.
template <typename Next>
std::size_t findMarked(const std::vector<std::uint8_t> &d, std::size_t at, Next next)
{
    for (; at + 1 < d.size(); ++at)
        if (d[at] == 0xFF && next(d[at + 1]))
            return at;
    return d.size();
}

void edit(std::vector<std::uint8_t> &d, int kind, std::uint32_t fraction, std::uint8_t value)
{
    if (d.empty())
        return;
    const std::size_t at = std::min(placeIn(d, fraction), d.size() - 1);
    const auto insert = [&d](std::size_t where, std::initializer_list<std::uint8_t> bytes) {
        if (where < d.size())
            d.insert(d.begin() + static_cast<std::ptrdiff_t>(where), bytes);
    };
    switch (kind) {
    case 0: d[at] = value; break;
    case 1: insert(at, {value}); break;
    case 2:
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(at),
                d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), at + value % 4 + 1)));
        break;
    case 3:
        for (int i = 0; i <= value % 3; ++i)
            insert(findMarked(d, at, [](std::uint8_t n) { return n == 0x00; }), {0xFF});
        break;
    case 4: {
        const std::size_t marker = findMarked(d, at, [](std::uint8_t n) { return n != 0x00 && n != 0xFF; });
        if (value == 0xFF)
            insert(marker, {0xFF, 0x00});
        else
            insert(marker, {value});
        break;
    }
    default: insert(findMarked(d, at, [](std::uint8_t n) { return n != 0x00 && n != 0xFF; }), {0xFF}); break;
    }
}

std::atomic<std::uint64_t> runs{0};
std::atomic<std::uint64_t> cut{0};
std::atomic<std::uint64_t> cutAtRestarts{0};
std::atomic<std::uint64_t> cutAndDecoded{0};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // How often the cutting was reached, for whoever runs the fuzzer.
    std::atexit([] {
        std::fprintf(stderr,
                     "fuzz_jpeg_pieces: %llu streams, %llu cut into pieces (%llu at restart markers), %llu of those "
                     "decoded, %llu decoded whole instead\n",
                     static_cast<unsigned long long>(runs.load()), static_cast<unsigned long long>(cut.load()),
                     static_cast<unsigned long long>(cutAtRestarts.load()),
                     static_cast<unsigned long long>(cutAndDecoded.load()),
                     static_cast<unsigned long long>(jpeg::piecesRedoneWhole()));
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);
    const std::uint32_t flags = input.byte();
    const int sampling = static_cast<int>(flags & 7) % 5;
    const bool given = (flags & 0x08) != 0;
    const bool optimise = (flags & 0x10) != 0;
    const int quality = 50 + static_cast<int>(input.byte() % 51);
    const int width = 1 + static_cast<int>(input.u16() % 192);
    const int height = 1 + static_cast<int>(input.u16() % 1536);
    const int restart = static_cast<int>(input.byte());
    const int pieces = 2 + static_cast<int>(input.byte() % 7);
    jpeg::detail::CutRules rules;
    rules.fewestPixels = 0;
    rules.fewestRows = 1 + static_cast<int>(input.byte() % 8);
    rules.fewestRowsWithContext = 1 + static_cast<int>(input.byte() % 8);
    const std::uint32_t edgeChoice = input.u16();
    rules.shortestStretch = 1 + input.byte();
    const std::uint32_t seed = input.u32();
    const int noise = static_cast<int>(input.byte());
    const int edits = static_cast<int>(input.byte() % 9);
    struct Edit {
        int kind;
        std::uint32_t fraction;
        std::uint8_t value;
    };
    std::vector<Edit> changes;
    for (int i = 0; i < edits; ++i) {
        const int kind = static_cast<int>(input.byte() % 6);
        const std::uint32_t fraction = input.u32();
        changes.push_back({kind, fraction, static_cast<std::uint8_t>(input.byte())});
    }
    std::vector<std::uint8_t> stream;
    if (given) {
        const auto rest = input.rest();
        stream.assign(rest.begin(), rest.end());
    } else {
        stream = encode(sampling, quality, width, height, restart, optimise, seed, noise);
    }
    for (const Edit &change : changes)
        edit(stream, change.kind, change.fraction, change.value);
    const auto header = jpeg::readHeader(stream);
    if (!header || static_cast<long long>(header->width) * header->height > 400'000)
        return 0;
    const int full = std::max(header->width, header->height);
    const int edge = edgeChoice % static_cast<std::uint32_t>(full) == 0
        ? full
        : static_cast<int>(edgeChoice % static_cast<std::uint32_t>(full));
    runs.fetch_add(1, std::memory_order_relaxed);
    const bool isCut = jpeg::detail::pieceCount(stream, edge, pieces, rules) > 1;
    cut.fetch_add(isCut ? 1 : 0, std::memory_order_relaxed);
    if (const auto layout = jpeg::readScanLayout(stream); isCut && layout && layout->interval > 0)
        cutAtRestarts.fetch_add(1, std::memory_order_relaxed);
    const auto whole = jpeg::decodeInPieces(stream, edge, 1);
    const auto inPieces = jpeg::detail::decodeInPieces(stream, edge, pieces, rules);
    check(whole.has_value() == inPieces.has_value());
    if (whole) {
        check(*whole == *inPieces);
        cutAndDecoded.fetch_add(isCut ? 1 : 0, std::memory_order_relaxed);
    }
    return 0;
}
