#include "cullscreen/CullListFreshness.h"

#include "catalogue/AppDatabase.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"

#include <memory>
#include <optional>
#include <string>

namespace quillmere {

void CullListFreshness::scanProgressed(bool screenShown)
{
    if (!screenShown)
        m_scannedWhileHidden = true;
}

void CullListFreshness::screenHidden()
{
    if (CullHost *host = m_controller.appState())
        if (std::shared_ptr<AppDatabase> catalogue = host->database()) {
            m_catalogueWhenHidden = catalogue.get();
            m_writesWhenHidden = catalogue->dbWriter().committedWrites();
        }
}

void CullListFreshness::screenShown()
{
    std::shared_ptr<AppDatabase> catalogue = m_controller.appState() ? m_controller.appState()->database() : nullptr;
    const bool written = catalogue && m_catalogueWhenHidden == catalogue.get()
        && catalogue->dbWriter().committedWrites() != m_writesWhenHidden;
    if (!m_hasLoaded) {
        m_hasLoaded = true;
        // The controller shows the list and its errors; the future is for those that wait.
        (void)m_controller.reload();
    } else if (m_scannedWhileHidden || written) {
        reloadAtCurrent();
    }
    m_scannedWhileHidden = false;
    m_catalogueWhenHidden = nullptr;
}

void CullListFreshness::reloadAtCurrent()
{
    const auto current = m_controller.currentImage();
    // The controller shows the list and its errors; the future is for those that wait.
    (void)m_controller.reload(current ? std::optional<std::string>(current->id) : std::nullopt);
}

} // namespace quillmere
