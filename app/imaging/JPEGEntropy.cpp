#include "imaging/JPEGEntropy.h"

#include "imaging/AreaResampler.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace quillmere::jpeg {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at)
{
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// One DHT segment's tables into `dc` and `ac`; false when it is malformed.
bool readTables(std::span<const std::uint8_t> body, std::array<std::optional<HuffmanSpec>, 4> &dc,
                std::array<std::optional<HuffmanSpec>, 4> &ac)
{
    std::size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < 17)
            return false;
        const int kind = body[at] >> 4;
        const int slot = body[at] & 15;
        if (kind > 1 || slot > 3)
            return false;
        HuffmanSpec spec;
        for (int l = 1; l <= 16; ++l) {
            spec.counts[static_cast<std::size_t>(l)] = body[at + static_cast<std::size_t>(l)];
            spec.total += body[at + static_cast<std::size_t>(l)];
        }
        at += 17;
        if (spec.total > 256 || body.size() - at < static_cast<std::size_t>(spec.total))
            return false;
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), spec.total, spec.symbols.begin());
        at += static_cast<std::size_t>(spec.total);
        (kind == 0 ? dc : ac)[static_cast<std::size_t>(slot)] = spec;
    }
    return true;
}

} // namespace

std::optional<ScanLayout> readScanLayout(std::span<const std::uint8_t> d)
{
    const auto markers = readMarkers(d);
    if (!markers)
        return std::nullopt;
    ScanLayout layout;
    struct FrameComponent {
        int id, h, v;
    };
    std::vector<FrameComponent> frame;
    int maxH = 0;
    int maxV = 0;
    int minV = 4;
    bool haveFrame = false;
    for (const MarkerSegment &segment : markers->segments) {
        if (segment.standsAlone())
            return std::nullopt; // a header no encoder writes; decoded whole
        const std::uint8_t marker = segment.marker;
        const std::size_t length = segment.length;
        const std::size_t at = segment.at;
        const std::size_t body = segment.bodyAt();
        const std::span<const std::uint8_t> content = segment.body(d);
        if (marker == 0xC0 || marker == 0xC1) {
            if (haveFrame || length < 8 || d[body] != 8)
                return std::nullopt;
            layout.heightAt = body + 1;
            layout.frameHeight = be16(d, body + 1);
            layout.width = be16(d, body + 3);
            const int components = d[body + 5];
            if (components < 1 || components > 4 || length != 8 + 3 * static_cast<std::size_t>(components))
                return std::nullopt;
            for (int c = 0; c < components; ++c) {
                const std::size_t entry = body + 6 + 3 * static_cast<std::size_t>(c);
                const int h = d[entry + 1] >> 4;
                const int v = d[entry + 1] & 15;
                if (h < 1 || h > 4 || v < 1 || v > 4)
                    return std::nullopt;
                frame.push_back({d[entry], h, v});
                maxH = std::max(maxH, h);
                maxV = std::max(maxV, v);
                minV = std::min(minV, v);
            }
            haveFrame = true;
        } else if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC) || marker == 0xDC) {
            return std::nullopt; // progressive, lossless, arithmetic or a height given after the scan
        } else if (marker == 0xC4) {
            if (!readTables(content, layout.dcTables, layout.acTables))
                return std::nullopt;
        } else if (marker == 0xDD) {
            if (length != 4)
                return std::nullopt;
            layout.interval = be16(d, body);
        } else if (marker == 0xDA) {
            if (!haveFrame || length < 3)
                return std::nullopt;
            const std::size_t count = d[body];
            if (count != frame.size() || length != 6 + 2 * count)
                return std::nullopt; // not one scan holding every component
            std::vector<bool> seen(frame.size(), false);
            for (std::size_t i = 0; i < count; ++i) {
                const int id = d[body + 1 + 2 * i];
                const int tables = d[body + 2 + 2 * i];
                const auto it = std::find_if(frame.begin(), frame.end(), [id](const auto &f) { return f.id == id; });
                if (it == frame.end() || seen[static_cast<std::size_t>(it - frame.begin())])
                    return std::nullopt;
                seen[static_cast<std::size_t>(it - frame.begin())] = true;
                if ((tables >> 4) > 3 || (tables & 15) > 3)
                    return std::nullopt;
                layout.components.push_back({it->h, it->v, tables >> 4, tables & 15});
            }
            const std::size_t spectral = body + 1 + 2 * count;
            if (d[spectral] != 0 || d[spectral + 1] != 63 || d[spectral + 2] != 0)
                return std::nullopt;
            layout.scanHeaderAt = at;
            layout.headerEnd = segment.end();
        }
    }
    if (layout.frameHeight <= 0 || layout.width <= 0)
        return std::nullopt;
    if (layout.components.size() == 1) {
        // A scan of one component codes it block by block, whatever its
        // sampling factors say.
        layout.mcuRowHeight = 8;
        layout.mcusPerRow = (layout.width + 7) / 8;
        layout.blockComponents = {0};
    } else {
        layout.mcuRowHeight = 8 * maxV;
        layout.mcusPerRow = (layout.width + 8 * maxH - 1) / (8 * maxH);
        for (std::size_t c = 0; c < layout.components.size(); ++c)
            for (int b = 0; b < layout.components[c].h * layout.components[c].v; ++b)
                layout.blockComponents.push_back(static_cast<int>(c));
        if (layout.blockComponents.size() > 10)
            return std::nullopt;
        layout.verticalContext = minV < maxV;
    }
    layout.mcuRows = (layout.frameHeight + layout.mcuRowHeight - 1) / layout.mcuRowHeight;
    return layout;
}

namespace {

constexpr int lookBits = 10;
constexpr int stepBits = 12;
// Readable bytes past the coded data: a block refills at most 64 times, by
// at most 8 bytes, before its end is checked.
constexpr std::size_t codedSlack = 1024;

// A table as a decoder uses it: codes of up to lookBits bits straight from a
// look-up, longer ones by their length's largest code. An AC table also has
// look-ups of the steps a reader that keeps no coefficients takes: the bits
// that codes and their coefficients take and how far they move along the
// block, for one code, and for as many codes as the next stepBits bits hold
// whole, which takes several short codes in one look-up.
struct DecodeTable {
    // Code length << 8 | symbol; 0 for a longer code.
    std::array<std::uint16_t, 1 << lookBits> look{};
    // For AC: one code's step; 0 for a code longer than lookBits.
    std::array<std::uint16_t, 1 << lookBits> step{};
    // For AC: the step of the codes the next stepBits bits hold; 0 where
    // even the first is longer.
    std::vector<std::uint16_t> steps;
    std::array<std::int32_t, 18> maxCode{};
    std::array<std::int32_t, 17> valueOffset{};
    const HuffmanSpec *spec = nullptr;
};

// A step: bits taken | how far along the block << 6 | end of block.
constexpr std::uint32_t endOfBlock = 1u << 12;
// The farthest the codes of one step move along the block before their
// last: a step taken while this far from the block's end never runs past it.
constexpr int stepReach = 8;

std::uint32_t stepOf(int length, int symbol)
{
    const int run = symbol >> 4;
    const int size = symbol & 15;
    const bool end = size == 0 && run != 15;
    return static_cast<std::uint32_t>((length + size) | (run + 1) << 6) | (end ? endOfBlock : 0);
}

// The same checks libjpeg makes of a table before it decodes with it.
std::optional<DecodeTable> makeDecodeTable(const HuffmanSpec &spec, bool dc)
{
    DecodeTable table;
    table.spec = &spec;
    if (dc)
        for (int i = 0; i < spec.total; ++i)
            if (spec.symbols[static_cast<std::size_t>(i)] > 15)
                return std::nullopt;
    std::int32_t code = 0;
    int index = 0;
    bool started = false;
    for (int l = 1; l <= 16; ++l) {
        const int count = spec.counts[static_cast<std::size_t>(l)];
        table.valueOffset[static_cast<std::size_t>(l)] = index - code;
        for (int i = 0; i < count; ++i, ++code, ++index) {
            if (code >= (std::int32_t{1} << l))
                return std::nullopt; // more codes than the length has
            if (l <= lookBits) {
                const int shift = lookBits - l;
                const int symbol = spec.symbols[static_cast<std::size_t>(index)];
                const auto entry = static_cast<std::uint16_t>((l << 8) | symbol);
                const auto step = static_cast<std::uint16_t>(stepOf(l, symbol));
                for (int fill = 0; fill < (1 << shift); ++fill) {
                    table.look[static_cast<std::size_t>((code << shift) | fill)] = entry;
                    table.step[static_cast<std::size_t>((code << shift) | fill)] = step;
                }
            }
        }
        table.maxCode[static_cast<std::size_t>(l)] = count ? code - 1 : -1;
        started = started || count > 0;
        if (started && code >= (std::int32_t{1} << l))
            return std::nullopt;
        code <<= 1;
    }
    table.maxCode[17] = INT32_MAX;
    return table;
}

inline std::uint64_t loadBigEndian(const std::uint8_t *at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::little)
        word = __builtin_bswap64(word);
    return word;
}

// Up to 57 bits from bit `pos` on, at the top of the word.
inline std::uint64_t peek(const std::uint8_t *data, std::uint64_t pos)
{
    return loadBigEndian(data + (pos >> 3)) << (pos & 7);
}

// The coded bits from some bit on, at least 56 of them at the top of a
// register after each refill.
class BitBuffer {
public:
    BitBuffer(const std::uint8_t *data, std::uint64_t pos) : m_base(data), m_next(data + (pos >> 3))
    {
        refill();
        consume(static_cast<int>(pos & 7));
    }

    void refill()
    {
        m_bits |= loadBigEndian(m_next) >> m_count;
        m_next += (63 - m_count) >> 3;
        m_count |= 56;
    }
    // Enough for one code with its extra bits, refilled only when short:
    // a refill on every code would stand on the path from one code to the next.
    void refillForCode()
    {
        if (m_count < 32)
            refill();
    }
    std::uint64_t bits() const { return m_bits; }
    void consume(int n)
    {
        m_bits <<= n;
        m_count -= n;
    }
    std::uint64_t position() const
    {
        return static_cast<std::uint64_t>(m_next - m_base) * 8 - static_cast<std::uint64_t>(m_count);
    }

private:
    const std::uint8_t *m_base;
    const std::uint8_t *m_next;
    std::uint64_t m_bits = 0;
    int m_count = 0;
};

// A code longer than the look-up covers: its length and symbol, or a length
// of 0 for no code.
int decodeLong(const DecodeTable &table, std::uint64_t bits, int &symbol)
{
    for (int l = lookBits + 1; l <= 16; ++l) {
        const auto code = static_cast<std::int32_t>(bits >> (64 - l));
        if (code <= table.maxCode[static_cast<std::size_t>(l)]) {
            symbol =
                table.spec->symbols[static_cast<std::size_t>(code + table.valueOffset[static_cast<std::size_t>(l)])];
            return l;
        }
    }
    return 0;
}

inline int decodeSymbol(const DecodeTable &table, std::uint64_t bits, int &symbol)
{
    const std::uint16_t entry = table.look[static_cast<std::size_t>(bits >> (64 - lookBits))];
    if (entry) {
        symbol = entry & 0xFF;
        return entry >> 8;
    }
    return decodeLong(table, bits, symbol);
}

// An AC table's steps for every value of the next stepBits bits: the codes
// they hold whole, up to an end of block and while those before the last
// move at most stepReach along the block.
void makeSteps(DecodeTable &table)
{
    table.steps.assign(std::size_t{1} << stepBits, 0);
    for (std::uint32_t index = 0; index < table.steps.size(); ++index) {
        const std::uint64_t bits = static_cast<std::uint64_t>(index) << (64 - stepBits);
        std::uint32_t taken = 0;
        std::uint32_t along = 0;
        std::uint32_t end = 0;
        while (end == 0 && taken < stepBits && along <= stepReach) {
            int symbol = 0;
            const int length = decodeSymbol(table, bits << taken, symbol);
            if (length == 0 || taken + static_cast<std::uint32_t>(length) > stepBits)
                break; // no code, or one the look-up bits do not hold whole
            const std::uint32_t one = stepOf(length, symbol);
            taken += one & 63;
            along += (one >> 6) & 63;
            end = one & endOfBlock;
        }
        if (taken)
            table.steps[index] = static_cast<std::uint16_t>(taken | along << 6 | end);
    }
}

// The step of a code longer than the look-up covers; false for no code.
bool longStep(const DecodeTable &table, std::uint64_t bits, std::uint32_t &step)
{
    int symbol = 0;
    const int length = decodeLong(table, bits, symbol);
    if (length == 0)
        return false;
    step = stepOf(length, symbol);
    return true;
}

inline std::int32_t extend(std::uint32_t bits, int size)
{
    return bits < (1u << (size - 1)) ? static_cast<std::int32_t>(bits) - (1 << size) + 1
                                     : static_cast<std::int32_t>(bits);
}

// A block's DC difference; false when no code matches.
inline bool readDCDifference(BitBuffer &in, const DecodeTable &dc, std::int32_t &difference)
{
    int size = 0;
    const int length = decodeSymbol(dc, in.bits(), size);
    if (length == 0)
        return false;
    in.consume(length);
    difference = 0;
    if (size) {
        difference = extend(static_cast<std::uint32_t>(in.bits() >> (64 - size)), size);
        in.consume(size);
    }
    return true;
}

// Reads MCUs as libjpeg does, keeping only where they end and the sums of
// their DC differences (unsigned, so that nonsense read from a guessed
// start wraps instead of overflowing).
class MCUReader {
public:
    MCUReader(const ScanLayout &layout, const std::uint8_t *coded, std::uint64_t bits,
              const std::array<DecodeTable, 4> &dc, const std::array<DecodeTable, 4> &ac)
        : m_data(coded), m_bits(bits)
    {
        for (const int c : layout.blockComponents) {
            const ScanLayout::Component &component = layout.components[static_cast<std::size_t>(c)];
            m_blocks.push_back({&dc[static_cast<std::size_t>(component.dcTable)],
                                &ac[static_cast<std::size_t>(component.acTable)], c});
        }
    }

    // False when no code matches or the MCU runs past the data.
    bool read(std::uint64_t &pos, std::array<std::uint32_t, 4> &dcSums) const
    {
        BitBuffer in(m_data, pos);
        for (const Block &block : m_blocks)
            if (!readDC(in, block, dcSums) || !readAC(in, *block.ac, 1, false))
                return false;
        pos = in.position();
        return true;
    }

    // Reads an MCU from each of two places at once, as read() would one
    // after the other. The reading of one code hangs on the one before, so
    // a single reader leaves most of a core idle; two independent ones,
    // step for step in one loop, keep more of it busy. `ok` says which
    // succeeded; a position is moved only where its MCU was.
    void readTwo(std::array<std::uint64_t, 2> &pos, std::array<std::array<std::uint32_t, 4>, 2> &dcSums,
                 std::array<bool, 2> &ok) const
    {
        BitBuffer a(m_data, pos[0]);
        BitBuffer b(m_data, pos[1]);
        ok = {true, true};
        for (const Block &block : m_blocks) {
            ok[0] = ok[0] && readDC(a, block, dcSums[0]);
            ok[1] = ok[1] && readDC(b, block, dcSums[1]);
            const DecodeTable &ac = *block.ac;
            int ka = 1;
            int kb = 1;
            bool endA = !ok[0];
            bool endB = !ok[1];
            // Near a block's end a reader takes one code a step, as
            // readAC() does.
            while (!endA && !endB && ka < 64 && kb < 64) {
                a.refillForCode();
                b.refillForCode();
                const std::uint32_t stepA = ka < 64 - stepReach
                    ? ac.steps[static_cast<std::size_t>(a.bits() >> (64 - stepBits))]
                    : ac.step[static_cast<std::size_t>(a.bits() >> (64 - lookBits))];
                const std::uint32_t stepB = kb < 64 - stepReach
                    ? ac.steps[static_cast<std::size_t>(b.bits() >> (64 - stepBits))]
                    : ac.step[static_cast<std::size_t>(b.bits() >> (64 - lookBits))];
                if (stepA == 0 || stepB == 0)
                    break; // a longer code: each reads on alone
                a.consume(static_cast<int>(stepA & 63));
                b.consume(static_cast<int>(stepB & 63));
                ka += static_cast<int>((stepA >> 6) & 63);
                kb += static_cast<int>((stepB >> 6) & 63);
                endA = (stepA & endOfBlock) != 0;
                endB = (stepB & endOfBlock) != 0;
            }
            ok[0] = ok[0] && readAC(a, ac, ka, endA);
            ok[1] = ok[1] && readAC(b, ac, kb, endB);
            if (!ok[0] && !ok[1])
                return;
        }
        if (ok[0])
            pos[0] = a.position();
        if (ok[1])
            pos[1] = b.position();
    }

private:
    struct Block {
        const DecodeTable *dc;
        const DecodeTable *ac;
        int component;
    };

    static bool readDC(BitBuffer &in, const Block &block, std::array<std::uint32_t, 4> &dcSums)
    {
        std::int32_t difference = 0;
        if (!readDCDifference(in, *block.dc, difference))
            return false;
        dcSums[static_cast<std::size_t>(block.component)] += static_cast<std::uint32_t>(difference);
        return true;
    }

    // The rest of a block's AC codes from coefficient `k` on (none when
    // `ended`), then a refill for the next block.
    bool readAC(BitBuffer &in, const DecodeTable &ac, int k, bool ended) const
    {
        // Far from the block's end, a step of several codes; near it,
        // one code a step, as the last may end the block.
        while (!ended && k < 64 - stepReach) {
            in.refillForCode();
            std::uint32_t step = ac.steps[static_cast<std::size_t>(in.bits() >> (64 - stepBits))];
            if (step == 0 && !longStep(ac, in.bits(), step))
                return false;
            in.consume(static_cast<int>(step & 63));
            ended = (step & endOfBlock) != 0;
            k += static_cast<int>((step >> 6) & 63);
        }
        while (!ended && k < 64) {
            in.refillForCode();
            std::uint32_t step = ac.step[static_cast<std::size_t>(in.bits() >> (64 - lookBits))];
            if (step == 0 && !longStep(ac, in.bits(), step))
                return false;
            in.consume(static_cast<int>(step & 63));
            ended = (step & endOfBlock) != 0;
            k += static_cast<int>((step >> 6) & 63);
        }
        in.refill();
        return in.position() <= m_bits;
    }

    const std::uint8_t *m_data;
    std::uint64_t m_bits;
    std::vector<Block> m_blocks;
};

// An MCU start one decoder found: its bit, the sums of the DC differences
// its decoder read before it, and whether the MCU from there failed.
struct Mark {
    std::uint64_t bit = 0;
    std::array<std::uint32_t, 4> dc{};
    bool dead = false;
};

// One stretch of the coded bits [from, to), read from a guessed MCU start.
// Each in cache lines of its own: the threads reading neighbouring stretches
// add marks at every MCU, and a line shared by their ends would move between
// their cores each time.
struct alignas(64) Stretch {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::vector<Mark> marks;
    // Where this stretch's reading met a later stretch's: that stretch, the
    // mark there and the mark here at the same bit.
    int metStretch = -1;
    std::size_t metThere = 0;
    std::size_t metHere = 0;
    int lastTried = 0; // the last stretch it was read on into
};

enum class Meeting { met, passed, failed, tooMany };

constexpr std::uint64_t markBatch = 256;

class RowFinder {
public:
    // Finds the starts of rows [0, through].
    RowFinder(const ScanLayout &layout, const RowStarts &starts, const std::array<DecodeTable, 4> &dc,
              const std::array<DecodeTable, 4> &ac, int through)
        : m_layout(layout), m_reader(layout, starts.coded.get(), starts.codedBits, dc, ac), m_bits(starts.codedBits),
          m_mcus(static_cast<std::uint64_t>(layout.mcusPerRow) * static_cast<std::uint64_t>(layout.mcuRows)),
          m_target(static_cast<std::uint64_t>(layout.mcusPerRow) * static_cast<std::uint64_t>(through)),
          m_markLimit(2 * m_mcus + 4096)
    {
    }

    std::optional<std::vector<RowStart>> find(int threads, std::size_t shortestStretch)
    {
        const std::uint64_t shortest = std::max<std::uint64_t>(1, shortestStretch) * 8;
        // Where only the first rows are wanted, the stretches cover about as
        // much of the data as those rows take of the frame, and a little
        // more, so that the last seldom has to read on alone.
        const std::uint64_t span = m_target >= m_mcus
            ? m_bits
            : std::min(m_bits,
                       static_cast<std::uint64_t>(static_cast<double>(m_bits) * static_cast<double>(m_target)
                                                  / static_cast<double>(m_mcus))
                           + m_bits / 32);
        // Two stretches a thread, read side by side by one reader (one
        // stretch alone where there is one thread, so that it reads as a
        // decode from the start does).
        const unsigned most = threads > 1 ? 2 * static_cast<unsigned>(threads) : 1;
        const int count = static_cast<int>(std::clamp<std::uint64_t>(span / shortest, 1, most));
        const int tasks = (count + 1) / 2;
        m_stretches.resize(static_cast<std::size_t>(count));
        // Each stretch's own marks and those it reads on count in batches.
        m_markLimit += 2 * markBatch * static_cast<std::uint64_t>(count);
        for (int k = 0; k < count; ++k) {
            Stretch &s = m_stretches[static_cast<std::size_t>(k)];
            s.from = span * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(count);
            s.to = span * static_cast<std::uint64_t>(k + 1) / static_cast<std::uint64_t>(count);
            s.lastTried = k;
            // About as many MCUs as there are bits in it, shared out evenly.
            s.marks.reserve(static_cast<std::size_t>(m_mcus / static_cast<std::uint64_t>(count) + 16));
        }
        // Each stretch read from its guessed start, then on into the next
        // until the two meet.
        runSideBySide(tasks, [this, count](int t) {
            const auto k = static_cast<std::size_t>(2 * t);
            if (static_cast<int>(k) + 1 < count)
                readStretches(m_stretches[k], m_stretches[k + 1]);
            else
                readStretch(m_stretches[k]);
        });
        if (m_tooMany.load(std::memory_order_relaxed))
            return std::nullopt;
        // While one stretch is read on into the next, that one's marks are
        // only read: what each finds goes aside until all are done.
        std::vector<std::vector<Mark>> more(static_cast<std::size_t>(count));
        runSideBySide(tasks, [this, &more, count](int t) {
            for (int k = 2 * t; k < std::min(2 * t + 2, count - 1); ++k) {
                Stretch &s = m_stretches[static_cast<std::size_t>(k)];
                s.lastTried = k + 1;
                readOn(s, &m_stretches[static_cast<std::size_t>(k + 1)], more[static_cast<std::size_t>(k)]);
            }
        });
        for (int k = 0; k + 1 < count; ++k) {
            Stretch &s = m_stretches[static_cast<std::size_t>(k)];
            s.marks.insert(s.marks.end(), more[static_cast<std::size_t>(k)].begin(),
                           more[static_cast<std::size_t>(k)].end());
        }
        if (m_tooMany.load(std::memory_order_relaxed))
            return std::nullopt;
        return chain();
    }

private:
    // Marks every MCU start from the stretch's start until one lies at or
    // past its end; after an MCU that fails, guesses again a bit further on.
    bool readStretch(Stretch &s) { return readStretch(s, s.from, {}); }

    // The same from `pos`, with `dc` the sums read before it.
    bool readStretch(Stretch &s, std::uint64_t pos, std::array<std::uint32_t, 4> dc)
    {
        for (;;) {
            if (!addMark(s.marks, pos, dc))
                return false;
            if (pos >= s.to || pos >= m_bits)
                return true;
            std::uint64_t next = pos;
            if (m_reader.read(next, dc)) {
                pos = next;
            } else {
                s.marks.back().dead = true;
                ++pos;
            }
        }
    }

    // readStretch() for two stretches at once, with one reader reading an
    // MCU of each at a time while both have MCUs to read.
    bool readStretches(Stretch &first, Stretch &second)
    {
        std::array<Stretch *, 2> stretches{&first, &second};
        std::array<std::uint64_t, 2> pos{first.from, second.from};
        std::array<std::array<std::uint32_t, 4>, 2> dc{};
        for (;;) {
            std::array<bool, 2> open{};
            for (std::size_t i = 0; i < 2; ++i) {
                if (!addMark(stretches[i]->marks, pos[i], dc[i]))
                    return false;
                open[i] = pos[i] < stretches[i]->to && pos[i] < m_bits;
            }
            if (!open[0] || !open[1]) {
                // One has reached its end: the other reads on alone.
                const std::size_t i = open[0] ? 0 : 1;
                if (!open[i])
                    return true;
                stretches[i]->marks.pop_back(); // marked again as it starts
                return readStretch(*stretches[i], pos[i], dc[i]);
            }
            std::array<std::uint64_t, 2> next = pos;
            std::array<bool, 2> ok{};
            m_reader.readTwo(next, dc, ok);
            for (std::size_t i = 0; i < 2; ++i) {
                if (ok[i]) {
                    pos[i] = next[i];
                } else {
                    stretches[i]->marks.back().dead = true;
                    ++pos[i];
                }
            }
        }
    }

    bool addMark(std::vector<Mark> &marks, std::uint64_t pos, const std::array<std::uint32_t, 4> &dc)
    {
        // Counted in batches: one count for every thread, updated on every
        // mark, would keep its cache line moving between their cores.
        if (marks.size() % markBatch == 0 && m_marks.fetch_add(markBatch, std::memory_order_relaxed) >= m_markLimit) {
            m_tooMany.store(true, std::memory_order_relaxed);
            return false;
        }
        marks.push_back({pos, dc, false});
        return true;
    }

    // Reads `s` on from its last mark until it reaches an MCU start that
    // `target` marked too, or passes `target`'s end (`target` null: to the
    // end of the data), or has made `most` marks. The marks it makes go
    // into `into`, which follows the stretch's own.
    Meeting readOn(Stretch &s, const Stretch *target, std::vector<Mark> &into, std::uint64_t most = UINT64_MAX)
    {
        const std::uint64_t limit = target ? target->to : m_bits;
        const std::size_t own = into.data() == s.marks.data() ? 0 : s.marks.size();
        std::size_t j = 0;
        for (std::uint64_t made = 0;; ++made) {
            Mark &mark = into.empty() ? s.marks.back() : into.back();
            if (mark.dead)
                return Meeting::failed;
            const std::uint64_t pos = mark.bit;
            if (target) {
                while (j < target->marks.size() && target->marks[j].bit < pos)
                    ++j;
                if (j < target->marks.size() && target->marks[j].bit == pos) {
                    s.metStretch = static_cast<int>(target - m_stretches.data());
                    s.metThere = j;
                    s.metHere = own + into.size() - 1;
                    return Meeting::met;
                }
            }
            if (pos >= limit || pos >= m_bits || made == most)
                return Meeting::passed;
            std::uint64_t next = pos;
            std::array<std::uint32_t, 4> dc = mark.dc;
            if (!m_reader.read(next, dc)) {
                mark.dead = true;
                return Meeting::failed;
            }
            if (!addMark(into, next, dc))
                return Meeting::tooMany;
        }
    }

    // Follows the decode from the start through the stretches, each from
    // where the one before met it, reading on in order wherever a stretch
    // met none, and notes each row's start.
    std::optional<std::vector<RowStart>> chain()
    {
        const auto rowLength = static_cast<std::uint64_t>(m_layout.mcusPerRow);
        std::vector<RowStart> rows(static_cast<std::size_t>(m_layout.mcuRows) + 1);
        std::size_t k = 0;
        std::size_t entry = 0;
        std::uint64_t index = 0;             // the MCU the entry mark starts
        std::array<std::uint32_t, 4> base{}; // the true DC predictions there
        for (;;) {
            Stretch &s = m_stretches[k];
            while (s.metStretch < 0) {
                const int next = s.lastTried + 1;
                Meeting meeting;
                if (next >= static_cast<int>(m_stretches.size())) {
                    if (s.lastTried == static_cast<int>(m_stretches.size()))
                        break; // read to the end already
                    s.lastTried = next;
                    // Where only the first rows are wanted, no further than
                    // their end.
                    const std::uint64_t reached = index + (s.marks.size() - 1 - entry);
                    const std::uint64_t most =
                        m_target >= m_mcus ? UINT64_MAX : (reached >= m_target ? 0 : m_target - reached);
                    meeting = readOn(s, nullptr, s.marks, most);
                } else {
                    s.lastTried = next;
                    meeting = readOn(s, &m_stretches[static_cast<std::size_t>(next)], s.marks);
                }
                if (meeting == Meeting::tooMany)
                    return std::nullopt;
                if (meeting == Meeting::failed || next >= static_cast<int>(m_stretches.size()))
                    break;
            }
            const std::size_t stop = s.metStretch >= 0 ? s.metHere : s.marks.size() - 1;
            const Mark &first = s.marks[entry];
            std::array<std::uint32_t, 4> dc{};
            for (std::size_t i = entry;; ++i) {
                const Mark &mark = s.marks[i];
                const std::uint64_t t = index + (i - entry);
                for (std::size_t c = 0; c < dc.size(); ++c)
                    dc[c] = base[c] + (mark.dc[c] - first.dc[c]);
                if (t % rowLength == 0 || t == m_mcus) {
                    const std::size_t row = static_cast<std::size_t>(t == m_mcus ? m_layout.mcuRows : t / rowLength);
                    RowStart &start = rows[row];
                    start.bit = mark.bit;
                    for (std::size_t c = 0; c < dc.size(); ++c)
                        start.dc[c] = static_cast<std::int32_t>(dc[c]);
                }
                // More than the padding after the last MCU is data a decode
                // of the whole stream would report: left to it.
                if (t == m_mcus)
                    return m_bits - mark.bit < 8 ? std::optional(std::move(rows)) : std::nullopt;
                if (t == m_target)
                    return rows;
                if (i == stop)
                    break;
                if (mark.dead)
                    return std::nullopt; // the decode from the start fails here
            }
            if (s.metStretch < 0)
                return std::nullopt; // fewer MCUs than the frame has
            index += stop - entry;
            base = dc;
            entry = s.metThere;
            k = static_cast<std::size_t>(s.metStretch);
        }
    }

    const ScanLayout &m_layout;
    MCUReader m_reader;
    std::uint64_t m_bits;
    std::uint64_t m_mcus;
    std::uint64_t m_target; // the first MCU of the last row wanted
    std::uint64_t m_markLimit;
    std::atomic<std::uint64_t> m_marks{0};
    std::atomic<bool> m_tooMany{false};
    std::vector<Stretch> m_stretches;
};

struct Tables {
    std::array<DecodeTable, 4> dc;
    std::array<DecodeTable, 4> ac;
};

std::optional<Tables> decodeTables(const ScanLayout &layout)
{
    Tables tables;
    for (const ScanLayout::Component &c : layout.components) {
        const auto &dcSpec = layout.dcTables[static_cast<std::size_t>(c.dcTable)];
        const auto &acSpec = layout.acTables[static_cast<std::size_t>(c.acTable)];
        if (!dcSpec || !acSpec)
            return std::nullopt; // libjpeg would take its standard tables: left to it
        auto dc = makeDecodeTable(*dcSpec, true);
        auto ac = makeDecodeTable(*acSpec, false);
        if (!dc || !ac)
            return std::nullopt;
        tables.dc[static_cast<std::size_t>(c.dcTable)] = *dc;
        DecodeTable &acTable = tables.ac[static_cast<std::size_t>(c.acTable)];
        if (acTable.steps.empty()) {
            acTable = std::move(*ac);
            makeSteps(acTable);
        }
    }
    return tables;
}

// The coded data without its stuffed bytes, as libjpeg reads it, up to the
// end-of-image marker; none when any other marker stands in it, or a fill
// byte (an 0xFF before another): libjpeg takes 0xFF 0xFF 0x00 as one 0xFF
// when it reads byte by byte, but when it reads ahead it takes it as a
// marker, decodes the MCU again byte by byte and keeps coefficients of both
// readings, so what it makes of such a stream hangs on how far it had read.
bool unstuff(std::span<const std::uint8_t> d, std::size_t from, RowStarts &starts)
{
    // Not cleared first: every byte is written before it is read.
    if (!starts.coded.make(d.size() - from + codedSlack))
        return false;
    std::uint8_t *out = starts.coded.data();
    std::size_t at = from;
    for (;;) {
        const void *hit = std::memchr(d.data() + at, 0xFF, d.size() - at);
        if (!hit)
            return false;
        const auto ff = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - d.data());
        std::memcpy(out, d.data() + at, ff - at);
        out += ff - at;
        if (ff + 1 >= d.size())
            return false;
        if (d[ff + 1] == 0x00) {
            *out++ = 0xFF;
            at = ff + 2;
            continue;
        }
        if (d[ff + 1] != 0xD9)
            return false;
        break;
    }
    const auto bytes = static_cast<std::size_t>(out - starts.coded.data());
    starts.codedBits = static_cast<std::uint64_t>(bytes) * 8;
    std::fill(out, out + codedSlack, std::uint8_t{0});
    return true;
}

} // namespace

std::optional<RowStarts> findRowStarts(std::span<const std::uint8_t> d, const ScanLayout &layout, int threads,
                                       std::size_t shortestStretch)
{
    return findRowStartsThrough(d, layout, threads, layout.mcuRows, shortestStretch);
}

std::optional<RowStarts> findRowStartsThrough(std::span<const std::uint8_t> d, const ScanLayout &layout, int threads,
                                              int through, std::size_t shortestStretch)
{
    if (layout.interval != 0 || layout.mcuRows < 1 || layout.headerEnd >= d.size())
        return std::nullopt;
    const auto tables = decodeTables(layout);
    if (!tables)
        return std::nullopt;
    RowStarts starts;
    if (!unstuff(d, layout.headerEnd, starts))
        return std::nullopt;
    through = std::clamp(through, 1, layout.mcuRows);
    RowFinder finder(layout, starts, tables->dc, tables->ac, through);
    auto rows = finder.find(std::max(1, threads), shortestStretch);
    if (!rows)
        return std::nullopt;
    starts.rows = std::move(*rows);
    starts.known = through;
    return starts;
}

struct IntervalReader::Reading {
    ScanLayout layout; // holds the tables' codes, which `tables` point into
    Tables tables;
};

std::optional<IntervalReader> IntervalReader::make(const ScanLayout &layout)
{
    auto reading = std::make_unique<Reading>();
    reading->layout = layout;
    auto tables = decodeTables(reading->layout);
    if (!tables || reading->layout.blockComponents.empty())
        return std::nullopt;
    reading->tables = std::move(*tables);
    return IntervalReader(std::move(reading));
}

IntervalReader::IntervalReader(std::unique_ptr<Reading> reading) : m_reading(std::move(reading)) {}
IntervalReader::IntervalReader(IntervalReader &&) noexcept = default;
IntervalReader &IntervalReader::operator=(IntervalReader &&) noexcept = default;
IntervalReader::~IntervalReader() = default;

bool IntervalReader::endsAtItsMarker(std::span<const std::uint8_t> d, std::size_t from, std::size_t to,
                                     std::uint64_t mcus) const
{
    if (from > to || to > d.size())
        return false;
    // Without its stuffed bytes, as libjpeg reads an interval byte by byte
    // (as it always does in a stream with restart markers): 0xFF, any fill
    // bytes and 0x00 are one 0xFF, and fill bytes at the end stand before
    // the marker.
    std::vector<std::uint8_t> coded(to - from + codedSlack);
    std::size_t bytes = 0;
    for (std::size_t at = from; at < to;) {
        const void *hit = std::memchr(d.data() + at, 0xFF, to - at);
        const std::size_t ff = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - d.data()) : to;
        std::memcpy(coded.data() + bytes, d.data() + at, ff - at);
        bytes += ff - at;
        if (ff == to)
            break;
        std::size_t next = ff + 1;
        while (next < to && d[next] == 0xFF)
            ++next;
        if (next == to)
            break;
        if (d[next] != 0x00)
            return false;
        coded[bytes++] = 0xFF;
        at = next + 1;
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes) * 8;
    const MCUReader reader(m_reading->layout, coded.data(), bits, m_reading->tables.dc, m_reading->tables.ac);
    std::uint64_t pos = 0;
    std::array<std::uint32_t, 4> dc{};
    for (std::uint64_t i = 0; i < mcus; ++i)
        if (!reader.read(pos, dc))
            return false;
    return bits - pos < 8;
}

bool RowStarts::Coded::make(std::size_t bytes)
{
    m_buffer = std::make_unique<KeptBuffer>(bytes);
    if (!m_buffer->empty())
        return true;
    m_buffer.reset();
    return false;
}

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
