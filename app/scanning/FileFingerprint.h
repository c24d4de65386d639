#pragma once

#include "scanning/FileScanner.h"

#include <expected>
#include <functional>
#include <string_view>

namespace quillmere {

// Fingerprints the entry name of the open folder dirfd (AT_FDCWD with a path
// works too) without following a link: only a regular file is ever opened,
// and it must be unchanged, under the same name, once its samples are read.
// file is the path that errors name. afterSamples runs once the samples are
// read, before the file is looked at again. listedRegular says a folder
// listing has just classified the entry as a regular file, which then stands
// in for the look before opening. Safe to call from several threads at once.
[[nodiscard]] std::expected<SourceFileIdentity, FileScanner::IdentityError>
identityAt(int dirfd, const char *name, std::string_view file,
           const std::function<std::expected<void, FileScanner::IdentityError>()> &afterSamples,
           bool listedRegular = false);

} // namespace quillmere
