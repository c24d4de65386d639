/*
 * Asks the desktop's settings portal over D-Bus for the colour scheme and the contrast, and passes
 * on changes while the program runs. The static getters make one blocking call per setting, while
 * an instance subscribes to the portal's change signal and emits its own signals from the value
 * delivered. Both paths end in the same two conversions, where a missing, failed or odd answer
 * comes out as light and as normal contrast.
 */
#include "platform/SystemAppearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <optional>

namespace quillmere {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");

// Start-up must not hang on a desktop whose portal is stuck.
constexpr int portalTimeoutMs = 500;

// A number inside two variants takes two rounds. A value still wrapped after four rounds is
// returned as it is, and portalUInt then turns it down.
QVariant unwrap(QVariant value)
{
    // Settings.Read answers v containing v; guard against deeper nesting
    // without looping forever on a hostile answer.
    for (int depth = 0;
         depth < 4 && value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

std::optional<uint> portalUInt(const QVariant &wrapped)
{
    const QVariant value = unwrap(wrapped);
    // Checking the type first keeps out values that toLongLong would convert, such as the text "1"
    // or a boolean.
    switch (value.metaType().id()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::ULongLong:
    case QMetaType::LongLong: {
        bool ok = false;
        const qlonglong n = value.toLongLong(&ok);
        // The range is checked before the cast, since -1 would become a huge unsigned number.
        if (ok && n >= 0 && n <= 0xFFFF)
            return static_cast<uint>(n);
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

QVariant readPortal(const QDBusConnection &bus, const QString &key)
{
    if (!bus.isConnected())
        return {};
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, QStringLiteral("Read"));
    call << appearanceGroup << key;
    // Blocks the caller until the answer or the timeout, separately for each setting read.
    const QDBusMessage reply = bus.call(call, QDBus::Block, portalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst();
}

} // namespace

SystemAppearance::SystemAppearance(QObject *parent) : SystemAppearance(QDBusConnection::sessionBus(), parent) {}

SystemAppearance::SystemAppearance(const QDBusConnection &bus, QObject *parent) : QObject(parent)
{
    if (bus.isConnected()) {
        // connect is not const, hence the copy, which refers to the same connection. The SLOT text
        // is matched at run time, so a change to the slot's name or parameters must be made here
        // too.
        QDBusConnection(bus).connect(portalService, portalPath, portalInterface, QStringLiteral("SettingChanged"), this,
                                     SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    }
}

SystemAppearance::ColorScheme SystemAppearance::colorScheme()
{
    return colorScheme(QDBusConnection::sessionBus());
}

bool SystemAppearance::increasedContrast()
{
    return increasedContrast(QDBusConnection::sessionBus());
}

SystemAppearance::ColorScheme SystemAppearance::colorScheme(const QDBusConnection &bus)
{
    return colorSchemeFromPortalValue(readPortal(bus, QStringLiteral("color-scheme")));
}

bool SystemAppearance::increasedContrast(const QDBusConnection &bus)
{
    return increasedContrastFromPortalValue(readPortal(bus, QStringLiteral("contrast")));
}

SystemAppearance::ColorScheme SystemAppearance::colorSchemeFromPortalValue(const QVariant &value)
{
    const auto n = portalUInt(value);
    return n && *n == 1 ? ColorScheme::dark : ColorScheme::light;
}

bool SystemAppearance::increasedContrastFromPortalValue(const QVariant &value)
{
    const auto n = portalUInt(value);
    return n && *n == 1;
}

void SystemAppearance::onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // The subscription names no group, so changes to unrelated settings arrive here as well.
    if (group != appearanceGroup)
        return;
    if (key == QLatin1String("color-scheme"))
        Q_EMIT colorSchemeChanged(colorSchemeFromPortalValue(value.variant()));
    else if (key == QLatin1String("contrast"))
        Q_EMIT increasedContrastChanged(increasedContrastFromPortalValue(value.variant()));
}

} // namespace quillmere
