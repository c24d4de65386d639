#pragma once

#include "catalogue/Timestamp.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// The source file of a JPEG-only photograph, shown at full size straight from
// disk. The recorded identity (size, time, fingerprint) is proved against the
// file before every decode.
struct OriginalJPEGSource {
    std::filesystem::path root; // standardised shoot folder
    std::string relativePath;
    std::int64_t size = 0;
    Timestamp modifiedAt{};
    std::string fingerprint; // the recorded hashShort

    // Names what the image cache decoded from this source. Every piece carries
    // its length, so sources that differ in any field never share a key.
    std::string cacheKey() const;

    friend bool operator==(const OriginalJPEGSource &, const OriginalJPEGSource &) = default;
};

// "jpg" or "jpeg" in any letter case.
bool isSupportedJPEGExtension(std::string_view extension);

// The root as the source records it: dot segments and trailing separators
// removed, from the text alone.
std::filesystem::path standardizedRootPath(const std::filesystem::path &root);

} // namespace quillmere

template <>
struct std::hash<quillmere::OriginalJPEGSource> {
    std::size_t operator()(const quillmere::OriginalJPEGSource &source) const noexcept;
};
