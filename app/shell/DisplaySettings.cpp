/*
 * Maps between picker positions and stored preference values. One list of cases serves both ways:
 * labels turns it into option texts, while indexOf and inRange work on the same list, so position
 * i in a picker stands for case i. No choice is kept here; reads and writes go straight to
 * Preferences, whose signals are passed on as changed.
 */
#include "shell/DisplaySettings.h"

#include <cstddef>

namespace quillmere {

namespace {

QStringList labels(const auto &cases)
{
    QStringList result;
    for (auto value : cases)
        result.append(displayLabel(value));
    return result;
}

int indexOf(const auto &cases, auto value)
{
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i] == value)
            return int(i);
    // A value missing from the list is shown as the first option rather than as no choice.
    return 0;
}

bool inRange(const auto &cases, int index)
{
    // With three cases, 0 to 2 pass, while -1 and 3 are refused.
    return index >= 0 && std::size_t(index) < cases.size();
}

} // namespace

DisplaySettings::DisplaySettings(Preferences &preferences, QObject *parent)
    : QObject(parent), m_preferences(preferences)
{
    // Three signals feed one: a listener learns that something changed, not what, and has to read
    // the indices again.
    connect(&preferences, &Preferences::appearanceChanged, this, &DisplaySettings::changed);
    connect(&preferences, &Preferences::loupeLayoutChanged, this, &DisplaySettings::changed);
    connect(&preferences, &Preferences::hudLevelChanged, this, &DisplaySettings::changed);
}

QStringList DisplaySettings::appearanceOptions()
{
    return labels(allAppearancePreferences);
}

QStringList DisplaySettings::layoutOptions()
{
    return labels(allLoupeLayouts);
}

QStringList DisplaySettings::overlayOptions()
{
    return labels(allHUDLevels);
}

int DisplaySettings::appearanceIndex() const
{
    return indexOf(allAppearancePreferences, m_preferences.appearance());
}

int DisplaySettings::layoutIndex() const
{
    return indexOf(allLoupeLayouts, m_preferences.loupeLayout());
}

int DisplaySettings::overlayIndex() const
{
    return indexOf(allHUDLevels, m_preferences.hudLevel());
}

void DisplaySettings::chooseAppearance(int index)
{
    if (inRange(allAppearancePreferences, index))
        m_preferences.setAppearance(allAppearancePreferences[std::size_t(index)]);
}

void DisplaySettings::chooseLayout(int index)
{
    if (inRange(allLoupeLayouts, index))
        m_preferences.setLoupeLayout(allLoupeLayouts[std::size_t(index)]);
}

void DisplaySettings::chooseOverlay(int index)
{
    if (inRange(allHUDLevels, index))
        m_preferences.setHUDLevel(allHUDLevels[std::size_t(index)]);
}

void DisplaySettings::restoreLoupeControls()
{
    m_preferences.setLoupeLayout(LoupeLayout::full);
}

QString DisplaySettings::layoutFootnoteText(LoupeLayout layout)
{
    return layoutDescription(layout) + layoutFootnoteSuffix;
}

} // namespace quillmere
