/*
 * Turns the loupe's viewing choices, the appearance and sync choices and several on/off switches
 * into entries of a QSettings store and back. Enum values travel as text: toString gives the
 * stored word, and parse finds the case by comparing against the same toString, so the two
 * directions cannot drift apart. The free read and write functions work on any store, and the
 * Preferences getters and setters call them or similar code on the store the object owns. No value
 * is cached: a getter reads the store on each call, and the setters go through update, which
 * compares readings from before and after the write to decide whether to signal.
 */
#include "preferences/Preferences.h"

#include <QObject>
#include <QSettings>

namespace quillmere {

namespace {

// Tries the listed cases in order: for "compact" it passes full and noHeader and returns the
// third, while "Compact" matches nothing. A case left out of its array could still be written, but
// would read back as the default. The toString overload is picked by the enum type, so a new enum
// needs its own overload and array.
template <typename Enum, std::size_t N>
std::optional<Enum> parse(const QString &text, const std::array<Enum, N> &cases)
{
    for (Enum value : cases)
        if (toString(value) == text)
            return value;
    return std::nullopt;
}

// An absent key yields an invalid QVariant, whose type is not QString, so it takes the same path
// as a number or a list. The empty text returned then equals no stored word of the enums here, and
// the caller's value_or supplies the default.
QString storedText(const QSettings &settings, const char *key)
{
    const QVariant value = settings.value(QLatin1String(key));
    // Only a stored text can name a case; anything else reads as the default.
    if (value.metaType().id() != QMetaType::QString)
        return {};
    return value.toString();
}

} // namespace

// These words are what settings already on disk contain. Changing one makes values stored under
// the old word read as the default.
QString toString(LoupeLayout value)
{
    switch (value) {
    case LoupeLayout::full: return QStringLiteral("full");
    case LoupeLayout::noHeader: return QStringLiteral("noHeader");
    case LoupeLayout::compact: return QStringLiteral("compact");
    case LoupeLayout::minimal: return QStringLiteral("minimal");
    }
    // Reached only by a value outside the enumerators, such as a cast integer. Leaving out a
    // default label lets the compiler warn when a new enumerator has no case.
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
    // Falls back to the same corner as defaultFocusMonitorCorner, not to the first enumerator.
    return QStringLiteral("bottomRight");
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

// Labels are translated and so vary with the language; they must not be stored or parsed. toString
// is for that.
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

QString displayLabel(HUDLevel value)
{
    switch (value) {
    case HUDLevel::full: return QObject::tr("Full");
    case HUDLevel::minimal: return QObject::tr("Minimal");
    // The label differs from the stored word, which is "off".
    case HUDLevel::off: return QObject::tr("Hidden");
    }
    return QObject::tr("Full");
}

// The texts build on each other: each "Also" adds to what the layout before it hides. They
// therefore depend on the declaration order that cycled follows too.
QString layoutDescription(LoupeLayout value)
{
    switch (value) {
    case LoupeLayout::full: return QObject::tr("All culling controls and your configured photo overlay.");
    case LoupeLayout::noHeader: return QObject::tr("Hide the filename/rating header over the photograph.");
    case LoupeLayout::compact: return QObject::tr("Also hide pass controls, filters and the rating-count strip.");
    case LoupeLayout::minimal:
        return QObject::tr("Also hide the bottom toolbar and zoom badge; keep a small recovery bar.");
    }
    return QObject::tr("All culling controls and your configured photo overlay.");
}

bool showsCullingControls(LoupeLayout layout)
{
    // Must agree with the compact text in layoutDescription, the first to say that these controls
    // are hidden.
    return layout == LoupeLayout::full || layout == LoupeLayout::noHeader;
}

LoupeLayout cycled(LoupeLayout layout, bool backwards)
{
    // Stays 0 if the layout is not in the array, so an unknown value is stepped from as if it were
    // the first.
    std::size_t i = 0;
    for (std::size_t k = 0; k < allLoupeLayouts.size(); ++k)
        if (allLoupeLayouts[k] == layout)
            i = k;
    const std::size_t n = allLoupeLayouts.size();
    // The index is unsigned, so n is added before subtracting 1 to keep it from wrapping below
    // zero. With four layouts, backwards from full gives (0 + 4 - 1) % 4 = 3, minimal; forwards
    // from minimal gives (3 + 1) % 4 = 0, full.
    return allLoupeLayouts[backwards ? (i + n - 1) % n : (i + 1) % n];
}

// Spelled out case by case because the enum is declared row by row: stepping the index as cycled
// does would go from topRight to bottomLeft. Four steps return to the starting corner.
FocusMonitorCorner nextClockwise(FocusMonitorCorner corner)
{
    switch (corner) {
    case FocusMonitorCorner::topLeft: return FocusMonitorCorner::topRight;
    case FocusMonitorCorner::topRight: return FocusMonitorCorner::bottomRight;
    case FocusMonitorCorner::bottomRight: return FocusMonitorCorner::bottomLeft;
    case FocusMonitorCorner::bottomLeft: return FocusMonitorCorner::topLeft;
    }
    // The successor of bottomRight, so an unknown value moves on as the default corner would.
    return FocusMonitorCorner::bottomLeft;
}

AppearancePreference readAppearancePreference(const QSettings &settings)
{
    return appearancePreferenceFromString(storedText(settings, PreferenceKeys::appearance))
        .value_or(defaultAppearancePreference);
}

LoupeLayout readLoupeLayout(const QSettings &settings)
{
    return loupeLayoutFromString(storedText(settings, PreferenceKeys::loupeLayout)).value_or(defaultLoupeLayout);
}

HUDLevel readHUDLevel(const QSettings &settings)
{
    return hudLevelFromString(storedText(settings, PreferenceKeys::hudLevel)).value_or(defaultHUDLevel);
}

FocusMonitorCorner readFocusMonitorCorner(const QSettings &settings)
{
    return focusMonitorCornerFromString(storedText(settings, PreferenceKeys::focusMonitorCorner))
        .value_or(defaultFocusMonitorCorner);
}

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

// Accepts just two forms, a real boolean and the exact lowercase words. "TRUE", "1" and the number
// 1 all give the fallback, which for a switch that defaults to on means true.
bool readStoredBool(const QSettings &settings, const char *key, bool fallback)
{
    const QVariant value = settings.value(QLatin1String(key));
    if (value.metaType().id() == QMetaType::Bool)
        return value.toBool();
    // A settings file keeps booleans as text; QVariant's own conversion would
    // read any other text as true.
    if (value.metaType().id() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return fallback;
}

// Built on the first call and not deleted here, so the object stays usable while other static
// objects are destroyed at exit. Its destructor does not run then.
Preferences &Preferences::shared()
{
    static Preferences *preferences = new Preferences(std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quillmere"), QStringLiteral("Quillmere")));
    return *preferences;
}

// The store must not be null: the getters and setters dereference it without a check.
Preferences::Preferences(std::unique_ptr<QSettings> store, QObject *parent) : QObject(parent), m_store(std::move(store))
{
}

// Defaulted here rather than in the header because deleting the owned QSettings needs its full
// type, which the header only forward-declares.
Preferences::~Preferences() = default;

// Takes the getter and signal as member pointers and the write as a callable, so one body serves
// every setter. The write always happens, even for an unchanged value, which replaces damaged
// text: with an unreadable hudLevel, setting full stores "full" but emits nothing, as both
// readings are full.
template <typename T, typename Read, typename Write, typename Signal>
void Preferences::update(T value, Read read, Write write, Signal signal)
{
    const T before = (this->*read)();
    write(value);
    // Comparing readings rather than the argument means a write that does not take effect stays
    // silent. Emitting last lets a slot that calls the getter see the new value, and a slot that
    // sets the same value again causes no further signal.
    if ((this->*read)() != before)
        Q_EMIT(this->*signal)(value);
}

void Preferences::writeBool(const char *key, bool value)
{
    m_store->setValue(QLatin1String(key), value);
}

// Reading the store each time means that a change made directly through store() shows up at the
// next call, though without a signal.
AppearancePreference Preferences::appearance() const
{
    return readAppearancePreference(*m_store);
}
LoupeLayout Preferences::loupeLayout() const
{
    return readLoupeLayout(*m_store);
}
HUDLevel Preferences::hudLevel() const
{
    return readHUDLevel(*m_store);
}
FocusMonitorCorner Preferences::focusMonitorCorner() const
{
    return readFocusMonitorCorner(*m_store);
}

bool Preferences::showFilename() const
{
    return readStoredBool(*m_store, PreferenceKeys::showFilename, defaultShowFilename);
}
bool Preferences::showFolder() const
{
    return readStoredBool(*m_store, PreferenceKeys::showFolder, defaultShowFolder);
}
bool Preferences::showCaptureTime() const
{
    return readStoredBool(*m_store, PreferenceKeys::showCaptureTime, defaultShowCaptureTime);
}
bool Preferences::highContrastOverlays() const
{
    return readStoredBool(*m_store, PreferenceKeys::highContrastOverlays, defaultHighContrastOverlays);
}
bool Preferences::focusMonitorVisible() const
{
    return readStoredBool(*m_store, PreferenceKeys::focusMonitorVisible, defaultFocusMonitorVisible);
}
bool Preferences::infoOverlayVisible() const
{
    return readStoredBool(*m_store, PreferenceKeys::infoOverlayVisible, defaultInfoOverlayVisible);
}
bool Preferences::soundFeedbackEnabled() const
{
    return readStoredBool(*m_store, PreferenceKeys::soundFeedbackEnabled, defaultSoundFeedbackEnabled);
}
bool Preferences::preventSleepDuringPreview() const
{
    return readStoredBool(*m_store, PreferenceKeys::preventSleepDuringPreview, defaultPreventSleepDuringPreview);
}

// Works like the other text-valued getters, with the parser that comes with the sync types.
SyncDestination Preferences::syncDestination() const
{
    return syncDestinationFromString(storedText(*m_store, PreferenceKeys::syncDestination))
        .value_or(defaultSyncDestination);
}

SyncMethod Preferences::syncMethod() const
{
    return syncMethodFromString(storedText(*m_store, PreferenceKeys::syncMethod)).value_or(defaultSyncMethod);
}

void Preferences::setAppearance(AppearancePreference value)
{
    update(
        value, &Preferences::appearance, [this](AppearancePreference v) { writeAppearancePreference(*m_store, v); },
        &Preferences::appearanceChanged);
}

void Preferences::setLoupeLayout(LoupeLayout value)
{
    update(
        value, &Preferences::loupeLayout, [this](LoupeLayout v) { writeLoupeLayout(*m_store, v); },
        &Preferences::loupeLayoutChanged);
}

void Preferences::setHUDLevel(HUDLevel value)
{
    update(
        value, &Preferences::hudLevel, [this](HUDLevel v) { writeHUDLevel(*m_store, v); },
        &Preferences::hudLevelChanged);
}

void Preferences::setFocusMonitorCorner(FocusMonitorCorner value)
{
    update(
        value, &Preferences::focusMonitorCorner, [this](FocusMonitorCorner v) { writeFocusMonitorCorner(*m_store, v); },
        &Preferences::focusMonitorCornerChanged);
}

void Preferences::setSyncDestination(SyncDestination value)
{
    update(
        value, &Preferences::syncDestination,
        [this](SyncDestination v) { m_store->setValue(QLatin1String(PreferenceKeys::syncDestination), toString(v)); },
        &Preferences::syncDestinationChanged);
}

void Preferences::setSyncMethod(SyncMethod value)
{
    update(
        value, &Preferences::syncMethod,
        [this](SyncMethod v) { m_store->setValue(QLatin1String(PreferenceKeys::syncMethod), toString(v)); },
        &Preferences::syncMethodChanged);
}

// Builds one boolean setter from three names and pastes "Changed" onto the getter's name to find
// the signal, so setShowFolder emits showFolderChanged.
#define QUILLMERE_BOOL_SETTER(Setter, getter, key)                                                                     \
    void Preferences::Setter(bool value)                                                                               \
    {                                                                                                                  \
        update(                                                                                                        \
            value, &Preferences::getter, [this](bool v) { writeBool(PreferenceKeys::key, v); },                        \
            &Preferences::getter##Changed);                                                                            \
    }

// The key given here must be the one the getter reads. With a different key the write would land
// elsewhere, the getter would read the same before and after, and update would emit nothing.
QUILLMERE_BOOL_SETTER(setShowFilename, showFilename, showFilename)
QUILLMERE_BOOL_SETTER(setShowFolder, showFolder, showFolder)
QUILLMERE_BOOL_SETTER(setShowCaptureTime, showCaptureTime, showCaptureTime)
QUILLMERE_BOOL_SETTER(setHighContrastOverlays, highContrastOverlays, highContrastOverlays)
QUILLMERE_BOOL_SETTER(setFocusMonitorVisible, focusMonitorVisible, focusMonitorVisible)
QUILLMERE_BOOL_SETTER(setInfoOverlayVisible, infoOverlayVisible, infoOverlayVisible)
QUILLMERE_BOOL_SETTER(setSoundFeedbackEnabled, soundFeedbackEnabled, soundFeedbackEnabled)
QUILLMERE_BOOL_SETTER(setPreventSleepDuringPreview, preventSleepDuringPreview, preventSleepDuringPreview)

#undef QUILLMERE_BOOL_SETTER

} // namespace quillmere
