#pragma once

#include <QString>

#include <array>
#include <optional>

namespace quillmere {

// Window appearance, as the user chose it. The stored text is the case name.
// It sits with the design system, which applies it, so that the settings and
// the palette read one definition.
enum class AppearancePreference { system, light, dark };

inline constexpr std::array<AppearancePreference, 3> allAppearancePreferences{
    AppearancePreference::system, AppearancePreference::light, AppearancePreference::dark};

inline constexpr AppearancePreference defaultAppearancePreference = AppearancePreference::system;

// The stored text; parsing is an exact, case-sensitive match and gives nothing
// for any other text.
QString toString(AppearancePreference value);
std::optional<AppearancePreference> appearancePreferenceFromString(const QString &text);

// The label shown in menus and settings.
QString displayLabel(AppearancePreference value);

} // namespace quillmere
