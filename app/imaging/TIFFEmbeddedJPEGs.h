#pragma once

// The JPEG renderings a TIFF-structured file carries, found from the
// JPEGInterchangeFormat and JPEGInterchangeFormatLength entries of every
// directory a bounded walk reaches. Only the directories are read here; the
// JPEG bytes are left where they lie for the caller to read.

#include "imaging/TIFFReader.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quillmere::tiff {

inline constexpr std::uint16_t tagJPEGInterchangeFormat = 513;
inline constexpr std::uint16_t tagJPEGInterchangeFormatLength = 514;

struct EmbeddedJPEG {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // The directory's own Orientation, else the first directory's.
    std::optional<int> orientation;

    bool operator==(const EmbeddedJPEG &) const = default;
};

struct EmbeddedJPEGLimits {
    WalkLimits walk;
    std::uint32_t minLength = 4;          // shorter ranges cannot hold a JPEG
    std::uint32_t maxLength = UINT32_MAX; // longer ranges are passed over
};

// Every JPEG range in the order the walk finds it, each lying wholly inside
// the file and of a length within the limits. `stop` is asked as the walk
// goes (see walkDirectories); a walk it ends gives none.
std::vector<EmbeddedJPEG> embeddedJPEGs(const Reader &reader, const EmbeddedJPEGLimits &limits,
                                        const std::function<bool()> &stop = {});

} // namespace quillmere::tiff
