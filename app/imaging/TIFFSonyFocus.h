#pragma once

// The entries a Sony camera keeps its focus point in, reached IFD0 → Exif →
// MakerNote with a handful of small positional reads through a descriptor,
// never the whole file. Every offset and count is checked against the file
// and, for the maker notes' own values, against the maker notes' bytes.

#include <array>
#include <cstdint>
#include <optional>

namespace quillmere::tiff {

struct SonyFocusEntries {
    // FocusLocation (0x2027) and its copy (0x204A): the reference frame's
    // width and height, then the point's x and y.
    std::optional<std::array<std::uint16_t, 4>> focusLocation;
    std::optional<std::array<std::uint16_t, 4>> focusLocationCopy;
    // FocusFrameSize (0x2037), as SHORTs or six bytes.
    std::optional<std::array<std::uint16_t, 3>> focusFrameSize;
    // PixelXDimension and PixelYDimension of the Exif directory.
    std::optional<std::uint32_t> pixelWidth;
    std::optional<std::uint32_t> pixelHeight;

    bool operator==(const SonyFocusEntries &) const = default;
};

inline constexpr std::uint64_t sonyMaxReadLength = 8192;
inline constexpr std::uint32_t sonyMaxDirectoryEntries = 512;
inline constexpr std::uint32_t sonyMaxMakerNoteBytes = 1'048'576;

// The entries of the regular classic TIFF file open as `fd` (which stays the
// caller's) whose make is "SONY" in any case, trimmed. None for another maker
// or a broken or hostile structure: no Exif directory, maker notes that run
// past the file or whose directory runs past their own bytes, a directory of
// no entries or over the limit. An entry that is absent, given twice, of the
// wrong type or count, or pointing outside the maker notes is left none.
std::optional<SonyFocusEntries> readSonyFocusEntries(int fd);

} // namespace quillmere::tiff
