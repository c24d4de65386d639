/*
 * Chooses the message and button for an empty culling list, testing for active filters before
 * looking at the scan and preview counts.
 */
#include "cullscreen/CullEmptyState.h"

namespace quillmere {

bool hasActiveFilters(const RatingFilter &filter, const std::optional<QString> &folderFilter)
{
    return filter != RatingFilter::all() || folderFilter.has_value();
}

CullEmptyState cullEmptyState(bool activeFilters, std::int64_t totalFound, bool previewCanContinue,
                              std::int64_t previewsDone)
{
    using Action = CullEmptyState::Action;
    // Checked first, so an active filter over an empty catalogue still offers to widen the view,
    // not to scan.
    if (activeFilters)
        return {QStringLiteral("No photographs match these filters. Try widening your view."),
                QStringLiteral("Show all photographs"), Action::showAllPhotographs};
    if (totalFound == 0)
        return {QStringLiteral("No images yet. Scan a folder first."), QStringLiteral("Scan Folder"), Action::scanStep};
    // A run that can continue skips this even with no previews done, and the last answer applies.
    if (!previewCanContinue && previewsDone == 0)
        return {QStringLiteral("No previews yet. Generate previews to start culling."),
                QStringLiteral("Build previews"), Action::generateStep};
    return {QStringLiteral("No images match this filter."), QStringLiteral("Show all photographs"),
            Action::showAllPhotographs};
}

} // namespace quillmere
