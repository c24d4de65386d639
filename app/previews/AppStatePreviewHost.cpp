/*
 * Passes each call on to the application state, so that a preview run works through a narrow
 * interface and reads current values at every question.
 */
#include "previews/AppStatePreviewHost.h"

#include "shell/AppState.h"
#include "storage/CleanupService.h"

#include <algorithm>
#include <limits>

namespace quillmere {

bool AppStatePreviewHost::isClosingProject() const
{
    return m_state.isClosingProject();
}

int AppStatePreviewHost::coreCatalogWorkCount() const
{
    // The state counts wider than int, so a larger count is held at the int maximum instead of
    // wrapping: 3,000,000,000 comes back as 2,147,483,647.
    return int(std::min<qint64>(m_state.coreCatalogWorkCount(), std::numeric_limits<int>::max()));
}

bool AppStatePreviewHost::isManagingStorage() const
{
    return m_state.isManagingStorage();
}

bool AppStatePreviewHost::optionalCapabilityWorkInProgress() const
{
    return m_state.optionalCapabilityWorkInProgress();
}

const PreviewProgress &AppStatePreviewHost::previewProgress() const
{
    return m_state.previewProgress();
}

void AppStatePreviewHost::setPreviewProgress(const PreviewProgress &progress)
{
    m_state.setPreviewProgress(progress);
}

std::optional<std::string> AppStatePreviewHost::openProjectID() const
{
    if (!m_state.project())
        return std::nullopt;
    return m_state.project()->id;
}

void AppStatePreviewHost::clearCleanupMessage()
{
    // An absent message, not an empty one, is what clears it.
    m_state.cleanupService().setLastMessage(std::nullopt);
}

} // namespace quillmere
