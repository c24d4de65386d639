/*
 * Checks the preference enums on their own and then through the free functions that read and write
 * them in a QSettings. The first tests need no store: they cover the stored texts, the labels
 * shown to users, and the stepping through layouts and corners. The fixture tests use an INI file
 * in a temporary directory to show that a missing or unrecognised value reads as the default and
 * that written values come back unchanged. The last one joins both halves by stepping on from a
 * default that was never stored.
 */
#include "preferences/Preferences.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"

#include <QSettings>

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

TEST(PreferencesTest, RawValuesAreTheCaseNamesAndParseExactly)
{
    // Each list follows the order of its matching array, because the loops pair them by index. A
    // value added to an array needs its text at the same position here.
    const QStringList appearance{"system", "light", "dark"};
    const QStringList layouts{"full", "noHeader", "compact", "minimal"};
    const QStringList levels{"full", "minimal", "off"};
    const QStringList corners{"topLeft", "topRight", "bottomLeft", "bottomRight"};
    for (std::size_t i = 0; i < allAppearancePreferences.size(); ++i) {
        EXPECT_EQ(toString(allAppearancePreferences[i]), appearance[int(i)]);
        // The reverse direction, so each text is proved to lead back to the value that produced
        // it.
        EXPECT_EQ(appearancePreferenceFromString(appearance[int(i)]), allAppearancePreferences[i]);
    }
    for (std::size_t i = 0; i < allLoupeLayouts.size(); ++i) {
        EXPECT_EQ(toString(allLoupeLayouts[i]), layouts[int(i)]);
        EXPECT_EQ(loupeLayoutFromString(layouts[int(i)]), allLoupeLayouts[i]);
    }
    for (std::size_t i = 0; i < allHUDLevels.size(); ++i) {
        EXPECT_EQ(toString(allHUDLevels[i]), levels[int(i)]);
        EXPECT_EQ(hudLevelFromString(levels[int(i)]), allHUDLevels[i]);
    }
    for (std::size_t i = 0; i < allFocusMonitorCorners.size(); ++i) {
        EXPECT_EQ(toString(allFocusMonitorCorners[i]), corners[int(i)]);
        EXPECT_EQ(focusMonitorCornerFromString(corners[int(i)]), allFocusMonitorCorners[i]);
    }
    // Matching is exact: neither case nor surrounding space is forgiven, so " dark" is refused
    // although "dark" is valid.
    for (const char *bad : {"Dark", "SYSTEM", " dark", "", "nohea der"})
        EXPECT_FALSE(appearancePreferenceFromString(QString::fromLatin1(bad))) << bad;
    // Both parsers can share this list because none of its texts belongs to either enum. "hidden"
    // resembles the label of HUDLevel::off, whose stored text is "off".
    for (const char *bad : {"Full", "noheader", "hidden", ""}) {
        EXPECT_FALSE(loupeLayoutFromString(QString::fromLatin1(bad))) << bad;
        EXPECT_FALSE(hudLevelFromString(QString::fromLatin1(bad))) << bad;
    }
    EXPECT_FALSE(focusMonitorCornerFromString(QStringLiteral("bottomright")));
}

TEST(PreferencesTest, DisplayLabels)
{
    // Labels are separate from the stored texts, so rewording one leaves saved settings readable,
    // provided the parsers keep to the raw names.
    EXPECT_EQ(displayLabel(AppearancePreference::system), QStringLiteral("System"));
    EXPECT_EQ(displayLabel(AppearancePreference::light), QStringLiteral("Light"));
    EXPECT_EQ(displayLabel(AppearancePreference::dark), QStringLiteral("Dark"));
    EXPECT_EQ(displayLabel(LoupeLayout::full), QStringLiteral("Full"));
    EXPECT_EQ(displayLabel(LoupeLayout::noHeader), QStringLiteral("No header"));
    EXPECT_EQ(displayLabel(LoupeLayout::compact), QStringLiteral("Compact"));
    EXPECT_EQ(displayLabel(LoupeLayout::minimal), QStringLiteral("Minimal"));
    EXPECT_EQ(displayLabel(HUDLevel::full), QStringLiteral("Full"));
    EXPECT_EQ(displayLabel(HUDLevel::minimal), QStringLiteral("Minimal"));
    EXPECT_EQ(displayLabel(HUDLevel::off), QStringLiteral("Hidden"));
}

TEST(PreferencesTest, LoupeLayoutCyclesBothWaysAndWraps)
{
    // One row per layout with its neighbour in each direction. The two directions must undo each
    // other: full goes forwards to noHeader, and noHeader goes backwards to full.
    struct Case {
        LoupeLayout from;
        LoupeLayout forwards;
        LoupeLayout backwards;
        bool controls;
    } cases[] = {
        {LoupeLayout::full, LoupeLayout::noHeader, LoupeLayout::minimal, true},
        {LoupeLayout::noHeader, LoupeLayout::compact, LoupeLayout::full, true},
        {LoupeLayout::compact, LoupeLayout::minimal, LoupeLayout::noHeader, false},
        {LoupeLayout::minimal, LoupeLayout::full, LoupeLayout::compact, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(toString(c.from).toStdString());
        EXPECT_EQ(cycled(c.from, false), c.forwards);
        // The second argument selects the direction, true being backwards.
        EXPECT_EQ(cycled(c.from, true), c.backwards);
        EXPECT_EQ(showsCullingControls(c.from), c.controls);
        LoupeLayout l = c.from;
        // Four steps, one for each layout, must end where they began: full, noHeader, compact,
        // minimal, full. Another layout would need another step.
        for (int i = 0; i < 4; ++i)
            l = cycled(l, false);
        EXPECT_EQ(l, c.from);
    }
}

TEST(PreferencesTest, FocusMonitorCornerStepsClockwise)
{
    // Clockwise order is not the order of allFocusMonitorCorners, where bottomLeft follows
    // topRight. Moving to the next array entry would therefore go wrong at the second step.
    EXPECT_EQ(nextClockwise(FocusMonitorCorner::topLeft), FocusMonitorCorner::topRight);
    EXPECT_EQ(nextClockwise(FocusMonitorCorner::topRight), FocusMonitorCorner::bottomRight);
    EXPECT_EQ(nextClockwise(FocusMonitorCorner::bottomRight), FocusMonitorCorner::bottomLeft);
    EXPECT_EQ(nextClockwise(FocusMonitorCorner::bottomLeft), FocusMonitorCorner::topLeft);
}

// A new fixture, and with it a new directory, is made for each test, so no stored value passes
// from one test to another.
class StoredPreferencesTest : public ::testing::Test {
protected:
    void SetUp() override { quillmere::testing::coreApplication(); }
    quillmere::testing::TempDir dir;
    QString file() const { return QString::fromStdString((dir / "settings.ini").string()); }
};

TEST_F(StoredPreferencesTest, KeysAndDefaults)
{
    // These strings are the keys in users' saved settings. Changing one would make existing values
    // look missing and silently bring back the defaults.
    EXPECT_STREQ(PreferenceKeys::appearance, "appearance");
    EXPECT_STREQ(PreferenceKeys::loupeLayout, "loupeLayout");
    EXPECT_STREQ(PreferenceKeys::hudLevel, "hudLevel");
    EXPECT_STREQ(PreferenceKeys::focusMonitorCorner, "focusMonitorCorner");

    // Nothing has been written to this path yet, so each read below has to fall back.
    QSettings settings(file(), QSettings::IniFormat);
    EXPECT_EQ(readAppearancePreference(settings), AppearancePreference::system);
    EXPECT_EQ(readLoupeLayout(settings), LoupeLayout::full);
    EXPECT_EQ(readHUDLevel(settings), HUDLevel::full);
    EXPECT_EQ(readFocusMonitorCorner(settings), FocusMonitorCorner::bottomRight);
}

TEST_F(StoredPreferencesTest, UnrecognisedStoredTextsReadAsTheDefault)
{
    {
        // Scoped so that the destructor writes the values out before a second QSettings reads
        // them.
        QSettings settings(file(), QSettings::IniFormat);
        settings.setValue("appearance", "Dark");
        settings.setValue("loupeLayout", "huge");
        // The label of HUDLevel::off, not its stored text, so it must not be accepted.
        settings.setValue("hudLevel", "Hidden");
        settings.setValue("focusMonitorCorner", "centre");
    }
    QSettings settings(file(), QSettings::IniFormat);
    EXPECT_EQ(readAppearancePreference(settings), AppearancePreference::system);
    EXPECT_EQ(readLoupeLayout(settings), LoupeLayout::full);
    EXPECT_EQ(readHUDLevel(settings), HUDLevel::full);
    EXPECT_EQ(readFocusMonitorCorner(settings), FocusMonitorCorner::bottomRight);

    // Values of another type are no stored text either.
    settings.setValue("appearance", 2);
    // QVariant::toString() turns a list of one string into that string, so a reader that only
    // converted would return compact here. The reader has to look at the type of the value first.
    settings.setValue("loupeLayout", QStringList{"compact"});
    // The number 2 must not be taken as a position in the list of appearances, where it would pick
    // dark.
    EXPECT_EQ(readAppearancePreference(settings), AppearancePreference::system);
    EXPECT_EQ(readLoupeLayout(settings), LoupeLayout::full);
}

TEST_F(StoredPreferencesTest, WrittenValuesAreStoredAsRawTextAndReadBack)
{
    {
        QSettings settings(file(), QSettings::IniFormat);
        // All four values differ from their defaults, so a write that was lost cannot pass as a
        // correct read further down.
        writeAppearancePreference(settings, AppearancePreference::dark);
        writeLoupeLayout(settings, LoupeLayout::noHeader);
        writeHUDLevel(settings, HUDLevel::off);
        writeFocusMonitorCorner(settings, FocusMonitorCorner::topLeft);
    }
    QSettings settings(file(), QSettings::IniFormat);
    // Looks at the raw text before using the readers, since a writer and reader that agreed on
    // some other format would still pass a plain round trip.
    EXPECT_EQ(settings.value("appearance").toString(), QStringLiteral("dark"));
    EXPECT_EQ(settings.value("loupeLayout").toString(), QStringLiteral("noHeader"));
    EXPECT_EQ(settings.value("hudLevel").toString(), QStringLiteral("off"));
    EXPECT_EQ(settings.value("focusMonitorCorner").toString(), QStringLiteral("topLeft"));
    EXPECT_EQ(readAppearancePreference(settings), AppearancePreference::dark);
    EXPECT_EQ(readLoupeLayout(settings), LoupeLayout::noHeader);
    EXPECT_EQ(readHUDLevel(settings), HUDLevel::off);
    EXPECT_EQ(readFocusMonitorCorner(settings), FocusMonitorCorner::topLeft);
}

TEST_F(StoredPreferencesTest, MissingCornerSitsBottomRightAndOneStepStoresBottomLeft)
{
    QSettings settings(file(), QSettings::IniFormat);
    // An invalid QVariant stands for a missing key and the second entry for an unknown text. The
    // first round leaves bottomLeft stored, which the second then overwrites.
    for (const QVariant &stored : {QVariant(), QVariant(QStringLiteral("upperLeft"))}) {
        if (stored.isValid())
            settings.setValue("focusMonitorCorner", stored);
        else
            settings.remove("focusMonitorCorner");
        const FocusMonitorCorner now = readFocusMonitorCorner(settings);
        EXPECT_EQ(now, FocusMonitorCorner::bottomRight);
        // The step starts from the corner the user sees, not from the unusable stored value:
        // bottomRight is read, and its clockwise neighbour bottomLeft is written.
        writeFocusMonitorCorner(settings, nextClockwise(now));
        EXPECT_EQ(settings.value("focusMonitorCorner").toString(), QStringLiteral("bottomLeft"));
    }
}

} // namespace
