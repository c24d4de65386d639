/*
 * Guards and starts the full-screen presentation of the current photograph. The shortcut and
 * outside callers all come through present(), which checks the rules itself, while allowedChanged
 * tells listeners to ask allowed() again.
 */
#include "cullscreen/CullFullScreen.h"

#include "culling/CullController.h"
#include "culling/ImageCache.h"
#include "cullscreen/CullScreenHost.h"
#include "loupe/PhotoPresentation.h"

#include <QShortcut>
#include <QWidget>

namespace quillmere {

CullFullScreen::CullFullScreen(CullController &controller, CullScreenHost &host, QWidget &screen)
    : m_controller(controller), m_host(host), m_screen(screen),
      m_presentation(std::make_unique<PhotoPresentation>(ImageCache::shared()))
{
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), &screen);
    connect(shortcut, &QShortcut::activated, this, &CullFullScreen::present);
    connect(&controller, &CullController::currentIndexChanged, this, &CullFullScreen::allowedChanged);
    connect(&host, &CullScreenHost::isIdleChanged, this, &CullFullScreen::allowedChanged);
}

// Defined here, where PhotoPresentation is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
CullFullScreen::~CullFullScreen() = default;

bool CullFullScreen::allowed() const
{
    const CullViewMode mode = m_controller.mode();
    return m_controller.currentImage().has_value() && mode != CullViewMode::keeper && mode != CullViewMode::play
        && m_host.isIdle();
}

void CullFullScreen::present()
{
    // Checked at the moment of use, since the shortcut is connected straight here and stays
    // enabled when presenting is not allowed.
    if (!allowed() || !m_screen.isVisible())
        return;
    m_presentation->present(m_controller, m_screen.window());
}

void CullFullScreen::dismiss()
{
    m_presentation->dismiss(std::nullopt, true);
}

} // namespace quillmere
