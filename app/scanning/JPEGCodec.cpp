#include "scanning/JPEGCodec.h"

#include "scanning/AreaResampler.h"
#include "scanning/ImageLimits.h"

#include <QtGlobal>

#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::jpeg {

namespace {

struct HandleCloser {
    void operator()(void *handle) const
    {
        if (handle)
            tjDestroy(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// TurboJPEG's pixel format that has QImage::Format_RGB32's byte layout.
constexpr int rgb32PixelFormat()
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    return TJPF_BGRX;
#else
    return TJPF_XRGB;
#endif
}

bool fitsCodec(std::span<const std::uint8_t> data)
{
    return !data.empty() && data.size() <= ULONG_MAX;
}

long long longEdge(long long w, long long h)
{
    return std::max(w, h);
}

// The size an image of w x h has with its long edge at `edge`, each side
// rounded half away from zero and at least 1.
QSize sizeWithLongEdge(int w, int h, int edge)
{
    const double scale = static_cast<double>(edge) / static_cast<double>(std::max(w, h));
    const int nw = std::max(1, static_cast<int>(std::round(w * scale)));
    const int nh = std::max(1, static_cast<int>(std::round(h * scale)));
    return {nw, nh};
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
        if (!ImageProcessor::withinPixelLimits(sw, sh))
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
    // Whether a decoder may skip ahead cheaply: a sequential Huffman-coded
    // stream skips by entropy decoding alone.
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
};

// Decodes the output rows [begin, end) of a plan with a decoder of its own.
// A band that starts lower down skips the rows above it, which costs their
// entropy decoding only; the last band reads the stream to its end, so every
// warning anywhere in it is seen.
class BandDecoder {
public:
    BandDecoder(const DecodePlan &plan, int begin, int end)
        : m_plan(plan), m_begin(begin), m_end(end), m_last(end >= plan.outputHeight()),
          m_rows(static_cast<std::size_t>(plan.decoded.width()) * 4 * rowsPerRead)
    {
        installErrorManager(m_cinfo, m_err);
        if (plan.resampler)
            m_band.emplace(*plan.resampler, begin, end, plan.out + static_cast<std::ptrdiff_t>(begin) * plan.stride,
                           plan.stride);
    }
    ~BandDecoder()
    {
        if (m_created)
            jpeg_destroy_decompress(&m_cinfo);
    }
    BandDecoder(const BandDecoder &) = delete;
    BandDecoder &operator=(const BandDecoder &) = delete;

    bool run()
    {
        if (setjmp(m_err.jump))
            return false;
        return runUnguarded();
    }

private:
    static constexpr int rowsPerRead = 8;

    // No objects with destructors in here: a libjpeg error jumps out of it.
    bool runUnguarded()
    {
        m_created = true;
        jpeg_create_decompress(&m_cinfo);
        jpeg_mem_src(&m_cinfo, m_plan.data.data(), static_cast<unsigned long>(m_plan.data.size()));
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
            || static_cast<long long>(m_cinfo.output_height) != m_plan.decoded.height()
            || m_cinfo.output_components != 4)
            return false;

        const int first = m_band ? m_plan.resampler->firstSourceRow(m_begin) : m_begin;
        const int end = m_band ? m_plan.resampler->endSourceRow(m_end) : m_end;
        if (first > 0
            && jpeg_skip_scanlines(&m_cinfo, static_cast<JDIMENSION>(first)) != static_cast<JDIMENSION>(first))
            return false;

        const std::size_t rowBytes = static_cast<std::size_t>(m_plan.decoded.width()) * 4;
        JSAMPROW pointers[rowsPerRead];
        while (static_cast<int>(m_cinfo.output_scanline) < end) {
            const int row = static_cast<int>(m_cinfo.output_scanline);
            const int wanted = std::min(rowsPerRead, end - row);
            // Rows that need no resampling go straight into the image.
            for (int i = 0; i < wanted; ++i)
                pointers[i] = m_band ? m_rows.data() + static_cast<std::size_t>(i) * rowBytes
                                     : m_plan.out + static_cast<std::ptrdiff_t>(row + i) * m_plan.stride;
            const int got = static_cast<int>(jpeg_read_scanlines(&m_cinfo, pointers, static_cast<JDIMENSION>(wanted)));
            if (got <= 0)
                return false;
            for (int i = 0; i < got; ++i) {
                if (m_plan.cmyk)
                    cmykToRGB32(pointers[i], m_plan.decoded.width());
                if (m_band)
                    m_band->push(pointers[i]);
            }
        }
        if (m_last)
            return jpeg_finish_decompress(&m_cinfo) == TRUE;
        return true;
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
    int m_begin;
    int m_end;
    bool m_last;
    jpeg_decompress_struct m_cinfo{};
    ErrorManager m_err{};
    bool m_created = false;
    std::vector<std::uint8_t> m_rows;
    std::optional<AreaResampler::Band> m_band;
};

// How many decoders share one image. Each skips the rows above its band by
// entropy decoding them, so extra bands cost that much CPU again; they pay
// only for big sequential images, and a fourth only for the biggest. Three
// bands of a 24-megapixel decode take about 1.4 times the CPU of one, four
// about 1.5 times, for a half and a third of the time.
int bandCountFor(const StreamInfo &info, QSize decoded)
{
    const double pixels = static_cast<double>(decoded.width()) * static_cast<double>(decoded.height());
    if (!info.sequentialHuffman || pixels < 4'000'000.0)
        return 1;
    const int wanted = pixels < 16'000'000.0 ? 3 : 4;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores), 1, wanted);
}

bool decodeInBands(const DecodePlan &plan, int bands)
{
    const int rows = plan.outputHeight();
    bands = std::clamp(bands, 1, std::max(1, rows / 64));
    // Band k pays for the entropy decoding of every row above its end and
    // for the rest of the work of its own rows only, so the bands further
    // down are made shorter until all of them cost the same. With q the
    // share of a row's cost that is not entropy decoding, band k ends at
    // (1 - q^(k+1)) / (1 - q^bands) of the image. Measured on camera-like
    // images: entropy decoding is about 40 % of a full-size decode, about
    // half of one at a reduced scale, and resampling a full-size decode adds
    // about as much again as the entropy decoding.
    const bool fullScale = plan.factor.num == plan.factor.denom;
    const double q = fullScale ? (plan.resampler ? 0.7 : 0.63) : 0.55;
    std::vector<int> ends;
    for (int k = 1; k <= bands; ++k) {
        const double share = (1.0 - std::pow(q, k)) / (1.0 - std::pow(q, bands));
        const int end = k == bands ? rows : static_cast<int>(std::lround(share * rows));
        if (end > (ends.empty() ? 0 : ends.back()))
            ends.push_back(end);
    }

    std::vector<std::unique_ptr<BandDecoder>> decoders;
    int begin = 0;
    for (int end : ends) {
        decoders.push_back(std::make_unique<BandDecoder>(plan, begin, end));
        begin = end;
    }
    std::vector<char> ok(decoders.size(), 0);
    std::vector<std::thread> threads;
    threads.reserve(decoders.size());
    for (std::size_t i = 1; i < decoders.size(); ++i) {
        try {
            threads.emplace_back([&, i] { ok[i] = decoders[i]->run(); });
        } catch (const std::system_error &) {
            ok[i] = decoders[i]->run(); // no thread to be had: decode it here
        }
    }
    ok[0] = decoders[0]->run();
    for (auto &thread : threads)
        thread.join();
    return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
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

QImage scaledToLongEdge(const QImage &image, int edge)
{
    if (image.isNull() || edge <= 0)
        return {};
    const QSize size = sizeWithLongEdge(image.width(), image.height(), edge);
    if (size == image.size())
        return image;
    return smoothlyScaled(image, size);
}

QImage smoothlyScaled(const QImage &image, QSize size)
{
    if (image.isNull() || size.isEmpty())
        return {};
    if (AreaResampler::canResample(image.size(), size)) {
        QImage source = image;
        if (image.hasAlphaChannel() && image.format() != QImage::Format_ARGB32_Premultiplied)
            source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        else if (!image.hasAlphaChannel() && image.format() != QImage::Format_RGB32)
            source = image.convertToFormat(QImage::Format_RGB32);
        if (!source.isNull()) {
            QImage scaled = AreaResampler(source.size(), size).resample(source);
            if (!scaled.isNull())
                return scaled;
        }
    }
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::optional<QImage> decode(std::span<const std::uint8_t> data, int maxLongEdge)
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
    const QSize decoded(TJSCALED(header.width, (*factor)), TJSCALED(header.height, (*factor)));

    const int wanted = static_cast<int>(std::min<long long>(maxLongEdge, longEdge(header.width, header.height)));
    // Size the result from the image's own proportions, not from the
    // rounded DCT-scaled ones.
    const QSize target = longEdge(decoded.width(), decoded.height()) > wanted
        ? sizeWithLongEdge(header.width, header.height, wanted)
        : decoded;
    if (!AreaResampler::canResample(decoded, target))
        return std::nullopt;

    QImage image = allocateImage(target, QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;

    std::optional<AreaResampler> resampler;
    if (target != decoded)
        resampler.emplace(decoded, target);
    const DecodePlan plan{
        data, *factor, decoded, info->cmyk, resampler ? &*resampler : nullptr, image.bits(), image.bytesPerLine()};
    if (!decodeInBands(plan, bandCountFor(*info, decoded)))
        return std::nullopt;
    return image;
}

std::optional<QByteArray> encode(const QImage &image, int quality)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    quality = std::clamp(quality, 1, 100);
    const QImage rgb = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull())
        return std::nullopt;
    Handle handle(tjInitCompress());
    if (!handle)
        return std::nullopt;
    // Full colour resolution where the caller asks for near-lossless output;
    // the usual 4:2:0 below that.
    const int subsampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    const int rc = tjCompress2(handle.get(), rgb.constBits(), rgb.width(), static_cast<int>(rgb.bytesPerLine()),
                               rgb.height(), rgb32PixelFormat(), &out, &outSize, subsampling, quality, 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(out, [](unsigned char *p) {
        if (p)
            tjFree(p);
    });
    if (rc != 0 || !out || outSize == 0 || outSize > static_cast<unsigned long>(INT_MAX))
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<qsizetype>(outSize));
}

} // namespace quillmere::jpeg
