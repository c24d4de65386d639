#include "imaging/AreaResampler.h"
#include "imaging/JPEGCodec.h"
#include "imaging/JPEGCodecInternals.h"
#include "platform/StageTrace.h"
#include "platform/WorkPool.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere {

namespace {

// The vertical pass sums source bytes into 16-bit lanes in 8.8 fixed point,
// with 16-bit weights (a multiply keeps the high half); the horizontal pass
// weighs those sums, halved to fit signed 16 bits, with 15-bit weights into
// 32-bit sums. Every weight set sums to exactly one, so a flat area stays
// exactly flat.
constexpr int verticalBits = 16;
constexpr int horizontalBits = 15;
// From a horizontal sum (8.7 values times 15-bit weights) to a byte.
constexpr int outputShift = horizontalBits + 7;
constexpr std::uint32_t outputHalf = 1u << (outputShift - 1);

bool isAveragedFormat(QImage::Format format)
{
    // Averaging is right only where colour is not weighted by a separate
    // alpha: opaque or premultiplied pixels.
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied
        || format == QImage::Format_RGBX8888 || format == QImage::Format_RGBA8888_Premultiplied;
}

// One weighted source byte in 8.8 fixed point, as the vector code computes it.
inline std::uint16_t weighed(std::uint8_t value, std::uint32_t weight)
{
    return static_cast<std::uint16_t>((static_cast<std::uint32_t>(value) * 256u * weight) >> 16);
}

#if defined(__SSE2__)
// The weighted sum of one target pixel, two taps a step: the four channels of
// two neighbouring pixels interleaved, so that one multiply-add weighs and
// sums both. `Pairs` fixes the number of steps; 0 leaves it to `pairCount`.
template <int Pairs>
inline __m128i targetPixel(const std::uint16_t *p, const std::uint32_t *w, int pairCount)
{
    __m128i sum = _mm_set1_epi32(static_cast<int>(outputHalf));
    const int n = Pairs > 0 ? Pairs : pairCount;
    for (int j = 0; j < n; ++j, p += 8) {
        __m128i px = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), 1);
        px = _mm_unpacklo_epi16(px, _mm_srli_si128(px, 8));
        const __m128i wj = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(w[j])), 0);
        sum = _mm_add_epi32(sum, _mm_madd_epi16(px, wj));
    }
    return _mm_srli_epi32(sum, outputShift);
}

template <int Pairs>
void horizontalPairs(const std::uint16_t *sums, std::uint8_t *out, int width, const int *first,
                     const std::uint32_t *pairs, int pairCount)
{
    auto pixel = [&](int t) {
        return targetPixel<Pairs>(sums + static_cast<std::ptrdiff_t>(first[t]) * 4,
                                  pairs + static_cast<std::ptrdiff_t>(t) * pairCount, pairCount);
    };
    int t = 0;
    for (; t + 4 <= width; t += 4) {
        const __m128i a = _mm_packs_epi32(pixel(t), pixel(t + 1));
        const __m128i b = _mm_packs_epi32(pixel(t + 2), pixel(t + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + static_cast<std::ptrdiff_t>(t) * 4), _mm_packus_epi16(a, b));
    }
    for (; t < width; ++t) {
        const __m128i v = pixel(t);
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, v), v));
        std::memcpy(out + static_cast<std::ptrdiff_t>(t) * 4, &bytes, 4);
    }
}
#endif

} // namespace

namespace {

// Blocks come in whole multiples of this, so that a block released by one
// image fits the next of about its size.
constexpr std::size_t blockUnit = std::size_t{2} << 20;

struct Block {
    void *memory = nullptr;
    std::size_t bytes = 0;
};

// The memory of released big images and scratch buffers, kept while an
// ImageMemoryReuse lives.
struct KeptMemory {
    std::mutex mutex;
    int users = 0;
    std::size_t limit = 0;
    std::size_t held = 0;
    std::vector<Block> blocks; // the longest kept first
};

KeptMemory &keptMemory()
{
    // Never destroyed: an image may be released while the process exits.
    static KeptMemory *kept = new KeptMemory;
    return *kept;
}

// Big blocks are mapped and unmapped on their own, never taken from the
// allocator: given back, their memory leaves the process at once, and
// letting one go does not teach the allocator to serve blocks of that size
// from its own heaps, where they would stay after use.
void unmapBlock(const Block &block)
{
    if (block.memory)
        ::munmap(block.memory, block.bytes);
}

void freeBlocks(const std::vector<Block> &blocks)
{
    for (const Block &block : blocks)
        unmapBlock(block);
}

// `bytes` of fresh memory, none when there is not that much to be had. No
// huge pages are asked for: where the system is set to find them on
// request, a fault in such memory can wait seconds for the kernel to
// compact memory, and the blocks are reused rather than faulted in often.
void *mapBlock(std::size_t bytes)
{
    void *mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
}

// The smallest kept block of at least `bytes`, or none. A block is handed
// only to what fills two thirds of it: were a small buffer to take a big
// image's block, the next big image would need a block of its own while
// that one stood mostly idle.
Block takeKept(std::size_t bytes)
{
    KeptMemory &kept = keptMemory();
    std::lock_guard lock(kept.mutex);
    auto best = kept.blocks.end();
    for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it)
        if (it->bytes >= bytes && it->bytes - bytes <= bytes / 2
            && (best == kept.blocks.end() || it->bytes < best->bytes))
            best = it;
    if (best == kept.blocks.end())
        return {};
    const Block block = *best;
    kept.blocks.erase(best);
    kept.held -= block.bytes;
    return block;
}

// Keeps the block for the next image when reuse is on and it fits the
// limit, giving up the longest kept blocks to make room; frees it otherwise.
void giveBack(Block block)
{
    std::vector<Block> freed;
    {
        KeptMemory &kept = keptMemory();
        std::lock_guard lock(kept.mutex);
        try {
            freed.reserve(kept.blocks.size() + 1);
            if (kept.users > 0 && block.bytes <= kept.limit) {
                std::size_t dropped = 0;
                while (kept.held + block.bytes > kept.limit) {
                    kept.held -= kept.blocks[dropped].bytes;
                    freed.push_back(kept.blocks[dropped++]);
                }
                kept.blocks.erase(kept.blocks.begin(), kept.blocks.begin() + static_cast<std::ptrdiff_t>(dropped));
                kept.blocks.push_back(block);
                kept.held += block.bytes;
                block = {};
            }
        } catch (const std::bad_alloc &) {
            // No room to note it: it is freed like the rest.
        }
    }
    freeBlocks(freed);
    unmapBlock(block);
}

// A block of at least `bytes`, a multiple of blockUnit: a kept one
// when there is one, else a new one. None when the memory is not there.
Block acquireBlock(std::size_t bytes)
{
    if (bytes > std::numeric_limits<std::size_t>::max() - blockUnit)
        return {};
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + blockUnit - 1) / blockUnit * blockUnit;
    Block block = takeKept(rounded);
    if (block.memory)
        return block;
    block = {mapBlock(rounded), rounded};
    if (!block.memory)
        return {};
    return block;
}

} // namespace

KeptBuffer::KeptBuffer(std::size_t bytes)
{
    const Block block = acquireBlock(bytes);
    m_memory = block.memory;
    m_bytes = block.bytes;
}

KeptBuffer::~KeptBuffer()
{
    if (m_memory)
        giveBack({m_memory, m_bytes});
}

ImageMemoryReuse::ImageMemoryReuse(std::size_t keptBytes)
{
    KeptMemory &kept = keptMemory();
    std::lock_guard lock(kept.mutex);
    ++kept.users;
    kept.limit = std::max(kept.limit, keptBytes);
}

ImageMemoryReuse::~ImageMemoryReuse()
{
    std::vector<Block> freed;
    {
        KeptMemory &kept = keptMemory();
        std::lock_guard lock(kept.mutex);
        if (--kept.users == 0) {
            freed.swap(kept.blocks);
            kept.held = 0;
            kept.limit = 0;
        }
    }
    freeBlocks(freed);
}

std::size_t ImageMemoryReuse::heldBytes()
{
    KeptMemory &kept = keptMemory();
    std::lock_guard lock(kept.mutex);
    return kept.held;
}

QImage allocateImage(QSize size, QImage::Format format)
{
    constexpr std::size_t smallImageBytes = 4 * blockUnit;
    if (size.width() <= 0 || size.height() <= 0)
        return {};
    const auto bytesPerLine = static_cast<std::size_t>(size.width()) * 4;
    const std::size_t bytes = bytesPerLine * static_cast<std::size_t>(size.height());
    if (bytes / bytesPerLine != static_cast<std::size_t>(size.height()))
        return {};
    if (bytes < smallImageBytes)
        return QImage(size, format);
    const Block block = acquireBlock(bytes);
    if (!block.memory)
        return {};
    auto *owner = new (std::nothrow) Block(block);
    if (!owner) {
        giveBack(block);
        return {};
    }
    QImage image(
        static_cast<uchar *>(block.memory), size.width(), size.height(), static_cast<qsizetype>(bytesPerLine), format,
        [](void *info) {
            const auto *released = static_cast<Block *>(info);
            giveBack(*released);
            delete released;
        },
        owner);
    if (image.isNull()) { // a null image never calls its cleanup
        giveBack(block);
        delete owner;
    }
    return image;
}

bool AreaResampler::canResample(QSize source, QSize target)
{
    // Vertical weights are 16-bit fractions: below 65536 rows a target row
    // never takes all of one source row unless the height stays.
    return source.width() >= 1 && source.height() >= 1 && target.width() >= 1 && target.height() >= 1
        && target.width() <= source.width() && target.height() <= source.height() && source.height() < 65536;
}

AreaResampler::Axis AreaResampler::makeAxis(int source, int target, int bits)
{
    // Source pixel i spans [i * target, (i + 1) * target) and target pixel t
    // spans [t * source, (t + 1) * source), both in units of
    // 1 / (source * target) of the whole length: every overlap is exact.
    const long long one = 1LL << bits;
    Axis axis;
    axis.identity = source == target;
    axis.first.resize(static_cast<std::size_t>(target));
    axis.count.resize(static_cast<std::size_t>(target));
    axis.offset.resize(static_cast<std::size_t>(target));
    const long long s = source;
    const long long d = target;
    for (long long t = 0; t < d; ++t) {
        const long long from = t * s;
        const long long to = (t + 1) * s;
        const long long first = from / d;
        const long long end = (to + d - 1) / d;
        const auto index = static_cast<std::size_t>(t);
        axis.first[index] = static_cast<int>(first);
        axis.count[index] = static_cast<int>(end - first);
        axis.offset[index] = static_cast<int>(axis.weights.size());
        // Each weight is the step between rounded running sums of the
        // overlaps, so the weights sum to exactly one and none is off by a
        // unit or more, however many there are.
        long long covered = 0;
        long long previous = 0;
        for (long long i = first; i < end; ++i) {
            covered += std::min((i + 1) * d, to) - std::max(i * d, from);
            const long long rounded = (covered * one + s / 2) / s;
            axis.weights.push_back(static_cast<std::uint32_t>(rounded - previous));
            previous = rounded;
        }
    }

    int taps = 0;
    bool fitsSigned = true;
    for (int t = 0; t < target; ++t)
        taps = std::max(taps, axis.count[static_cast<std::size_t>(t)]);
    for (std::uint32_t w : axis.weights)
        fitsSigned = fitsSigned && w <= 0x7FFF;
    taps += taps % 2;
    if (!axis.identity && fitsSigned && taps <= source) {
        axis.taps = taps;
        axis.paddedFirst.resize(static_cast<std::size_t>(target));
        axis.pairs.assign(static_cast<std::size_t>(target) * static_cast<std::size_t>(taps / 2), 0);
        for (int t = 0; t < target; ++t) {
            const auto index = static_cast<std::size_t>(t);
            const int first = std::min(axis.first[index], source - taps);
            axis.paddedFirst[index] = first;
            std::uint32_t *pair = axis.pairs.data() + index * static_cast<std::size_t>(taps / 2);
            for (int k = 0; k < axis.count[index]; ++k) {
                const int tap = axis.first[index] + k - first;
                const std::uint32_t w = axis.weights[static_cast<std::size_t>(axis.offset[index] + k)];
                pair[tap / 2] |= tap % 2 ? w << 16 : w;
            }
        }
    }
    return axis;
}

AreaResampler::AreaResampler(QSize source, QSize target) : m_source(source), m_target(target)
{
    assert(canResample(source, target));
    m_x = makeAxis(source.width(), target.width(), horizontalBits);
    m_y = makeAxis(source.height(), target.height(), verticalBits);
}

int AreaResampler::firstSourceRow(int targetBegin) const
{
    if (targetBegin >= m_target.height())
        return m_source.height();
    return m_y.first[static_cast<std::size_t>(std::max(0, targetBegin))];
}

int AreaResampler::endSourceRow(int targetEnd) const
{
    if (targetEnd <= 0)
        return 0;
    const auto last = static_cast<std::size_t>(std::min(targetEnd, m_target.height()) - 1);
    return m_y.first[last] + m_y.count[last];
}

std::uint32_t AreaResampler::verticalWeight(int t, int row) const
{
    const auto index = static_cast<std::size_t>(t);
    const int k = row - m_y.first[index];
    if (k < 0 || k >= m_y.count[index])
        return 0;
    return m_y.weights[static_cast<std::size_t>(m_y.offset[index] + k)];
}

void AreaResampler::horizontal(const std::uint16_t *sums, std::uint8_t *out) const
{
    const int width = m_target.width();
    if (m_x.identity) {
        for (int i = 0; i < width * 4; ++i)
            out[i] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>((((sums[i] >> 1u) << horizontalBits) + outputHalf) >> outputShift, 255));
        return;
    }
#if defined(__SSE2__)
    if (m_x.taps > 0) {
        const int *first = m_x.paddedFirst.data();
        const std::uint32_t *pairs = m_x.pairs.data();
        switch (m_x.taps / 2) {
        case 1: return horizontalPairs<1>(sums, out, width, first, pairs, 1);
        case 2: return horizontalPairs<2>(sums, out, width, first, pairs, 2);
        case 3: return horizontalPairs<3>(sums, out, width, first, pairs, 3);
        case 4: return horizontalPairs<4>(sums, out, width, first, pairs, 4);
        default: return horizontalPairs<0>(sums, out, width, first, pairs, m_x.taps / 2);
        }
    }
#endif
    const int *first = m_x.first.data();
    const int *count = m_x.count.data();
    const int *offset = m_x.offset.data();
    const std::uint32_t *weights = m_x.weights.data();
    for (int t = 0; t < width; ++t) {
        const std::uint16_t *p = sums + static_cast<std::ptrdiff_t>(first[t]) * 4;
        const std::uint32_t *w = weights + offset[t];
        std::uint32_t c0 = outputHalf, c1 = outputHalf, c2 = outputHalf, c3 = outputHalf;
        for (int k = 0, n = count[t]; k < n; ++k, p += 4) {
            const std::uint32_t wk = w[k];
            c0 += wk * (p[0] >> 1u);
            c1 += wk * (p[1] >> 1u);
            c2 += wk * (p[2] >> 1u);
            c3 += wk * (p[3] >> 1u);
        }
        std::uint8_t *o = out + static_cast<std::ptrdiff_t>(t) * 4;
        o[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c0 >> outputShift, 255));
        o[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c1 >> outputShift, 255));
        o[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c2 >> outputShift, 255));
        o[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c3 >> outputShift, 255));
    }
}

AreaResampler::Band::Band(const AreaResampler &resampler, int begin, int end, std::uint8_t *target,
                          std::ptrdiff_t stride)
    : m_r(resampler), m_row(std::max(0, begin)), m_end(std::min(end, resampler.m_target.height())),
      m_nextSource(resampler.firstSourceRow(begin)), m_target(target), m_stride(stride)
{
    const auto values = static_cast<std::size_t>(resampler.m_source.width()) * 4;
    m_current.resize(values);
    m_next.resize(values);
    if (m_row >= m_end) {
        m_nextSource = resampler.endSourceRow(m_end);
        return;
    }
    startRow(m_current, m_row);
    if (m_row + 1 < m_end)
        startRow(m_next, m_row + 1);
}

void AreaResampler::Band::startRow(std::vector<std::uint16_t> &sums, int row) const
{
    // Each weighed byte is rounded down; starting from half a unit for each
    // one that is to come makes up for that on average. At most a quarter
    // of a level, so that black stays black however many rows are summed.
    const int count = m_r.m_y.count[static_cast<std::size_t>(row)];
    std::fill(sums.begin(), sums.end(), static_cast<std::uint16_t>(std::min(count / 2, 64)));
}

void AreaResampler::Band::push(const std::uint8_t *sourceRow)
{
    if (done())
        return;
    const int row = m_nextSource++;
    const std::uint32_t w0 = m_r.verticalWeight(m_row, row);
    const std::uint32_t w1 = m_row + 1 < m_end ? m_r.verticalWeight(m_row + 1, row) : 0;
    const std::size_t n = m_current.size();
    std::uint16_t *a = m_current.data();
    std::uint16_t *b = m_next.data();
    if (m_r.m_y.identity) {
        // One source row for one target row.
        for (std::size_t i = 0; i < n; ++i)
            a[i] = static_cast<std::uint16_t>(sourceRow[i] << 8);
    } else {
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i wa = _mm_set1_epi16(static_cast<short>(w0));
        const __m128i wb = _mm_set1_epi16(static_cast<short>(w1));
        for (; i + 16 <= n; i += 16) {
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sourceRow + i));
            // Each byte as the high byte of a 16-bit lane: the byte times 256.
            const __m128i lo = _mm_unpacklo_epi8(zero, px);
            const __m128i hi = _mm_unpackhi_epi8(zero, px);
            auto *pa = reinterpret_cast<__m128i *>(a + i);
            _mm_storeu_si128(pa, _mm_add_epi16(_mm_loadu_si128(pa), _mm_mulhi_epu16(lo, wa)));
            _mm_storeu_si128(pa + 1, _mm_add_epi16(_mm_loadu_si128(pa + 1), _mm_mulhi_epu16(hi, wa)));
            if (w1) {
                auto *pb = reinterpret_cast<__m128i *>(b + i);
                _mm_storeu_si128(pb, _mm_add_epi16(_mm_loadu_si128(pb), _mm_mulhi_epu16(lo, wb)));
                _mm_storeu_si128(pb + 1, _mm_add_epi16(_mm_loadu_si128(pb + 1), _mm_mulhi_epu16(hi, wb)));
            }
        }
#endif
        for (; i < n; ++i) {
            a[i] = static_cast<std::uint16_t>(a[i] + weighed(sourceRow[i], w0));
            if (w1)
                b[i] = static_cast<std::uint16_t>(b[i] + weighed(sourceRow[i], w1));
        }
    }
    const auto index = static_cast<std::size_t>(m_row);
    if (row == m_r.m_y.first[index] + m_r.m_y.count[index] - 1)
        finishRow();
}

void AreaResampler::Band::finishRow()
{
    m_r.horizontal(m_current.data(), m_target);
    m_target += m_stride;
    m_current.swap(m_next);
    ++m_row;
    if (m_row + 1 < m_end)
        startRow(m_next, m_row + 1);
}

QImage AreaResampler::resample(const QImage &image, int bands) const
{
    if (image.size() != m_source || !isAveragedFormat(image.format()))
        return {};
    QImage out = allocateImage(m_target, image.format());
    if (out.isNull())
        return {};
    // Bands share out the work only where it is worth a thread's start.
    const double sourcePixels = static_cast<double>(m_source.width()) * m_source.height();
    if (sourcePixels < 4'000'000.0)
        bands = 1;
    bands = std::clamp(bands, 1, std::max(1, m_target.height() / 32));
    const auto makeBand = [&](int k) {
        const int begin = static_cast<int>(static_cast<long long>(m_target.height()) * k / bands);
        const int end = static_cast<int>(static_cast<long long>(m_target.height()) * (k + 1) / bands);
        Band band(*this, begin, end, out.scanLine(begin), out.bytesPerLine());
        for (int y = band.nextSourceRow(); !band.done() && y < m_source.height(); y = band.nextSourceRow())
            band.push(image.constScanLine(y));
    };
    runSideBySide(bands, makeBand);
    return out;
}

void runSideBySide(int count, const std::function<void(int)> &task)
{
    if (WorkPool *pool = WorkPool::current()) {
        pool->run(count, task);
        return;
    }
    std::vector<std::thread> threads;
    const char *stage = StageTrace::current();
    for (int k = 1; k < count; ++k) {
        try {
            threads.emplace_back([&task, k, stage] {
                const StageTrace traced(stage ? stage : "side task");
                task(k);
            });
        } catch (const std::system_error &) {
            task(k); // no thread to be had: run it here
        }
    }
    if (count > 0)
        task(0);
    const StageTrace joining("join", true);
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace quillmere

namespace quillmere::jpeg {

using namespace detail;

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
            QImage scaled = AreaResampler(source.size(), size).resample(source, workPieces());
            if (!scaled.isNull())
                return scaled;
        }
    }
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace quillmere::jpeg
