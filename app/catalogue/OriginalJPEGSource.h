#pragma once

#include "catalogue/Timestamp.h"
#include "files/ProjectServiceError.h"
#include "files/SourceFileIdentity.h"
#include "platform/PosixError.h"

#include <QSet>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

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

    // Why the file on disk may not be decoded for this source: a path refusal,
    // a system error, or a file that is not (or no longer) the recorded one.
    using ValidationError = std::variant<ProjectServiceError, PosixError, FileReadError>;

    // The file to decode, after proving that it lies inside the root, has a
    // JPEG extension, and still has the recorded size, modification time
    // (within 1 ms) and fingerprint. Reads samples of the file, so it blocks.
    [[nodiscard]] std::expected<std::filesystem::path, ValidationError> validatedPath() const;

    friend bool operator==(const OriginalJPEGSource &, const OriginalJPEGSource &) = default;
};

// The JPEG file extensions, lower case without the dot; test a lower-cased
// extension.
const QSet<QString> &supportedJPEGExtensions();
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
