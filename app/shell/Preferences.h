#pragma once

#include <QString>

#include <array>
#include <optional>

class QSettings;

namespace quillmere {

// Window appearance. The stored text is the case name.
enum class AppearancePreference { system, light, dark };

// How much working chrome the loupe shows, from everything to almost nothing.
enum class LoupeLayout { full, noHeader, compact, minimal };

// How much the photo overlay in the loupe shows.
enum class HUDLevel { full, minimal, off };

// The corner of the focus-monitor picture in the loupe.
enum class FocusMonitorCorner { topLeft, topRight, bottomLeft, bottomRight };

inline constexpr std::array<AppearancePreference, 3> allAppearancePreferences{
    AppearancePreference::system, AppearancePreference::light, AppearancePreference::dark};
inline constexpr std::array<LoupeLayout, 4> allLoupeLayouts{
    LoupeLayout::full, LoupeLayout::noHeader, LoupeLayout::compact, LoupeLayout::minimal};
inline constexpr std::array<HUDLevel, 3> allHUDLevels{HUDLevel::full, HUDLevel::minimal,
                                                      HUDLevel::off};
inline constexpr std::array<FocusMonitorCorner, 4> allFocusMonitorCorners{
    FocusMonitorCorner::topLeft, FocusMonitorCorner::topRight, FocusMonitorCorner::bottomLeft,
    FocusMonitorCorner::bottomRight};

// Raw values are exactly the stored texts; parsing is an exact,
// case-sensitive match and gives nothing for any other text.
QString toString(AppearancePreference value);
QString toString(LoupeLayout value);
QString toString(HUDLevel value);
QString toString(FocusMonitorCorner value);

std::optional<AppearancePreference> appearancePreferenceFromString(const QString &text);
std::optional<LoupeLayout> loupeLayoutFromString(const QString &text);
std::optional<HUDLevel> hudLevelFromString(const QString &text);
std::optional<FocusMonitorCorner> focusMonitorCornerFromString(const QString &text);

// Labels shown in menus and settings.
QString displayLabel(AppearancePreference value);
QString displayLabel(LoupeLayout value);
QString displayLabel(HUDLevel value);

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
inline constexpr char focusMonitorCorner[] = "focusMonitorCorner";
} // namespace PreferenceKeys

inline constexpr AppearancePreference defaultAppearancePreference = AppearancePreference::system;
inline constexpr LoupeLayout defaultLoupeLayout = LoupeLayout::full;
inline constexpr HUDLevel defaultHUDLevel = HUDLevel::full;
inline constexpr FocusMonitorCorner defaultFocusMonitorCorner = FocusMonitorCorner::bottomRight;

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

} // namespace quillmere
