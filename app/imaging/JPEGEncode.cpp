#include "imaging/AreaResampler.h"
#include "imaging/JPEGCodec.h"
#include "imaging/JPEGCodecInternals.h"
#include "imaging/JPEGEntropy.h"
#include "platform/WorkPool.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quillmere::jpeg {

using namespace detail;

namespace {

using Encoded = std::unique_ptr<unsigned char, void (*)(unsigned char *)>;

struct EncodedStream {
    Encoded bytes{nullptr, [](unsigned char *p) {
                      if (p)
                          tjFree(p);
                  }};
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const { return {bytes.get(), size}; }
};

// Rows [top, top + height) of the opaque RGB32 image as a stream of their own.
std::optional<EncodedStream> encodeRows(const QImage &rgb, int top, int height, int subsampling, int quality)
{
    Handle handle(tjInitCompress());
    if (!handle)
        return std::nullopt;
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    const int rc = tjCompress2(handle.get(), rgb.constScanLine(top), rgb.width(), static_cast<int>(rgb.bytesPerLine()),
                               height, rgb32PixelFormat(), &out, &outSize, subsampling, quality, 0);
    EncodedStream stream;
    stream.bytes.reset(out);
    stream.size = outSize;
    if (rc != 0 || !out || outSize == 0 || outSize > static_cast<unsigned long>(INT_MAX))
        return std::nullopt;
    return stream;
}

// Where the entropy-coded data of a stream TurboJPEG wrote begins (just past
// its only start-of-scan header) and where its frame header keeps the
// height. None for a stream not laid out that way.
struct StreamParts {
    std::size_t heightAt = 0;
    std::size_t scanHeader = 0; // the start-of-scan segment
    std::size_t scanData = 0;
};

std::optional<StreamParts> partsOf(std::span<const std::uint8_t> d)
{
    if (!isFramed(d))
        return std::nullopt;
    const auto layout = readScanLayout(d);
    if (!layout || layout->interval != 0) // restart markers of its own: not ours to splice
        return std::nullopt;
    return StreamParts{layout->heightAt, layout->scanHeaderAt, layout->headerEnd};
}

// Bands of rows encoded apart, one thread each, spliced into one stream with
// a restart marker between bands. Each band is a whole number of MCU rows
// (the last takes the rest), and the encoder neither smooths nor looks
// across MCU rows when it subsamples chroma, so the coefficients, and what a
// decoder makes of them, are those of one encode of the whole image. None
// when the bands cannot be spliced; the caller then encodes whole.
std::optional<QByteArray> splicedBands(const QImage &rgb, int subsampling, int quality, int bands)
{
    const int mcuWidth = tjMCUWidth[subsampling];
    const int mcuHeight = tjMCUHeight[subsampling];
    const int mcuRows = (rgb.height() + mcuHeight - 1) / mcuHeight;
    const long long mcusPerRow = (rgb.width() + mcuWidth - 1) / mcuWidth;
    // Every band but the last holds the same MCUs: that is the restart
    // interval, which must fit the marker's 16 bits.
    const int rowsPerBand = static_cast<int>(std::min<long long>((mcuRows + bands - 1) / bands, 0xFFFF / mcusPerRow));
    if (rowsPerBand < 1)
        return std::nullopt;
    bands = (mcuRows + rowsPerBand - 1) / rowsPerBand;
    if (bands < 2)
        return std::nullopt;

    std::vector<std::optional<EncodedStream>> streams(static_cast<std::size_t>(bands));
    const auto encodeBand = [&](int band) {
        const int top = band * rowsPerBand * mcuHeight;
        const int height = std::min(rgb.height() - top, rowsPerBand * mcuHeight);
        streams[static_cast<std::size_t>(band)] = encodeRows(rgb, top, height, subsampling, quality);
    };
    runSideBySide(bands, encodeBand);

    std::vector<StreamParts> parts;
    std::size_t total = 6; // the restart-interval segment
    for (const auto &stream : streams) {
        if (!stream)
            return std::nullopt;
        const auto found = partsOf(stream->span());
        if (!found)
            return std::nullopt;
        parts.push_back(*found);
        total += stream->size - found->scanData; // its data, and the marker after it in place of its end
    }
    // The tables are the first band's; every band must have used the same
    // ones, which only its frame height sets apart.
    const std::span<const std::uint8_t> first = streams[0]->span();
    for (std::size_t b = 1; b < streams.size(); ++b) {
        const std::span<const std::uint8_t> other = streams[b]->span();
        if (parts[b].scanData != parts[0].scanData || parts[b].heightAt != parts[0].heightAt
            || std::memcmp(other.data(), first.data(), parts[0].heightAt) != 0
            || std::memcmp(other.data() + parts[0].heightAt + 2, first.data() + parts[0].heightAt + 2,
                           parts[0].scanData - parts[0].heightAt - 2)
                != 0)
            return std::nullopt;
    }
    total += parts[0].scanData;
    if (total > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;

    QByteArray out(static_cast<qsizetype>(total), Qt::Uninitialized);
    auto *o = reinterpret_cast<std::uint8_t *>(out.data());
    std::size_t at = 0;
    const auto put = [&](const void *from, std::size_t n) {
        std::memcpy(o + at, from, n);
        at += n;
    };
    // Everything before the start-of-scan segment, then the interval, then
    // that segment.
    const std::size_t scanHeader = parts[0].scanHeader;
    put(first.data(), scanHeader);
    o[parts[0].heightAt] = static_cast<std::uint8_t>(rgb.height() >> 8);
    o[parts[0].heightAt + 1] = static_cast<std::uint8_t>(rgb.height() & 0xFF);
    const long long interval = mcusPerRow * rowsPerBand;
    const std::uint8_t restart[6] = {
        0xFF, 0xDD, 0x00, 0x04, static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval & 0xFF)};
    put(restart, sizeof restart);
    put(first.data() + scanHeader, parts[0].scanData - scanHeader);
    for (std::size_t b = 0; b < streams.size(); ++b) {
        const std::span<const std::uint8_t> band = streams[b]->span();
        put(band.data() + parts[b].scanData, band.size() - parts[b].scanData - 2);
        const std::uint8_t marker[2] = {0xFF, static_cast<std::uint8_t>(b + 1 < streams.size() ? 0xD0 + b % 8 : 0xD9)};
        put(marker, 2);
    }
    if (at != total)
        return std::nullopt;
    return out;
}

// Images smaller than this are encoded by one thread: the threads would
// cost more than they save.
constexpr long long bandedEncodePixels = 2'000'000;
// Fewest MCU rows in a band.
constexpr int minimumBandRows = 8;

} // namespace

std::optional<QByteArray> encode(const QImage &image, int quality)
{
    return encodeInBands(image, quality, workPieces());
}

std::optional<QByteArray> encodeInBands(const QImage &image, int quality, int bands)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    quality = std::clamp(quality, 1, 100);
    // An opaque premultiplied image has RGB32's very bytes: no copy of it is
    // needed to encode it.
    const QImage rgb = image.format() == QImage::Format_RGB32 || isOpaqueARGB32(image)
        ? image
        : image.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull())
        return std::nullopt;
    // Full colour resolution where the caller asks for near-lossless output;
    // the usual 4:2:0 below that.
    const int subsampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
    const long long pixels = static_cast<long long>(rgb.width()) * rgb.height();
    const int mcuRows = (rgb.height() + tjMCUHeight[subsampling] - 1) / tjMCUHeight[subsampling];
    bands = std::min(bands, mcuRows / minimumBandRows);
    if (bands > 1 && pixels >= bandedEncodePixels) {
        if (auto spliced = splicedBands(rgb, subsampling, quality, bands))
            return spliced;
    }
    auto whole = encodeRows(rgb, 0, rgb.height(), subsampling, quality);
    if (!whole)
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char *>(whole->bytes.get()), static_cast<qsizetype>(whole->size));
}

} // namespace quillmere::jpeg
