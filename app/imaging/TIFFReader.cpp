/*
 * Reads TIFF structure from a descriptor or from memory, with the same parsing code for both. The
 * two factories set the source, size and cap, then parse the header, which fixes the byte order
 * that later number reads depend on. Bytes are fetched through Reader::read, where range and
 * length are checked, and directories and out-of-line values are built on it. The walk adds a
 * queue and a set of seen offsets, so that looping or branching directories still end.
 */
#include "imaging/TIFFReader.h"

#include "platform/FileIO.h"

#include <algorithm>
#include <deque>
#include <set>

namespace quillmere::tiff {

std::uint32_t readInteger(std::span<const std::uint8_t> data, std::size_t position, int width, bool littleEndian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        const std::uint32_t byte = position + i < data.size() ? data[position + i] : 0;
        // The shift places byte i by its significance. Bytes 01 02 at width 2 give 0x0201 (513)
        // little-endian and 0x0102 (258) big-endian.
        const int shift = littleEndian ? 8 * i : 8 * (width - 1 - i);
        value |= byte << shift;
    }
    return value;
}

int typeWidth(std::uint16_t type)
{
    switch (type) {
    case 1: // BYTE
    case 2: // ASCII
    case 6: // SBYTE
    case 7: // UNDEFINED
        return 1;
    case 3: // SHORT
    case 8: // SSHORT
        return 2;
    case 4:  // LONG
    case 9:  // SLONG
    case 11: // FLOAT
    case 13: // IFD
        return 4;
    case 5:  // RATIONAL
    case 10: // SRATIONAL
    case 12: // DOUBLE
        return 8;
    // Zero makes Reader::values refuse the entry, since its length cannot be worked out.
    default: return 0;
    }
}

std::expected<Reader, Error> Reader::fromFile(int fd, std::uint64_t size, std::uint64_t maxRead)
{
    Reader reader;
    reader.m_fd = fd;
    reader.m_size = size;
    reader.m_maxRead = maxRead;
    // The source, size and cap must be set first, because the header comes through read() as well.
    // A cap under 8 therefore fails here with tooLong.
    if (auto header = reader.readHeader(); !header)
        return std::unexpected(header.error());
    return reader;
}

std::expected<Reader, Error> Reader::fromBytes(std::span<const std::uint8_t> bytes)
{
    Reader reader;
    reader.m_bytes = bytes;
    reader.m_size = bytes.size();
    reader.m_maxRead = bytes.size();
    if (auto header = reader.readHeader(); !header)
        return std::unexpected(header.error());
    return reader;
}

std::expected<void, Error> Reader::readHeader()
{
    if (m_size < 8)
        return std::unexpected(Error{Error::Kind::notTIFF, 0, 8, 0});
    auto header = read(0, 8);
    if (!header)
        return std::unexpected(header.error());
    const auto &h = *header;
    if (h[0] == 'I' && h[1] == 'I')
        m_littleEndian = true;
    else if (h[0] == 'M' && h[1] == 'M')
        m_littleEndian = false;
    else
        return std::unexpected(Error{Error::Kind::notTIFF, 0, 8, 0});
    // The byte order must be settled before these two reads. The mark is stored without being
    // checked, so a caller that wants classic TIFF compares it itself.
    m_mark = u16(h, 2);
    m_firstDirectory = u32(h, 4);
    return {};
}

std::uint16_t Reader::u16(std::span<const std::uint8_t> data, std::size_t at) const
{
    return static_cast<std::uint16_t>(readInteger(data, at, 2, m_littleEndian));
}

std::uint32_t Reader::u32(std::span<const std::uint8_t> data, std::size_t at) const
{
    return readInteger(data, at, 4, m_littleEndian);
}

std::uint32_t Reader::offsetOf(const Entry &entry) const
{
    return u32(entry.valueField, 0);
}

std::expected<std::vector<std::uint8_t>, Error> Reader::read(std::uint64_t offset, std::uint64_t count) const
{
    if (count == 0)
        return std::unexpected(Error{Error::Kind::tooLong, offset, count, 0});
    // Subtracting after the first test avoids the wrap that offset + count could have. With size
    // 100, offset 98 and count 4, the 2 bytes left are too few.
    if (offset > m_size || m_size - offset < count)
        return std::unexpected(Error{Error::Kind::outsideData, offset, count, 0});
    if (count > m_maxRead)
        return std::unexpected(Error{Error::Kind::tooLong, offset, count, 0});
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    // A negative descriptor is the sign of a reader over memory, as fromBytes leaves m_fd at -1.
    if (m_fd < 0) {
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(), bytes.begin());
        return bytes;
    }
    const auto got = preadFull(m_fd, bytes.data(), bytes.size(), offset);
    if (!got)
        return std::unexpected(Error{Error::Kind::outsideData, offset, count, got.error()});
    if (*got != bytes.size()) // the file shrank since its size was taken
        return std::unexpected(Error{Error::Kind::outsideData, offset, count, 0});
    return bytes;
}

std::expected<Directory, Error> Reader::directory(std::uint64_t offset, std::uint32_t maxEntries) const
{
    auto countBytes = read(offset, 2);
    if (!countBytes)
        return std::unexpected(countBytes.error());
    const std::uint32_t count = u16(*countBytes, 0);
    if (count > maxEntries)
        return std::unexpected(Error{Error::Kind::tooManyEntries, offset, count, 0});
    Directory directory;
    directory.offset = offset;
    const std::uint64_t entriesAt = offset + 2;
    const std::uint64_t entryBytes = 12ull * count;
    // The next offset comes in the same read when the data hold it.
    const bool withNext = entriesAt + entryBytes <= m_size && m_size - entriesAt - entryBytes >= 4;
    std::vector<std::uint8_t> bytes;
    // read() refuses an empty range, so a directory with no entries and no room for a next offset
    // skips it and comes back empty rather than as an error.
    if (entryBytes + (withNext ? 4 : 0) > 0) {
        auto got = read(entriesAt, entryBytes + (withNext ? 4 : 0));
        if (!got)
            return std::unexpected(got.error());
        bytes = std::move(*got);
    }
    directory.entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = std::size_t(i) * 12;
        Entry entry;
        entry.tag = u16(bytes, at);
        entry.type = u16(bytes, at + 2);
        entry.count = u32(bytes, at + 4);
        // The four bytes are kept in file order, because whether they are a value or an offset
        // depends on the type and count.
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), 4, entry.valueField.begin());
        directory.entries.push_back(entry);
    }
    if (withNext)
        directory.next = u32(bytes, static_cast<std::size_t>(entryBytes));
    return directory;
}

std::expected<std::vector<std::uint8_t>, Error> Reader::values(const Entry &entry) const
{
    const int width = typeWidth(entry.type);
    // The product is taken in 64 bits: the largest count times 8 would overflow 32 bits and could
    // pass for a short value.
    const std::uint64_t total = std::uint64_t(entry.count) * std::uint64_t(width);
    if (width == 0 || total == 0)
        return std::unexpected(Error{Error::Kind::tooLong, offsetOf(entry), total, 0});
    // Two SHORTs make 4 bytes and sit in the field itself; three make 6, so the field is an offset
    // to them.
    if (total <= 4)
        return std::vector<std::uint8_t>(entry.valueField.begin(),
                                         entry.valueField.begin() + static_cast<std::ptrdiff_t>(total));
    return read(offsetOf(entry), total);
}

std::optional<std::uint32_t> Reader::integer(const Entry &entry) const
{
    if (entry.count != 1)
        return std::nullopt;
    if (entry.type == typeLong)
        return u32(entry.valueField, 0);
    if (entry.type == typeShort)
        return u16(entry.valueField, 0);
    return std::nullopt;
}

std::optional<Entry> uniqueEntry(const Directory &directory, std::uint16_t tag)
{
    std::optional<Entry> found;
    for (const Entry &entry : directory.entries) {
        if (entry.tag != tag)
            continue;
        // A repeated tag gives none rather than a guess at which entry is meant.
        if (found)
            return std::nullopt;
        found = entry;
    }
    return found;
}

bool walkDirectories(const Reader &reader, const WalkLimits &limits, const std::function<bool()> &stop,
                     const std::function<void(const Directory &)> &visit)
{
    std::deque<std::uint32_t> queue{reader.firstDirectory()};
    std::set<std::uint32_t> visited;
    // Offsets that find the queue full are dropped, and the walk goes on. The clamp to 0 keeps a
    // negative limit from turning into a huge unsigned one.
    const auto enqueue = [&](std::uint32_t offset) {
        if (queue.size() < static_cast<std::size_t>(std::max(limits.maxQueued, 0)))
            queue.push_back(offset);
    };
    while (!queue.empty()) {
        // Reaching this limit ends the walk but still returns true, so false tells the caller that
        // stop ended it.
        if (visited.size() >= static_cast<std::size_t>(std::max(limits.maxDirectories, 0)))
            break;
        if (stop && stop())
            return false;
        const std::uint32_t offset = queue.front();
        queue.pop_front();
        // Below 8 is the header; a directory seen before closes a loop.
        if (offset < 8 || visited.contains(offset))
            continue;
        // Marked before the read, so an offset that cannot be read is not tried again and still
        // counts towards maxDirectories.
        visited.insert(offset);
        auto directory = reader.directory(offset, limits.maxEntries);
        if (!directory || !directory->next)
            continue;
        for (const Entry &entry : directory->entries) {
            if (entry.tag != tagSubIFDs || entry.count == 0 || entry.count > limits.maxSubIFDs)
                continue;
            const int width = entry.type == typeShort ? 2 : (entry.type == typeLong || entry.type == typeIFD) ? 4 : 0;
            if (width == 0)
                continue;
            auto offsets = reader.values(entry);
            if (!offsets)
                continue;
            // SubIFDs are queued ahead of the next directory. SubIFDs at 100 and 200 with a next
            // offset of 300 are taken in that order, and any children of 100 come after 300.
            for (std::uint32_t v = 0; v < entry.count; ++v)
                enqueue(readInteger(*offsets, std::size_t(v) * width, width, reader.littleEndian()));
        }
        visit(*directory);
        if (*directory->next != 0)
            enqueue(*directory->next);
    }
    return true;
}

std::optional<int> firstDirectoryOrientation(std::span<const std::uint8_t> bytes)
{
    auto reader = Reader::fromBytes(bytes);
    if (!reader)
        return std::nullopt;
    // The entry count is a 16-bit field, so this limit admits any directory that the bytes can
    // hold.
    auto directory = reader->directory(reader->firstDirectory(), UINT16_MAX);
    if (!directory)
        return std::nullopt;
    for (const Entry &entry : directory->entries) {
        // The first SHORT orientation entry decides: a value outside 1 to 8 gives none, without a
        // look at later entries.
        if (entry.tag == tagOrientation && entry.type == typeShort) {
            const std::uint32_t v = reader->u16(entry.valueField, 0);
            return (v >= 1 && v <= 8) ? std::optional<int>(int(v)) : std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace quillmere::tiff
