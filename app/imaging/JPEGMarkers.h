#pragma once

// The one walk of the marker segments in front of a JPEG's first scan. The
// codec's readers of scan layouts, the encoder's splicing of bands, the image
// source's look at a file's header and the EXIF orientation of an embedded
// JPEG all read their segments from it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::jpeg {

struct MarkerSegment {
    std::uint8_t marker = 0; // the byte after 0xFF
    std::size_t at = 0;      // offset of its 0xFF
    // The segment's length field (its body and those two bytes); 0 for a
    // marker that stands alone (a restart marker, TEM or a repeated SOI).
    std::size_t length = 0;

    bool standsAlone() const { return length == 0; }
    std::size_t bodyAt() const { return at + 4; }
    std::size_t end() const { return standsAlone() ? at + 2 : at + 2 + length; }
    std::span<const std::uint8_t> body(std::span<const std::uint8_t> stream) const
    {
        return standsAlone() ? std::span<const std::uint8_t>() : stream.subspan(bodyAt(), length - 2);
    }
};

struct MarkerLayout {
    // Every marker after the start of the image up to and including the
    // first start-of-scan segment, in order; fill bytes are passed over.
    std::vector<MarkerSegment> segments;
    std::size_t scanHeaderAt = 0; // the start-of-scan segment
    std::size_t scanStart = 0;    // the first byte of entropy-coded data, just past that segment
};

enum class MarkerError {
    notJPEG,   // no start-of-image marker at the start
    malformed, // a byte where a marker belongs, a length under 2, or the end of the image before a scan
    cutShort   // the bytes end before the first scan begins
};

// The segments of `stream` up to its first scan. A stream given only in part
// (the head of a file) is cutShort when more of it might hold the scan.
[[nodiscard]] std::expected<MarkerLayout, MarkerError> readMarkers(std::span<const std::uint8_t> stream);

// At least four bytes, starting with a start-of-image and ending with an
// end-of-image marker.
bool isFramed(std::span<const std::uint8_t> stream);

// The Orientation (1 to 8) in the first directory of the stream's own EXIF
// block (the first APP1 segment that starts "Exif\0\0" before the scan).
std::optional<int> exifOrientation(std::span<const std::uint8_t> stream);

} // namespace quillmere::jpeg
