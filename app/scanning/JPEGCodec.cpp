#include "scanning/JPEGCodec.h"

#include "scanning/ImageLimits.h"

#include <QtGlobal>

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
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

} // namespace

std::optional<Header> readHeader(std::span<const std::uint8_t> data)
{
    if (!fitsCodec(data))
        return std::nullopt;
    Handle handle(tjInitDecompress());
    if (!handle)
        return std::nullopt;
    Header header;
    if (tjDecompressHeader3(handle.get(), data.data(), static_cast<unsigned long>(data.size()),
                            &header.width, &header.height, &header.subsampling,
                            &header.colorspace) != 0)
        return std::nullopt;
    if (header.width <= 0 || header.height <= 0)
        return std::nullopt;
    return header;
}

std::optional<QSize> decodeSizeFor(const Header &header, int maxLongEdge)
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
    std::optional<QSize> fastCovering; // smallest fast scale that covers the request
    std::optional<QSize> covering;     // smallest scale of any kind that covers it
    std::optional<QSize> largestFit;   // largest scale within the limits
    auto edgeOf = [](const std::optional<QSize> &s) { return longEdge(s->width(), s->height()); };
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
            if (!covering || edge < edgeOf(covering))
                covering = QSize(sw, sh);
            if (isFast(f) && (!fastCovering || edge < edgeOf(fastCovering)))
                fastCovering = QSize(sw, sh);
        }
        if (!largestFit || edge > edgeOf(largestFit))
            largestFit = QSize(sw, sh);
    }
    if (fastCovering)
        return fastCovering;
    return covering ? covering : largestFit;
}

QImage scaledToLongEdge(const QImage &image, int edge)
{
    if (image.isNull() || edge <= 0)
        return {};
    const QSize size = sizeWithLongEdge(image.width(), image.height(), edge);
    if (size == image.size())
        return image;
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::optional<QImage> decode(std::span<const std::uint8_t> data, int maxLongEdge)
{
    if (maxLongEdge <= 0 || !fitsCodec(data))
        return std::nullopt;
    Handle handle(tjInitDecompress());
    if (!handle)
        return std::nullopt;
    Header header;
    const auto size = static_cast<unsigned long>(data.size());
    if (tjDecompressHeader3(handle.get(), data.data(), size, &header.width, &header.height,
                            &header.subsampling, &header.colorspace) != 0
        || header.width <= 0 || header.height <= 0)
        return std::nullopt;
    const auto decodeSize = decodeSizeFor(header, maxLongEdge);
    if (!decodeSize)
        return std::nullopt;

    // A warning means libjpeg patched over missing or corrupt data; such an
    // image is not complete and must not be shown as if it were.
    const int flags = TJFLAG_STOPONWARNING;
    QImage image(*decodeSize, QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;

    if (header.colorspace == TJCS_CMYK || header.colorspace == TJCS_YCCK) {
        // TurboJPEG hands CMYK out only as CMYK; Adobe writes it inverted,
        // which is what every CMYK JPEG in the wild is.
        std::vector<std::uint8_t> cmyk(static_cast<std::size_t>(decodeSize->width())
                                       * static_cast<std::size_t>(decodeSize->height()) * 4);
        if (tjDecompress2(handle.get(), data.data(), size, cmyk.data(), decodeSize->width(),
                          decodeSize->width() * 4, decodeSize->height(), TJPF_CMYK, flags)
            != 0)
            return std::nullopt;
        for (int y = 0; y < decodeSize->height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            const std::uint8_t *src = cmyk.data() + static_cast<std::size_t>(y) * decodeSize->width() * 4;
            for (int x = 0; x < decodeSize->width(); ++x, src += 4) {
                const int k = src[3];
                line[x] = qRgb(src[0] * k / 255, src[1] * k / 255, src[2] * k / 255);
            }
        }
    } else {
        if (tjDecompress2(handle.get(), data.data(), size, image.bits(), decodeSize->width(),
                          static_cast<int>(image.bytesPerLine()), decodeSize->height(),
                          rgb32PixelFormat(), flags)
            != 0)
            return std::nullopt;
    }

    const int wanted = static_cast<int>(
        std::min<long long>(maxLongEdge, longEdge(header.width, header.height)));
    if (longEdge(image.width(), image.height()) > wanted) {
        // Size the result from the image's own proportions, not from the
        // rounded DCT-scaled ones.
        const QSize target = sizeWithLongEdge(header.width, header.height, wanted);
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (image.isNull())
            return std::nullopt;
    }
    return image;
}

std::optional<QByteArray> encode(const QImage &image, int quality)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    quality = std::clamp(quality, 1, 100);
    const QImage rgb = image.format() == QImage::Format_RGB32
        ? image
        : image.convertToFormat(QImage::Format_RGB32);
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
    const int rc = tjCompress2(handle.get(), rgb.constBits(), rgb.width(),
                               static_cast<int>(rgb.bytesPerLine()), rgb.height(),
                               rgb32PixelFormat(), &out, &outSize, subsampling, quality, 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(out, [](unsigned char *p) {
        if (p)
            tjFree(p);
    });
    if (rc != 0 || !out || outSize == 0 || outSize > static_cast<unsigned long>(INT_MAX))
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<qsizetype>(outSize));
}

} // namespace quillmere::jpeg
