#pragma once

// Downscaling of 32-bit pixels (four 8-bit channels: RGB32 or premultiplied
// ARGB32) by area averaging: every target pixel is the mean of the source area
// it covers, partly covered source pixels weighted by their share. This is the
// filter Qt's smooth scaling uses for reductions, so the result matches it,
// and it never aliases the way point sampling does.
//
// It is separable and streams: source rows go in one at a time, top to
// bottom, and each target row is written as soon as its last source row has
// arrived, so a decoder can feed it without ever holding the source image.
// A band of target rows can be produced on its own from just the source rows
// it covers, which lets several threads share one image.

#include <QImage>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quillmere {

// A new image of `size` and a 32-bit `format`, uninitialised. Big ones get
// memory mapped for them alone, which leaves the process as soon as they are
// released (or is kept, see ImageMemoryReuse): faulting in tens of megabytes
// page by page costs as much as resampling them. Null when the memory is not
// there.
QImage allocateImage(QSize size, QImage::Format format);

// While one of these lives, the memory of a big image from allocateImage
// (or of a KeptBuffer) is kept when it is released, up to `keptBytes` in
// all (the most any of them asked for), and handed to the next one it fits:
// a run that makes image after image of the same few sizes then does not
// have the kernel fault in and zero tens of megabytes for each. What is kept
// is freed when the last one ends. Any thread; the memory may be released on
// any.
class ImageMemoryReuse {
public:
    explicit ImageMemoryReuse(std::size_t keptBytes);
    ~ImageMemoryReuse();
    ImageMemoryReuse(const ImageMemoryReuse &) = delete;
    ImageMemoryReuse &operator=(const ImageMemoryReuse &) = delete;

    // The bytes held for reuse now, none of them in use.
    static std::size_t heldBytes();
};

// Scratch memory of at least `bytes`, uninitialised, taken from and given
// back to what an ImageMemoryReuse keeps, as a big image's is. Empty when
// the memory is not there.
class KeptBuffer {
public:
    explicit KeptBuffer(std::size_t bytes);
    ~KeptBuffer();
    KeptBuffer(const KeptBuffer &) = delete;
    KeptBuffer &operator=(const KeptBuffer &) = delete;

    std::uint8_t *data() const { return static_cast<std::uint8_t *>(m_memory); }
    bool empty() const { return m_memory == nullptr; }

private:
    void *m_memory = nullptr;
    std::size_t m_bytes = 0;
};

// Runs task(0) to task(count - 1) side by side, and returns once all have
// ended: on the calling thread's work pool when it has one (see WorkPool),
// else the first on the calling thread and each other on a thread of its
// own (or on the calling thread when no thread can be had).
void runSideBySide(int count, const std::function<void(int)> &task);

class AreaResampler {
public:
    // Both sizes at least 1 by 1; the target no larger than the source on
    // either side; the source under 65,536 rows high (see canResample).
    AreaResampler(QSize source, QSize target);

    static bool canResample(QSize source, QSize target);

    QSize sourceSize() const { return m_source; }
    QSize targetSize() const { return m_target; }

    // The source rows [first, end) that target rows [begin, end) are made of.
    int firstSourceRow(int targetBegin) const;
    int endSourceRow(int targetEnd) const;

    // Makes target rows [begin, end) from the source rows fed to it, writing
    // each into `target` (the first target row at `target`, the next
    // `stride` bytes later). Feed exactly the rows firstSourceRow(begin) to
    // endSourceRow(end) - 1, in order.
    class Band {
    public:
        Band(const AreaResampler &resampler, int begin, int end, std::uint8_t *target, std::ptrdiff_t stride);

        // The source row the band wants next; endSourceRow(end) once done.
        int nextSourceRow() const { return m_nextSource; }
        bool done() const { return m_row >= m_end; }
        // One source row of sourceSize().width() pixels.
        void push(const std::uint8_t *sourceRow);

    private:
        void startRow(std::vector<std::uint16_t> &sums, int row) const;
        void finishRow();

        const AreaResampler &m_r;
        int m_row; // target row being summed
        int m_end;
        int m_nextSource;
        std::uint8_t *m_target;
        std::ptrdiff_t m_stride;
        // The vertical sums of target rows m_row and m_row + 1, source width
        // wide, in 8.8 fixed point.
        std::vector<std::uint16_t> m_current;
        std::vector<std::uint16_t> m_next;
    };

    // The whole image at once, a big one in up to `bands` bands of target
    // rows on as many threads. `image` must be of sourceSize() and in
    // RGB32, ARGB32_Premultiplied, RGBX8888 or RGBA8888_Premultiplied; the
    // result has its format. A null image otherwise.
    QImage resample(const QImage &image, int bands = 1) const;

private:
    // Contributions along one axis: target index t reads the `count[t]`
    // source indices from `first[t]` with the weights from `offset[t]`,
    // which sum to exactly 1 << bits.
    struct Axis {
        std::vector<int> first;
        std::vector<int> count;
        std::vector<int> offset;
        std::vector<std::uint32_t> weights;
        bool identity = false;
        // The same contributions as a fixed, even number of taps from
        // `paddedFirst[t]`, zero where a target reads fewer: weight pairs
        // (low half the first tap), `taps / 2` of them for each target.
        // None when a weight does not fit a signed 16-bit value or the
        // source is narrower than the taps.
        int taps = 0;
        std::vector<int> paddedFirst;
        std::vector<std::uint32_t> pairs;
    };
    static Axis makeAxis(int source, int target, int bits);

    // The horizontal pass over one row of vertical sums, into the target row.
    void horizontal(const std::uint16_t *sums, std::uint8_t *out) const;
    // The weight of source row `row` in target row `t`, 0 when it has none.
    std::uint32_t verticalWeight(int t, int row) const;

    QSize m_source;
    QSize m_target;
    Axis m_x;
    Axis m_y;
};

} // namespace quillmere
