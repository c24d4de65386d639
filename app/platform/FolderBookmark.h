#pragma once

#include "platform/PosixError.h"

#include <QByteArray>

#include <expected>
#include <filesystem>

namespace quillmere {

// A durable reference to a folder the user chose: its path together with the
// device and inode it had when the reference was made. There is no sandbox on
// Linux, so the reference grants nothing; it only lets a later launch tell
// whether the folder at that path is still the same folder.
namespace FolderBookmark {

struct Resolved {
    std::filesystem::path path; // the path the reference was made from
    bool isStale = false;       // something else is now at that path
};

// The reference to the folder at path (the path is kept as given, standardised).
// Fails with the system's error when the folder cannot be examined, ENOTDIR
// when it is not a folder.
[[nodiscard]] std::expected<QByteArray, PosixError> create(const std::filesystem::path &folder);

// Reads a reference back. Damaged data fails with EINVAL; a folder that is
// gone fails with the system's error for its path (ENOENT for a drive that is
// not connected).
[[nodiscard]] std::expected<Resolved, PosixError> resolve(const QByteArray &data);

} // namespace FolderBookmark

} // namespace quillmere
