#pragma once

#include "imaging/JPEGRowStarts.h"
#include "imaging/JPEGScanLayout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere::jpeg {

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
