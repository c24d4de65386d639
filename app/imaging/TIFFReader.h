#pragma once

// The one reader of TIFF structures the application has: the header's byte
// order, image file directories with their entries, the chain of next
// directories and SubIFD lists. Every byte comes from a bounded read, either
// through a descriptor the caller holds (never a path) or from bytes already
// in memory; nothing is read past the end of the file or the bytes, and a
// walk of the directories ends however the offsets loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::tiff {

inline constexpr std::uint16_t classicMark = 42; // the header's second field in a classic TIFF

inline constexpr std::uint16_t typeByte = 1;
inline constexpr std::uint16_t typeASCII = 2;
inline constexpr std::uint16_t typeShort = 3;
inline constexpr std::uint16_t typeLong = 4;
inline constexpr std::uint16_t typeUndefined = 7;
inline constexpr std::uint16_t typeIFD = 13;

inline constexpr std::uint16_t tagOrientation = 274;
inline constexpr std::uint16_t tagSubIFDs = 330;

// Why a read gave nothing, and where.
struct Error {
    enum class Kind {
        notTIFF,       // no "II" or "MM" byte order, or fewer than 8 bytes
        outsideData,   // the range runs past the end of the file or the bytes
        tooLong,       // a read over the reader's cap, or an empty one
        tooManyEntries // a directory with more entries than allowed
    };
    Kind kind = Kind::notTIFF;
    std::uint64_t offset = 0;
    std::uint64_t length = 0; // bytes asked for; the entry count for tooManyEntries
    int systemError = 0;      // the errno of a failed read, else 0

    bool operator==(const Error &) const = default;
};

// An unsigned integer of `width` (1 to 4) bytes at `position`; bytes past the
// end of `data` count as zero.
std::uint32_t readInteger(std::span<const std::uint8_t> data, std::size_t position, int width, bool littleEndian);

// Bytes a value of this field type takes; 0 for a type not known.
int typeWidth(std::uint16_t type);

struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::array<std::uint8_t, 4> valueField{}; // the value itself, or where it lies

    bool operator==(const Entry &) const = default;
};

struct Directory {
    std::uint64_t offset = 0;
    std::vector<Entry> entries;
    // The offset of the next directory (0 for none); none when the four bytes
    // that hold it lie past the end.
    std::optional<std::uint32_t> next;
};

class Reader {
public:
    // A file read through `fd`, which stays the caller's and must outlive the
    // reader; `size` is its length as the caller found it. No read is longer
    // than `maxRead` bytes.
    [[nodiscard]] static std::expected<Reader, Error> fromFile(int fd, std::uint64_t size, std::uint64_t maxRead);
    // Bytes in memory (an EXIF block, say), which must outlive the reader.
    [[nodiscard]] static std::expected<Reader, Error> fromBytes(std::span<const std::uint8_t> bytes);

    bool littleEndian() const { return m_littleEndian; }
    std::uint16_t mark() const { return m_mark; }
    std::uint32_t firstDirectory() const { return m_firstDirectory; }
    std::uint64_t size() const { return m_size; }

    std::uint16_t u16(std::span<const std::uint8_t> data, std::size_t at) const;
    std::uint32_t u32(std::span<const std::uint8_t> data, std::size_t at) const;
    // The entry's value field read as an offset.
    std::uint32_t offsetOf(const Entry &entry) const;

    // Exactly `count` bytes at `offset`: never an empty read, one over the
    // cap, or one that runs past the end.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> read(std::uint64_t offset, std::uint64_t count) const;

    // The directory at `offset` with at most `maxEntries` entries.
    [[nodiscard]] std::expected<Directory, Error> directory(std::uint64_t offset, std::uint32_t maxEntries) const;

    // The bytes of an entry's values: from its value field when they fit in
    // four bytes, else read from where the field points. None for a type
    // whose width is not known.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> values(const Entry &entry) const;

    // An entry's one SHORT or LONG value, from its value field.
    std::optional<std::uint32_t> integer(const Entry &entry) const;

private:
    Reader() = default;
    [[nodiscard]] std::expected<void, Error> readHeader();

    int m_fd = -1;
    std::span<const std::uint8_t> m_bytes; // when read from memory
    std::uint64_t m_size = 0;
    std::uint64_t m_maxRead = 0;
    bool m_littleEndian = true;
    std::uint16_t m_mark = 0;
    std::uint32_t m_firstDirectory = 0;
};

// The entry of `tag` when exactly one entry has it.
std::optional<Entry> uniqueEntry(const Directory &directory, std::uint16_t tag);

struct WalkLimits {
    int maxDirectories = 32;         // directories read in one walk
    int maxQueued = 32;              // offsets waiting to be read
    std::uint32_t maxEntries = 1024; // entries in one directory
    std::uint32_t maxSubIFDs = 32;   // offsets in one SubIFD list
};

// Visits the directories reached from the first one through next offsets and
// SubIFD lists, in the order found, each offset once. A directory that cannot
// be read (out of the data, too many entries, no room for its next offset) is
// passed over. `stop` is asked before each offset is taken; true ends the
// walk, and then the walk returns false.
bool walkDirectories(const Reader &reader, const WalkLimits &limits, const std::function<bool()> &stop,
                     const std::function<void(const Directory &)> &visit);

// The Orientation (1 to 8) of the first directory of TIFF bytes in memory.
std::optional<int> firstDirectoryOrientation(std::span<const std::uint8_t> bytes);

} // namespace quillmere::tiff
