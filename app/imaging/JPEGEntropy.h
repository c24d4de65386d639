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
    // Where the file stuffs a zero: after each of these bytes of `coded`.
    std::vector<std::size_t> stuffed;
    std::size_t scanEnd = 0;    // offset of the end-of-image marker
    std::vector<RowStart> rows; // one an MCU row, and one for the end of the last MCU
    // rows[0..known] are found; those after are left to a decoder that reads
    // on in order from a known row to the end, as one from the start would.
    int known = 0;
};

// None when the scan cannot be cut this way: restart markers or any marker
// but the end of the image inside the coded data, a Huffman table missing or
// malformed, coded data that does not decode to exactly the frame's MCUs,
// or more coded data than the bit positions can hold. Such a stream is
// decoded whole, which reports what is wrong with it.
std::optional<RowStarts> findRowStarts(std::span<const std::uint8_t> d, const ScanLayout &layout, int threads,
                                       std::size_t shortestStretch = 64 * 1024);

// The same for rows [0, through] only: the coded data after them is not
// read, so nothing is known of it, not even that it decodes.
std::optional<RowStarts> findRowStartsThrough(std::span<const std::uint8_t> d, const ScanLayout &layout, int threads,
                                              int through, std::size_t shortestStretch = 64 * 1024);

// Finds the rows after the known ones by reading on in order from the last
// known; false, as findRowStarts() would give none, when they cannot be.
bool findRemainingRowStarts(const ScanLayout &layout, RowStarts &starts);

// Of the rows [earliest, latest] that are multiples of `step`, the latest
// from which a stream of all the rows to the end has the coded bytes after
// its first MCU exactly as the whole stream has them, with the same bits in
// each: only such a stream can be written without the end of the last MCU
// being known. None when no such row is known.
std::optional<int> alignedRowsStart(const ScanLayout &layout, const RowStarts &starts, int earliest, int latest,
                                    int step);

// Appends a stream of its own for MCU rows [first, end) to `out`: the
// original headers with the frame height of those rows, the rows' coded
// bits with the first MCU's DC differences coded afresh from a prediction of
// zero, and an end marker. False (with `out` as it was) when a table has no
// code for a DC difference the first MCU needs. Rows to the end of the
// frame past the known ones take all the coded data after `first`, which
// needs `first` to be an alignedRowsStart(); false otherwise.
bool appendRowsStream(std::span<const std::uint8_t> d, const ScanLayout &layout, const RowStarts &starts, int first,
                      int end, std::vector<std::uint8_t> &out);

// The same stream written into `out` from its start: its length, or none
// when the stream cannot be coded afresh or does not fit. About
// rowsStreamRoom(..., false) bytes hold all but a stream that stuffs far
// more than coded data does; rowsStreamRoom(..., true) holds any.
std::optional<std::size_t> writeRowsStream(std::span<const std::uint8_t> d, const ScanLayout &layout,
                                           const RowStarts &starts, int first, int end, std::span<std::uint8_t> out);
std::size_t rowsStreamRoom(const ScanLayout &layout, const RowStarts &starts, int first, int end, bool worst);

// The start of a stream of the rows from `first` to the end of the frame,
// written into `out`: the headers and the coded bits up to the first whole
// byte after the first MCU. From there on the stream is the bytes of `d`
// from `restAt` to its end, as they are. Only from an alignedRowsStart();
// none from any other row, or when it does not fit. rowsStreamHeadRoom()
// bytes hold any.
struct RowsStreamHead {
    std::size_t length = 0;
    std::size_t restAt = 0;
};
std::optional<RowsStreamHead> writeRowsStreamHead(std::span<const std::uint8_t> d, const ScanLayout &layout,
                                                  const RowStarts &starts, int first, std::span<std::uint8_t> out);
std::size_t rowsStreamHeadRoom(const ScanLayout &layout);

} // namespace quillmere::jpeg
