// The preview requests the views make and prefetch.

#include "culling/CullController.h"

#include <algorithm>

namespace quillmere {

// ---- Prefetch requests -----------------------------------------------------

namespace {

// Builds a request whose paths stand in order of preference, the second preview being the fallback
// for the first.
PreviewImageRequest requestOf(const std::optional<PreviewRecord> &row, bool screenFirst, bool preferLargest)
{
    PreviewImageRequest request;
    request.preferLargest = preferLargest;
    // Without a preview row the request keeps its size preference but has no paths.
    if (!row)
        return request;
    const std::optional<std::string> &first = screenFirst ? row->fullPreviewPath : row->comparePreviewPath;
    const std::optional<std::string> &second = screenFirst ? row->comparePreviewPath : row->fullPreviewPath;
    // Missing and empty paths are left out, and a file recorded as both previews is listed once.
    for (const std::optional<std::string> &path : {first, second})
        if (path && !path->empty()
            && std::find(request.paths.begin(), request.paths.end(), *path) == request.paths.end())
            request.paths.push_back(*path);
    return request;
}

} // namespace

// Prefers the compare preview to the full one. The position must lie in the list, as at() throws
// std::out_of_range otherwise.
PreviewImageRequest CullController::thumbnailRequest(std::int64_t position) const
{
    return requestOf(preview(m_images.at(static_cast<std::size_t>(position))), false, false);
}

PreviewImageRequest CullController::displayRequest(std::int64_t position) const
{
    return requestOf(preview(m_images.at(static_cast<std::size_t>(position))), true, true);
}

// Uses displayRequest, so a neighbour is asked for with the same paths and preference as when it
// is shown itself.
std::vector<PreviewImageRequest> CullController::neighbourRequests(bool wide) const
{
    std::vector<PreviewImageRequest> requests;
    for (std::int64_t position : neighbourPrefetchIndices(count(), m_currentIndex, m_navigationDirection, wide))
        requests.push_back(displayRequest(position));
    return requests;
}

std::vector<PreviewImageRequest>
CullController::gridPrefetchRequests(const std::set<std::string> &visibleImageIDs) const
{
    std::vector<std::int64_t> visible;
    // Identifiers that have no position in the list are passed over, so only rows still listed
    // guide the prefetch.
    for (const std::string &id : visibleImageIDs)
        if (auto position = indexOf(id))
            visible.push_back(*position);
    std::vector<PreviewImageRequest> requests;
    for (std::int64_t position : gridPrefetchIndices(count(), m_currentIndex, visible))
        requests.push_back(thumbnailRequest(position));
    return requests;
}

} // namespace quillmere
