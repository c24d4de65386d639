/*
 * Builds test pictures and JPEG streams, decodes a stream with TurboJPEG as a reference, and
 * scores how close two pictures are. A test can encode a picture, decode it by another route and
 * compare that with the reference by its score. Failures show in the values returned: a failed
 * decode gives a null image, and pictures of different sizes score 0.
 */
#pragma once

// Pictures and references shared by the resampler's and the codec's tests.

#include "fixtures/TestJPEG.h"

#include <QImage>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

namespace quillmere::testing {

// Peak signal-to-noise ratio over the colour channels, in dB.
inline double psnr(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 0.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0.0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int dr = qRed(p[col]) - qRed(q[col]);
            const int dg = qGreen(p[col]) - qGreen(q[col]);
            const int db = qBlue(p[col]) - qBlue(q[col]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * x.width() * x.height());
    // Equal pictures would divide by zero, so they score a fixed 99. If each channel is off by 1
    // the mean error is 1 and the score about 48.1.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

inline std::span<const std::uint8_t> bytesOf(const std::string &s)
{
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// The whole picture at full size, through TurboJPEG, as a reference;
// filled: into memory cleared beforehand.
inline QImage fullDecode(const std::string &jpeg, bool filled = false)
{
    tjhandle handle = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    QImage image;
    if (tjDecompressHeader3(handle, bytesOf(jpeg).data(), jpeg.size(), &w, &h, &subsampling, &colorspace) == 0) {
        image = QImage(w, h, QImage::Format_RGB32);
        // A new QImage has uninitialised pixels; clearing them makes whatever the decoder leaves
        // unwritten predictable.
        if (filled)
            image.fill(Qt::black);
        // Qt's own row stride is passed because rows may be padded. A nonzero result drops the
        // image, so no partly decoded picture is returned.
        if (tjDecompress2(handle, bytesOf(jpeg).data(), jpeg.size(), image.bits(), w,
                          static_cast<int>(image.bytesPerLine()), h, TJPF_BGRX, 0)
            != 0)
            image = QImage();
    }
    tjDestroy(handle);
    return image;
}

// Smooth gradients under per-pixel noise, the same for the same size.
inline QImage noisyImage(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    std::uint32_t state = 12345;
    for (int y = 0; y < h; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top five bits give 0 to 31, so the noise runs from -16 to 15. At the top left
            // corner a noise of 15 gives red 15, green clamped to 0 and blue 79.
            const int noise = static_cast<int>(state >> 27) - 16;
            row[x] = qRgb(std::clamp(x * 255 / w + noise, 0, 255), std::clamp(y * 255 / h - noise, 0, 255),
                          std::clamp((x + y) * 127 / (w + h) + 64 + noise, 0, 255));
        }
    }
    return image;
}

inline std::string photographicJPEG(int w, int h, bool progressive = false)
{
    TestJPEG spec;
    spec.width = w;
    spec.height = h;
    spec.pattern = TestJPEG::Pattern::photographic;
    spec.progressive = progressive;
    return quillmere::testing::makeJPEG(spec);
}

} // namespace quillmere::testing
