#pragma once

#include "quillmere/rawkit/RAWDistributionResources.h"

#include <span>

namespace quillmere::rawkit::detail {

using ResourceError = RAWDistributionResources::ResourceError;

/// share/quillmere/rawkit beside the folder that holds the loaded library.
std::optional<std::filesystem::path> resourceFolder();

std::expected<std::string, ResourceError> documentIn(const std::optional<std::filesystem::path> &noticesFolder,
                                                     std::string_view name);

inline constexpr std::int64_t archiveByteLimit = 16 * 1024 * 1024;

std::expected<std::vector<std::uint8_t>, ResourceError> readVerifiedArchive(const std::filesystem::path &archive,
                                                                            std::string_view expectedSHA256);

std::string sha256Hex(std::span<const std::uint8_t> digest);

} // namespace quillmere::rawkit::detail
