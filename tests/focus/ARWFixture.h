#pragma once

// Small hand-built ARW files: a classic TIFF header, IFD0 with the make and
// the Exif pointer, an Exif directory with the maker note and the pixel
// size, and a maker note that starts directly with its directory (focus
// location, its second copy, frame size), in either byte order.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

struct ARWSpec {
    bool bigEndian = false;
    std::string make = "SONY"; // written with a terminating zero byte
    std::optional<std::uint32_t> makeCount;
    std::optional<std::array<std::uint16_t, 4>> location = std::array<std::uint16_t, 4>{6000, 4000, 3000, 2000};
    std::uint32_t locationCount = 4;
    std::optional<std::array<std::uint16_t, 4>> locationCopy;
    bool locationTwice = false; // two entries with tag 0x2027
    std::optional<std::array<std::uint16_t, 3>> frame;
    bool frameAsBytes = false; // type 7 with count 6 instead of type 3 with count 3
    std::optional<std::uint32_t> pixelWidth = 6000;
    std::optional<std::uint32_t> pixelHeight = 4000;
    std::optional<std::uint32_t> makerNoteCount;      // instead of its true length
    std::optional<std::uint16_t> makerNoteEntryCount; // instead of its true entry count
    std::size_t makerNotePadding = 0;                 // zero bytes at the end of the maker note
};

class ARWBuilder {
public:
    explicit ARWBuilder(bool bigEndian) : m_big(bigEndian) {}

    std::size_t size() const { return m_bytes.size(); }
    void u8(std::uint8_t v) { m_bytes.push_back(v); }
    void u16(std::uint16_t v)
    {
        if (m_big) {
            u8(v >> 8);
            u8(v & 0xFF);
        } else {
            u8(v & 0xFF);
            u8(v >> 8);
        }
    }
    void u32(std::uint32_t v)
    {
        if (m_big) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    }
    void put32(std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            const int shift = m_big ? 8 * (3 - i) : 8 * i;
            m_bytes[at + i] = static_cast<std::uint8_t>((v >> shift) & 0xFF);
        }
    }
    void pad()
    {
        if (m_bytes.size() % 2)
            u8(0);
    }
    // An entry whose value field is filled in later; returns where it is.
    std::size_t entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value = 0,
                      bool shortValue = false)
    {
        u16(tag);
        u16(type);
        u32(count);
        const std::size_t at = size();
        if (shortValue) {
            u16(static_cast<std::uint16_t>(value));
            u16(0);
        } else {
            u32(value);
        }
        return at;
    }
    std::string bytes() const { return std::string(m_bytes.begin(), m_bytes.end()); }

private:
    bool m_big;
    std::vector<std::uint8_t> m_bytes;
};

inline std::string buildARW(const ARWSpec &spec)
{
    ARWBuilder b(spec.bigEndian);
    b.u8(spec.bigEndian ? 'M' : 'I');
    b.u8(spec.bigEndian ? 'M' : 'I');
    b.u16(42);
    b.u32(8);

    // IFD0: make and the Exif pointer.
    const std::string makeText = spec.make + std::string(1, '\0');
    b.u16(2);
    const std::size_t makeValue = b.entry(0x010F, 2, spec.makeCount.value_or(makeText.size()));
    const std::size_t exifValue = b.entry(0x8769, 4, 1);
    b.u32(0);
    b.pad();
    // Written out of line: every make tested is longer than four bytes.
    const std::size_t makeOffset = b.size();
    for (char c : makeText)
        b.u8(static_cast<std::uint8_t>(c));
    b.pad();
    b.put32(makeValue, static_cast<std::uint32_t>(makeOffset));

    // The Exif directory.
    const std::size_t exifOffset = b.size();
    b.put32(exifValue, static_cast<std::uint32_t>(exifOffset));
    const std::uint16_t exifEntries = 1 + (spec.pixelWidth ? 1 : 0) + (spec.pixelHeight ? 1 : 0);
    b.u16(exifEntries);
    const std::size_t makerNoteValue = b.entry(0x927C, 7, 0);
    if (spec.pixelWidth)
        b.entry(0xA002, 4, 1, *spec.pixelWidth);
    if (spec.pixelHeight)
        b.entry(0xA003, 3, 1, *spec.pixelHeight, true);
    b.u32(0);
    b.pad();

    // The maker note: its directory, then the values it points to.
    const std::size_t a = b.size();
    b.put32(makerNoteValue, static_cast<std::uint32_t>(a));
    struct Pending {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::vector<std::uint16_t> shorts;
    };
    std::vector<Pending> pending;
    if (spec.location) {
        pending.push_back({0x2027, 3, spec.locationCount, {spec.location->begin(), spec.location->end()}});
        if (spec.locationTwice)
            pending.push_back({0x2027, 3, spec.locationCount, {spec.location->begin(), spec.location->end()}});
    }
    if (spec.locationCopy)
        pending.push_back({0x204A, 3, 4, {spec.locationCopy->begin(), spec.locationCopy->end()}});
    if (spec.frame)
        pending.push_back({0x2037,
                           static_cast<std::uint16_t>(spec.frameAsBytes ? 7 : 3),
                           static_cast<std::uint32_t>(spec.frameAsBytes ? 6 : 3),
                           {spec.frame->begin(), spec.frame->end()}});
    const auto entries = static_cast<std::uint16_t>(pending.size());
    b.u16(spec.makerNoteEntryCount.value_or(entries));
    std::vector<std::size_t> fields;
    for (const Pending &p : pending)
        fields.push_back(b.entry(p.tag, p.type, p.count));
    b.u32(0);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        b.put32(fields[i], static_cast<std::uint32_t>(b.size()));
        for (std::uint16_t v : pending[i].shorts)
            b.u16(v);
    }
    for (std::size_t i = 0; i < spec.makerNotePadding; ++i)
        b.u8(0);
    const std::size_t c = b.size() - a;
    // The count field sits 4 bytes before the value field.
    std::string bytes = b.bytes();
    ARWBuilder countField(spec.bigEndian);
    countField.u32(spec.makerNoteCount.value_or(static_cast<std::uint32_t>(c)));
    bytes.replace(makerNoteValue - 4, 4, countField.bytes());
    return bytes;
}

} // namespace quillmere::testing
