/*
 * Turns the text tags of a photograph into one focus rectangle in image pixels. Parsing needs the
 * image size first, then tries the AF area, the focus location and the focus pixel in that order,
 * and the first box that passes the shared acceptance check wins. A rejected box counts like a
 * missing one, so the next source still gets its turn. The separate validation takes a finished
 * region and refuses it rather than adjusting it.
 */
#include "focus/AFRegion.h"

#include <array>
#include <charconv>
#include <cmath>

namespace quillmere {

namespace {

constexpr std::array<std::string_view, 3> imageWidthKeys = {"EXIF:ExifImageWidth", "File:ImageWidth",
                                                            "EXIF:ImageWidth"};
constexpr std::array<std::string_view, 3> imageHeightKeys = {"EXIF:ExifImageHeight", "File:ImageHeight",
                                                             "EXIF:ImageHeight"};
constexpr std::array<std::string_view, 1> imageSizeKeys = {"Composite:ImageSize"};
constexpr std::array<std::string_view, 2> makeKeys = {"EXIF:Make", "MakerNotes:Make"};
constexpr std::array<std::string_view, 2> modelKeys = {"EXIF:Model", "MakerNotes:Model"};
constexpr std::array<std::string_view, 2> afModeKeys = {"MakerNotes:AFAreaMode", "Composite:AFAreaMode"};
constexpr std::array<std::string_view, 1> areaXKeys = {"Composite:AFAreaXPosition"};
constexpr std::array<std::string_view, 1> areaYKeys = {"Composite:AFAreaYPosition"};
constexpr std::array<std::string_view, 1> areaWidthKeys = {"Composite:AFAreaWidth"};
constexpr std::array<std::string_view, 1> areaHeightKeys = {"Composite:AFAreaHeight"};
constexpr std::array<std::string_view, 1> focusLocationKeys = {"MakerNotes:FocusLocation"};
constexpr std::array<std::string_view, 1> focusFrameSizeKeys = {"MakerNotes:FocusFrameSize"};
constexpr std::array<std::string_view, 1> focusPixelKeys = {"MakerNotes:FocusPixel"};

// The largest 64-bit integer has no exact double, so the limit is the power of two just above it,
// compared with a strict less-than.
constexpr double twoToThe63 = 9223372036854775808.0;

// A whole decimal integer: an optional sign, then digits only, in 64 bits.
std::optional<std::int64_t> parseWholeInteger(std::string_view text)
{
    // from_chars takes a minus but not a plus, so the plus is removed here; the next check then
    // refuses "+-5", which would otherwise read as -5.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus)
        text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    // Overflow sets the error code, and leftover text such as the blank in "12 " leaves stop short
    // of the end; both give nothing.
    if (ec != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::vector<double> numberList(std::string_view text)
{
    // Pieces that don't parse are dropped, so positions in the result count only the numbers that
    // did.
    std::vector<double> numbers;
    for (const std::string &piece : splitNumberList(text))
        if (auto number = parseWholeDouble(piece))
            numbers.push_back(*number);
    return numbers;
}

std::optional<std::vector<double>> numbersOf(const TagDictionary &tags, std::span<const std::string_view> keys)
{
    // No text gives nullopt, while text without a usable number gives an empty list; callers
    // therefore check the length too.
    auto text = firstExifString(tags, keys);
    if (!text)
        return std::nullopt;
    return numberList(*text);
}

// x and y are the top left corner, not the centre the tags give.
struct Box {
    double x, y, w, h;
};

} // namespace

std::vector<std::string> splitNumberList(std::string_view text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // A run of separators adds no empty piece: "10, 20" gives "10" and "20". At the end of the
    // text, end becomes its size and start goes one past it, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(" ,", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::optional<std::pair<std::int64_t, std::int64_t>> exifImageSize(const TagDictionary &tags)
{
    const auto width = firstExifNumber(tags, imageWidthKeys);
    const auto height = firstExifNumber(tags, imageHeightKeys);
    // Converting a double outside the 64-bit range is undefined, so the bounds come before the
    // casts. NaN fails the comparisons and falls through to the size text.
    if (width && height && *width > 0 && *height > 0 && *width < twoToThe63 && *height < twoToThe63)
        return std::pair{static_cast<std::int64_t>(*width), static_cast<std::int64_t>(*height)};

    const auto size = firstExifString(tags, imageSizeKeys);
    if (!size)
        return std::nullopt;
    return parsePixelSize(*size);
}

std::optional<std::pair<std::int64_t, std::int64_t>> parsePixelSize(std::string_view text)
{
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('x', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start) {
            if (auto number = parseWholeInteger(text.substr(start, end - start)))
                numbers.push_back(*number);
        }
        start = end + 1;
    }
    // Exactly two whole numbers of at least 1 must remain: "6000x4000" passes, while "6000x4000x3"
    // and "6000 x 4000" fail, the latter because its blanks spoil both numbers.
    if (numbers.size() == 2 && numbers[0] >= 1 && numbers[1] >= 1)
        return std::pair{numbers[0], numbers[1]};
    return std::nullopt;
}

std::optional<std::vector<double>> validFocusFrameSize(const std::vector<double> &numbers, double referenceWidth,
                                                       double referenceHeight)
{
    if (numbers.size() != 3)
        return std::nullopt;
    for (double n : numbers)
        if (!std::isfinite(n))
            return std::nullopt;
    // The third number must only be non-zero; callers use the first two. The frame may not exceed
    // its reference, and a NaN reference fails the comparison.
    if (numbers[0] > 0 && numbers[1] > 0 && numbers[2] != 0 && numbers[0] <= referenceWidth
        && numbers[1] <= referenceHeight)
        return numbers;
    return std::nullopt;
}

double defaultFocusBoxSide(double imageWidth)
{
    // Six percent of the width, held between 160 and 800: 6000 gives 360, 2000 gives 160 instead
    // of 120, and 20000 gives 800 instead of 1200.
    double side = 0.06 * imageWidth;
    if (side >= 800)
        side = 800;
    if (side <= 160)
        side = 160;
    return side;
}

std::optional<AFRegion> AFRegion::parse(const TagDictionary &tags)
{
    const auto size = exifImageSize(tags);
    if (!size)
        return std::nullopt;
    const double W = static_cast<double>(size->first);
    const double H = static_cast<double>(size->second);
    const double M = defaultFocusBoxSide(W);
    const double mx = 0.1 * W;
    const double my = 0.1 * H;

    // The box when it may stand for the focus point, pulled into the image.
    const auto accept = [&](Box box) -> std::optional<Box> {
        if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.w) || !std::isfinite(box.h))
            return std::nullopt;
        if (!(W > 0 && H > 0 && box.w > 0 && box.h > 0 && box.w <= W && box.h <= H))
            return std::nullopt;
        // The box may lie wholly outside by up to a tenth of the image. With W 6000 and a width of
        // 360, x may run from -960 to 6600.
        if (!(-box.w - mx <= box.x && box.x <= W + mx && -box.h - my <= box.y && box.y <= H + my))
            return std::nullopt;
        // Since the box is no larger than the image, pulling it back from the far edge and then up
        // to 0 leaves it fully inside: x 6500 becomes 5640, and -900 becomes 0.
        box.x = std::min(box.x, W - box.w);
        if (box.x < 0)
            box.x = 0;
        box.y = std::min(box.y, H - box.h);
        if (box.y < 0)
            box.y = 0;
        return box;
    };

    std::optional<Box> found;
    // The AF area: a centre, with a size or the default square.
    const auto xc = firstExifNumber(tags, areaXKeys);
    const auto yc = firstExifNumber(tags, areaYKeys);
    if (xc && yc) {
        // Width and height fall back to the default separately. The centre becomes a corner: 3000,
        // 2000 with size 400 by 300 starts at 2800, 1850.
        const double w = firstExifNumber(tags, areaWidthKeys).value_or(M);
        const double h = firstExifNumber(tags, areaHeightKeys).value_or(M);
        found = accept({*xc - w / 2, *yc - h / 2, w, h});
    }
    // The focus location: a point in a reference frame, with a frame size
    // in the same frame or the default square.
    if (!found) {
        if (auto location = numbersOf(tags, focusLocationKeys); location && location->size() >= 4) {
            const double rw = (*location)[0];
            const double rh = (*location)[1];
            const double px = (*location)[2];
            const double py = (*location)[3];
            // Scales reference units to image pixels: a reference width of 3000 in a 6000 pixel
            // image gives 2. A NaN or anything below 1 counts as 1, which avoids dividing by zero.
            const double sx = W / (std::isnan(rw) ? 1 : std::max(rw, 1.0));
            const double sy = H / (std::isnan(rh) ? 1 : std::max(rh, 1.0));
            double w = M;
            double h = M;
            if (auto frameNumbers = numbersOf(tags, focusFrameSizeKeys)) {
                // The frame is checked against the unscaled reference, in its own units, and only
                // then scaled. If it is refused, the default square stays.
                if (auto frame = validFocusFrameSize(*frameNumbers, rw, rh)) {
                    w = (*frame)[0] * sx;
                    h = (*frame)[1] * sy;
                }
            }
            found = accept({px * sx - w / 2, py * sy - h / 2, w, h});
        }
    }
    // The focus pixel: a point in the image's own pixels.
    if (!found) {
        if (auto pixel = numbersOf(tags, focusPixelKeys); pixel && pixel->size() >= 2)
            found = accept({(*pixel)[0] - M / 2, (*pixel)[1] - M / 2, M, M});
    }
    if (!found)
        return std::nullopt;

    AFRegion region;
    region.x = found->x;
    region.y = found->y;
    region.width = found->w;
    region.height = found->h;
    region.imageWidth = size->first;
    region.imageHeight = size->second;
    region.confidence = FocusConfidence::precise;
    region.source = FocusSource::exiftool;
    // These three only describe the region; a missing tag doesn't make parsing fail.
    region.cameraMake = firstExifString(tags, makeKeys);
    region.cameraModel = firstExifString(tags, modelKeys);
    region.afMode = firstExifString(tags, afModeKeys);
    return region;
}

std::optional<AFRegion> AFRegion::validated(std::optional<AFRegion> region)
{
    if (!region)
        return std::nullopt;
    const AFRegion &r = *region;
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
        return std::nullopt;
    const double W = static_cast<double>(r.imageWidth);
    const double H = static_cast<double>(r.imageHeight);
    // Unlike parsing, this allows no margin and moves nothing: with an image width of 6000 and a
    // region width of 360, x may be at most 5640.
    if (r.imageWidth > 0 && r.imageHeight > 0 && 0 <= r.x && 0 <= r.y && r.x <= W - r.width && r.y <= H - r.height
        && r.width <= W && r.height <= H && r.width > 0 && r.height > 0)
        return region;
    return std::nullopt;
}

} // namespace quillmere
