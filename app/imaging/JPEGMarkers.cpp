/*
 * Walks the marker segments from the start of a JPEG to its first scan header, checking each
 * length against the bytes left before stepping over it. exifOrientation searches the segments
 * that walk finds, while isFramed looks at just the first and last two bytes.
 */
#include "imaging/JPEGMarkers.h"

#include "imaging/TIFFReader.h"

#include <algorithm>

namespace quillmere::jpeg {

namespace {

constexpr std::uint8_t markerSOI = 0xD8;
constexpr std::uint8_t markerEOI = 0xD9;
constexpr std::uint8_t markerSOS = 0xDA;
constexpr std::uint8_t markerAPP1 = 0xE1;
constexpr std::uint8_t markerTEM = 0x01;

} // namespace

std::expected<MarkerLayout, MarkerError> readMarkers(std::span<const std::uint8_t> d)
{
    if (d.size() < 2 || d[0] != 0xFF || d[1] != markerSOI)
        return std::unexpected(MarkerError::notJPEG);
    MarkerLayout layout;
    std::size_t at = 2;
    for (;;) {
        // at stays within d, so the subtraction cannot wrap. A bare FF D8 FF D9 ends here as
        // cutShort, before its end marker is looked at.
        if (d.size() - at < 4)
            return std::unexpected(MarkerError::cutShort);
        if (d[at] != 0xFF)
            return std::unexpected(MarkerError::malformed);
        const std::uint8_t marker = d[at + 1];
        if (marker == 0xFF) { // a fill byte
            // Moves one byte, so the second 0xFF is tried as the start of the marker.
            ++at;
            continue;
        }
        if (marker == markerTEM || (marker >= 0xD0 && marker <= markerSOI)) {
            layout.segments.push_back({marker, at, 0});
            at += 2;
            continue;
        }
        if (marker == markerEOI)
            return std::unexpected(MarkerError::malformed); // the image ends before any scan
        // Big-endian and counting its own two bytes: 00 10 is 16, a body of 14, with the next
        // marker at at + 18.
        const std::size_t length = (std::size_t(d[at + 2]) << 8) | d[at + 3];
        if (length < 2)
            return std::unexpected(MarkerError::malformed);
        if (d.size() - at - 2 < length)
            return std::unexpected(MarkerError::cutShort);
        const MarkerSegment segment{marker, at, length};
        layout.segments.push_back(segment);
        if (marker == markerSOS) {
            layout.scanHeaderAt = at;
            layout.scanStart = segment.end();
            return layout;
        }
        at = segment.end();
    }
}

bool isFramed(std::span<const std::uint8_t> d)
{
    return d.size() >= 4 && d[0] == 0xFF && d[1] == markerSOI && d[d.size() - 2] == 0xFF
        && d[d.size() - 1] == markerEOI;
}

std::optional<int> exifOrientation(std::span<const std::uint8_t> d)
{
    const auto layout = readMarkers(d);
    if (!layout)
        return std::nullopt;
    static constexpr std::uint8_t exifTag[] = {'E', 'x', 'i', 'f', 0, 0};
    for (const MarkerSegment &segment : layout->segments) {
        const std::span<const std::uint8_t> body = segment.body(d);
        // Fourteen bytes are the six of the tag and an eight-byte TIFF header. The first match
        // decides, even if it yields no orientation.
        if (segment.marker == markerAPP1 && body.size() >= 14 && std::equal(exifTag, exifTag + 6, body.begin()))
            return tiff::firstDirectoryOrientation(body.subspan(6));
    }
    return std::nullopt;
}

} // namespace quillmere::jpeg
