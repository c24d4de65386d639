#pragma once

// How a sidecar's name is read, in one place for the sidecar index, the sync
// run and the backup restore, so that all three pair the same sidecar with
// the same photograph.

#include <string_view>

namespace quillmere {

// The name without its last extension. A name without a dot, or whose only
// dot leads it (".xmp"), is its own stem.
std::string_view sidecarStemOf(std::string_view name);

// The name has a stem and ends in ".xmp" in any letter case.
bool hasXMPExtension(std::string_view name);

} // namespace quillmere
