#include "imaging/JPEGRowStarts.h"

#include "imaging/JPEGBitReading.h"
#include "imaging/JPEGHuffmanTables.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace quillmere::jpeg {

namespace {

// Readable bytes past the coded data: a block refills at most 64 times, by
// at most 8 bytes, before its end is checked.
constexpr std::size_t codedSlack = 1024;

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

} // namespace quillmere::jpeg
