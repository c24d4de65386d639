#pragma once

#include "quillmere/rawkit/RAWDiagnosticEvent.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace quillmere::rawkit {

// A rectangle in fractions of an image's width and height, origin top left.
struct RAWRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const RAWRect &, const RAWRect &) = default;
};

// Receives every diagnostic event of one render. Called from whichever
// thread runs the render, so it must be safe on any thread.
using RAWDiagnosticHandler = std::function<void(const RAWDiagnosticEvent &)>;

// A whole-image preview of a given long edge.
struct RAWPreviewRequest {
    std::filesystem::path sourcePath; ///< absolute path of the RAW file
    // The RAW file already open for reading, as the caller reached it (through
    // the shoot it holds open); the worker reads this, and sourcePath then only
    // names it. Below zero: the renderer opens sourcePath itself. Stays owned
    // by the caller.
    int sourceDescriptor = -1;
    int longEdge = 0;                ///< wanted long edge, 32 to 12,000 pixels
    std::optional<int> orientation;  ///< EXIF orientation 1 to 8; absent: the file's own
    RAWDiagnosticHandler diagnostic; ///< optional
};

// A full-resolution crop around a focus region.
struct RAWFocusRequest {
    std::filesystem::path sourcePath; ///< absolute path of the RAW file
    int sourceDescriptor = -1;        ///< as in RAWPreviewRequest
    // The focus region in fractions of the image as stored (before the
    // orientation is applied); absent: the crop is centred on the image.
    std::optional<RAWRect> region;
    int orientation = 1;             ///< EXIF orientation 1 to 8
    int cropEdge = 0;                ///< wanted crop side, 32 to 2,048 pixels
    RAWDiagnosticHandler diagnostic; ///< optional
};

} // namespace quillmere::rawkit
