#pragma once

// The reading of the coded bits that the entropy decoders' inner loops are
// made of: a buffer of the next bits, and a code's extra bits as a value.
// Its definitions have internal linkage, as when the decoders shared one
// file: each file that decodes compiles its own copy and sees every use of
// these types, so that its inner loops come out as they did then.

#include "imaging/JPEGHuffmanTables.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace quillmere::jpeg {

namespace {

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

} // namespace

} // namespace quillmere::jpeg
