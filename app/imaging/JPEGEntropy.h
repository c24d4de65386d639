#pragma once

// The markers in front of a JPEG's entropy-coded data, read once, and what a
// sequential Huffman-coded scan without restart markers needs to be cut into
// pieces that decode on their own: where each MCU row starts in the coded
// bits and what the DC predictions are there.
//
// Such a scan has no place where the coding restarts, but Huffman codes fall
// back into step within a few codewords: a decoder started at any bit soon
// reads the same codewords as the one that began at the start. So the coded
// data is split into stretches decoded side by side from a guessed MCU start;
// each stretch's decoder then reads on into the next one until it reaches an
// MCU start that the next one also found, from where the next one's findings
// hold. A stretch whose guess never comes into step is read again in order,
// so the row starts are always those of one decode from the start.

#include "imaging/AreaResampler.h"
#include "imaging/JPEGMarkers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::jpeg {

// One Huffman table as its DHT segment gives it.
struct HuffmanSpec {
    std::array<std::uint8_t, 17> counts{}; // codes of each length 1-16 (index 0 unused)
    std::array<std::uint8_t, 256> symbols{};
    int total = 0;
};

struct ScanLayout {
    std::size_t scanHeaderAt = 0; // the start-of-scan segment
    std::size_t headerEnd = 0;    // just past the start-of-scan header
    std::size_t heightAt = 0;     // the frame header's two height bytes
    int frameHeight = 0;          // in pixels
    int width = 0;
    int interval = 0; // MCUs per restart interval, 0 for none
    int mcusPerRow = 0;
    int mcuRows = 0;
    int mcuRowHeight = 0;         // in pixels at full scale
    bool verticalContext = false; // chroma upsampled across rows: a cut needs a neighbour row
    struct Component {
        int h = 1;
        int v = 1;
        int dcTable = 0;
        int acTable = 0;
    };
    std::vector<Component> components; // in the scan's order
    // The component of each block of an MCU, in coding order.
    std::vector<int> blockComponents;
    std::array<std::optional<HuffmanSpec>, 4> dcTables;
    std::array<std::optional<HuffmanSpec>, 4> acTables;
};

// None for anything but one 8-bit sequential Huffman-coded scan that holds
// every component of the frame, with at most ten blocks an MCU.
std::optional<ScanLayout> readScanLayout(std::span<const std::uint8_t> d);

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

// Decodes the coded data of a scan without restart markers into quantised
// DCT coefficients MCU by MCU, from the start of a known row on, exactly as
// libjpeg does reading the stream from its start: the same coefficients for
// the same bits, the same codes taken as no code, and coded data running
// out at the same place. A piece of the stream cut at that row is decoded
// with it, without copying or coding afresh any of its data.
class CoefficientDecoder {
public:
    // None when a table is missing or malformed.
    static std::optional<CoefficientDecoder> make(const ScanLayout &layout);

private:
    struct Coding;

public:
    class Reader {
    public:
        // The next MCU's blocks in coding order, into `blocks` that are all
        // zero: 64 coefficients each, in natural order. False when no code
        // matches, the MCU runs past the coded data, or a row read does not
        // end where the next one is known to start.
        bool next(std::int16_t *const *blocks);
        std::size_t blocks() const;
        // Whether what follows the MCUs read is no more than the padding of
        // their last byte.
        bool atEnd() const;

    private:
        friend class CoefficientDecoder;
        Reader(const Coding &coding, const RowStarts &starts, int row);
        // A bit of the coded data and the DC predictions there.
        struct Place {
            std::uint64_t pos = 0;
            std::array<std::uint32_t, 4> predictions{};
            static Place at(const RowStart &start);
        };
        bool readOne(Place &place, std::int16_t *const *blocks) const;
        bool readTwo(std::int16_t *const *blocks, std::int16_t *const *more);
        bool endsRow() const;

        const Coding *m_coding;
        const RowStarts *m_starts;
        int m_row;                // the row of the next MCU handed out
        std::size_t m_column = 0; // and its MCU in that row
        Place m_now;
        // Where the next row's start is known, it is read beside this one
        // into `m_side`, from which it is handed out after.
        bool m_paired = false;
        bool m_fromSide = false;
        Place m_next;
        std::vector<std::int16_t> m_side;
    };
    // A reader from the start of row `row`, which must be known; it reads
    // the coded data of `starts`, which must outlive it, as this must.
    std::optional<Reader> from(const RowStarts &starts, int row) const;

    CoefficientDecoder(CoefficientDecoder &&) noexcept;
    CoefficientDecoder &operator=(CoefficientDecoder &&) noexcept;
    ~CoefficientDecoder();

private:
    explicit CoefficientDecoder(std::unique_ptr<Coding> coding);
    std::unique_ptr<Coding> m_coding;
};

} // namespace quillmere::jpeg
