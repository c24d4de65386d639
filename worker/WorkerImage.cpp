/*
 * Presents a stored RGB8 image in its displayed orientation and streams it out as a scaled preview
 * or an exact crop, along with the JSON header for either. A LibRaw flip becomes an EXIF
 * orientation, and OrientedImage turns that into an origin and two byte steps, so the row writers
 * address displayed pixels without rotating the buffer. Previews go through an area filter that
 * reduces columns first and rows second, on several threads when the output is large.
 * computeFocusCrop supplies the geometry that both writeCropRows and formatFocusHeader use. Rows
 * reach the sink from top to bottom, and a false return from it stops the output.
 */
#include "WorkerImage.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::worker {

int orientationFromFlip(int flip) noexcept
{
    // The flip value is a set of bits: 1 mirrors columns, 2 mirrors rows and 4 swaps the axes.
    // Flip 6, a swap with mirrored rows, is therefore orientation 6, and flip 5 is orientation 8.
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

// Here w and h are the stored sides, while dx and dy count in the displayed frame. For a stored 6
// x 4 image with orientation 6, the displayed frame is 4 x 6 and its top left pixel is stored
// pixel (0, 3), the bottom left one.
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

// Keeps the pointer without copying, so the pixel buffer must outlive this object.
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
    // For a stored 6 x 4 image with orientation 6, the origin is pixel (0, 3) at byte 54. One
    // displayed column on is (0, 2) at byte 36, a step of -18, and one displayed row on is (1, 3)
    // at byte 57, a step of 3. Steps may thus be negative, which is why they are signed.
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

    // Length of the overlap between source pixel [i, i + 1) and [lo, hi). It is meant for i from
    // first up to but not including end; further out the result can turn negative.
    double weight(std::int64_t i) const noexcept
    {
        return std::min(static_cast<double>(i + 1), hi) - std::max(static_cast<double>(i), lo);
    }
};

// Splits the source evenly among the outputs. With 5 source and 2 output pixels, index 1 covers
// 2.5 to 5: first is 2, end is 5 and the weights are 0.5, 1 and 1. Source pixel 2 gives its other
// half to index 0. The product is taken in double, so large sides cannot overflow an int.
Band bandFor(int index, int outputSize, int sourceSize) noexcept
{
    Band band;
    band.lo = (static_cast<double>(index) * sourceSize) / outputSize;
    band.hi = (static_cast<double>(index + 1) * sourceSize) / outputSize;
    band.first = static_cast<std::int64_t>(std::floor(band.lo));
    // The upper bound keeps end within the source whatever the rounding of hi.
    band.end = std::min(static_cast<std::int64_t>(std::ceil(band.hi)), static_cast<std::int64_t>(sourceSize));
    return band;
}

std::uint8_t toByte(double value) noexcept
{
    // Nearest integer with halves away from zero, then clamped to 0..255.
    // The averages are never negative; truncation plus the fraction test is
    // exact for them and avoids a library call per channel.
    if (!(value > 0))
        return 0;
    // Checked before the conversion to int, which is undefined for a double too large for the
    // type. The negated test above also sends NaN to 0.
    if (value >= 255)
        return 255;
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
    // A non-zero Taps fixes the loop count at compile time; zero means the count comes from the
    // argument. The results are weighted sums, not averages: makeRows divides by the total weight
    // later.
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

namespace {

// The area filter from a displayed image to width x height: the column
// bands' byte offsets within a displayed row and their weights, the same for
// every row, computed once and then shared by the threads that make rows.
class PreviewFilter {
public:
    PreviewFilter(const OrientedImage &image, int width, int height)
        : m_image(image), m_width(static_cast<std::size_t>(width)), m_height(height)
    {
        const int wd = image.displayedWidth();
        std::vector<Band> columnBands(m_width);
        for (std::size_t c = 0; c < m_width; ++c) {
            columnBands[c] = bandFor(static_cast<int>(c), width, wd);
            // The widest band sets the entry count for every column. Reducing 5 columns to 3 gives
            // bands of 2, 3 and 2 pixels, so the first and last columns are padded to 3 entries.
            m_taps = std::max(m_taps, static_cast<std::size_t>(columnBands[c].end - columnBands[c].first));
        }
        // Bytes from one displayed column to the next. Offsets are relative to the start of a
        // displayed row, which lets one table serve all rows.
        const std::ptrdiff_t columnStep = image.pixel(1, 0) - image.pixel(0, 0);
        m_offsets.resize(m_width * m_taps);
        m_weights.assign(m_width * m_taps, 0.0);
        m_columnTotals.assign(m_width, 0.0);
        for (std::size_t c = 0; c < m_width; ++c) {
            const Band &band = columnBands[c];
            for (std::size_t k = 0; k < m_taps; ++k) {
                const std::int64_t i = band.first + static_cast<std::int64_t>(k);
                if (i < band.end) {
                    m_offsets[c * m_taps + k] = static_cast<std::ptrdiff_t>(i) * columnStep;
                    m_weights[c * m_taps + k] = band.weight(i);
                    m_columnTotals[c] += band.weight(i);
                } else {
                    // reduceRow reads the pixel even when its weight is zero, so the padding
                    // points at the band's first pixel, which lies inside the image.
                    m_offsets[c * m_taps + k] = static_cast<std::ptrdiff_t>(band.first) * columnStep;
                }
            }
        }
    }

    std::size_t rowBytes() const noexcept { return m_width * 3; }

    // Makes output rows [begin, end) into `out`, one row after another.
    void makeRows(int begin, int end, std::uint8_t *out) const
    {
        // The weight of a displayed pixel is the product of its column and
        // row weights, so each displayed row is reduced across the column
        // bands once (also when two output rows share it) and then added in
        // with its row weight. Only row-sized buffers are used.
        const std::size_t w = m_width;
        // Four sums per column: red, green, blue and the total weight.
        std::vector<double> sums(w * 4);
        std::vector<double> reduced(w * 3);
        // Remembers which displayed row `reduced` holds; -1 matches none. The memory lasts for one
        // call, so output rows made by separate calls reduce a shared row again.
        std::int64_t reducedRow = -1;
        const int hd = m_image.displayedHeight();
        for (int r = begin; r < end; ++r, out += rowBytes()) {
            const Band rows = bandFor(r, m_height, hd);
            std::fill(sums.begin(), sums.end(), 0.0);
            for (std::int64_t j = rows.first; j < rows.end; ++j) {
                if (j != reducedRow) {
                    reduce(m_image.pixel(0, j), reduced.data());
                    reducedRow = j;
                }
                const double wy = rows.weight(j);
                double *sum = sums.data();
                const double *part = reduced.data();
                for (std::size_t c = 0; c < w; ++c, sum += 4, part += 3) {
                    sum[0] += wy * part[0];
                    sum[1] += wy * part[1];
                    sum[2] += wy * part[2];
                    sum[3] += wy * m_columnTotals[c];
                }
            }
            const double *sum = sums.data();
            std::uint8_t *px = out;
            for (std::size_t c = 0; c < w; ++c, sum += 4, px += 3) {
                // The total is the area of source covered, so the division gives the mean: 5 x 5
                // reduced to 2 x 2 averages 2.5 * 2.5 = 6.25 pixels per output. Without any weight
                // the pixel becomes black instead of being divided by zero.
                if (sum[3] > 0) {
                    px[0] = toByte(sum[0] / sum[3]);
                    px[1] = toByte(sum[1] / sum[3]);
                    px[2] = toByte(sum[2] / sum[3]);
                } else {
                    px[0] = px[1] = px[2] = 0;
                }
            }
        }
    }

private:
    // Fills `out` with three sums per output column for the displayed row starting at `base`,
    // using the tables built in the constructor.
    void reduce(const std::uint8_t *base, double *out) const
    {
        // Common small widths get a loop of constant length; one entry or more than four use the
        // general version with the same result.
        switch (m_taps) {
        case 2: reduceRow<2>(base, m_width, m_taps, m_offsets.data(), m_weights.data(), out); break;
        case 3: reduceRow<3>(base, m_width, m_taps, m_offsets.data(), m_weights.data(), out); break;
        case 4: reduceRow<4>(base, m_width, m_taps, m_offsets.data(), m_weights.data(), out); break;
        default: reduceRow<0>(base, m_width, m_taps, m_offsets.data(), m_weights.data(), out); break;
        }
    }

    // A reference, not a copy: the image has to outlive the filter.
    const OrientedImage &m_image;
    std::size_t m_width;
    int m_height;
    std::size_t m_taps = 1;
    std::vector<std::ptrdiff_t> m_offsets;
    std::vector<double> m_weights;
    std::vector<double> m_columnTotals;
};

// The cores this process may run on.
unsigned availableCores() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can allow fewer cores than the machine has. If it can't be read,
    // hardware_concurrency is used, which may return 0 when unknown, hence the minimum of 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

bool writePreviewRows(const OrientedImage &image, int width, int height, const RowSink &sink)
{
    const auto w = static_cast<std::size_t>(width);
    // At the displayed size every output pixel is its displayed pixel: the
    // rows are copied, or handed over as they are when stored upright.
    if (width == image.displayedWidth() && height == image.displayedHeight()) {
        // A step of 3 bytes means that a displayed row lies in storage as consecutive pixels, so
        // the sink can read it in place. This also holds for orientation 4, where only the order
        // of the rows is reversed. A row of one pixel is contiguous in any orientation.
        const bool contiguous = width < 2 || image.pixel(1, 0) - image.pixel(0, 0) == 3;
        std::vector<std::uint8_t> row(contiguous ? 0 : w * 3);
        for (int r = 0; r < height; ++r) {
            if (contiguous) {
                if (!sink(image.pixel(0, r), w * 3))
                    return false;
                continue;
            }
            std::uint8_t *out = row.data();
            for (int c = 0; c < width; ++c, out += 3) {
                const std::uint8_t *px = image.pixel(c, r);
                out[0] = px[0];
                out[1] = px[1];
                out[2] = px[2];
            }
            if (!sink(row.data(), row.size()))
                return false;
        }
        return true;
    }

    const PreviewFilter filter(image, width, height);
    // Big previews are made by several threads into one buffer and written
    // afterwards; small ones, or a single core, stream through one row.
    const unsigned threads = static_cast<double>(width) * height >= 1'000'000.0 ? std::min(availableCores(), 8u) : 1u;
    if (threads <= 1) {
        std::vector<std::uint8_t> row(filter.rowBytes());
        for (int r = 0; r < height; ++r) {
            filter.makeRows(r, r + 1, row.data());
            if (!sink(row.data(), row.size()))
                return false;
        }
        return true;
    }
    std::vector<std::uint8_t> pixels(filter.rowBytes() * static_cast<std::size_t>(height));
    std::vector<std::thread> workers;
    // Neighbouring ranges share a boundary, so no row is skipped or made twice: 10 rows on 4
    // threads start at 0, 2, 5 and 7, and k = 4 gives the end, 10. The product is widened before
    // it can overflow.
    const auto bandStart = [&](unsigned k) { return static_cast<int>(static_cast<long long>(height) * k / threads); };
    for (unsigned k = 1; k < threads; ++k) {
        try {
            // k is captured by value because the loop changes it while the thread runs. The rest
            // is shared by reference: the filter is only read, and each thread writes its own rows
            // of `pixels`.
            workers.emplace_back([&, k] {
                filter.makeRows(bandStart(k), bandStart(k + 1),
                                pixels.data() + filter.rowBytes() * static_cast<std::size_t>(bandStart(k)));
            });
        } catch (const std::system_error &) {
            // When no further thread can be started, the calling thread makes this range itself,
            // so the preview is still complete.
            filter.makeRows(bandStart(k), bandStart(k + 1),
                            pixels.data() + filter.rowBytes() * static_cast<std::size_t>(bandStart(k)));
        }
    }
    filter.makeRows(0, bandStart(1), pixels.data());
    // All rows must be finished before the first is sent. The sink itself runs on the calling
    // thread only.
    for (std::thread &worker : workers)
        worker.join();
    for (int r = 0; r < height; ++r)
        if (!sink(pixels.data() + filter.rowBytes() * static_cast<std::size_t>(r), filter.rowBytes()))
            return false;
    return true;
}

FocusCropGeometry computeFocusCrop(int wd, int hd, const FocusRegion &region, int orientation, int edge) noexcept
{
    FocusCropGeometry crop;
    crop.nativeWidth = wd;
    crop.nativeHeight = hd;

    const OrientedPoint p0 = mapOrientedPoint(orientation, region.x, region.y);
    const OrientedPoint p1 = mapOrientedPoint(orientation, region.x + region.width, region.y + region.height);
    // Region values are fractions of a side. Turning can swap which corner comes first, so the
    // smaller coordinate and the absolute difference are taken. Mapped corners (0.9, 0.4) and
    // (0.8, 0.6) in a 6000 x 4000 frame give left 4800, top 1600, width 600 and height 800.
    const double left = std::min(p0.x, p1.x) * wd;
    const double top = std::min(p0.y, p1.y) * hd;
    const double regionWidth = std::abs(p1.x - p0.x) * wd;
    const double regionHeight = std::abs(p1.y - p0.y) * hd;

    // Both sides must be positive to count as a region; otherwise the crop is centred on the
    // image.
    crop.hasAF = region.width > 0 && region.height > 0;
    const double centreX = crop.hasAF ? left + regionWidth / 2 : wd / 2.0;
    const double centreY = crop.hasAF ? top + regionHeight / 2 : hd / 2.0;

    crop.width = std::min(edge, wd);
    crop.height = std::min(edge, hd);

    // Moves a crop that would cross a border back inside, keeping its size. With a crop side of
    // 2000, the centre 5100 of the region above would start at 4100, but 6000 - 2000 limits it to
    // 4000. Since cropSide never exceeds side, the upper limit is not negative.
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
    // Cuts the region to the crop along one axis, in pixels from the crop's origin. A crop of 100
    // at 50 and a region from 30 to 70 give start 0 and size 20. A region entirely outside gets
    // size 0, not a negative one.
    const auto inside = [](double lo, double extent, int cropOrigin, int cropSide) {
        const double relLo = lo - cropOrigin;
        const double relHi = lo + extent - cropOrigin;
        const double start = relLo < 0 ? 0.0 : std::min(static_cast<double>(cropSide), relLo);
        const double end = std::min(static_cast<double>(cropSide), relHi);
        return Span{start, end - start > 0 ? end - start : 0.0};
    };
    const Span sx = inside(left, regionWidth, crop.cropX, crop.width);
    const Span sy = inside(top, regionHeight, crop.cropY, crop.height);
    // Becomes fractions of the crop: in the example, (4800 - 4000) / 2000 = 0.4 for afX and 600 /
    // 2000 = 0.3 for afWidth. The crop sides are divisors, so the displayed sides and edge must be
    // positive.
    crop.afX = sx.start / crop.width;
    crop.afY = sy.start / crop.height;
    crop.afWidth = sx.size / crop.width;
    crop.afHeight = sy.size / crop.height;
    return crop;
}

// pixel() checks no bounds, so the crop must have been computed from this image's displayed sides.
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
        if (!sink(row.data(), row.size()))
            return false;
    }
    return true;
}

std::string formatPreviewHeader(std::string_view decoder, const PreviewHeader &h)
{
    char buffer[512];
    // The view need not end in a zero byte, so its length is passed as the precision. The cap of
    // 256 bytes keeps the whole line, line feed included, within the buffer even with the longest
    // 32-bit numbers.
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
    // %.12g drops trailing zeros, so 0.4 is written as 0.4 and zero as 0. The larger buffer leaves
    // room for the four fractions.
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
