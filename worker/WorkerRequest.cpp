/*
 * Turns the worker's command line into a WorkerRequest or the kind of check that refused it. The
 * mode is matched first, since the limits on edge, orientation and region depend on it. All six
 * numbers are then parsed before any range is tested, and the request's numeric fields are filled
 * only after every check has passed.
 */
#include "WorkerRequest.h"

#include "WorkerLimits.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quillmere::worker {

namespace {

constexpr std::string_view previewModeName = "preview-v1";
constexpr std::string_view focusModeName = "focus-v1";

bool isWholeNumberIn(double value, int low, int high) noexcept
{
    return value >= low && value <= high && std::floor(value) == value;
}

} // namespace

std::string_view toString(RequestError error) noexcept
{
    switch (error) {
    case RequestError::protocol: return "Protocol";
    case RequestError::arguments: return "Arguments";
    }
    // Reached only by a value outside the enumerators.
    return "Arguments";
}

std::expected<double, RequestError> parseFiniteNumber(const char *text) noexcept
{
    if (text == nullptr)
        return std::unexpected(RequestError::arguments);
    char *end = nullptr;
    // Overflow to infinity is caught by the finiteness test; underflow to a
    // tiny or zero value is still a number that was given.
    const double value = std::strtod(text, &end);
    // end == text means no digits were read, as with ""; a leftover character refuses "12px" and
    // also "12 ".
    if (end == text || *end != '\0' || !std::isfinite(value))
        return std::unexpected(RequestError::arguments);
    return value;
}

std::expected<WorkerRequest, RequestError> parseWorkerRequest(int argc, const char *const *argv) noexcept
{
    // Program name, mode and six numbers make 8.
    if (argc != 8 || argv == nullptr || argv[1] == nullptr)
        return std::unexpected(RequestError::protocol);
    WorkerRequest request;
    const std::string_view mode{argv[1]};
    if (mode == previewModeName)
        request.mode = WorkerMode::preview;
    else if (mode == focusModeName)
        request.mode = WorkerMode::focus;
    else
        return std::unexpected(RequestError::protocol);

    double numbers[6] = {};
    for (int i = 0; i < 6; ++i) {
        const auto number = parseFiniteNumber(argv[2 + i]);
        if (!number)
            return std::unexpected(number.error());
        numbers[i] = *number;
    }
    const double x = numbers[0], y = numbers[1], width = numbers[2], height = numbers[3];
    const double edge = numbers[4], orientation = numbers[5];

    if (!(x >= 0 && y >= 0 && width >= 0 && height >= 0))
        return std::unexpected(RequestError::arguments);
    // The region is in fractions of a whole: x 0.75 with width 0.5 reaches 1.25 and is refused.
    if (!(x + width <= 1.0 && y + height <= 1.0))
        return std::unexpected(RequestError::arguments);
    // A zero size means no region, so both sides must be zero or neither.
    if ((width == 0) != (height == 0))
        return std::unexpected(RequestError::arguments);

    const bool focus = request.mode == WorkerMode::focus;
    if (!isWholeNumberIn(edge, RAWMinimumEdge, focus ? RAWCropEdgeLimit : RAWEdgeLimit))
        return std::unexpected(RequestError::arguments);
    if (!isWholeNumberIn(orientation, focus ? 1 : 0, 8))
        return std::unexpected(RequestError::arguments);
    // Preview takes no region, yet its four zeros must still be passed.
    if (!focus && !(x == 0 && y == 0 && width == 0 && height == 0))
        return std::unexpected(RequestError::arguments);

    request.regionX = x;
    request.regionY = y;
    request.regionWidth = width;
    request.regionHeight = height;
    request.edge = static_cast<int>(edge);
    request.orientation = static_cast<int>(orientation);
    return request;
}

} // namespace quillmere::worker
