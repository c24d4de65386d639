#pragma once

// What the markers in front of a JPEG's entropy-coded data say about its
// one scan: the frame's size and MCUs, the scan's components and their
// Huffman tables, read once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::jpeg {

// One Huffman table as its DHT segment gives it.
struct HuffmanSpec {
    std::array<std::uint8_t, 17> counts{}; // codes of each length 1-16 (index 0 unused)
    std::array<std::uint8_t, 256> symbols{};
    int total = 0;
};

struct ScanLayout {
    std::size_t scanHeaderAt = 0; // the start-of-scan segment
    std::size_t headerEnd = 0;    // just past the start-of-scan header
    std::size_t heightAt = 0;     // the frame header's two height bytes
    int frameHeight = 0;          // in pixels
    int width = 0;
    int interval = 0; // MCUs per restart interval, 0 for none
    int mcusPerRow = 0;
    int mcuRows = 0;
    int mcuRowHeight = 0;         // in pixels at full scale
    bool verticalContext = false; // chroma upsampled across rows: a cut needs a neighbour row
    struct Component {
        int h = 1;
        int v = 1;
        int dcTable = 0;
        int acTable = 0;
    };
    std::vector<Component> components; // in the scan's order
    // The component of each block of an MCU, in coding order.
    std::vector<int> blockComponents;
    std::array<std::optional<HuffmanSpec>, 4> dcTables;
    std::array<std::optional<HuffmanSpec>, 4> acTables;
};

// None for anything but one 8-bit sequential Huffman-coded scan that holds
// every component of the frame, with at most ten blocks an MCU.
std::optional<ScanLayout> readScanLayout(std::span<const std::uint8_t> d);

} // namespace quillmere::jpeg
