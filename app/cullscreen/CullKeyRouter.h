#pragma once

#include "cullscreen/CullKeyMap.h"

#include <functional>

namespace quillmere {

class CullController;
class CullScreenPreferences;
class LoupeZoomState;

// Carries out what the key map makes of a press: the controller's commands,
// the loupe's zoom and the screen's preferences, and the two that only the
// screen can do, told through its callbacks. Without widgets, so the whole
// road from a key to its effect runs headless. Main thread only.
class CullKeyRouter {
public:
    struct ScreenCommands {
        // The loupe layout changed by key: the chrome follows it.
        std::function<void()> layoutCycled;
        // C in the grid with two or more selected.
        std::function<void()> keeperModeRequested;
    };

    CullKeyRouter(CullController &controller, CullScreenPreferences &preferences, LoupeZoomState &zoom,
                  ScreenCommands screen);

    // True when the press was handled; an ignored one passes on.
    bool route(const CullKeyPress &press);

private:
    CullController &m_controller;
    CullScreenPreferences &m_preferences;
    LoupeZoomState &m_zoom;
    ScreenCommands m_screen;
};

} // namespace quillmere
