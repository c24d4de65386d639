#pragma once

#include <QString>

#include <cerrno>
#include <filesystem>

namespace quillmere {

// A failure of a system file call, carrying its errno and the path it concerned.
// Codes the C library cannot name (not a POSIX code) are kept as EIO, so callers
// only ever meet codes they can reason about.
struct PosixError {
    int code = EIO;
    std::filesystem::path path;

    // Builds the error from an errno value; unknown values become EIO.
    static PosixError fromErrno(int errnoValue, std::filesystem::path path = {});
    // The same, from the thread's current errno.
    static PosixError current(const std::filesystem::path &path = {});

    // "ENOENT" and the like.
    QString codeName() const;
    // "No such file or directory (ENOENT): /the/path"
    QString message() const;

    friend bool operator==(const PosixError &, const PosixError &) = default;
};

// True when the C library knows errnoValue as an error code.
bool isKnownErrno(int errnoValue);

// The path as the user should read it: its bytes as UTF-8, without a trailing "/".
QString displayPath(const std::filesystem::path &path);

} // namespace quillmere
