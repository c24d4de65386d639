#pragma once

#include "platform/PosixError.h"

#include <QByteArray>
#include <QString>

#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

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

// The user has to choose the folder again: its stored reference is absent,
// stale, or now leads to another folder.
struct Failure {
    enum class Code { reselect };
    Code code = Code::reselect;

    static Failure reselect() { return Failure{Code::reselect}; }
    QString message() const;
    friend bool operator==(const Failure &, const Failure &) = default;
};

// Errors of checking a stored reference: reselect, or the system's error when
// the reference cannot be read back at all.
using CheckError = std::variant<Failure, PosixError>;

// Whether a stored reference still leads to expectedPath, compared as bytes
// after standardising the folder it leads to and resolving its links. An
// absent or stale reference, or one now leading elsewhere, is reselect.
[[nodiscard]] std::expected<void, CheckError> check(const std::optional<QByteArray> &bookmark,
                                                    const std::filesystem::path &expectedPath);

} // namespace FolderBookmark

} // namespace quillmere
