#pragma once

#include "quillmere/rawkit/RAWDistributionResources.h"
#include "quillmere/rawkit/RAWKitExport.h"

#include <span>

namespace quillmere::rawkit::detail {

using ResourceError = RAWDistributionResources::ResourceError;

// share/quillmere/rawkit beside the folder that holds the loaded library.
std::optional<std::filesystem::path> resourceFolder();

// These two are exported, though not part of the public headers, for the
// application's notices tests, which point them at files of their own and
// reach the library only through its shared object.
QUILLMERE_RAWKIT_EXPORT std::expected<std::string, ResourceError>
documentIn(const std::optional<std::filesystem::path> &noticesFolder, std::string_view name);

inline constexpr std::int64_t archiveByteLimit = 16 * 1024 * 1024;

QUILLMERE_RAWKIT_EXPORT std::expected<std::vector<std::uint8_t>, ResourceError>
readVerifiedArchive(const std::filesystem::path &archive, std::string_view expectedSHA256);

std::string sha256Hex(std::span<const std::uint8_t> digest);

} // namespace quillmere::rawkit::detail
