#pragma once

// Where the first directory of a TIFF-structured file keeps its XMP packet
// (tag 700, the only place TIFF-based files keep embedded XMP), and the
// packet's bytes. Directories are read with a cap of their own size, through
// a descriptor the caller holds or from a file's first bytes in memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quillmere::tiff {

inline constexpr std::uint16_t tagXMPPacket = 700;
// Longer first directories are not trusted here (the metadata reader skips
// them itself).
inline constexpr std::uint16_t xmpDirectoryEntryLimit = 256;

struct FirstDirectoryXMP {
    enum class Kind { unread, none, packet };
    Kind kind = Kind::unread; // unread: not such a file, or a directory this look does not trust
    std::uint16_t mark = 0;   // the header's second field: 42 for a classic TIFF
    std::uint64_t offset = 0; // packet
    std::uint32_t length = 0; // packet

    bool operator==(const FirstDirectoryXMP &) const = default;
};

// The first directory of the file open as `fd` (the caller's), wherever in
// the file it lies.
FirstDirectoryXMP firstDirectoryXMP(int fd);
// The same look at a file's first bytes alone; a directory that does not lie
// wholly in them is unread.
FirstDirectoryXMP firstDirectoryXMP(std::span<const std::uint8_t> head);

// The packet's bytes as `where` (a packet look at the same file) places them,
// when they are at most `maxBytes` long and all of them can still be read.
std::optional<std::string> xmpPacketBytes(int fd, const FirstDirectoryXMP &where, std::uint64_t maxBytes);

} // namespace quillmere::tiff
