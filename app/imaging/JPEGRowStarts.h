#pragma once

// Where the MCU rows of a sequential Huffman-coded scan start in its coded
// bits, and the reading of a scan's restart intervals; how the row starts are
// found is told in JPEGEntropy.h.

#include "imaging/AreaResampler.h"
#include "imaging/JPEGScanLayout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::jpeg {

struct RowStart {
    std::uint64_t bit = 0;            // in the entropy-coded data with its stuffed bytes taken out
    std::array<std::int32_t, 4> dc{}; // the DC prediction of each component there

    bool operator==(const RowStart &) const = default;
};

// Where the MCU rows of a scan without restart markers start, found with up
// to `threads` threads, each reading a stretch of the coded data of at least
// `shortestStretch` bytes.
struct RowStarts {
    // The entropy-coded data without its stuffed bytes, and zeros after it,
    // in memory that a run of decodes hands from one photograph to the next.
    class Coded {
    public:
        const std::uint8_t *get() const { return m_buffer ? m_buffer->data() : nullptr; }
        std::uint8_t *data() const { return m_buffer ? m_buffer->data() : nullptr; }
        bool make(std::size_t bytes);

    private:
        std::unique_ptr<KeptBuffer> m_buffer;
    };
    Coded coded;
    std::uint64_t codedBits = 0;
    std::vector<RowStart> rows; // one an MCU row, and one for the end of the last MCU
    // rows[0..known] are found; those after are left to a decoder that reads
    // on in order from a known row to the end, as one from the start would.
    int known = 0;
};

// None when the scan cannot be cut this way: restart markers or any marker
// but the end of the image inside the coded data, fill bytes (an 0xFF before
// another) anywhere in it, which libjpeg reads by how far it has read ahead,
// a Huffman table missing or malformed, coded data that does not decode to
// exactly the frame's MCUs, or more coded data than the bit positions can
// hold. Such a stream is decoded whole, which reports what is wrong with it.
std::optional<RowStarts> findRowStarts(std::span<const std::uint8_t> d, const ScanLayout &layout, int threads,
                                       std::size_t shortestStretch = 64 * 1024);

// The same for rows [0, through] only: the coded data after them is not
// read, so nothing is known of it, not even that it decodes.
std::optional<RowStarts> findRowStartsThrough(std::span<const std::uint8_t> d, const ScanLayout &layout, int threads,
                                              int through, std::size_t shortestStretch = 64 * 1024);

// Reads the restart intervals of a scan with restart markers as libjpeg
// does, for where their MCUs end. Whatever stands between an interval's last
// MCU and the marker after it, beyond the padding of that MCU's last byte
// and fill bytes, libjpeg counts as bytes it skipped; it reports them only
// the next time it looks for a marker byte by byte, which may be many
// intervals later or never.
class IntervalReader {
public:
    // None when a table is missing or malformed.
    static std::optional<IntervalReader> make(const ScanLayout &layout);

    // Whether the coded data [from, to) of `d`, one interval's up to the
    // 0xFF of the marker after it, holds `mcus` MCUs and nothing after them
    // that libjpeg would skip. False too when a code matches none, the MCUs
    // run past the data, or a marker stands in it.
    bool endsAtItsMarker(std::span<const std::uint8_t> d, std::size_t from, std::size_t to, std::uint64_t mcus) const;

    IntervalReader(IntervalReader &&) noexcept;
    IntervalReader &operator=(IntervalReader &&) noexcept;
    ~IntervalReader();

private:
    struct Reading;
    explicit IntervalReader(std::unique_ptr<Reading> reading);
    std::unique_ptr<Reading> m_reading;
};

} // namespace quillmere::jpeg
