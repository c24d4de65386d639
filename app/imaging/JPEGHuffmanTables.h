#pragma once

// A scan's Huffman tables as its decoders use them, made once per scan with
// the checks libjpeg makes of them, and the look-up of a code in one.
// Its definitions have internal linkage, as when the decoders shared one
// file: each file that decodes compiles its own copy and sees every use of
// these types, so that its inner loops come out as they did then.

#include "imaging/JPEGScanLayout.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere::jpeg {

namespace {

constexpr int lookBits = 10;
constexpr int stepBits = 12;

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

struct Tables {
    std::array<DecodeTable, 4> dc;
    std::array<DecodeTable, 4> ac;
};

// The tables of the scan's components; none when one is missing (libjpeg
// would take its standard tables: left to it) or malformed.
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

} // namespace

} // namespace quillmere::jpeg
