/*
 * Maps each appearance choice to its stored text and to a translated label. Parsing searches for
 * the value whose stored text matches, so writing and reading share one table.
 */
#include "design/AppearancePreference.h"

#include <QObject>

namespace quillmere {

QString toString(AppearancePreference value)
{
    switch (value) {
    case AppearancePreference::system: return QStringLiteral("system");
    case AppearancePreference::light: return QStringLiteral("light");
    case AppearancePreference::dark: return QStringLiteral("dark");
    }
    // Reached only by a value outside the three cases, such as one cast from an integer.
    return QStringLiteral("system");
}

std::optional<AppearancePreference> appearancePreferenceFromString(const QString &text)
{
    for (AppearancePreference value : allAppearancePreferences)
        if (toString(value) == text)
            return value;
    return std::nullopt;
}

QString displayLabel(AppearancePreference value)
{
    switch (value) {
    case AppearancePreference::system: return QObject::tr("System");
    case AppearancePreference::light: return QObject::tr("Light");
    case AppearancePreference::dark: return QObject::tr("Dark");
    }
    return QObject::tr("System");
}

} // namespace quillmere
