#include "imaging/JPEGCoefficientDecoder.h"

#include "imaging/JPEGBitReading.h"
#include "imaging/JPEGHuffmanTables.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillmere::jpeg {

namespace {

// libjpeg's order of the coefficients along a block, with the sixteen more
// entries it keeps for codes that run past the block's end: their
// coefficient lands on the last one, as there.
constexpr std::array<std::uint8_t, 80> naturalOrder{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

constexpr int valueBits = 12;
constexpr std::int32_t valueEnd = 1 << 12;

} // namespace

// Each AC table's codes that fit valueBits bits with their coefficient's
// bits, looked up whole: the bits they take, the zeros they skip and the
// coefficient, or the end of the block.
namespace {

struct CoefficientDecoderBlock {
    const DecodeTable *dc;
    const DecodeTable *ac;
    const std::int32_t *values;
    int component;
};

} // namespace

struct CoefficientDecoder::Coding {
    Tables tables;
    std::array<std::vector<std::int32_t>, 4> values;
    std::vector<CoefficientDecoderBlock> blocks;
    int mcusPerRow = 0;
    int mcuRows = 0;
};

std::optional<CoefficientDecoder> CoefficientDecoder::make(const ScanLayout &layout)
{
    auto tables = decodeTables(layout);
    if (!tables || layout.blockComponents.empty())
        return std::nullopt;
    auto coding = std::make_unique<Coding>();
    coding->tables = std::move(*tables);
    for (const ScanLayout::Component &c : layout.components) {
        auto &values = coding->values[static_cast<std::size_t>(c.acTable)];
        if (!values.empty())
            continue;
        const DecodeTable &ac = coding->tables.ac[static_cast<std::size_t>(c.acTable)];
        values.assign(std::size_t{1} << valueBits, 0);
        for (std::uint32_t index = 0; index < values.size(); ++index) {
            const std::uint64_t bits = static_cast<std::uint64_t>(index) << (64 - valueBits);
            int symbol = 0;
            const int length = decodeSymbol(ac, bits, symbol);
            const int run = symbol >> 4;
            const int size = symbol & 15;
            if (length == 0 || length + size > valueBits)
                continue;
            std::int32_t entry = length + size;
            if (size == 0 && run != 15) {
                entry |= valueEnd;
            } else {
                const auto raw = size ? static_cast<std::uint32_t>((bits << length) >> (64 - size)) : 0;
                const std::int32_t value = size ? extend(raw, size) : 0;
                entry |= run << 8 | static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 16);
            }
            values[index] = entry;
        }
    }
    coding->mcusPerRow = layout.mcusPerRow;
    coding->mcuRows = layout.mcuRows;
    for (const int c : layout.blockComponents) {
        const ScanLayout::Component &component = layout.components[static_cast<std::size_t>(c)];
        coding->blocks.push_back({&coding->tables.dc[static_cast<std::size_t>(component.dcTable)],
                                  &coding->tables.ac[static_cast<std::size_t>(component.acTable)],
                                  coding->values[static_cast<std::size_t>(component.acTable)].data(), c});
    }
    return CoefficientDecoder(std::move(coding));
}

CoefficientDecoder::CoefficientDecoder(std::unique_ptr<Coding> coding) : m_coding(std::move(coding)) {}
CoefficientDecoder::CoefficientDecoder(CoefficientDecoder &&) noexcept = default;
CoefficientDecoder &CoefficientDecoder::operator=(CoefficientDecoder &&) noexcept = default;
CoefficientDecoder::~CoefficientDecoder() = default;

std::optional<CoefficientDecoder::Reader> CoefficientDecoder::from(const RowStarts &starts, int row) const
{
    if (row < 0 || row > starts.known || static_cast<std::size_t>(row) >= starts.rows.size() || !starts.coded.get()
        || m_coding->mcusPerRow < 1)
        return std::nullopt;
    return Reader(*m_coding, starts, row);
}

namespace {

using Block = CoefficientDecoderBlock;

// The DC coefficient of a block: its difference added to the prediction,
// unsigned as libjpeg sums them, so that nonsense wraps alike.
inline bool readDCValue(BitBuffer &in, const Block &block, std::uint32_t &prediction, std::int16_t *out)
{
    in.refillForCode();
    std::int32_t difference = 0;
    if (!readDCDifference(in, *block.dc, difference))
        return false;
    prediction += static_cast<std::uint32_t>(difference);
    out[0] = static_cast<std::int16_t>(prediction);
    return true;
}

// A code and its coefficient the look-up holds whole: true when it ends
// the block (by an end of block or at its last coefficient).
inline bool takeValue(BitBuffer &in, std::int32_t entry, std::int16_t *out, int &k)
{
    in.consume(entry & 31);
    if (entry & valueEnd)
        return true;
    k += (entry >> 8) & 15;
    out[naturalOrder[static_cast<std::size_t>(k)]] = static_cast<std::int16_t>(entry >> 16);
    return ++k >= 64;
}

// The rest of a block's AC coefficients from `k` on (none when `ended`),
// then whether it ends inside the data.
inline bool readACValues(BitBuffer &in, const Block &block, std::int16_t *out, int k, bool ended, std::uint64_t bits)
{
    while (!ended) {
        in.refillForCode();
        const std::int32_t entry = block.values[in.bits() >> (64 - valueBits)];
        if (entry != 0) {
            ended = takeValue(in, entry, out, k);
            continue;
        }
        int symbol = 0;
        const int codeLength = decodeSymbol(*block.ac, in.bits(), symbol);
        if (codeLength == 0)
            return false;
        in.consume(codeLength);
        const int run = symbol >> 4;
        const int size = symbol & 15;
        if (size) {
            k += run;
            out[naturalOrder[static_cast<std::size_t>(k)]] =
                static_cast<std::int16_t>(extend(static_cast<std::uint32_t>(in.bits() >> (64 - size)), size));
            in.consume(size);
        } else if (run != 15) {
            break;
        } else {
            k += 15;
        }
        ended = ++k >= 64;
    }
    // A block refills at most 64 times before this, well inside the zeros
    // after the data.
    in.refill();
    return in.position() <= bits;
}

} // namespace

CoefficientDecoder::Reader::Place CoefficientDecoder::Reader::Place::at(const RowStart &start)
{
    Place place;
    place.pos = start.bit;
    for (std::size_t c = 0; c < place.predictions.size(); ++c)
        place.predictions[c] = static_cast<std::uint32_t>(start.dc[c]);
    return place;
}

CoefficientDecoder::Reader::Reader(const Coding &coding, const RowStarts &starts, int row)
    : m_coding(&coding), m_starts(&starts), m_row(row), m_now(Place::at(starts.rows[static_cast<std::size_t>(row)]))
{
}

std::size_t CoefficientDecoder::Reader::blocks() const
{
    return m_coding->blocks.size();
}

bool CoefficientDecoder::Reader::atEnd() const
{
    return m_now.pos <= m_starts->codedBits && m_starts->codedBits - m_now.pos < 8;
}

bool CoefficientDecoder::Reader::readOne(Place &place, std::int16_t *const *blocks) const
{
    const std::uint64_t bits = m_starts->codedBits;
    if (place.pos > bits)
        return false;
    BitBuffer in(m_starts->coded.get(), place.pos);
    for (std::size_t b = 0; b < m_coding->blocks.size(); ++b) {
        const Block &block = m_coding->blocks[b];
        if (!readDCValue(in, block, place.predictions[static_cast<std::size_t>(block.component)], blocks[b])
            || !readACValues(in, block, blocks[b], 1, false, bits)) {
            place.pos = bits + 1;
            return false;
        }
    }
    place.pos = in.position();
    return true;
}

bool CoefficientDecoder::Reader::readTwo(std::int16_t *const *blocks, std::int16_t *const *more)
{
    const std::uint64_t bits = m_starts->codedBits;
    if (m_now.pos > bits || m_next.pos > bits)
        return false;
    BitBuffer a(m_starts->coded.get(), m_now.pos);
    BitBuffer b(m_starts->coded.get(), m_next.pos);
    for (std::size_t i = 0; i < m_coding->blocks.size(); ++i) {
        const Block &block = m_coding->blocks[i];
        const auto c = static_cast<std::size_t>(block.component);
        if (!readDCValue(a, block, m_now.predictions[c], blocks[i])
            || !readDCValue(b, block, m_next.predictions[c], more[i]))
            return false;
        // Both blocks' codes, one of each a step, while the look-up holds
        // them whole; then each reads on alone.
        int ka = 1;
        int kb = 1;
        bool endA = false;
        bool endB = false;
        while (!endA && !endB) {
            a.refillForCode();
            b.refillForCode();
            const std::int32_t ea = block.values[a.bits() >> (64 - valueBits)];
            const std::int32_t eb = block.values[b.bits() >> (64 - valueBits)];
            if (ea == 0 || eb == 0)
                break;
            endA = takeValue(a, ea, blocks[i], ka);
            endB = takeValue(b, eb, more[i], kb);
        }
        if (!readACValues(a, block, blocks[i], ka, endA, bits) || !readACValues(b, block, more[i], kb, endB, bits))
            return false;
    }
    m_now.pos = a.position();
    m_next.pos = b.position();
    return true;
}

bool CoefficientDecoder::Reader::next(std::int16_t *const *blocks)
{
    const auto perRow = static_cast<std::size_t>(m_coding->mcusPerRow);
    const std::size_t count = m_coding->blocks.size();
    if (m_fromSide) {
        // The row read beside the one before: handed on, and left zero for
        // the next one.
        std::int16_t *side = m_side.data() + m_column * count * 64;
        for (std::size_t b = 0; b < count; ++b)
            std::memcpy(blocks[b], side + b * 64, 64 * sizeof(std::int16_t));
        std::memset(side, 0, count * 64 * sizeof(std::int16_t));
        if (++m_column == perRow) {
            m_column = 0;
            m_fromSide = false;
            ++m_row;
            m_now = m_next;
            return endsRow();
        }
        return true;
    }
    if (m_column == 0) {
        // Two rows at once where the next one's start is known: the two
        // readings hang on nothing of each other, so a core runs them side
        // by side, where one alone leaves it waiting on each code.
        m_paired = m_row + 1 <= m_starts->known && m_row + 1 < m_coding->mcuRows;
        if (m_paired) {
            m_next = Place::at(m_starts->rows[static_cast<std::size_t>(m_row) + 1]);
            if (m_side.empty())
                m_side.assign(perRow * count * 64, 0);
        }
    }
    if (m_paired) {
        std::array<std::int16_t *, 10> more{};
        for (std::size_t b = 0; b < count; ++b)
            more[b] = m_side.data() + (m_column * count + b) * 64;
        if (!readTwo(blocks, more.data()))
            return false;
    } else if (!readOne(m_now, blocks)) {
        return false;
    }
    if (++m_column == perRow) {
        m_column = 0;
        // The row read beside this one is handed out next.
        m_fromSide = m_paired;
        ++m_row;
        return endsRow();
    }
    return true;
}

bool CoefficientDecoder::Reader::endsRow() const
{
    // Where the row's end is known, the reading must have come to it.
    if (m_row > m_starts->known || static_cast<std::size_t>(m_row) >= m_starts->rows.size())
        return true;
    const Place known = Place::at(m_starts->rows[static_cast<std::size_t>(m_row)]);
    return m_now.pos == known.pos && m_now.predictions == known.predictions;
}

} // namespace quillmere::jpeg
