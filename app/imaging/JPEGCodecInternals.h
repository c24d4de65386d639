#pragma once

// What the JPEG decoder, the encoder and the scaling helpers share; not for
// use outside them but by the fuzzing of the decode in pieces.

#include "platform/UsableCPUs.h"

#include <QImage>
#include <QSize>
#include <QtGlobal>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>

namespace quillmere::jpeg::detail {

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

// Whether every pixel of an (A)RGB32 image has full alpha.
inline bool isOpaqueARGB32(const QImage &image)
{
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_ARGB32)
        return false;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        QRgb all = 0xFF000000u;
        for (int x = 0; x < image.width(); ++x)
            all &= line[x];
        if ((all & 0xFF000000u) != 0xFF000000u)
            return false;
    }
    return true;
}

// The size an image of w x h has with its long edge at `edge`, each side
// rounded half away from zero and at least 1.
inline QSize sizeWithLongEdge(int w, int h, int edge)
{
    const double scale = static_cast<double>(edge) / static_cast<double>(std::max(w, h));
    const int nw = std::max(1, static_cast<int>(std::round(w * scale)));
    const int nh = std::max(1, static_cast<int>(std::round(h * scale)));
    return {nw, nh};
}

inline std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at)
{
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// The cores this process may run on, which a CPU set or affinity mask can
// make fewer than the machine has.
inline int defaultPieceCount()
{
    return usableCPUCount();
}

// When a decode in pieces cuts a stream: a smaller one is decoded whole, as
// cutting it gains less than it costs. The fuzzing of the cutting lowers
// them, so that its small streams are cut as a photograph is.
struct CutRules {
    double fewestPixels = 1'000'000.0; // at full size
    // MCU rows a piece holds at least: where chroma is upsampled across
    // rows, a cut decodes the MCU row on each side of it twice, and at this
    // length that costs at most a few per cent of a decode.
    int fewestRowsWithContext = 40;
    int fewestRows = 8;
    // Coded bytes each thread reads at least in finding where the MCU rows
    // of a stream without restart markers start.
    std::size_t shortestStretch = 64 * 1024;
};

// decodeInPieces() and pieceCount() under other rules.
std::optional<QImage> decodeInPieces(std::span<const std::uint8_t> data, int maxLongEdge, int pieces,
                                     const CutRules &rules);
int pieceCount(std::span<const std::uint8_t> data, int maxLongEdge, int pieces, const CutRules &rules);

} // namespace quillmere::jpeg::detail
