/*
 * Turns four view preferences into stored text and back, and derives labels and successors from
 * their values. A read takes the text from QSettings, matches it against the enum's list of cases
 * and falls back to the default; a write stores toString of the value. Parsing has no table of its
 * own but compares with toString, so changing a text there makes values already saved under the
 * old one read as the default. Nothing is cached here, so each read asks the settings object
 * again.
 */
#include "shell/Preferences.h"

#include <QObject>
#include <QSettings>

namespace quillmere {

namespace {

// Returns the first listed case whose toString equals the text, so a case left out of its array
// can be written but not read back. For "dark", system and light fail and the third case matches;
// "Dark" matches none.
template <typename Enum, std::size_t N>
std::optional<Enum> parse(const QString &text, const std::array<Enum, N> &cases)
{
    for (Enum value : cases) {
        if (toString(value) == text)
            return value;
    }
    return std::nullopt;
}

QString storedText(const QSettings &settings, const char *key)
{
    // A missing key gives an invalid QVariant, which fails the type test just as a number does.
    const QVariant value = settings.value(QLatin1String(key));
    // Only a stored text can name a case; anything else reads as the default.
    if (value.metaType().id() != QMetaType::QString)
        return {};
    return value.toString();
}

} // namespace

QString toString(AppearancePreference value)
{
    switch (value) {
    case AppearancePreference::system: return QStringLiteral("system");
    case AppearancePreference::light: return QStringLiteral("light");
    case AppearancePreference::dark: return QStringLiteral("dark");
    }
    // Reached only by a value outside the enum, such as one cast from a bad integer. With no
    // default label in the switch, compilers can warn about an unhandled case.
    return QStringLiteral("system");
}

QString toString(LoupeLayout value)
{
    switch (value) {
    case LoupeLayout::full: return QStringLiteral("full");
    case LoupeLayout::noHeader: return QStringLiteral("noHeader");
    case LoupeLayout::compact: return QStringLiteral("compact");
    case LoupeLayout::minimal: return QStringLiteral("minimal");
    }
    return QStringLiteral("full");
}

QString toString(HUDLevel value)
{
    switch (value) {
    case HUDLevel::full: return QStringLiteral("full");
    case HUDLevel::minimal: return QStringLiteral("minimal");
    case HUDLevel::off: return QStringLiteral("off");
    }
    return QStringLiteral("full");
}

QString toString(FocusMonitorCorner value)
{
    switch (value) {
    case FocusMonitorCorner::topLeft: return QStringLiteral("topLeft");
    case FocusMonitorCorner::topRight: return QStringLiteral("topRight");
    case FocusMonitorCorner::bottomLeft: return QStringLiteral("bottomLeft");
    case FocusMonitorCorner::bottomRight: return QStringLiteral("bottomRight");
    }
    return QStringLiteral("bottomRight");
}

std::optional<AppearancePreference> appearancePreferenceFromString(const QString &text)
{
    return parse(text, allAppearancePreferences);
}

std::optional<LoupeLayout> loupeLayoutFromString(const QString &text)
{
    return parse(text, allLoupeLayouts);
}

std::optional<HUDLevel> hudLevelFromString(const QString &text)
{
    return parse(text, allHUDLevels);
}

std::optional<FocusMonitorCorner> focusMonitorCornerFromString(const QString &text)
{
    return parse(text, allFocusMonitorCorners);
}

// These labels pass through tr and can change with the language, so they must not be stored or
// parsed.
QString displayLabel(AppearancePreference value)
{
    switch (value) {
    case AppearancePreference::system: return QObject::tr("System");
    case AppearancePreference::light: return QObject::tr("Light");
    case AppearancePreference::dark: return QObject::tr("Dark");
    }
    return QObject::tr("System");
}

QString displayLabel(LoupeLayout value)
{
    switch (value) {
    case LoupeLayout::full: return QObject::tr("Full");
    case LoupeLayout::noHeader: return QObject::tr("No header");
    case LoupeLayout::compact: return QObject::tr("Compact");
    case LoupeLayout::minimal: return QObject::tr("Minimal");
    }
    return QObject::tr("Full");
}

// Label and stored text can differ: off is saved as "off" but shown as "Hidden".
QString displayLabel(HUDLevel value)
{
    switch (value) {
    case HUDLevel::full: return QObject::tr("Full");
    case HUDLevel::minimal: return QObject::tr("Minimal");
    case HUDLevel::off: return QObject::tr("Hidden");
    }
    return QObject::tr("Full");
}

bool showsCullingControls(LoupeLayout layout)
{
    return layout == LoupeLayout::full || layout == LoupeLayout::noHeader;
}

LoupeLayout cycled(LoupeLayout layout, bool backwards)
{
    // A layout absent from the list leaves the index at 0 and is treated as the first one.
    std::size_t i = 0;
    for (std::size_t k = 0; k < allLoupeLayouts.size(); ++k) {
        if (allLoupeLayouts[k] == layout)
            i = k;
    }
    const std::size_t n = allLoupeLayouts.size();
    // Adding n before subtracting keeps the unsigned index from going below zero. With four
    // layouts, backwards from full gives (0 + 4 - 1) % 4 = 3, minimal; forwards from minimal gives
    // (3 + 1) % 4 = 0, full.
    return allLoupeLayouts[backwards ? (i + n - 1) % n : (i + 1) % n];
}

// Spelled out because the array order is not clockwise: stepping through it would jump from
// topRight diagonally to bottomLeft.
FocusMonitorCorner nextClockwise(FocusMonitorCorner corner)
{
    switch (corner) {
    case FocusMonitorCorner::topLeft: return FocusMonitorCorner::topRight;
    case FocusMonitorCorner::topRight: return FocusMonitorCorner::bottomRight;
    case FocusMonitorCorner::bottomRight: return FocusMonitorCorner::bottomLeft;
    case FocusMonitorCorner::bottomLeft: return FocusMonitorCorner::topLeft;
    }
    // An invalid corner is treated as bottomRight, as in toString, and so moves on to bottomLeft.
    return FocusMonitorCorner::bottomLeft;
}

AppearancePreference readAppearancePreference(const QSettings &settings)
{
    return appearancePreferenceFromString(storedText(settings, PreferenceKeys::appearance))
        .value_or(defaultAppearancePreference);
}

LoupeLayout readLoupeLayout(const QSettings &settings)
{
    return loupeLayoutFromString(storedText(settings, PreferenceKeys::loupeLayout))
        .value_or(defaultLoupeLayout);
}

HUDLevel readHUDLevel(const QSettings &settings)
{
    return hudLevelFromString(storedText(settings, PreferenceKeys::hudLevel))
        .value_or(defaultHUDLevel);
}

FocusMonitorCorner readFocusMonitorCorner(const QSettings &settings)
{
    return focusMonitorCornerFromString(storedText(settings, PreferenceKeys::focusMonitorCorner))
        .value_or(defaultFocusMonitorCorner);
}

// Stores a QString because storedText rejects other types; an enum saved as an integer would read
// back as the default.
void writeAppearancePreference(QSettings &settings, AppearancePreference value)
{
    settings.setValue(QLatin1String(PreferenceKeys::appearance), toString(value));
}

void writeLoupeLayout(QSettings &settings, LoupeLayout value)
{
    settings.setValue(QLatin1String(PreferenceKeys::loupeLayout), toString(value));
}

void writeHUDLevel(QSettings &settings, HUDLevel value)
{
    settings.setValue(QLatin1String(PreferenceKeys::hudLevel), toString(value));
}

void writeFocusMonitorCorner(QSettings &settings, FocusMonitorCorner value)
{
    settings.setValue(QLatin1String(PreferenceKeys::focusMonitorCorner), toString(value));
}

} // namespace quillmere
