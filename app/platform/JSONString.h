#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Appends `text` as a JSON string the way the platform's JSON encoder writes
// it by default: quotation mark, backslash, solidus and control characters
// escaped, everything else as the UTF-8 it is. The files that carry these
// strings (RAW crop cache keys, diagnostics logs) are compared byte for byte.
void appendJSONString(std::string &out, std::string_view text);

} // namespace quillmere
