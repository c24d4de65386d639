#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

namespace quillmere {

// What the desktop asks of applications for their colours, read from the
// freedesktop settings portal ("org.freedesktop.appearance"). Qt 6.4 cannot
// tell us the desktop's colour scheme itself, so this small layer does.
class SystemAppearance : public QObject {
    Q_OBJECT
public:
    enum class ColorScheme { light, dark };
    Q_ENUM(ColorScheme)

    // Watches the portal on the session bus.
    explicit SystemAppearance(QObject *parent = nullptr);
    // Watches the portal on `bus`; a bus that is not connected is watched
    // for nothing.
    explicit SystemAppearance(const QDBusConnection &bus, QObject *parent = nullptr);

    // The portal's answer now; light when no portal answers, when it answers
    // "no preference" or with anything we do not understand.
    static ColorScheme colorScheme();
    // True only when the portal reports the high-contrast setting.
    static bool increasedContrast();
    // The same, asking the portal on `bus` rather than on the session bus
    // (which Qt connects once per process, from the environment of the
    // first use).
    static ColorScheme colorScheme(const QDBusConnection &bus);
    static bool increasedContrast(const QDBusConnection &bus);

    // Portal values: color-scheme 1 means dark; contrast 1 means high.
    // Values may arrive wrapped in one or more D-Bus variants.
    static ColorScheme colorSchemeFromPortalValue(const QVariant &value);
    static bool increasedContrastFromPortalValue(const QVariant &value);

Q_SIGNALS:
    // The desktop changed its colour scheme or contrast while we run.
    void colorSchemeChanged(quillmere::SystemAppearance::ColorScheme scheme);
    void increasedContrastChanged(bool increased);

private Q_SLOTS:
    void onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
};

} // namespace quillmere
