/*
 * Runs the same checks over a table of stored preferences: each reads its default from an empty or
 * unusable store, and each setter writes through at once and signals a real change. The tests open
 * Preferences over an INI file in the fixture's temporary directory, and several go to the same
 * file through a separate QSettings to plant or inspect the raw value. A damaged value replaced by
 * the default gets its own test, and the last test checks the sync texts without any store.
 */
#include "preferences/Preferences.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

using namespace quillmere;

namespace {

// One row per stored preference: its key, how the register reads it (as the
// stored text), its default, a value other than the default and how to set it.
struct Key {
    // Spelled out as a literal instead of taken from PreferenceKeys, so a changed constant shows
    // up when the raw store is read by this name.
    const char *name;
    std::function<QString(const Preferences &)> read;
    QString defaultValue;
    // Must differ from defaultValue, or the first setOther would change nothing and no signal
    // would be counted.
    QString other;
    std::function<void(Preferences &)> setOther;
    // Text made by SIGNAL, so a misspelt name or an argument type without its namespace still
    // compiles and is caught only by spy.isValid() at run time.
    const char *signal;
};

// Gives the same words as QVariant::toString() on a bool, so one expected string serves both the
// getter and the raw stored value.
QString text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A new preference needs a row here and a higher count in the first test. Names must stay unique,
// because the setter test relies on no earlier row having touched its key.
std::vector<Key> keys()
{
    return {
        {"appearance", [](const Preferences &p) { return toString(p.appearance()); }, "system", "dark",
         [](Preferences &p) { p.setAppearance(AppearancePreference::dark); },
         SIGNAL(appearanceChanged(quillmere::AppearancePreference))},
        {"loupeLayout", [](const Preferences &p) { return toString(p.loupeLayout()); }, "full", "compact",
         [](Preferences &p) { p.setLoupeLayout(LoupeLayout::compact); },
         SIGNAL(loupeLayoutChanged(quillmere::LoupeLayout))},
        {"hudLevel", [](const Preferences &p) { return toString(p.hudLevel()); }, "full", "off",
         [](Preferences &p) { p.setHUDLevel(HUDLevel::off); }, SIGNAL(hudLevelChanged(quillmere::HUDLevel))},
        {"showFilename", [](const Preferences &p) { return text(p.showFilename()); }, "true", "false",
         [](Preferences &p) { p.setShowFilename(false); }, SIGNAL(showFilenameChanged(bool))},
        {"showFolder", [](const Preferences &p) { return text(p.showFolder()); }, "false", "true",
         [](Preferences &p) { p.setShowFolder(true); }, SIGNAL(showFolderChanged(bool))},
        {"showCaptureTime", [](const Preferences &p) { return text(p.showCaptureTime()); }, "false", "true",
         [](Preferences &p) { p.setShowCaptureTime(true); }, SIGNAL(showCaptureTimeChanged(bool))},
        {"highContrastOverlays", [](const Preferences &p) { return text(p.highContrastOverlays()); }, "false", "true",
         [](Preferences &p) { p.setHighContrastOverlays(true); }, SIGNAL(highContrastOverlaysChanged(bool))},
        {"focusMonitorVisible", [](const Preferences &p) { return text(p.focusMonitorVisible()); }, "false", "true",
         [](Preferences &p) { p.setFocusMonitorVisible(true); }, SIGNAL(focusMonitorVisibleChanged(bool))},
        {"infoOverlayVisible", [](const Preferences &p) { return text(p.infoOverlayVisible()); }, "false", "true",
         [](Preferences &p) { p.setInfoOverlayVisible(true); }, SIGNAL(infoOverlayVisibleChanged(bool))},
        {"focusMonitorCorner", [](const Preferences &p) { return toString(p.focusMonitorCorner()); }, "bottomRight",
         "topLeft", [](Preferences &p) { p.setFocusMonitorCorner(FocusMonitorCorner::topLeft); },
         SIGNAL(focusMonitorCornerChanged(quillmere::FocusMonitorCorner))},
        {"soundFeedbackEnabled", [](const Preferences &p) { return text(p.soundFeedbackEnabled()); }, "false", "true",
         [](Preferences &p) { p.setSoundFeedbackEnabled(true); }, SIGNAL(soundFeedbackEnabledChanged(bool))},
        {"preventSleepDuringPreview", [](const Preferences &p) { return text(p.preventSleepDuringPreview()); }, "true",
         "false", [](Preferences &p) { p.setPreventSleepDuringPreview(false); },
         SIGNAL(preventSleepDuringPreviewChanged(bool))},
        {"syncDestination", [](const Preferences &p) { return toString(p.syncDestination()); }, "lightroomClassic",
         "otherApp", [](Preferences &p) { p.setSyncDestination(SyncDestination::otherApp); },
         SIGNAL(syncDestinationChanged(quillmere::SyncDestination))},
        {"syncMethod", [](const Preferences &p) { return toString(p.syncMethod()); }, "lightroomPlugin", "xmp",
         [](Preferences &p) { p.setSyncMethod(SyncMethod::xmp); }, SIGNAL(syncMethodChanged(quillmere::SyncMethod))},
    };
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// no stored values.
class PreferencesRegisterTest : public ::testing::Test {
protected:
    void SetUp() override { quillmere::testing::coreApplication(); }
    QString file() const { return QString::fromStdString((dir / "preferences.ini").string()); }
    // Each call makes a separate Preferences with its own QSettings on the same path, which is how
    // the tests imitate a later launch finding what an earlier one stored.
    std::unique_ptr<Preferences> open() const
    {
        return std::make_unique<Preferences>(std::make_unique<QSettings>(file(), QSettings::IniFormat));
    }
    quillmere::testing::TempDir dir;
};

TEST_F(PreferencesRegisterTest, FourteenKeysEachReadTheirDefaultFromAnEmptyStore)
{
    const auto table = keys();
    EXPECT_EQ(table.size(), 14u);
    const auto preferences = open();
    for (const Key &key : table)
        EXPECT_EQ(key.read(*preferences), key.defaultValue) << key.name;
    EXPECT_STREQ(PreferenceKeys::preventSleepDuringPreview, "preventSleepDuringPreview");
    EXPECT_STREQ(PreferenceKeys::syncMethod, "syncMethod");
}

TEST_F(PreferencesRegisterTest, AStoredValueThatNamesNothingReadsAsTheDefault)
{
    // Near misses as well as nonsense. QVariant::toBool() would turn "banana" or 42 into true, so
    // showFolder, whose default is false, fails here if its getter merely converts. "Dark" differs
    // from a valid appearance by case alone.
    const QVariant junk[] = {QStringLiteral("banana"),
                             QString(),
                             QStringLiteral("TRUE"),
                             QStringLiteral("Dark"),
                             QStringLiteral("1"),
                             42,
                             QStringList{QStringLiteral("full")}};
    for (const QVariant &value : junk) {
        SCOPED_TRACE(value.toString().toStdString());
        {
            // The inner scope destroys this QSettings, which writes its changes out before
            // Preferences opens the file. Each round overwrites every key, so nothing remains of
            // the previous value.
            QSettings raw(file(), QSettings::IniFormat);
            for (const Key &key : keys())
                raw.setValue(QLatin1String(key.name), value);
        }
        const auto preferences = open();
        for (const Key &key : keys())
            EXPECT_EQ(key.read(*preferences), key.defaultValue) << key.name;
    }
}

TEST_F(PreferencesRegisterTest, ASetterStoresAtOnceAndSignalsOnlyAChange)
{
    // All rows share one file, so by the later rows the earlier keys already hold their other
    // values. Each row still finds its own key unset.
    for (const Key &key : keys()) {
        SCOPED_TRACE(key.name);
        const auto preferences = open();
        QSignalSpy spy(preferences.get(), key.signal);
        // An invalid spy would stay at zero and make the counts below misleading, so the test
        // stops here.
        ASSERT_TRUE(spy.isValid());
        key.setOther(*preferences);
        // The spy records during the emit itself, so the count is right as soon as the setter
        // returns, with no event loop running.
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(key.read(*preferences), key.other);
        // Setting the same value again must leave the count at 1.
        key.setOther(*preferences);
        EXPECT_EQ(spy.count(), 1);

        // Stored under the exact key as the raw value (booleans as booleans).
        QSettings raw(file(), QSettings::IniFormat);
        EXPECT_EQ(raw.value(QLatin1String(key.name)).toString(), key.other);
        // Read through a second Preferences while the first is still open, so the value must have
        // reached the store and not just the object that set it.
        EXPECT_EQ(key.read(*open()), key.other);
    }
}

TEST_F(PreferencesRegisterTest, OverwritingADamagedValueWithTheDefaultSignalsNothing)
{
    {
        QSettings raw(file(), QSettings::IniFormat);
        raw.setValue(QStringLiteral("loupeLayout"), QStringLiteral("huge"));
    }
    // The stored "huge" already reads as full, so setting full changes nothing a listener could
    // see.
    const auto preferences = open();
    QSignalSpy spy(preferences.get(), &Preferences::loupeLayoutChanged);
    preferences->setLoupeLayout(LoupeLayout::full);
    EXPECT_EQ(spy.count(), 0);
    // The text must be replaced even without a signal: a setter that returned early because the
    // value read as equal would leave "huge" in the store.
    EXPECT_EQ(preferences->store().value(QStringLiteral("loupeLayout")).toString(), QStringLiteral("full"));
}

TEST(SyncRouteValues, RawValuesAreTheCaseNames)
{
    EXPECT_EQ(toString(SyncDestination::lightroomClassic), QStringLiteral("lightroomClassic"));
    EXPECT_EQ(toString(SyncDestination::otherApp), QStringLiteral("otherApp"));
    EXPECT_EQ(toString(SyncMethod::lightroomPlugin), QStringLiteral("lightroomPlugin"));
    EXPECT_EQ(toString(SyncMethod::xmp), QStringLiteral("xmp"));
    EXPECT_EQ(syncDestinationFromString(QStringLiteral("otherApp")), SyncDestination::otherApp);
    // Parsing is case-sensitive and gives an empty result for an unknown text, leaving the choice
    // of a default to the caller.
    EXPECT_FALSE(syncDestinationFromString(QStringLiteral("OtherApp")));
    EXPECT_EQ(syncMethodFromString(QStringLiteral("xmp")), SyncMethod::xmp);
    EXPECT_FALSE(syncMethodFromString(QStringLiteral("XMP")));
}

} // namespace
