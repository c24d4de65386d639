/*
 * Digs the focus entries out of a Sony file's maker notes, going down one directory at a time.
 * Each step supplies the offset for the next, so a failure on the way down, or a make other than
 * Sony, gives up on the whole file. Once the maker notes' directory is open, the values are looked
 * up independently, and one that fails its checks is left none without affecting the rest.
 */
#include "imaging/TIFFSonyFocus.h"

#include "imaging/TIFFReader.h"

#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

namespace quillmere::tiff {

namespace {

constexpr std::uint16_t tagMake = 0x010F;
constexpr std::uint16_t tagExifPointer = 0x8769;
constexpr std::uint16_t tagMakerNote = 0x927C;
constexpr std::uint16_t tagPixelWidth = 0xA002;
constexpr std::uint16_t tagPixelHeight = 0xA003;
constexpr std::uint16_t tagFocusLocation = 0x2027;
constexpr std::uint16_t tagFocusLocationCopy = 0x204A;
constexpr std::uint16_t tagFocusFrameSize = 0x2037;

// A directory of at least one entry.
std::optional<Directory> readDirectory(const Reader &reader, std::int64_t offset)
{
    if (offset < 0)
        return std::nullopt;
    auto directory = reader.directory(static_cast<std::uint64_t>(offset), sonyMaxDirectoryEntries);
    if (!directory || directory->entries.empty())
        return std::nullopt;
    return std::move(*directory);
}

// `N` SHORTs at `o`, which must lie inside the maker notes [a, a + c).
template <std::size_t N>
std::optional<std::array<std::uint16_t, N>> shortsInside(const Reader &reader, std::int64_t o, std::int64_t a,
                                                         std::int64_t c)
{
    constexpr std::int64_t length = 2 * N;
    // With the maker notes at 1000 and 200 bytes long, four SHORTs may start no later than 1192.
    // If the notes are shorter than the values, no offset passes.
    if (o < a || o > a + c - length)
        return std::nullopt;
    auto bytes = reader.read(static_cast<std::uint64_t>(o), length);
    if (!bytes)
        return std::nullopt;
    std::array<std::uint16_t, N> numbers{};
    for (std::size_t i = 0; i < N; ++i)
        numbers[i] = reader.u16(*bytes, 2 * i);
    return numbers;
}

std::optional<std::array<std::uint16_t, 4>> focusLocationOf(const Reader &reader, const std::optional<Entry> &entry,
                                                            std::int64_t a, std::int64_t c)
{
    if (!entry || entry->type != typeShort || entry->count != 4)
        return std::nullopt;
    // Four SHORTs take 8 bytes, too many for the value field, so the field is an offset. It counts
    // from the start of the file, not of the maker notes.
    return shortsInside<4>(reader, reader.offsetOf(*entry), a, c);
}

std::optional<std::array<std::uint16_t, 3>> frameSizeOf(const Reader &reader, const std::optional<Entry> &entry,
                                                        std::int64_t a, std::int64_t c)
{
    // Both forms come to six bytes, so either can be read as three SHORTs in the file's byte
    // order.
    if (!entry
        || !((entry->type == typeUndefined && entry->count == 6) || (entry->type == typeShort && entry->count == 3)))
        return std::nullopt;
    return shortsInside<3>(reader, reader.offsetOf(*entry), a, c);
}

// The make: 7-bit text before the first zero byte, trimmed, "SONY" in any case.
bool isSonyMake(const Reader &reader, const Directory &ifd0)
{
    auto make = uniqueEntry(ifd0, tagMake);
    // The upper bound keeps this a small read. A count of 4 or less is taken from the value field,
    // so "SONY" without a closing zero also works.
    if (!make || make->type != typeASCII || make->count < 1 || make->count > 64)
        return false;
    auto bytes = reader.values(*make);
    if (!bytes)
        return false;
    std::string text;
    for (std::uint8_t byte : *bytes) {
        if (byte == 0)
            break;
        if (byte > 127)
            return false;
        // The check above keeps the byte within 7 bits before it is upper-cased, so " Sony "
        // becomes " SONY " here and "SONY" after trimming.
        text += static_cast<char>(std::toupper(byte));
    }
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.back()))
        text.pop_back();
    std::size_t lead = 0;
    while (lead < text.size() && isSpace(text[lead]))
        ++lead;
    return text.substr(lead) == "SONY";
}

std::optional<std::uint32_t> integerOf(const Reader &reader, const std::optional<Entry> &entry)
{
    return entry ? reader.integer(*entry) : std::nullopt;
}

} // namespace

std::optional<SonyFocusEntries> readSonyFocusEntries(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8)
        return std::nullopt;
    const std::int64_t size = st.st_size;

    // The cap holds for a single read, not for their sum. The largest directory allowed takes 512
    // * 12 + 4 = 6148 bytes, which fits.
    const auto reader = Reader::fromFile(fd, static_cast<std::uint64_t>(size), sonyMaxReadLength);
    if (!reader || reader->mark() != classicMark)
        return std::nullopt;
    auto ifd0 = readDirectory(*reader, reader->firstDirectory());
    if (!ifd0 || !isSonyMake(*reader, *ifd0))
        return std::nullopt;

    auto exifOffset = integerOf(*reader, uniqueEntry(*ifd0, tagExifPointer));
    if (!exifOffset)
        return std::nullopt;
    auto exif = readDirectory(*reader, *exifOffset);
    if (!exif)
        return std::nullopt;

    auto makerNote = uniqueEntry(*exif, tagMakerNote);
    // Four bytes or fewer would sit in the value field, and the offset taken from it below would
    // be meaningless.
    if (!makerNote || makerNote->type != typeUndefined || makerNote->count <= 4
        || makerNote->count > sonyMaxMakerNoteBytes)
        return std::nullopt;
    // The maker notes start at a and are c bytes long. Both are held in 64 bits, so a + c cannot
    // wrap.
    const std::int64_t a = reader->offsetOf(*makerNote);
    const std::int64_t c = makerNote->count;
    if (a < 8 || a + c > size)
        return std::nullopt;
    // The maker notes' directory must lie within their own bytes.
    auto notes = readDirectory(*reader, a);
    // A directory of 50 entries needs 2 + 600 bytes, so c must be at least 602. The next offset
    // after the entries is not counted.
    if (!notes || a + 2 + 12 * static_cast<std::int64_t>(notes->entries.size()) > a + c)
        return std::nullopt;

    SonyFocusEntries found;
    found.focusLocation = focusLocationOf(*reader, uniqueEntry(*notes, tagFocusLocation), a, c);
    found.focusLocationCopy = focusLocationOf(*reader, uniqueEntry(*notes, tagFocusLocationCopy), a, c);
    found.focusFrameSize = frameSizeOf(*reader, uniqueEntry(*notes, tagFocusFrameSize), a, c);
    // The pixel dimensions come from the Exif directory, so the maker notes' bounds do not apply;
    // their values sit in the entries themselves.
    found.pixelWidth = integerOf(*reader, uniqueEntry(*exif, tagPixelWidth));
    found.pixelHeight = integerOf(*reader, uniqueEntry(*exif, tagPixelHeight));
    return found;
}

} // namespace quillmere::tiff
