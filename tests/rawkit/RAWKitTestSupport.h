/*
 * Builds the byte streams a worker would send and the shell scripts that stand in for one. A
 * header struct is filled with values, turned into one line of JSON, and joined by workerOutput()
 * to a line feed and pixel bytes. The JSON is pasted together without escaping or checks, so a
 * test can describe an image that contradicts itself or the request.
 */
#pragma once

// Worker output and fake workers for the library's tests.

#include "quillmere/rawkit/RAWRenderer.h"

#include "fixtures/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmere::rawkit::testing {

// The defaults agree with each other: 6000 by 4000 fitted to a long edge of 3840 gives a height of
// 4000 * 3840 / 6000 = 2560. A test that changes one size must adjust the others unless it wants a
// mismatch.
struct PreviewHeader {
    int width = 3840;
    int height = 2560;
    int nativeWidth = 6000;
    int nativeHeight = 4000;
    int orientation = 1;
    int longEdge = 3840;
    int version = 2;
    std::string decoder = RAWRenderer::decoderName();
};

inline std::string previewHeaderJson(const PreviewHeader &h)
{
    return "{\"version\":" + std::to_string(h.version) + ",\"decoder\":\"" + h.decoder
        + "\",\"width\":" + std::to_string(h.width) + ",\"height\":" + std::to_string(h.height)
        + ",\"nativeWidth\":" + std::to_string(h.nativeWidth) + ",\"nativeHeight\":" + std::to_string(h.nativeHeight)
        + ",\"orientation\":" + std::to_string(h.orientation) + ",\"longEdge\":" + std::to_string(h.longEdge) + "}";
}

struct FocusHeader {
    int width = 64;
    int height = 64;
    int nativeWidth = 600;
    int nativeHeight = 400;
    int cropX = 10;
    int cropY = 20;
    int orientation = 1;
    bool hasAF = true;
    // Kept as text and written unquoted, so the digits reach the JSON exactly as typed, with no
    // rounding by a number formatter.
    std::string afX = "0.25";
    std::string afY = "0.25";
    std::string afWidth = "0.5";
    std::string afHeight = "0.5";
    int version = 1;
    std::string decoder = RAWRenderer::decoderName();
};

inline std::string focusHeaderJson(const FocusHeader &h)
{
    return "{\"version\":" + std::to_string(h.version) + ",\"decoder\":\"" + h.decoder
        + "\",\"width\":" + std::to_string(h.width) + ",\"height\":" + std::to_string(h.height)
        + ",\"nativeWidth\":" + std::to_string(h.nativeWidth) + ",\"nativeHeight\":" + std::to_string(h.nativeHeight)
        + ",\"cropX\":" + std::to_string(h.cropX) + ",\"cropY\":" + std::to_string(h.cropY)
        + ",\"orientation\":" + std::to_string(h.orientation) + ",\"hasAF\":" + (h.hasAF ? "true" : "false")
        + ",\"afX\":" + h.afX + ",\"afY\":" + h.afY + ",\"afWidth\":" + h.afWidth + ",\"afHeight\":" + h.afHeight + "}";
}

// The header, a line feed, then `pixelBytes` bytes of a recognisable pattern.
inline std::vector<std::uint8_t> workerOutput(const std::string &header, std::size_t pixelBytes)
{
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.push_back('\n');
    // The cast keeps the low eight bits: the bytes run 3, 10, 17 up to 255 at index 36, then wrap
    // to 6.
    for (std::size_t i = 0; i < pixelBytes; ++i)
        out.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    return out;
}

inline std::string asString(const std::vector<std::uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Writes an executable shell script. Scripts end in `exec` where something
// long-running follows, so no grandchild keeps the worker's pipes open.
inline std::filesystem::path writeScript(const std::filesystem::path &path, const std::string &body)
{
    quillmere::testing::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

} // namespace quillmere::rawkit::testing
