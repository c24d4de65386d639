#pragma once

#include "design/AppearancePreference.h"
#include "design/QMPalette.h"
#include "platform/SystemAppearance.h"

#include <QObject>

class QApplication;

namespace quillmere {

// Gives the application the Fusion style and the palette of the chosen
// appearance; with "system" it follows the desktop's colour scheme, live.
class QMAppearance : public QObject {
    Q_OBJECT
public:
    explicit QMAppearance(QApplication *application, QObject *parent = nullptr);

    static QMPalette::Appearance resolve(AppearancePreference preference, SystemAppearance::ColorScheme system);

    AppearancePreference preference() const { return m_preference; }
    void setPreference(AppearancePreference preference);
    QMPalette::Appearance current() const { return m_current; }

Q_SIGNALS:
    void appearanceChanged(quillmere::QMPalette::Appearance appearance);

private:
    void apply();

    QApplication *m_application;
    SystemAppearance *m_system;
    SystemAppearance::ColorScheme m_systemScheme;
    AppearancePreference m_preference = defaultAppearancePreference;
    QMPalette::Appearance m_current = QMPalette::Appearance::light;
};

} // namespace quillmere
