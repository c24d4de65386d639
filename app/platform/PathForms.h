#pragma once

#include <filesystem>

namespace quillmere {

// The two forms in which paths are compared before any file access. Both work
// on the path's bytes: nothing is Unicode-normalised and no prefix is rewritten,
// so two paths are the same only when their bytes are.

// The absolute path with "." and ".." components and repeated or trailing
// separators removed, worked out from the text alone (the disk is not read).
// ".." above "/" stays at "/". A relative path is tidied the same way and
// stays relative.
std::filesystem::path standardizedPath(const std::filesystem::path &path);

// The standardised path with every symbolic link in its existing part replaced
// by the link's target (a dangling link too); the part that does not exist is
// kept as written. A link loop stops being followed after 40 links.
std::filesystem::path resolvingSymlinksInPath(const std::filesystem::path &path);

// "/" for the root folder itself, otherwise the path followed by "/": the text
// that every path strictly below it begins with.
std::string descendantPrefix(const std::filesystem::path &standardizedRoot);

} // namespace quillmere
