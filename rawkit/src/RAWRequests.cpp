/*
 * Checks a focus request's path, orientation, crop edge and optional region, and answers the first
 * broken rule with one and the same invalid-request error. The region may have negative sizes,
 * since it is normalised before its bounds are tested.
 */
#include "RAWKitInternal.h"
#include "quillmere/rawkit/RAWLimits.h"

#include <cmath>

namespace quillmere::rawkit::detail {

// Moves the origin to the smaller edge, so x 0.5 with width -0.2 becomes x 0.3 with width 0.2; a
// zero size stays zero.
RAWRect standardized(RAWRect r)
{
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    return r;
}

std::expected<void, RAWRenderError> validateFocusRequest(const RAWFocusRequest &request)
{
    const auto refuse = [] { return std::unexpected(RAWRenderError::invalidRequest()); };
    // A relative path would name a different file in every working folder;
    // a NUL byte would cut the path short at the system call.
    const std::string &path = request.sourcePath.native();
    if (path.empty() || !request.sourcePath.is_absolute() || path.find('\0') != std::string::npos)
        return refuse();
    if (request.orientation < 1 || request.orientation > 8)
        return refuse();
    if (request.cropEdge < RAWMinimumEdge || request.cropEdge > RAWCropEdgeLimit)
        return refuse();
    if (request.region) {
        const RAWRect given = *request.region;
        if (!std::isfinite(given.x) || !std::isfinite(given.y) || !std::isfinite(given.width)
            || !std::isfinite(given.height))
            return refuse();
        const RAWRect r = standardized(given);
        // Finite input can still overflow to infinity when a negative size is added to the origin,
        // hence the second finite test.
        if (!std::isfinite(r.x) || !std::isfinite(r.y) || r.x < 0 || r.y < 0 || !(r.width > 0) || !(r.height > 0)
            || r.x + r.width > 1 || r.y + r.height > 1)
            return refuse();
    }
    return {};
}

} // namespace quillmere::rawkit::detail
