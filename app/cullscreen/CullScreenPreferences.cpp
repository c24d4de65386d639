/*
 * Works out the next value from what the shared preferences hold now and writes it back there,
 * keeping no copy.
 */
#include "cullscreen/CullScreenPreferences.h"

#include "cullscreen/CullKeyMap.h"

#include <QSettings>

namespace quillmere {

void CullScreenPreferences::setLoupeLayout(LoupeLayout layout)
{
    m_preferences.setLoupeLayout(layout);
}

void CullScreenPreferences::cycleLoupeLayout(bool backwards)
{
    setLoupeLayout(cycled(m_preferences.loupeLayout(), backwards));
}

void CullScreenPreferences::moveFocusMonitorCorner()
{
    // Read as raw text, not as a corner, so that unknown text still reaches nextFocusCorner; a
    // missing entry counts as bottomRight.
    const QString raw =
        m_preferences.store()
            .value(QString::fromLatin1(PreferenceKeys::focusMonitorCorner), QStringLiteral("bottomRight"))
            .toString();
    // Nothing is written unless the result names a corner.
    if (const auto corner = focusMonitorCornerFromString(nextFocusCorner(raw)))
        m_preferences.setFocusMonitorCorner(*corner);
}

void CullScreenPreferences::toggleFocusMonitor()
{
    m_preferences.setFocusMonitorVisible(!m_preferences.focusMonitorVisible());
}

void CullScreenPreferences::toggleInfoOverlay()
{
    m_preferences.setInfoOverlayVisible(!m_preferences.infoOverlayVisible());
}

} // namespace quillmere
