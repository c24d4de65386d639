/*
 * Supplies the LibRaw version strings, built once from the build configuration, and the number
 * format used for worker arguments and diagnostics.
 */
#include "RAWKitInternal.h"

#include "RAWKitBuildConfig.h"

#include <charconv>
#include <cmath>

namespace quillmere::rawkit::detail {

const std::string &decoderName()
{
    static const std::string name = std::string("LibRaw ") + buildconfig::librawVersionText;
    return name;
}

const std::string &cacheVersion()
{
    // Part of cache keys, so a different tag no longer matches entries stored under the old one.
    static const std::string tag = std::string("libraw-") + buildconfig::librawVersion + "-focus-v1-srgb-ahd";
    return tag;
}

const std::string &librawVersion()
{
    static const std::string version = buildconfig::librawVersion;
    return version;
}

std::string decimalText(double value)
{
    // Handled before the general path, which would otherwise append ".0" to "nan" and "inf".
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Whole numbers come out of to_chars() bare, so 2 becomes "2.0"; 0.25 and 1e-05 stay as they
    // are.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace quillmere::rawkit::detail
