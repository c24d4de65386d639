#pragma once

#include "catalogue/OriginalJPEGSource.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// What a view asks the image cache for: the preview files of one photograph
// in the caller's order of preference (kept exactly as given), whether the
// largest decodable one is wanted, and for a JPEG-only photograph its
// original file, from which the full image then comes.
struct PreviewImageRequest {
    std::vector<std::string> paths;
    bool preferLargest = false;
    std::optional<OriginalJPEGSource> originalJPEG;

    // The text the cache records the request's answer under. Every path is
    // preceded by its length in UTF-8 bytes, so paths with colons in them
    // never run together into another request's key.
    std::string cacheKey() const;

    friend bool operator==(const PreviewImageRequest &, const PreviewImageRequest &) = default;
};

// The positions to prefetch around the current one, favouring the direction
// of the last move (negative: backwards; zero or more: forwards): 5 at most,
// or 11 when wide. Empty when the current index is outside the list.
std::vector<std::int64_t> neighbourPrefetchIndices(std::int64_t count, std::int64_t current, std::int64_t direction,
                                                   bool wide);

// The grid cells to prefetch thumbnails for, at most 96: the lowest visible
// ones, then up to 12 cells after and before them alternately; with nothing
// visible, the current cell and up to 24 on each side.
std::vector<std::int64_t> gridPrefetchIndices(std::int64_t count, std::int64_t current,
                                              const std::vector<std::int64_t> &visible);

} // namespace quillmere

template <>
struct std::hash<quillmere::PreviewImageRequest> {
    std::size_t operator()(const quillmere::PreviewImageRequest &request) const noexcept;
};
