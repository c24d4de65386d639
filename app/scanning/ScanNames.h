#pragma once

#include "scanning/FileScanner.h"

#include <QString>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// What the scan makes of the bytes of file names: their validity as text,
// extensions, stems and the pairing keys built from them.

// True when bytes are well-formed UTF-8: no stray or missing continuation
// byte, overlong form, surrogate or value beyond U+10FFFF. Only such a name
// can be catalogue text.
bool isValidUTF8(std::string_view bytes);

// The text of a name or path for people to read: valid UTF-8 as it is, and
// each byte that is not part of it as "\xHH" (two upper-case hex digits), so
// that a name the catalogue cannot hold is still shown exactly.
QString escapedText(std::string_view bytes);

// "IMG_1.CR2" -> "IMG_1"; a name without a dot (or only a leading one) is its own stem.
std::string_view stemOf(std::string_view name);

// The lower-cased extension of a file name, "" when it has none.
QString extensionOf(std::string_view name);

// The pairing key: standardParent, "|", stem.
std::string keyFor(const std::string &standardParent, std::string_view stem);

// The wanted sidecar names of name in order: base.xmp, name.xmp, base.XMP, name.XMP.
std::array<std::string, 4> wantedSidecarNames(const std::string &name);

// The sidecar in index of the file name in folder: a wanted name first, in
// order, then the first of any other spelling; none when there is none.
std::optional<std::filesystem::path> sidecarIn(const std::string &folder, const std::string &name,
                                               const SidecarIndex &index);

} // namespace quillmere
