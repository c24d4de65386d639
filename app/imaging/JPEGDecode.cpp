#include "imaging/JPEGCodec.h"
#include "imaging/JPEGCodecInternals.h"

#include "imaging/AreaResampler.h"
#include "imaging/ImageLimits.h"
#include "imaging/JPEGEntropy.h"

#include <QtGlobal>

#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// After jpeglib.h, which they need. The decoder's module interfaces let a
// piece of a stream take its coefficients from our own entropy decoder.
#include <jerror.h>
#include <jpegint.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::jpeg {

using namespace detail;

namespace {

bool fitsCodec(std::span<const std::uint8_t> data)
{
    return !data.empty() && data.size() <= ULONG_MAX;
}

long long longEdge(long long w, long long h)
{
    return std::max(w, h);
}

std::optional<tjscalingfactor> scaleFor(const Header &header, int maxLongEdge)
{
    if (maxLongEdge <= 0 || header.width <= 0 || header.height <= 0)
        return std::nullopt;
    int count = 0;
    const tjscalingfactor *factors = tjGetScalingFactors(&count);
    if (!factors || count <= 0)
        return std::nullopt;
    const long long wanted = std::min<long long>(maxLongEdge, longEdge(header.width, header.height));

    // libjpeg-turbo has SIMD inverse DCTs only for the 1/1, 1/2, 1/4 and 1/8
    // scales; the others (3/8, 6/8, ...) run in plain C and decode slower
    // than the full size does. Those are used only when no fast scale covers
    // the request within the limits.
    auto isFast = [](tjscalingfactor f) { return f.num == f.denom || f.num == 1; };
    struct Choice {
        tjscalingfactor factor;
        long long edge;
    };
    std::optional<Choice> fastCovering; // smallest fast scale that covers the request
    std::optional<Choice> covering;     // smallest scale of any kind that covers it
    std::optional<Choice> largestFit;   // largest scale within the limits
    for (int i = 0; i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num <= 0 || f.denom <= 0 || f.num > f.denom)
            continue; // never enlarge inside the decoder
        const int sw = TJSCALED(header.width, f);
        const int sh = TJSCALED(header.height, f);
        if (!ImageLimits::withinPixelLimits(sw, sh))
            continue;
        const long long edge = longEdge(sw, sh);
        if (edge >= wanted) {
            if (!covering || edge < covering->edge)
                covering = Choice{f, edge};
            if (isFast(f) && (!fastCovering || edge < fastCovering->edge))
                fastCovering = Choice{f, edge};
        }
        if (!largestFit || edge > largestFit->edge)
            largestFit = Choice{f, edge};
    }
    if (fastCovering)
        return fastCovering->factor;
    if (covering)
        return covering->factor;
    if (largestFit)
        return largestFit->factor;
    return std::nullopt;
}

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the decoder that set `jump`. Only libjpeg's own C frames lie
// between, so no destructor is skipped.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level)
{
    // A warning means libjpeg patched over missing or corrupt data; such an
    // image is not complete and must not be shown as if it were.
    if (level < 0)
        std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

void outputMessage(j_common_ptr) {}

void installErrorManager(jpeg_decompress_struct &cinfo, ErrorManager &err)
{
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.emit_message = emitMessage;
    err.pub.output_message = outputMessage;
}

// libjpeg's output colour space with QImage::Format_RGB32's byte layout; the
// filler byte comes out as 0xFF.
constexpr J_COLOR_SPACE rgb32ColorSpace()
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    return JCS_EXT_BGRX;
#else
    return JCS_EXT_XRGB;
#endif
}

struct StreamInfo {
    int width = 0;
    int height = 0;
    bool cmyk = false;
    // Whether the stream may be cut at restart markers: only a sequential
    // Huffman-coded one restarts its entropy coding there.
    bool sequentialHuffman = false;
};

class HeaderReader {
public:
    HeaderReader() { installErrorManager(m_cinfo, m_err); }
    ~HeaderReader()
    {
        if (m_created)
            jpeg_destroy_decompress(&m_cinfo);
    }
    HeaderReader(const HeaderReader &) = delete;
    HeaderReader &operator=(const HeaderReader &) = delete;

    std::optional<StreamInfo> read(std::span<const std::uint8_t> data)
    {
        if (setjmp(m_err.jump))
            return std::nullopt;
        readUnguarded(data);
        return m_info;
    }

private:
    // No objects with destructors in here: a libjpeg error jumps out of it.
    void readUnguarded(std::span<const std::uint8_t> data)
    {
        m_created = true;
        jpeg_create_decompress(&m_cinfo);
        jpeg_mem_src(&m_cinfo, data.data(), static_cast<unsigned long>(data.size()));
        if (jpeg_read_header(&m_cinfo, TRUE) != JPEG_HEADER_OK)
            return;
        if (m_cinfo.image_width == 0 || m_cinfo.image_height == 0 || m_cinfo.image_width > INT_MAX
            || m_cinfo.image_height > INT_MAX)
            return;
        m_info.emplace();
        m_info->width = static_cast<int>(m_cinfo.image_width);
        m_info->height = static_cast<int>(m_cinfo.image_height);
        m_info->cmyk = m_cinfo.jpeg_color_space == JCS_CMYK || m_cinfo.jpeg_color_space == JCS_YCCK;
        m_info->sequentialHuffman = !m_cinfo.progressive_mode && !m_cinfo.arith_code;
    }

    jpeg_decompress_struct m_cinfo{};
    ErrorManager m_err{};
    bool m_created = false;
    std::optional<StreamInfo> m_info;
};

std::optional<StreamInfo> readStreamInfo(std::span<const std::uint8_t> data)
{
    HeaderReader reader;
    return reader.read(data);
}

// One decode of the whole stream at a DCT scale into `out`, resampled on the
// way when `resampler` is set.
struct DecodePlan {
    std::span<const std::uint8_t> data;
    tjscalingfactor factor;
    QSize decoded;
    bool cmyk = false;
    const AreaResampler *resampler = nullptr;
    std::uint8_t *out = nullptr;
    std::ptrdiff_t stride = 0;

    int outputHeight() const { return resampler ? resampler->targetSize().height() : decoded.height(); }
    int firstSourceRow(int begin) const { return resampler ? resampler->firstSourceRow(begin) : begin; }
    int endSourceRow(int end) const { return resampler ? resampler->endSourceRow(end) : end; }
};

// Where a sequential stream can be cut into pieces that decode on their own:
// at its restart markers, which reset the bit position and the DC
// predictions, found by a byte scan of the entropy-coded data (a 0xFF there
// is always stuffed or a marker), which costs a small fraction of a decode;
// or, in a stream without them, at any MCU row, once the rows' starts in
// the coded bits have been found (see JPEGEntropy.h).
struct CutLayout {
    ScanLayout scan;
    std::size_t headerEnd = 0; // just past the start-of-scan header
    std::size_t heightAt = 0;  // the frame header's two height bytes
    std::size_t scanEnd = 0;   // the end-of-image marker
    int frameHeight = 0;       // in pixels
    int mcuRowHeight = 0;      // in pixels at full scale
    int mcuRows = 0;
    int cutStep = 0;              // MCU rows between rows where a cut may fall
    bool verticalContext = false; // chroma upsampled across rows: a cut needs a neighbour row
    int interval = 0;             // MCUs per restart interval, 0 for none
    int mcusPerRow = 0;
    // The first entropy-coded byte of interval i, and the offset of the marker
    // that ends interval i (scanEnd for the last).
    std::vector<std::size_t> intervalStart;
    std::vector<std::size_t> intervalEnd;

    bool restarts() const { return interval > 0; }
};

// None for anything but one interleaved 8-bit Huffman scan whose restart
// markers, if it has any, stand in their expected order, with an
// end-of-image marker after it; such streams are decoded whole.
std::optional<CutLayout> findCutLayout(std::span<const std::uint8_t> d)
{
    auto scan = readScanLayout(d);
    if (!scan)
        return std::nullopt;
    CutLayout layout;
    layout.headerEnd = scan->headerEnd;
    layout.heightAt = scan->heightAt;
    layout.frameHeight = scan->frameHeight;
    layout.mcuRowHeight = scan->mcuRowHeight;
    layout.mcuRows = scan->mcuRows;
    layout.verticalContext = scan->verticalContext;
    layout.interval = scan->interval;
    layout.mcusPerRow = scan->mcusPerRow;
    layout.scan = std::move(*scan);
    if (!layout.restarts()) {
        layout.cutStep = 1;
        if (layout.mcuRows < 2)
            return std::nullopt;
        return layout;
    }
    const long long mcus = static_cast<long long>(layout.mcusPerRow) * layout.mcuRows;
    const long long intervals = (mcus + layout.interval - 1) / layout.interval;
    layout.cutStep = layout.interval / std::gcd(layout.interval, layout.mcusPerRow);
    if (layout.cutStep >= layout.mcuRows)
        return std::nullopt; // no row inside the image starts an interval

    layout.intervalStart.reserve(static_cast<std::size_t>(intervals));
    layout.intervalEnd.reserve(static_cast<std::size_t>(intervals));
    layout.intervalStart.push_back(layout.headerEnd);
    std::size_t scanAt = layout.headerEnd;
    for (;;) {
        const void *hit = std::memchr(d.data() + scanAt, 0xFF, d.size() - scanAt);
        if (!hit)
            return std::nullopt;
        const std::size_t ff = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - d.data());
        if (ff + 1 >= d.size())
            return std::nullopt;
        const std::uint8_t next = d[ff + 1];
        if (next == 0x00 || next == 0xFF) {
            scanAt = ff + 1;
            continue;
        }
        if (next >= 0xD0 && next <= 0xD7) {
            const std::size_t index = layout.intervalEnd.size();
            if (next != 0xD0 + index % 8 || static_cast<long long>(index) + 1 >= intervals)
                return std::nullopt;
            layout.intervalEnd.push_back(ff);
            layout.intervalStart.push_back(ff + 2);
            scanAt = ff + 2;
            continue;
        }
        if (next != 0xD9)
            return std::nullopt;
        layout.intervalEnd.push_back(ff);
        layout.scanEnd = ff;
        break;
    }
    if (static_cast<long long>(layout.intervalStart.size()) != intervals)
        return std::nullopt;
    return layout;
}

// The headers of a stream of its own for the MCU rows [first, end), into
// the layout's headerEnd bytes at `out`: the stream's own, with the frame
// height of those rows.
void writeRowsHeaders(std::span<const std::uint8_t> d, const CutLayout &layout, int first, int end, std::uint8_t *out)
{
    std::memcpy(out, d.data(), layout.headerEnd);
    const int height =
        end >= layout.mcuRows ? layout.frameHeight - first * layout.mcuRowHeight : (end - first) * layout.mcuRowHeight;
    out[layout.heightAt] = static_cast<std::uint8_t>(height >> 8);
    out[layout.heightAt + 1] = static_cast<std::uint8_t>(height & 0xFF);
}

// A stream of its own for the MCU rows [first, end) of a cut-up stream: the
// original headers with the frame height of those rows, their entropy-coded
// data with the restart markers renumbered from 0, and an end marker.
class PieceStream {
public:
    PieceStream(const CutLayout &layout, int first, int end) : m_layout(layout), m_first(first), m_end(end)
    {
        const long long firstMCU = static_cast<long long>(first) * layout.mcusPerRow;
        const long long endMCU = static_cast<long long>(end) * layout.mcusPerRow;
        m_firstInterval = static_cast<std::size_t>(firstMCU / layout.interval);
        m_lastInterval = end >= layout.mcuRows ? layout.intervalStart.size() - 1
                                               : static_cast<std::size_t>(endMCU / layout.interval) - 1;
        m_from = layout.intervalStart[m_firstInterval];
        m_to = layout.intervalEnd[m_lastInterval];
    }

    std::size_t size() const { return m_layout.headerEnd + (m_to - m_from) + 2; }

    // Writes the stream's size() bytes from `out` on.
    std::span<const std::uint8_t> writeTo(std::span<const std::uint8_t> d, std::uint8_t *out) const
    {
        const CutLayout &layout = m_layout;
        writeRowsHeaders(d, layout, m_first, m_end, out);
        std::uint8_t *data = out + layout.headerEnd;
        std::memcpy(data, d.data() + m_from, m_to - m_from);
        for (std::size_t i = m_firstInterval; i < m_lastInterval; ++i)
            data[(layout.intervalEnd[i] - m_from) + 1] = static_cast<std::uint8_t>(0xD0 + (i - m_firstInterval) % 8);
        data[m_to - m_from] = 0xFF;
        data[m_to - m_from + 1] = 0xD9;
        return {out, size()};
    }

private:
    const CutLayout &m_layout;
    int m_first;
    int m_end;
    std::size_t m_firstInterval = 0;
    std::size_t m_lastInterval = 0;
    std::size_t m_from = 0;
    std::size_t m_to = 0;
};

// Decodes one stream, whole or a piece of a cut-up one, with a decoder of its
// own. Its rows are the decoded rows from `rowOffset` on; those that output
// rows [begin, end) are made of go into the image (through the resampler's
// band for those rows when there is one), the others are dropped.
// A decoder that reaches the end of its stream reads on to the end marker,
// so every warning in it is seen.
class PieceDecoder {
public:
    struct Rows {
        int begin = 0; // output rows
        int end = 0;
        int rowOffset = 0; // the decoded row this stream's first row is
        int height = 0;    // decoded rows in this stream
    };

    // `scratch` holds scratchBytes(plan, pipelined) for this decoder alone.
    // A pipelined decoder resamples on a second thread of its own while it
    // decodes; only one that has a resampler is.
    // With `coefficients`, the stream is only headers: its MCUs come from
    // that reader.
    PieceDecoder(const DecodePlan &plan, std::span<const std::uint8_t> stream, Rows rows, std::uint8_t *scratch,
                 bool pipelined = false, CoefficientDecoder::Reader *coefficients = nullptr)
        : m_plan(plan), m_stream(stream), m_coefficients(coefficients), m_rows(rows), m_scratch(scratch),
          m_pipelined(pipelined && plan.resampler != nullptr && rows.begin == 0 && rows.rowOffset == 0)
    {
        installErrorManager(m_cinfo, m_err);
        if (plan.resampler)
            m_band.emplace(*plan.resampler, rows.begin, rows.end,
                           plan.out + static_cast<std::ptrdiff_t>(rows.begin) * plan.stride, plan.stride);
    }
    ~PieceDecoder()
    {
        if (m_created)
            jpeg_destroy_decompress(&m_cinfo);
    }
    PieceDecoder(const PieceDecoder &) = delete;
    PieceDecoder &operator=(const PieceDecoder &) = delete;

    static std::size_t scratchBytes(const DecodePlan &plan, bool pipelined = false)
    {
        return static_cast<std::size_t>(plan.decoded.width()) * 4 * (pipelined ? ringRows : rowsPerRead);
    }

    // Whether libjpeg skipped bytes before a marker it read without saying
    // so yet: it says so only when it next looks for a marker byte by byte,
    // which a decode of the whole stream may do further on (see
    // IntervalReader).
    bool skippedBytes() const { return m_skipped; }

    bool run()
    {
        if (!m_pipelined)
            return decodeGuarded();
        std::thread resampling;
        try {
            resampling = std::thread([this] { resampleRows(); });
        } catch (const std::system_error &) {
            m_pipelined = false; // no thread to be had: resample as it decodes
            return decodeGuarded();
        }
        const bool decoded = decodeGuarded();
        m_decodeEnded.store(true, std::memory_order_release);
        signalResampler();
        resampling.join();
        return decoded && m_band->done();
    }

private:
    static constexpr int rowsPerRead = 8;
    // Decoded rows a pipelined decoder may hold ahead of its resampler: a
    // few megabytes, enough that neither waits on the other's jitter.
    static constexpr int ringRows = 128;
    static constexpr int signalRows = 32;

    bool decodeGuarded()
    {
        if (setjmp(m_err.jump))
            return false;
        return runUnguarded();
    }

    std::uint8_t *ringRow(int row) const
    {
        return m_scratch
            + static_cast<std::size_t>(row % ringRows) * static_cast<std::size_t>(m_plan.decoded.width()) * 4;
    }

    void signalResampler()
    {
        m_signal.fetch_add(1, std::memory_order_release);
        m_signal.notify_one();
    }

    // The second thread of a pipelined decoder: it takes the decoded rows
    // in order as they are published and pushes them through the band,
    // until the band is done or the decode has ended.
    void resampleRows()
    {
        int taken = 0;
        for (;;) {
            // The signal is read before the count, so a row published after
            // this look changes it and the wait below returns at once.
            const unsigned signal = m_signal.load(std::memory_order_acquire);
            const int published = m_published.load(std::memory_order_acquire);
            for (; taken < published && !m_band->done(); ++taken)
                m_band->push(ringRow(taken));
            // Once the band is done the decoder never waits for room again.
            m_taken.store(m_band->done() ? INT_MAX / 2 : taken, std::memory_order_release);
            m_taken.notify_one();
            if (m_band->done())
                return;
            // The end is marked after the last publish: once it is seen,
            // every row decoded can be seen too, and is taken first.
            if (m_decodeEnded.load(std::memory_order_acquire)) {
                if (taken == m_published.load(std::memory_order_acquire))
                    return;
                continue;
            }
            m_signal.wait(signal, std::memory_order_acquire);
        }
    }

    // No objects with destructors in here: a libjpeg error jumps out of it.
    bool runUnguarded()
    {
        m_created = true;
        jpeg_create_decompress(&m_cinfo);
        jpeg_mem_src(&m_cinfo, m_stream.data(), static_cast<unsigned long>(m_stream.size()));
        if (jpeg_read_header(&m_cinfo, TRUE) != JPEG_HEADER_OK)
            return false;
        m_cinfo.scale_num = static_cast<unsigned int>(m_plan.factor.num);
        m_cinfo.scale_denom = static_cast<unsigned int>(m_plan.factor.denom);
        m_cinfo.dct_method = JDCT_ISLOW;
        m_cinfo.do_fancy_upsampling = TRUE;
        // TurboJPEG hands CMYK out only as CMYK.
        m_cinfo.out_color_space = m_plan.cmyk ? JCS_CMYK : rgb32ColorSpace();
        if (!jpeg_start_decompress(&m_cinfo))
            return false;
        if (static_cast<long long>(m_cinfo.output_width) != m_plan.decoded.width()
            || static_cast<long long>(m_cinfo.output_height) != m_rows.height || m_cinfo.output_components != 4)
            return false;
        if (m_coefficients) {
            // libjpeg asks its entropy decoder for each MCU only as it
            // makes rows, so the stream's coded data is never read.
            if (!m_cinfo.entropy || m_cinfo.blocks_in_MCU != static_cast<int>(m_coefficients->blocks()))
                return false;
            m_cinfo.client_data = this;
            m_cinfo.entropy->decode_mcu = decodeMCU;
        }

        const int first = m_plan.firstSourceRow(m_rows.begin) - m_rows.rowOffset;
        const int end = m_plan.endSourceRow(m_rows.end) - m_rows.rowOffset;
        const bool toTheEnd = end >= m_rows.height;
        if (first < 0 || end > m_rows.height)
            return false;

        const std::size_t rowBytes = static_cast<std::size_t>(m_plan.decoded.width()) * 4;
        JSAMPROW pointers[rowsPerRead];
        int published = 0; // rows handed to a pipelined decoder's resampler
        int signalled = 0; // and told of
        while (static_cast<int>(m_cinfo.output_scanline) < end) {
            const int row = static_cast<int>(m_cinfo.output_scanline);
            // Rows above the wanted ones come out first, into the scratch rows.
            const int stop = row < first ? first : end;
            const int wanted = std::min(rowsPerRead, stop - row);
            const bool keep = row >= first;
            const bool intoRing = m_pipelined && keep;
            // The ring's rows are written once the resampler has taken the
            // rows they held.
            for (int taken = m_taken.load(std::memory_order_acquire); intoRing && published + wanted - taken > ringRows;
                 taken = m_taken.load(std::memory_order_acquire)) {
                signalResampler(); // whatever is pending, before sleeping on it
                m_taken.wait(taken, std::memory_order_acquire);
            }
            // Into the ring for the resampler's thread; else rows that need
            // no resampling straight into the image, the others into the
            // scratch rows.
            for (int i = 0; i < wanted; ++i)
                pointers[i] = intoRing ? ringRow(published + i)
                    : m_band || !keep
                    ? m_scratch + static_cast<std::size_t>(i) * rowBytes
                    : m_plan.out + static_cast<std::ptrdiff_t>(m_rows.rowOffset + row + i) * m_plan.stride;
            const int got = static_cast<int>(jpeg_read_scanlines(&m_cinfo, pointers, static_cast<JDIMENSION>(wanted)));
            if (got <= 0)
                return false;
            if (!keep)
                continue;
            for (int i = 0; i < got; ++i) {
                if (m_plan.cmyk)
                    cmykToRGB32(pointers[i], m_plan.decoded.width());
                if (m_band && !intoRing)
                    m_band->push(pointers[i]);
            }
            if (intoRing) {
                published += got;
                m_published.store(published, std::memory_order_release);
                // Woken for a few rows at a time, the resampler would spend
                // more on waking than on them.
                if (published - signalled >= signalRows) {
                    signalled = published;
                    signalResampler();
                }
            }
        }
        if (toTheEnd && jpeg_finish_decompress(&m_cinfo) != TRUE)
            return false;
        m_skipped = m_cinfo.marker && m_cinfo.marker->discarded_bytes != 0;
        return true;
    }

    // The MCU from our own reader into libjpeg's blocks, which it has
    // zeroed; what the reader cannot decode is reported as libjpeg reports
    // corrupt data.
    static boolean decodeMCU(j_decompress_ptr cinfo, JBLOCKROW *data)
    {
        auto *self = static_cast<PieceDecoder *>(cinfo->client_data);
        std::array<std::int16_t *, D_MAX_BLOCKS_IN_MCU> blocks{};
        for (int b = 0; b < cinfo->blocks_in_MCU; ++b)
            blocks[static_cast<std::size_t>(b)] = data[b][0];
        if (!self->m_coefficients->next(blocks.data()))
            WARNMS(cinfo, JWRN_HUFF_BAD_CODE);
        return TRUE;
    }

    // In place: both are four bytes a pixel. Adobe writes CMYK inverted,
    // which is what every CMYK JPEG in the wild is.
    static void cmykToRGB32(std::uint8_t *row, int width)
    {
        auto *out = reinterpret_cast<QRgb *>(row);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t *p = row + static_cast<std::ptrdiff_t>(x) * 4;
            const int k = p[3];
            out[x] = qRgb(p[0] * k / 255, p[1] * k / 255, p[2] * k / 255);
        }
    }

    const DecodePlan &m_plan;
    std::span<const std::uint8_t> m_stream;
    CoefficientDecoder::Reader *m_coefficients;
    Rows m_rows;
    jpeg_decompress_struct m_cinfo{};
    ErrorManager m_err{};
    bool m_created = false;
    bool m_skipped = false;
    std::uint8_t *m_scratch;
    bool m_pipelined;
    std::optional<AreaResampler::Band> m_band;
    // Between a pipelined decoder's two threads: the rows decoded into the
    // ring and those the resampler has taken, both counted from the first
    // kept row; the signal changes whenever rows are told of, and at the end.
    std::atomic<int> m_published{0};
    std::atomic<int> m_taken{0};
    std::atomic<unsigned> m_signal{0};
    std::atomic<bool> m_decodeEnded{false};
};

// The stream's pixels at full size measure the work: a decode at a small
// DCT scale still entropy decodes all of it, and that is most of its cost.
int pieceCountFor(const CutLayout &layout, QSize fullSize, int wanted, const CutRules &rules)
{
    const double pixels = static_cast<double>(fullSize.width()) * static_cast<double>(fullSize.height());
    if (pixels < rules.fewestPixels)
        return 1;
    const int shortest = std::max(1, layout.verticalContext ? rules.fewestRowsWithContext : rules.fewestRows);
    return std::clamp(layout.mcuRows / std::max(shortest, layout.cutStep), 1, std::max(1, wanted));
}

bool decodeWhole(const DecodePlan &plan, bool pipelined)
{
    const KeptBuffer scratch(PieceDecoder::scratchBytes(plan, pipelined));
    if (scratch.empty())
        return false;
    PieceDecoder whole(plan, plan.data, {0, plan.outputHeight(), 0, plan.decoded.height()}, scratch.data(), pipelined);
    return whole.run();
}

// The MCU rows [first, last) a piece's stream holds for the output rows
// `rows`; whole when the piece decodes the whole stream.
struct PieceCut {
    int first = 0;
    int last = 0;
    bool whole = false;
    PieceDecoder::Rows rows;
};

// Decodes in pieces that one decode of the whole stream made instead (see
// piecesRedoneWhole()).
std::atomic<std::uint64_t> redoneWhole{0};

bool redoWhole(const DecodePlan &plan, bool pipelined)
{
    redoneWhole.fetch_add(1, std::memory_order_relaxed);
    return decodeWhole(plan, pipelined);
}

// Decodes a stream without restart markers cut as `cuts` says, one thread
// each. The finder reads the coded data as far as the last piece's first
// row; each piece then takes its MCUs from our own entropy decoder, started
// at its first row's bit with the DC predictions there, and reads on in
// order as a decoder of the whole stream would. Whatever keeps the pieces
// from decoding, one decode of the whole stream judges, so that the pixels
// and what is refused are always its own.
bool decodeUnmarked(const DecodePlan &plan, const CutLayout &layout, const std::vector<PieceCut> &cuts, int threads,
                    bool pipelined, const CutRules &rules)
{
    int through = 1;
    for (const PieceCut &cut : cuts)
        through = std::max(through, cut.first);
    const auto starts = findRowStartsThrough(plan.data, layout.scan, threads, through, rules.shortestStretch);
    const auto coefficients = starts ? CoefficientDecoder::make(layout.scan) : std::nullopt;
    if (!coefficients || layout.headerEnd > plan.data.size())
        return redoWhole(plan, pipelined);
    const std::size_t scratchBytes = PieceDecoder::scratchBytes(plan);
    const KeptBuffer scratch(scratchBytes * cuts.size());
    if (scratch.empty())
        return false;
    std::vector<char> decoded(cuts.size(), 0);
    runSideBySide(
        static_cast<int>(cuts.size()),
        [&](int i) {
            const PieceCut &cut = cuts[static_cast<std::size_t>(i)];
            std::uint8_t *const rows = scratch.data() + scratchBytes * static_cast<std::size_t>(i);
            if (cut.whole) {
                PieceDecoder decoder(plan, plan.data, cut.rows, rows);
                decoded[static_cast<std::size_t>(i)] = decoder.run();
                return;
            }
            auto reader = coefficients->from(*starts, cut.first);
            if (!reader)
                return;
            // The piece's headers, and the end.
            std::vector<std::uint8_t> head(layout.headerEnd + 2);
            writeRowsHeaders(plan.data, layout, cut.first, cut.last, head.data());
            head[layout.headerEnd] = 0xFF;
            head[layout.headerEnd + 1] = JPEG_EOI;
            PieceDecoder decoder(plan, head, cut.rows, rows, false, &*reader);
            // After the frame's last MCU, more than the padding is data a
            // decode of the whole stream may report.
            decoded[static_cast<std::size_t>(i)] = decoder.run() && (cut.last < layout.mcuRows || reader->atEnd());
        });
    if (std::all_of(decoded.begin(), decoded.end(), [](char v) { return v != 0; }))
        return true;
    return redoWhole(plan, pipelined);
}

// The MCUs of the stream, [first, end), that a piece's decoder reads at
// least: from its stream's start to the MCU row of the last decoded row it
// needs, or on to its stream's end when it reads to the end marker.
struct PieceReach {
    long long first = 0;
    long long end = 0;
};

PieceReach reachOf(const DecodePlan &plan, const CutLayout &layout, const PieceCut &cut, int mcuHeight)
{
    const long long perRow = layout.mcusPerRow;
    const long long streamEnd = cut.last >= layout.mcuRows ? perRow * layout.mcuRows : perRow * cut.last;
    const int needed = plan.endSourceRow(cut.rows.end) - cut.rows.rowOffset;
    if (needed >= cut.rows.height)
        return {perRow * cut.first, streamEnd};
    const long long rows = (std::max(needed, 0) + mcuHeight - 1) / mcuHeight;
    return {perRow * cut.first, std::min(streamEnd, perRow * (cut.first + rows))};
}

// For each piece, whether the restart marker its stream starts after is one
// that no piece's decoder reads across: libjpeg counts any byte before it,
// which only our own reading of the interval it ends finds. None when some
// MCU is read by no piece, which the cutting never leaves.
std::optional<std::vector<char>> startsReadAcrossByNone(const std::vector<PieceReach> &reaches, long long mcus)
{
    std::vector<PieceReach> sorted = reaches;
    std::sort(sorted.begin(), sorted.end(), [](const PieceReach &a, const PieceReach &b) { return a.first < b.first; });
    long long covered = 0;
    for (const PieceReach &reach : sorted) {
        if (reach.first > covered)
            return std::nullopt;
        covered = std::max(covered, reach.end);
    }
    if (covered < mcus)
        return std::nullopt;
    std::vector<char> unread(reaches.size(), 0);
    for (std::size_t p = 0; p < reaches.size(); ++p) {
        const long long at = reaches[p].first;
        unread[p] = at > 0 && std::none_of(reaches.begin(), reaches.end(), [at](const PieceReach &r) {
                        return r.first < at && at < r.end;
                    });
    }
    return unread;
}

// Decodes a stream with restart markers cut at them as `cuts` says, one
// thread each: each piece is a stream of its own, the stream's headers and
// its intervals, decoded by libjpeg.
bool decodeAtRestarts(const DecodePlan &plan, const CutLayout &layout, const std::vector<PieceCut> &cuts, int mcuHeight,
                      bool pipelined)
{
    const std::size_t scratchBytes = PieceDecoder::scratchBytes(plan);
    // The pieces' streams and every decoder's scratch rows share one buffer.
    std::vector<std::optional<PieceStream>> streams;
    std::size_t bytes = scratchBytes * cuts.size();
    for (const PieceCut &cut : cuts) {
        if (cut.whole)
            streams.emplace_back();
        else
            streams.emplace_back(std::in_place, layout, cut.first, cut.last);
        bytes += streams.back() ? streams.back()->size() : 0;
    }
    const KeptBuffer buffer(bytes);
    if (buffer.empty())
        return false;
    std::uint8_t *free = buffer.data();
    std::vector<std::unique_ptr<PieceDecoder>> decoders;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        std::span<const std::uint8_t> stream = plan.data;
        if (streams[i]) {
            stream = streams[i]->writeTo(plan.data, free);
            free += stream.size();
        }
        decoders.push_back(std::make_unique<PieceDecoder>(plan, stream, cuts[i].rows, free));
        free += scratchBytes;
    }
    // Where no piece reads across the marker before a piece's start, that
    // piece's thread reads the interval the marker ends.
    std::vector<PieceReach> reaches;
    for (const PieceCut &cut : cuts)
        reaches.push_back(reachOf(plan, layout, cut, mcuHeight));
    const auto unread = startsReadAcrossByNone(reaches, static_cast<long long>(layout.mcusPerRow) * layout.mcuRows);
    if (!unread)
        return redoWhole(plan, pipelined);
    std::optional<IntervalReader> intervals;
    if (std::any_of(unread->begin(), unread->end(), [](char v) { return v != 0; })) {
        intervals = IntervalReader::make(layout.scan);
        if (!intervals)
            return redoWhole(plan, pipelined);
    }
    std::vector<char> ok(decoders.size(), 0);
    runSideBySide(static_cast<int>(decoders.size()), [&](int i) {
        const auto p = static_cast<std::size_t>(i);
        if ((*unread)[p]) {
            const auto before = static_cast<std::size_t>(reaches[p].first / layout.interval) - 1;
            if (!intervals->endsAtItsMarker(plan.data, layout.intervalStart[before], layout.intervalEnd[before],
                                            static_cast<std::uint64_t>(layout.interval)))
                return;
        }
        ok[p] = decoders[p]->run() && !decoders[p]->skippedBytes();
    });
    // What a piece refuses, or finds skipped, one decode of the whole stream
    // judges: libjpeg reports skipped bytes only when it next looks for a
    // marker byte by byte, wherever in the stream that is.
    if (std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; }))
        return true;
    return redoWhole(plan, pipelined);
}

// Decodes the stream in up to `pieces` pieces, one thread each; every MCU
// row is entropy decoded once, apart from the neighbour rows a cut needs
// (and, without restart markers, the finder's reading of the rows before
// the last piece). A stream without a usable layout, or one piece, is
// decoded whole by one decoder, which resamples on a second thread when
// `pipelined`.
bool decodeInPieces(const DecodePlan &plan, const std::optional<CutLayout> &layout, int pieces, bool pipelined,
                    const CutRules &rules)
{
    const int rows = plan.outputHeight();
    if (!layout || pieces <= 1 || rows < 2)
        return decodeWhole(plan, pipelined);
    // MCU rows at the decode's scale; a cut may fall only where an interval starts.
    const int mcuHeight = layout->mcuRowHeight * plan.factor.num / plan.factor.denom;
    const int step = layout->cutStep;
    const int context = layout->verticalContext ? step : 0;
    // Without resampling, pieces end where a cut can fall, so that no MCU row
    // but the neighbours a cut needs is decoded twice.
    const int cutRows = mcuHeight * step;
    std::vector<PieceCut> cuts;
    int begin = 0;
    for (int k = 1; k <= pieces && begin < rows; ++k) {
        int end = static_cast<int>(static_cast<long long>(rows) * k / pieces);
        if (!plan.resampler)
            end = (end + cutRows / 2) / cutRows * cutRows;
        end = k == pieces ? rows : std::clamp(end, begin + 1, rows);
        const int sourceFirst = plan.firstSourceRow(begin);
        const int sourceEnd = plan.endSourceRow(end);
        int first = sourceFirst / mcuHeight / step * step;
        int last = (sourceEnd + mcuHeight - 1) / mcuHeight;
        last = (last + step - 1) / step * step;
        first = std::max(0, first - context);
        last = std::min(layout->mcuRows, last + context);
        if (first == 0 && last >= layout->mcuRows) {
            cuts.push_back({0, layout->mcuRows, true, {begin, end, 0, plan.decoded.height()}});
        } else {
            const int offset = first * mcuHeight;
            const int height = last >= layout->mcuRows ? plan.decoded.height() - offset : (last - first) * mcuHeight;
            cuts.push_back({first, last, false, {begin, end, offset, height}});
        }
        begin = end;
    }
    if (!layout->restarts())
        return decodeUnmarked(plan, *layout, cuts, pieces, pipelined, rules);
    return decodeAtRestarts(plan, *layout, cuts, mcuHeight, pipelined);
}

} // namespace

std::optional<Header> readHeader(std::span<const std::uint8_t> data)
{
    if (!fitsCodec(data))
        return std::nullopt;
    Handle handle(tjInitDecompress());
    if (!handle)
        return std::nullopt;
    Header header;
    if (tjDecompressHeader3(handle.get(), data.data(), static_cast<unsigned long>(data.size()), &header.width,
                            &header.height, &header.subsampling, &header.colorspace)
        != 0)
        return std::nullopt;
    if (header.width <= 0 || header.height <= 0)
        return std::nullopt;
    return header;
}

std::optional<QImage> decode(std::span<const std::uint8_t> data, int maxLongEdge)
{
    return decodeInPieces(data, maxLongEdge, defaultPieceCount());
}

namespace {

// Decodes running in the process now, this one among them.
std::atomic<int> decodesUnderway{0};

struct DecodeUnderway {
    DecodeUnderway() { decodesUnderway.fetch_add(1, std::memory_order_relaxed); }
    ~DecodeUnderway() { decodesUnderway.fetch_sub(1, std::memory_order_relaxed); }
    DecodeUnderway(const DecodeUnderway &) = delete;
    DecodeUnderway &operator=(const DecodeUnderway &) = delete;
};

// What a decode of `data` to `maxLongEdge` makes: the DCT scale, the decoded
// and the final size, and where the stream may be cut.
struct DecodeSetup {
    StreamInfo info;
    tjscalingfactor factor;
    QSize decoded;
    QSize target;
    std::optional<CutLayout> layout;
    int pieces = 1;
    // When decoded in one piece, resampled on a thread of its own: a stream
    // made smaller, where more than one core may serve.
    bool pipelined = false;
};

std::optional<DecodeSetup> setUp(std::span<const std::uint8_t> data, int maxLongEdge, int pieces, const CutRules &rules)
{
    if (maxLongEdge <= 0 || !fitsCodec(data))
        return std::nullopt;
    const auto info = readStreamInfo(data);
    if (!info)
        return std::nullopt;
    const Header header{info->width, info->height, 0, 0};
    const auto factor = scaleFor(header, maxLongEdge);
    if (!factor)
        return std::nullopt;
    DecodeSetup setup{*info, *factor,      QSize(TJSCALED(header.width, (*factor)), TJSCALED(header.height, (*factor))),
                      {},    std::nullopt, 1};
    const int wanted = static_cast<int>(std::min<long long>(maxLongEdge, longEdge(header.width, header.height)));
    // Size the result from the image's own proportions, not from the
    // rounded DCT-scaled ones.
    setup.target = longEdge(setup.decoded.width(), setup.decoded.height()) > wanted
        ? sizeWithLongEdge(header.width, header.height, wanted)
        : setup.decoded;
    if (!AreaResampler::canResample(setup.decoded, setup.target))
        return std::nullopt;
    if (info->sequentialHuffman && pieces > 1) {
        setup.layout = findCutLayout(data);
        if (setup.layout && setup.layout->frameHeight != header.height)
            setup.layout.reset();
        // Cutting a stream without restart markers reads its coded data one
        // time more, which pays only where cores would otherwise stand idle:
        // not when other decodes (a preview run's other photograph) already
        // keep them busy.
        if (setup.layout && !setup.layout->restarts()
            && pieces / std::max(1, decodesUnderway.load(std::memory_order_relaxed)) < 2)
            setup.layout.reset();
        // Once cut, a stream is cut as finely as the caller allows: the
        // finder reads about as far for a few pieces as for many, and short
        // pieces fill the cores that another decode's end leaves idle.
        if (setup.layout)
            setup.pieces = pieceCountFor(*setup.layout, QSize(header.width, header.height), pieces, rules);
    }
    const double decodedPixels = static_cast<double>(setup.decoded.width()) * setup.decoded.height();
    setup.pipelined = pieces > 1 && setup.target != setup.decoded && decodedPixels >= 1'000'000.0;
    return setup;
}

} // namespace

std::uint64_t piecesRedoneWhole()
{
    return redoneWhole.load(std::memory_order_relaxed);
}

int pieceCount(std::span<const std::uint8_t> data, int maxLongEdge, int pieces)
{
    return detail::pieceCount(data, maxLongEdge, pieces, CutRules{});
}

std::optional<QImage> decodeInPieces(std::span<const std::uint8_t> data, int maxLongEdge, int pieces)
{
    return detail::decodeInPieces(data, maxLongEdge, pieces, CutRules{});
}

int detail::pieceCount(std::span<const std::uint8_t> data, int maxLongEdge, int pieces, const CutRules &rules)
{
    const auto setup = setUp(data, maxLongEdge, pieces, rules);
    return setup ? setup->pieces : 1;
}

std::optional<QImage> detail::decodeInPieces(std::span<const std::uint8_t> data, int maxLongEdge, int pieces,
                                             const CutRules &rules)
{
    const DecodeUnderway underway;
    const auto setup = setUp(data, maxLongEdge, pieces, rules);
    if (!setup)
        return std::nullopt;
    QImage image = allocateImage(setup->target, QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;
    std::optional<AreaResampler> resampler;
    if (setup->target != setup->decoded)
        resampler.emplace(setup->decoded, setup->target);
    const DecodePlan plan{
        data,         setup->factor,       setup->decoded, setup->info.cmyk, resampler ? &*resampler : nullptr,
        image.bits(), image.bytesPerLine()};
    if (!decodeInPieces(plan, setup->layout, setup->pieces, setup->pipelined, rules))
        return std::nullopt;
    return image;
}

} // namespace quillmere::jpeg
