#pragma once

#include "platform/PosixError.h"

#include <QStringList>

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmere {

// Directory work that nobody can redirect: every step opens without following
// a symbolic link and checks that the descriptor held is the directory found at
// the path. Failures are PosixError; EINVAL for a refused argument, ESTALE for a
// directory that is not the one expected.

// The standardised path of a folder (no prefix is rewritten on Linux).
std::filesystem::path canonicalDirectoryPath(const std::filesystem::path &path);

// Opens a directory whose last path element is not a link; the caller closes
// the descriptor. ESTALE when the path and the opened directory differ.
[[nodiscard]] std::expected<int, PosixError> openDirectoryNoFollow(const std::filesystem::path &path);

// ESTALE unless both descriptors are the same directory.
[[nodiscard]] std::expected<void, PosixError> requireSameDirectory(int a, int b);

// The names in the directory open at dir, without "." and ".." and those
// skip refuses, in the order the directory gives them. It reads through a
// descriptor of its own, so dir's position and life are untouched. EFBIG as
// soon as stopAt names are kept: a folder somebody else fills is never read
// without end.
[[nodiscard]] std::expected<std::vector<std::string>, PosixError>
listDirectoryNames(int dir, std::size_t stopAt, const std::function<bool(const char *name)> &skip = {});

// Checks the arguments of withNoFollowDirectory, creates and walks the chain,
// and returns the open descriptor of its last folder (the caller closes it).
[[nodiscard]] std::expected<int, PosixError> openNoFollowChain(const std::filesystem::path &base,
                                                               const QStringList &components, bool createBase,
                                                               bool createComponents);

// Walks components (at most 32 plain names) below base without following a
// link, creating missing ones (mode 0700) when createComponents is set, and
// runs body with the last folder's descriptor, which is closed afterwards.
// body returns std::expected<T, E> where E can be made from a PosixError;
// withNoFollowDirectory returns the same type.
template <class Body>
auto withNoFollowDirectory(const std::filesystem::path &base, const QStringList &components, bool createBase,
                           bool createComponents, Body &&body) -> std::invoke_result_t<Body, int>
{
    using Result = std::invoke_result_t<Body, int>;
    using Error = typename Result::error_type;
    auto opened = openNoFollowChain(base, components, createBase, createComponents);
    if (!opened)
        return Result(std::unexpect, Error(opened.error()));
    const int descriptor = *opened;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{descriptor};
    return std::forward<Body>(body)(descriptor);
}

} // namespace quillmere
