/*
 * Finds the last dot by hand and returns views into the caller's string, so a stem must not
 * outlive the name it came from.
 */
#include "sync/XMPSidecarNames.h"

namespace quillmere {

std::string_view sidecarStemOf(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

bool hasXMPExtension(std::string_view name)
{
    const auto dot = name.rfind('.');
    // Text is needed on both sides of the dot: ".xmp" and "a." are refused, "a.jpg.XMP" passes.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return false;
    const std::string_view extension = name.substr(dot + 1);
    constexpr std::string_view xmp = "xmp";
    if (extension.size() != xmp.size())
        return false;
    for (std::size_t i = 0; i < xmp.size(); ++i) {
        const char c = extension[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != xmp[i])
            return false;
    }
    return true;
}

} // namespace quillmere
