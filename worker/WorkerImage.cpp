#include "WorkerImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace quillmere::worker {

int orientationFromFlip(int flip) noexcept
{
    switch (flip) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 3;
    case 4: return 5;
    case 5: return 8;
    case 6: return 6;
    case 7: return 7;
    default: return 1;
    }
}

OrientedPoint mapOrientedPoint(int orientation, double x, double y) noexcept
{
    switch (orientation) {
    case 2: return {1 - x, y};
    case 3: return {1 - x, 1 - y};
    case 4: return {x, 1 - y};
    case 5: return {y, x};
    case 6: return {1 - y, x};
    case 7: return {1 - y, 1 - x};
    case 8: return {y, 1 - x};
    default: return {x, y};
    }
}

StoredPixel storedPixelFor(int orientation, std::int64_t w, std::int64_t h, std::int64_t dx, std::int64_t dy) noexcept
{
    switch (orientation) {
    case 2: return {w - 1 - dx, dy};
    case 3: return {w - 1 - dx, h - 1 - dy};
    case 4: return {dx, h - 1 - dy};
    case 5: return {dy, dx};
    case 6: return {dy, h - 1 - dx};
    case 7: return {w - 1 - dy, h - 1 - dx};
    case 8: return {w - 1 - dy, dx};
    default: return {dx, dy};
    }
}

OrientedImage::OrientedImage(const std::uint8_t *rgb, int storedWidth, int storedHeight, int orientation) noexcept
    : m_rgb(rgb), m_displayedWidth(swapsSides(orientation) ? storedHeight : storedWidth),
      m_displayedHeight(swapsSides(orientation) ? storedWidth : storedHeight)
{
    // The lookup is affine in (dx, dy): take the stored pixel of the displayed
    // origin and the stored steps of one displayed column and one displayed row.
    const auto offsetOf = [&](StoredPixel p) { return static_cast<std::ptrdiff_t>((p.y * storedWidth + p.x) * 3); };
    const StoredPixel origin = storedPixelFor(orientation, storedWidth, storedHeight, 0, 0);
    const StoredPixel nextColumn = storedPixelFor(orientation, storedWidth, storedHeight, 1, 0);
    const StoredPixel nextRow = storedPixelFor(orientation, storedWidth, storedHeight, 0, 1);
    m_origin = offsetOf(origin);
    m_stepX = offsetOf(nextColumn) - m_origin;
    m_stepY = offsetOf(nextRow) - m_origin;
}

namespace {

// One output index's band of source indices with the covered length of each.
struct Band {
    std::int64_t first = 0;
    std::int64_t end = 0;
    double lo = 0;
    double hi = 0;

    double weight(std::int64_t i) const noexcept
    {
        return std::min(static_cast<double>(i + 1), hi) - std::max(static_cast<double>(i), lo);
    }
};

Band bandFor(int index, int outputSize, int sourceSize) noexcept
{
    Band band;
    band.lo = (static_cast<double>(index) * sourceSize) / outputSize;
    band.hi = (static_cast<double>(index + 1) * sourceSize) / outputSize;
    band.first = static_cast<std::int64_t>(std::floor(band.lo));
    band.end = std::min(static_cast<std::int64_t>(std::ceil(band.hi)), static_cast<std::int64_t>(sourceSize));
    return band;
}

std::uint8_t toByte(double value) noexcept
{
    // Nearest integer with halves away from zero, then clamped to 0..255.
    // The averages are never negative; truncation plus the fraction test is
    // exact for them and avoids a library call per channel.
    if (!(value > 0)) {
        return 0;
    }
    if (value >= 255) {
        return 255;
    }
    const int whole = static_cast<int>(value);
    const int rounded = whole + (value - whole >= 0.5 ? 1 : 0);
    return static_cast<std::uint8_t>(std::min(rounded, 255));
}

} // namespace

namespace {

// Reduces one displayed row across every output column's band. Each column
// has `taps` entries (short bands are padded with zero weights, which leave
// the sums unchanged), so the loop has a fixed shape the compiler can unroll.
template <std::size_t Taps>
void reduceRow(const std::uint8_t *rowBase, std::size_t columns, std::size_t taps, const std::ptrdiff_t *offsets,
               const double *weights, double *out)
{
    const std::size_t n = Taps != 0 ? Taps : taps;
    for (std::size_t c = 0; c < columns; ++c, offsets += n, weights += n, out += 3) {
        double red = 0, green = 0, blue = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t *px = rowBase + offsets[k];
            red += weights[k] * px[0];
            green += weights[k] * px[1];
            blue += weights[k] * px[2];
        }
        out[0] = red;
        out[1] = green;
        out[2] = blue;
    }
}

} // namespace

bool writePreviewRows(const OrientedImage &image, int width, int height, const RowSink &sink)
{
    const int wd = image.displayedWidth();
    const int hd = image.displayedHeight();
    const auto w = static_cast<std::size_t>(width);
    std::vector<std::uint8_t> row(w * 3, 0);

    // Column bands are the same for every row: their byte offsets within a
    // displayed row and their weights are computed once.
    std::vector<Band> columnBands(w);
    std::size_t taps = 1;
    for (std::size_t c = 0; c < w; ++c) {
        columnBands[c] = bandFor(static_cast<int>(c), width, wd);
        taps = std::max(taps, static_cast<std::size_t>(columnBands[c].end - columnBands[c].first));
    }
    const std::ptrdiff_t columnStep = image.pixel(1, 0) - image.pixel(0, 0);
    std::vector<std::ptrdiff_t> offsets(w * taps);
    std::vector<double> weights(w * taps, 0.0);
    std::vector<double> columnTotals(w, 0.0);
    for (std::size_t c = 0; c < w; ++c) {
        const Band &band = columnBands[c];
        for (std::size_t k = 0; k < taps; ++k) {
            const std::int64_t i = band.first + static_cast<std::int64_t>(k);
            if (i < band.end) {
                offsets[c * taps + k] = static_cast<std::ptrdiff_t>(i) * columnStep;
                weights[c * taps + k] = band.weight(i);
                columnTotals[c] += band.weight(i);
            } else {
                offsets[c * taps + k] = static_cast<std::ptrdiff_t>(band.first) * columnStep;
            }
        }
    }

    // The weight of a displayed pixel is the product of its column and row
    // weights, so each displayed row is reduced across the column bands once
    // (also when two output rows share it) and then added in with its row
    // weight. Only row-sized buffers are used.
    std::vector<double> sums(w * 4);
    std::vector<double> reduced(w * 3);
    std::int64_t reducedRow = -1;
    for (int r = 0; r < height; ++r) {
        const Band rows = bandFor(r, height, hd);
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::int64_t j = rows.first; j < rows.end; ++j) {
            if (j != reducedRow) {
                const std::uint8_t *base = image.pixel(0, j);
                switch (taps) {
                case 2: reduceRow<2>(base, w, taps, offsets.data(), weights.data(), reduced.data()); break;
                case 3: reduceRow<3>(base, w, taps, offsets.data(), weights.data(), reduced.data()); break;
                case 4: reduceRow<4>(base, w, taps, offsets.data(), weights.data(), reduced.data()); break;
                default: reduceRow<0>(base, w, taps, offsets.data(), weights.data(), reduced.data()); break;
                }
                reducedRow = j;
            }
            const double wy = rows.weight(j);
            double *sum = sums.data();
            const double *part = reduced.data();
            for (std::size_t c = 0; c < w; ++c, sum += 4, part += 3) {
                sum[0] += wy * part[0];
                sum[1] += wy * part[1];
                sum[2] += wy * part[2];
                sum[3] += wy * columnTotals[c];
            }
        }
        const double *sum = sums.data();
        std::uint8_t *out = row.data();
        for (std::size_t c = 0; c < w; ++c, sum += 4, out += 3) {
            if (sum[3] > 0) {
                out[0] = toByte(sum[0] / sum[3]);
                out[1] = toByte(sum[1] / sum[3]);
                out[2] = toByte(sum[2] / sum[3]);
            } else {
                out[0] = out[1] = out[2] = 0;
            }
        }
        if (!sink(row.data(), row.size())) {
            return false;
        }
    }
    return true;
}

FocusCropGeometry computeFocusCrop(int wd, int hd, const FocusRegion &region, int orientation, int edge) noexcept
{
    FocusCropGeometry crop;
    crop.nativeWidth = wd;
    crop.nativeHeight = hd;

    const OrientedPoint p0 = mapOrientedPoint(orientation, region.x, region.y);
    const OrientedPoint p1 = mapOrientedPoint(orientation, region.x + region.width, region.y + region.height);
    const double left = std::min(p0.x, p1.x) * wd;
    const double top = std::min(p0.y, p1.y) * hd;
    const double regionWidth = std::abs(p1.x - p0.x) * wd;
    const double regionHeight = std::abs(p1.y - p0.y) * hd;

    crop.hasAF = region.width > 0 && region.height > 0;
    const double centreX = crop.hasAF ? left + regionWidth / 2 : wd / 2.0;
    const double centreY = crop.hasAF ? top + regionHeight / 2 : hd / 2.0;

    crop.width = std::min(edge, wd);
    crop.height = std::min(edge, hd);

    const auto place = [](double centre, int cropSide, int side) {
        double origin = std::round(centre - cropSide / 2.0);
        origin = std::max(origin, 0.0);
        origin = std::min(origin, static_cast<double>(side - cropSide));
        return static_cast<int>(origin);
    };
    crop.cropX = place(centreX, crop.width, wd);
    crop.cropY = place(centreY, crop.height, hd);

    struct Span {
        double start;
        double size;
    };
    const auto inside = [](double lo, double extent, int cropOrigin, int cropSide) {
        const double relLo = lo - cropOrigin;
        const double relHi = lo + extent - cropOrigin;
        const double start = relLo < 0 ? 0.0 : std::min(static_cast<double>(cropSide), relLo);
        const double end = std::min(static_cast<double>(cropSide), relHi);
        return Span{start, end - start > 0 ? end - start : 0.0};
    };
    const Span sx = inside(left, regionWidth, crop.cropX, crop.width);
    const Span sy = inside(top, regionHeight, crop.cropY, crop.height);
    crop.afX = sx.start / crop.width;
    crop.afY = sy.start / crop.height;
    crop.afWidth = sx.size / crop.width;
    crop.afHeight = sy.size / crop.height;
    return crop;
}

bool writeCropRows(const OrientedImage &image, const FocusCropGeometry &crop, const RowSink &sink)
{
    std::vector<std::uint8_t> row(static_cast<std::size_t>(crop.width) * 3);
    for (int r = 0; r < crop.height; ++r) {
        std::uint8_t *out = row.data();
        for (int c = 0; c < crop.width; ++c, out += 3) {
            const std::uint8_t *px = image.pixel(crop.cropX + c, crop.cropY + r);
            out[0] = px[0];
            out[1] = px[1];
            out[2] = px[2];
        }
        if (!sink(row.data(), row.size())) {
            return false;
        }
    }
    return true;
}

std::string formatPreviewHeader(std::string_view decoder, const PreviewHeader &h)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "{\"version\":2,\"decoder\":\"%.*s\",\"width\":%d,\"height\":%d,\"nativeWidth\":%d,"
                  "\"nativeHeight\":%d,\"orientation\":%d,\"longEdge\":%d}\n",
                  static_cast<int>(std::min<std::size_t>(decoder.size(), 256)), decoder.data(), h.width, h.height,
                  h.nativeWidth, h.nativeHeight, h.orientation, h.longEdge);
    return buffer;
}

std::string formatFocusHeader(std::string_view decoder, const FocusCropGeometry &c, int orientation)
{
    char buffer[768];
    std::snprintf(buffer, sizeof buffer,
                  "{\"version\":1,\"decoder\":\"%.*s\",\"width\":%d,\"height\":%d,\"nativeWidth\":%d,"
                  "\"nativeHeight\":%d,\"cropX\":%d,\"cropY\":%d,\"orientation\":%d,\"hasAF\":%s,"
                  "\"afX\":%.12g,\"afY\":%.12g,\"afWidth\":%.12g,\"afHeight\":%.12g}\n",
                  static_cast<int>(std::min<std::size_t>(decoder.size(), 256)), decoder.data(), c.width, c.height,
                  c.nativeWidth, c.nativeHeight, c.cropX, c.cropY, orientation, c.hasAF ? "true" : "false", c.afX,
                  c.afY, c.afWidth, c.afHeight);
    return buffer;
}

} // namespace quillmere::worker
