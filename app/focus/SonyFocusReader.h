#pragma once

#include "catalogue/ImageRecord.h"
#include "focus/ExifToolService.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillmere {

class ShootRoot;

// The focus point a Sony camera wrote into an ARW file's maker notes.
struct SonyFocusLocation {
    std::int64_t imageWidth = 0;
    std::int64_t imageHeight = 0;
    std::int64_t referenceWidth = 0;
    std::int64_t referenceHeight = 0;
    std::int64_t x = 0; // in the reference frame
    std::int64_t y = 0;
    std::optional<std::array<std::int64_t, 3>> frameSize;

    friend bool operator==(const SonyFocusLocation &, const SonyFocusLocation &) = default;
};

// Reads the focus location of an ".arw" file (any case) with a handful of
// small positional reads, never the whole file: the make must be Sony, and
// the maker notes are found through the Exif directory. A link as the last
// component, another maker, a broken or hostile structure, or two copies of
// the location that disagree all give none. Never writes, keeps no state.
std::optional<SonyFocusLocation> readSonyFocusLocation(const std::filesystem::path &file);
// The same for a file below the held root, reached without following a link
// in any component.
std::optional<SonyFocusLocation> readSonyFocusLocation(const ShootRoot &root, const std::filesystem::path &file);

// The reading as the tags ExifTool would name, for AFRegion::parse: the
// pixel size, make "SONY", the row's model (empty when it has none), the
// focus location and, when present, the frame size.
TagDictionary sonyTagDictionary(const SonyFocusLocation &reading, const ImageRecord &image);

} // namespace quillmere
