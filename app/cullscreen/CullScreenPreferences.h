#pragma once

#include "preferences/Preferences.h"

namespace quillmere {

// The preferences the culling screen itself changes, written through one
// place: the loupe layout and the focus monitor and information overlay that
// its keys toggle. The views inside the screen keep reading the shared
// preferences they bind to. Main thread only.
class CullScreenPreferences {
public:
    explicit CullScreenPreferences(Preferences &preferences) : m_preferences(preferences) {}

    Preferences &preferences() const { return m_preferences; }
    LoupeLayout loupeLayout() const { return m_preferences.loupeLayout(); }

    void setLoupeLayout(LoupeLayout layout);
    // Tab hides more, Shift-Tab shows more.
    void cycleLoupeLayout(bool backwards);
    // Clockwise from the stored corner; a stored text that names no corner
    // starts again at the bottom left.
    void moveFocusMonitorCorner();
    void toggleFocusMonitor();
    void toggleInfoOverlay();

private:
    Preferences &m_preferences;
};

} // namespace quillmere
