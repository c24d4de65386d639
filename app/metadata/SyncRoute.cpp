/*
 * Converts the sync choices to stored names, back again, and to translated labels. The parsers
 * compare against toString(), so writing and reading cannot drift apart.
 */
#include "metadata/SyncRoute.h"

#include <QObject>

namespace quillmere {

QString toString(SyncDestination value)
{
    switch (value) {
    case SyncDestination::lightroomClassic: return QStringLiteral("lightroomClassic");
    case SyncDestination::otherApp: return QStringLiteral("otherApp");
    }
    // Reached only by a value outside the enum, which then counts as the default destination.
    return QStringLiteral("lightroomClassic");
}

QString toString(SyncMethod value)
{
    switch (value) {
    case SyncMethod::lightroomPlugin: return QStringLiteral("lightroomPlugin");
    case SyncMethod::xmp: return QStringLiteral("xmp");
    }
    return QStringLiteral("lightroomPlugin");
}

std::optional<SyncDestination> syncDestinationFromString(const QString &text)
{
    // A case missing from allSyncDestinations could be written but would read back as nullopt.
    for (SyncDestination value : allSyncDestinations)
        if (toString(value) == text)
            return value;
    return std::nullopt;
}

std::optional<SyncMethod> syncMethodFromString(const QString &text)
{
    for (SyncMethod value : allSyncMethods)
        if (toString(value) == text)
            return value;
    return std::nullopt;
}

// Translated text, for display only; toString() gives the form to store.
QString displayLabel(SyncDestination value)
{
    switch (value) {
    case SyncDestination::lightroomClassic: return QObject::tr("Lightroom Classic");
    case SyncDestination::otherApp: return QObject::tr("Another photo app");
    }
    return QObject::tr("Lightroom Classic");
}

QString displayLabel(SyncMethod value)
{
    switch (value) {
    case SyncMethod::lightroomPlugin: return QObject::tr("Lightroom plug-in");
    case SyncMethod::xmp: return QObject::tr("XMP sidecars");
    }
    return QObject::tr("Lightroom plug-in");
}

} // namespace quillmere
