#include "shell/AppStateHosts.h"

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
    m_state.cleanupService().setLastMessage(std::nullopt);
}

QObject *AppStateScanHost::context()
{
    return &m_state;
}

bool AppStateScanHost::isClosingProject() const
{
    return m_state.isClosingProject();
}

qint64 AppStateScanHost::coreCatalogWorkCount() const
{
    return m_state.coreCatalogWorkCount();
}

bool AppStateScanHost::isManagingStorage() const
{
    return m_state.isManagingStorage();
}

bool AppStateScanHost::optionalCapabilityWorkInProgress() const
{
    return m_state.optionalCapabilityWorkInProgress();
}

const ScanProgress &AppStateScanHost::scanProgress() const
{
    return m_state.scanProgress();
}

void AppStateScanHost::setScanProgress(ScanProgress progress)
{
    m_state.setScanProgress(std::move(progress));
}

std::optional<std::string> AppStateScanHost::openProjectID() const
{
    if (!m_state.project())
        return std::nullopt;
    return m_state.project()->id;
}

} // namespace quillmere
