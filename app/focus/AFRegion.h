#pragma once

#include "catalogue/ValueSets.h"
#include "focus/ExifToolService.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

// Where the camera focused: a box in the pixel grid of the photograph as
// recorded (before its orientation is applied), origin top-left, y down.
struct AFRegion {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::int64_t imageWidth = 0;
    std::int64_t imageHeight = 0;
    FocusConfidence confidence = FocusConfidence::precise;
    FocusSource source = FocusSource::exiftool;
    std::optional<std::string> cameraMake;
    std::optional<std::string> cameraModel;
    std::optional<std::string> afMode;

    // Reads a tag dictionary (ExifTool's, or one built from Sony maker notes):
    // the AF area box first, then the focus location, then the focus pixel;
    // a point without a size gets the default square. Always precise and
    // from exiftool; a caller that read otherwise overwrites both.
    static std::optional<AFRegion> parse(const TagDictionary &tags);

    // The region when its box lies wholly inside its grid, else none.
    static std::optional<AFRegion> validated(std::optional<AFRegion> region);

    // Floating fields compare as numbers, so a NaN field is never equal.
    friend bool operator==(const AFRegion &, const AFRegion &) = default;
};

// The grid the tags describe: the width and height keys, else
// "Composite:ImageSize" written as digits, "x", digits.
std::optional<std::pair<std::int64_t, std::int64_t>> exifImageSize(const TagDictionary &tags);

// A pixel size written as "6000x4000": the text cut at every lower-case "x",
// the pieces that are whole decimal integers (an optional sign, then digits
// only) kept, and exactly two of at least 1 left.
std::optional<std::pair<std::int64_t, std::int64_t>> parsePixelSize(std::string_view text);

// The pieces of a text between spaces and commas, empty ones dropped.
std::vector<std::string> splitNumberList(std::string_view text);

// The numbers when they form a usable frame within the reference frame.
std::optional<std::vector<double>> validFocusFrameSize(const std::vector<double> &numbers, double referenceWidth,
                                                       double referenceHeight);

// The side of the square given to a point without a size: 6 % of the image
// width, within 160 to 800 pixels.
double defaultFocusBoxSide(double imageWidth);

} // namespace quillmere
