#pragma once

#include <filesystem>
#include <memory>

namespace Exiv2 {
class Image;
}

namespace quillmere {

// An Exiv2 image over a file the caller has already opened: Exiv2 reads the
// very file behind fd (which stays the caller's to close), through one
// buffered descriptor instead of opening a path again at each of its steps.
// Metadata is not read yet. Null when Exiv2 does not know the file's type;
// Exiv2's own errors are thrown as it throws them.
std::unique_ptr<Exiv2::Image> openExiv2Image(int fd, const std::filesystem::path &path);

} // namespace quillmere
