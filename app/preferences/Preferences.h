#pragma once

#include "design/AppearancePreference.h"
#include "metadata/SyncRoute.h"

#include <QObject>
#include <QString>

#include <array>
#include <memory>
#include <optional>

class QSettings;

namespace quillmere {

// How much working chrome the loupe shows, from everything to almost nothing.
enum class LoupeLayout { full, noHeader, compact, minimal };

// How much the photo overlay in the loupe shows.
enum class HUDLevel { full, minimal, off };

// The corner of the focus-monitor picture in the loupe.
enum class FocusMonitorCorner { topLeft, topRight, bottomLeft, bottomRight };

inline constexpr std::array<LoupeLayout, 4> allLoupeLayouts{LoupeLayout::full, LoupeLayout::noHeader,
                                                            LoupeLayout::compact, LoupeLayout::minimal};
inline constexpr std::array<HUDLevel, 3> allHUDLevels{HUDLevel::full, HUDLevel::minimal, HUDLevel::off};
inline constexpr std::array<FocusMonitorCorner, 4> allFocusMonitorCorners{
    FocusMonitorCorner::topLeft, FocusMonitorCorner::topRight, FocusMonitorCorner::bottomLeft,
    FocusMonitorCorner::bottomRight};

// Raw values are exactly the stored texts; parsing is an exact,
// case-sensitive match and gives nothing for any other text.
QString toString(LoupeLayout value);
QString toString(HUDLevel value);
QString toString(FocusMonitorCorner value);

std::optional<LoupeLayout> loupeLayoutFromString(const QString &text);
std::optional<HUDLevel> hudLevelFromString(const QString &text);
std::optional<FocusMonitorCorner> focusMonitorCornerFromString(const QString &text);

// Labels shown in menus and settings.
QString displayLabel(LoupeLayout value);
QString displayLabel(HUDLevel value);

// What a loupe layout shows, in one sentence: the settings window and the
// culling screen both show it.
QString layoutDescription(LoupeLayout value);

// The culling workspace shows its pass controls, filters and rating-count
// strip only in the first two layouts.
bool showsCullingControls(LoupeLayout layout);

// The next layout in declaration order (the previous one when backwards),
// wrapping around: Tab and Shift+Tab in the loupe.
LoupeLayout cycled(LoupeLayout layout, bool backwards);

// The focus monitor moves clockwise: top left, top right, bottom right,
// bottom left.
FocusMonitorCorner nextClockwise(FocusMonitorCorner corner);

// Stored preference keys, shared by every reader and writer.
namespace PreferenceKeys {
inline constexpr char appearance[] = "appearance";
inline constexpr char loupeLayout[] = "loupeLayout";
inline constexpr char hudLevel[] = "hudLevel";
inline constexpr char showFilename[] = "showFilename";
inline constexpr char showFolder[] = "showFolder";
inline constexpr char showCaptureTime[] = "showCaptureTime";
inline constexpr char highContrastOverlays[] = "highContrastOverlays";
inline constexpr char focusMonitorVisible[] = "focusMonitorVisible";
inline constexpr char infoOverlayVisible[] = "infoOverlayVisible";
inline constexpr char focusMonitorCorner[] = "focusMonitorCorner";
inline constexpr char soundFeedbackEnabled[] = "soundFeedbackEnabled";
inline constexpr char preventSleepDuringPreview[] = "preventSleepDuringPreview";
inline constexpr char syncDestination[] = "syncDestination";
inline constexpr char syncMethod[] = "syncMethod";
} // namespace PreferenceKeys

inline constexpr LoupeLayout defaultLoupeLayout = LoupeLayout::full;
inline constexpr HUDLevel defaultHUDLevel = HUDLevel::full;
inline constexpr FocusMonitorCorner defaultFocusMonitorCorner = FocusMonitorCorner::bottomRight;
inline constexpr bool defaultShowFilename = true;
inline constexpr bool defaultShowFolder = false;
inline constexpr bool defaultShowCaptureTime = false;
inline constexpr bool defaultHighContrastOverlays = false;
inline constexpr bool defaultFocusMonitorVisible = false;
inline constexpr bool defaultInfoOverlayVisible = false;
inline constexpr bool defaultSoundFeedbackEnabled = false;
inline constexpr bool defaultPreventSleepDuringPreview = true;
inline constexpr SyncDestination defaultSyncDestination = SyncDestination::lightroomClassic;
inline constexpr SyncMethod defaultSyncMethod = SyncMethod::lightroomPlugin;

// Readers give the key's default for a missing or unrecognised stored text;
// a damaged value is not reported and is replaced the next time it is written.
AppearancePreference readAppearancePreference(const QSettings &settings);
LoupeLayout readLoupeLayout(const QSettings &settings);
HUDLevel readHUDLevel(const QSettings &settings);
FocusMonitorCorner readFocusMonitorCorner(const QSettings &settings);

void writeAppearancePreference(QSettings &settings, AppearancePreference value);
void writeLoupeLayout(QSettings &settings, LoupeLayout value);
void writeHUDLevel(QSettings &settings, HUDLevel value);
void writeFocusMonitorCorner(QSettings &settings, FocusMonitorCorner value);

// A stored boolean: a boolean, or the text "true" / "false" that a settings
// file holds; anything else (absent, a number, other text) reads as the
// fallback.
bool readStoredBool(const QSettings &settings, const char *key, bool fallback);

// The register of every stored preference: one typed accessor per key, each
// reading the key's one default when the key is absent or holds something
// that is not a value of its type, and one change signal per key. A setter
// stores at once (there is no Apply step) and signals only when the value
// read back differs from before, so every view bound to the same key shows
// the change. Main thread only.
class Preferences : public QObject {
    Q_OBJECT
public:
    // The application's user store. Views and services share this one
    // object so that a change made anywhere reaches every reader.
    static Preferences &shared();

    // Over a store of the caller's (a file in tests); takes ownership.
    explicit Preferences(std::unique_ptr<QSettings> store, QObject *parent = nullptr);
    ~Preferences() override;

    QSettings &store() const { return *m_store; }

    AppearancePreference appearance() const;
    LoupeLayout loupeLayout() const;
    HUDLevel hudLevel() const;
    bool showFilename() const;
    bool showFolder() const;
    bool showCaptureTime() const;
    bool highContrastOverlays() const;
    bool focusMonitorVisible() const;
    bool infoOverlayVisible() const;
    FocusMonitorCorner focusMonitorCorner() const;
    bool soundFeedbackEnabled() const;
    bool preventSleepDuringPreview() const;
    SyncDestination syncDestination() const;
    SyncMethod syncMethod() const;

    void setAppearance(AppearancePreference value);
    void setLoupeLayout(LoupeLayout value);
    void setHUDLevel(HUDLevel value);
    void setShowFilename(bool value);
    void setShowFolder(bool value);
    void setShowCaptureTime(bool value);
    void setHighContrastOverlays(bool value);
    void setFocusMonitorVisible(bool value);
    void setInfoOverlayVisible(bool value);
    void setFocusMonitorCorner(FocusMonitorCorner value);
    void setSoundFeedbackEnabled(bool value);
    void setPreventSleepDuringPreview(bool value);
    void setSyncDestination(SyncDestination value);
    void setSyncMethod(SyncMethod value);

Q_SIGNALS:
    void appearanceChanged(quillmere::AppearancePreference value);
    void loupeLayoutChanged(quillmere::LoupeLayout value);
    void hudLevelChanged(quillmere::HUDLevel value);
    void showFilenameChanged(bool value);
    void showFolderChanged(bool value);
    void showCaptureTimeChanged(bool value);
    void highContrastOverlaysChanged(bool value);
    void focusMonitorVisibleChanged(bool value);
    void infoOverlayVisibleChanged(bool value);
    void focusMonitorCornerChanged(quillmere::FocusMonitorCorner value);
    void soundFeedbackEnabledChanged(bool value);
    void preventSleepDuringPreviewChanged(bool value);
    void syncDestinationChanged(quillmere::SyncDestination value);
    void syncMethodChanged(quillmere::SyncMethod value);

private:
    template <typename T, typename Read, typename Write, typename Signal>
    void update(T value, Read read, Write write, Signal signal);
    void writeBool(const char *key, bool value);

    std::unique_ptr<QSettings> m_store;
};

} // namespace quillmere
