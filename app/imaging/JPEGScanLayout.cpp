/*
 * Turns a JPEG's header segments into the scan geometry and Huffman specifications that the row
 * finder works from. One pass over the segments checks the frame, collects tables and the restart
 * interval, and matches the scan's components to the frame's; the MCU sizes are computed after it,
 * since they need the largest sampling factors. The frame has to come before the scan header.
 * Anything but an 8-bit sequential Huffman image with all its components in one scan gives no
 * layout.
 */
#include "imaging/JPEGScanLayout.h"

#include "imaging/JPEGMarkers.h"

#include <algorithm>

namespace quillmere::jpeg {

namespace {

// Big-endian, and without a bounds check: callers compare the segment's length first, so that both
// bytes are known to be there.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at)
{
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// One DHT segment's tables into `dc` and `ac`; false when it is malformed.
bool readTables(std::span<const std::uint8_t> body, std::array<std::optional<HuffmanSpec>, 4> &dc,
                std::array<std::optional<HuffmanSpec>, 4> &ac)
{
    std::size_t at = 0;
    // A segment may hold several tables back to back; one that names a slot already filled
    // replaces what was there.
    while (at < body.size()) {
        // One byte for kind and slot, then sixteen counts.
        if (body.size() - at < 17)
            return false;
        // 0x11, for example, is AC table 1.
        const int kind = body[at] >> 4;
        const int slot = body[at] & 15;
        if (kind > 1 || slot > 3)
            return false;
        HuffmanSpec spec;
        // `at` still points at the kind byte, so the count for length l lies exactly l bytes on.
        for (int l = 1; l <= 16; ++l) {
            spec.counts[static_cast<std::size_t>(l)] = body[at + static_cast<std::size_t>(l)];
            spec.total += body[at + static_cast<std::size_t>(l)];
        }
        at += 17;
        // Checked before the copy, as the counts alone could add up to 16 * 255 = 4080 symbols.
        if (spec.total > 256 || body.size() - at < static_cast<std::size_t>(spec.total))
            return false;
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), spec.total, spec.symbols.begin());
        at += static_cast<std::size_t>(spec.total);
        (kind == 0 ? dc : ac)[static_cast<std::size_t>(slot)] = spec;
    }
    return true;
}

} // namespace

std::optional<ScanLayout> readScanLayout(std::span<const std::uint8_t> d)
{
    const auto markers = readMarkers(d);
    if (!markers)
        return std::nullopt;
    ScanLayout layout;
    struct FrameComponent {
        int id, h, v;
    };
    std::vector<FrameComponent> frame;
    int maxH = 0;
    int maxV = 0;
    // The largest factor accepted, so the first component always sets or equals it.
    int minV = 4;
    bool haveFrame = false;
    for (const MarkerSegment &segment : markers->segments) {
        if (segment.standsAlone())
            return std::nullopt; // a header no encoder writes; decoded whole
        const std::uint8_t marker = segment.marker;
        const std::size_t length = segment.length;
        const std::size_t at = segment.at;
        const std::size_t body = segment.bodyAt();
        const std::span<const std::uint8_t> content = segment.body(d);
        if (marker == 0xC0 || marker == 0xC1) {
            if (haveFrame || length < 8 || d[body] != 8)
                return std::nullopt;
            layout.heightAt = body + 1;
            layout.frameHeight = be16(d, body + 1);
            layout.width = be16(d, body + 3);
            const int components = d[body + 5];
            // The length counts its own two bytes: 2 + 6 fixed + 3 a component, so 17 for three
            // components.
            if (components < 1 || components > 4 || length != 8 + 3 * static_cast<std::size_t>(components))
                return std::nullopt;
            for (int c = 0; c < components; ++c) {
                const std::size_t entry = body + 6 + 3 * static_cast<std::size_t>(c);
                const int h = d[entry + 1] >> 4;
                const int v = d[entry + 1] & 15;
                // Refusing zero here also keeps the division by 8 * maxH below sound.
                if (h < 1 || h > 4 || v < 1 || v > 4)
                    return std::nullopt;
                frame.push_back({d[entry], h, v});
                maxH = std::max(maxH, h);
                maxV = std::max(maxV, v);
                minV = std::min(minV, v);
            }
            haveFrame = true;
        } else if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC) || marker == 0xDC) {
            return std::nullopt; // progressive, lossless, arithmetic or a height given after the scan
        } else if (marker == 0xC4) {
            if (!readTables(content, layout.dcTables, layout.acTables))
                return std::nullopt;
        } else if (marker == 0xDD) {
            if (length != 4)
                return std::nullopt;
            layout.interval = be16(d, body);
        } else if (marker == 0xDA) {
            if (!haveFrame || length < 3)
                return std::nullopt;
            const std::size_t count = d[body];
            if (count != frame.size() || length != 6 + 2 * count)
                return std::nullopt; // not one scan holding every component
            // With the counts equal, refusing repeats means each frame component is named exactly
            // once; a frame with duplicate ids fails here too.
            std::vector<bool> seen(frame.size(), false);
            for (std::size_t i = 0; i < count; ++i) {
                const int id = d[body + 1 + 2 * i];
                const int tables = d[body + 2 + 2 * i];
                const auto it = std::find_if(frame.begin(), frame.end(), [id](const auto &f) { return f.id == id; });
                if (it == frame.end() || seen[static_cast<std::size_t>(it - frame.begin())])
                    return std::nullopt;
                seen[static_cast<std::size_t>(it - frame.begin())] = true;
                if ((tables >> 4) > 3 || (tables & 15) > 3)
                    return std::nullopt;
                // In the scan's order, not the frame's, because blocks are coded in that order.
                layout.components.push_back({it->h, it->v, tables >> 4, tables & 15});
            }
            const std::size_t spectral = body + 1 + 2 * count;
            // The full band 0 to 63 with no successive approximation, as a sequential scan has.
            if (d[spectral] != 0 || d[spectral + 1] != 63 || d[spectral + 2] != 0)
                return std::nullopt;
            layout.scanHeaderAt = at;
            layout.headerEnd = segment.end();
        }
    }
    // A height of zero would mean that it is given after the scan.
    if (layout.frameHeight <= 0 || layout.width <= 0)
        return std::nullopt;
    if (layout.components.size() == 1) {
        // A scan of one component codes it block by block, whatever its
        // sampling factors say.
        layout.mcuRowHeight = 8;
        layout.mcusPerRow = (layout.width + 7) / 8;
        layout.blockComponents = {0};
    } else {
        layout.mcuRowHeight = 8 * maxV;
        // Rounded up: 1000 pixels with maxH 2 take 1015 / 16 = 63 MCUs, the last partly padding.
        layout.mcusPerRow = (layout.width + 8 * maxH - 1) / (8 * maxH);
        // Factors 2x2, 1x1, 1x1 give 0, 0, 0, 0, 1, 2.
        for (std::size_t c = 0; c < layout.components.size(); ++c)
            for (int b = 0; b < layout.components[c].h * layout.components[c].v; ++b)
                layout.blockComponents.push_back(static_cast<int>(c));
        // The standard's limit for an interleaved MCU.
        if (layout.blockComponents.size() > 10)
            return std::nullopt;
        layout.verticalContext = minV < maxV;
    }
    layout.mcuRows = (layout.frameHeight + layout.mcuRowHeight - 1) / layout.mcuRowHeight;
    return layout;
}

} // namespace quillmere::jpeg
