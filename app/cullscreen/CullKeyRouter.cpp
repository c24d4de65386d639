/*
 * Carries a key press to its effect on the culling screen. route takes one decision from
 * cullKeyAction, using the mode and the selection size as they stand before anything changes, then
 * runs it against the controller, the preferences, the zoom or a screen callback. Its return value
 * tells the caller whether to pass the press on. The controller, preferences and zoom are held by
 * reference, so they must outlive the router.
 */
#include "cullscreen/CullKeyRouter.h"

#include "culling/CullController.h"
#include "cullscreen/CullScreenPreferences.h"
#include "loupe/LoupeZoom.h"

#include <utility>

namespace quillmere {

CullKeyRouter::CullKeyRouter(CullController &controller, CullScreenPreferences &preferences, LoupeZoomState &zoom,
                             ScreenCommands screen)
    : m_controller(controller), m_preferences(preferences), m_zoom(zoom), m_screen(std::move(screen))
{
}

bool CullKeyRouter::route(const CullKeyPress &press)
{
    CullController &c = m_controller;
    if (c.mode() == CullViewMode::keeper)
        return false;
    const CullKeyAction action = cullKeyAction(press, c.mode(), c.selectedImageIDs().size());
    using Kind = CullKeyAction::Kind;
    switch (action.kind) {
    case Kind::ignored: return false;
    case Kind::cycleLayout:
        m_preferences.cycleLoupeLayout(action.backwards);
        if (m_screen.layoutCycled)
            m_screen.layoutCycled();
        break;
    case Kind::toggleZoom: m_zoom.setZoom(m_zoom.zoom().toggled()); break;
    case Kind::moveFocusCorner: m_preferences.moveFocusMonitorCorner(); break;
    case Kind::toggleFocusMonitor: m_preferences.toggleFocusMonitor(); break;
    case Kind::toggleInfo: m_preferences.toggleInfoOverlay(); break;
    // Refused decisions reach the banner through the controller, not these futures.
    case Kind::rate: (void)c.setRating(action.stars); break;
    case Kind::flag: (void)c.setFlag(action.flag); break;
    case Kind::setMode: c.setMode(action.mode); break;
    case Kind::compare:
        // The tile is set after the mode, so tile 0 holds whatever tile the mode change leaves
        // active.
        c.setMode(CullViewMode::compare);
        c.setCompareActiveTile(0);
        break;
    case Kind::keeperPreflight:
        if (m_screen.keeperModeRequested)
            m_screen.keeperModeRequested();
        break;
    // The flag is turned round here: an action with backwards true passes false.
    case Kind::stepCompareTile: c.stepCompareTile(!action.backwards); break;
    case Kind::nextCompareGroup: c.nextCompareGroup(); break;
    case Kind::previousCompareGroup: c.previousCompareGroup(); break;
    case Kind::moveNext: c.moveNext(action.step); break;
    case Kind::movePrevious: c.movePrevious(action.step); break;
    }
    // An action whose screen callback is empty still counts as handled, so its key is not passed
    // on.
    return true;
}

} // namespace quillmere
