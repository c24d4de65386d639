#pragma once

// What the JPEG decoder, the encoder and the scaling helpers share; not for
// use outside them.

#include "platform/UsableCPUs.h"

#include <QImage>
#include <QSize>
#include <QtGlobal>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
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

} // namespace quillmere::jpeg::detail
