/*
 * Combines the user's preference with the desktop's colour scheme into a light or dark appearance.
 * Both are kept as members, and a change of either ends in apply(), which installs the palette and
 * reports a real change. Increased contrast takes its own path: it is set on QMPalette and the
 * widgets are repainted.
 */
#include "design/QMAppearance.h"

#include <QApplication>
#include <QStyleFactory>
#include <QWidget>

namespace quillmere {

QMAppearance::QMAppearance(QApplication *application, QObject *parent)
    : QObject(parent), m_application(application), m_system(new SystemAppearance(this)),
      m_systemScheme(SystemAppearance::colorScheme())
{
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QMPalette::setIncreasedContrast(SystemAppearance::increasedContrast());
    connect(m_system, &SystemAppearance::colorSchemeChanged, this, [this](SystemAppearance::ColorScheme scheme) {
        m_systemScheme = scheme;
        apply();
    });
    connect(m_system, &SystemAppearance::increasedContrastChanged, this, [](bool increased) {
        QMPalette::setIncreasedContrast(increased);
        // Widgets that resolve their colours while painting pick up the new contrast only on a
        // repaint.
        for (QWidget *w : QApplication::allWidgets())
            w->update();
    });
    apply();
}

QMPalette::Appearance QMAppearance::resolve(AppearancePreference preference, SystemAppearance::ColorScheme system)
{
    switch (preference) {
    case AppearancePreference::light: return QMPalette::Appearance::light;
    case AppearancePreference::dark: return QMPalette::Appearance::dark;
    case AppearancePreference::system: break;
    }
    // A scheme other than dark counts as light.
    return system == SystemAppearance::ColorScheme::dark ? QMPalette::Appearance::dark : QMPalette::Appearance::light;
}

void QMAppearance::setPreference(AppearancePreference preference)
{
    m_preference = preference;
    apply();
}

void QMAppearance::apply()
{
    const QMPalette::Appearance next = resolve(m_preference, m_systemScheme);
    const bool changed = next != m_current;
    // Stored before the palette and the signal go out, so handlers that read current() see the new
    // appearance. A start in dark emits from the constructor, before a caller can connect; read
    // current() for the initial state.
    m_current = next;
    if (m_application)
        QApplication::setPalette(QMPalette::palette(next));
    if (changed)
        Q_EMIT appearanceChanged(next);
}

} // namespace quillmere
