/*
 * Checks the design colours, the palettes built from them and the controller that installs one on
 * the application. Colours are compared with literal values, then with each other through a WCAG
 * contrast helper that the two readability tests share, and also through a label whose bound
 * colour must track palette switches. The application palette and the increased-contrast flag are
 * global, so TearDown resets both.
 */
#include "design/QMAppearance.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"

#include "fixtures/QtApplication.h"

#include <QApplication>
#include <QLabel>
#include <QStyle>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace quillmere;

namespace {

class PaletteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { quillmere::testing::widgetApplication(); }
    // Runs even after a failed assertion, so a test that stops halfway does not pass a dark
    // palette on to the next.
    void TearDown() override
    {
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        QMPalette::setIncreasedContrast(false);
    }
};

// One expected colour in both appearances. The hex strings have to be lower case with six digits,
// the form in which QColor::name() returns them.
struct ColourCase {
    const char *name;
    QMDynamicColor color;
    const char *light;
    const char *dark;
};

// accent and actionTint share their light value and part only in dark, so mixing them up shows
// only in the dark column.
const ColourCase colours[] = {
    {"accent", QMPalette::accent, "#236b60", "#79c8b6"}, {"actionTint", QMPalette::actionTint, "#236b60", "#287c70"},
    {"canvas", QMPalette::canvas, "#f5f5f2", "#202322"}, {"panel", QMPalette::panel, "#ffffff", "#292d2b"},
    {"inset", QMPalette::inset, "#eeefea", "#333835"},   {"stroke", QMPalette::stroke, "#dddfd8", "#424842"},
};

TEST_F(PaletteTest, AppearanceColoursHaveTheirLightAndDarkValues)
{
    for (const auto &c : colours) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.color.lightColor().name(), QString::fromLatin1(c.light));
        EXPECT_EQ(c.color.darkColor().name(), QString::fromLatin1(c.dark));
        // name() leaves alpha out, so opacity needs checks of its own.
        EXPECT_EQ(c.color.lightColor().alphaF(), 1.0f);
        EXPECT_EQ(c.color.darkColor().alphaF(), 1.0f);
        // Resolving against our own palettes picks the matching value.
        EXPECT_EQ(c.color.resolve(QMPalette::palette(QMPalette::Appearance::light)).name(),
                  QString::fromLatin1(c.light));
        EXPECT_EQ(c.color.resolve(QMPalette::palette(QMPalette::Appearance::dark)).name(), QString::fromLatin1(c.dark));
    }
}

TEST_F(PaletteTest, PhotoBackdropIsTheSameInBothAppearances)
{
    for (bool dark : {false, true}) {
        const QColor c = QMPalette::photoBackdrop.resolve(dark);
        // The tolerance is tighter than eight bits allow: 0.075 stored as 19/255 would read back
        // as 0.0745, which is 0.0005 off. The channels must be kept at QColor's finer precision.
        EXPECT_NEAR(c.redF(), 0.075, 1e-4);
        EXPECT_NEAR(c.greenF(), 0.083, 1e-4);
        EXPECT_NEAR(c.blueF(), 0.080, 1e-4);
        EXPECT_EQ(c.alphaF(), 1.0f);
    }
}

TEST_F(PaletteTest, OnlyADarkWindowColourMeansTheDarkAppearance)
{
    // Changes the window colour alone and leaves the rest of Qt's default palette, so black and
    // white can differ in their answer only through that role.
    auto withWindow = [](const QColor &window) {
        QPalette p;
        p.setColor(QPalette::Window, window);
        return p;
    };
    EXPECT_EQ(QMPalette::appearanceOf(QMPalette::palette(QMPalette::Appearance::dark)), QMPalette::Appearance::dark);
    EXPECT_EQ(QMPalette::appearanceOf(QMPalette::palette(QMPalette::Appearance::light)), QMPalette::Appearance::light);
    // A high-contrast dark desktop follows dark; a palette that is neither of
    // ours, such as Qt's default, follows light.
    EXPECT_EQ(QMPalette::appearanceOf(withWindow(Qt::black)), QMPalette::Appearance::dark);
    EXPECT_EQ(QMPalette::appearanceOf(withWindow(Qt::white)), QMPalette::Appearance::light);
    EXPECT_EQ(QMPalette::appearanceOf(QPalette(Qt::lightGray)), QMPalette::Appearance::light);
    EXPECT_EQ(QMPalette::appearanceOf(static_cast<const QWidget *>(nullptr)), QMPalette::Appearance::light);
}

TEST_F(PaletteTest, FusionPalettesAreBuiltFromTheDesignColours)
{
    for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
        const bool dark = appearance == QMPalette::Appearance::dark;
        const QPalette p = QMPalette::palette(appearance);
        EXPECT_EQ(p.color(QPalette::Window), QMPalette::canvas.resolve(dark));
        EXPECT_EQ(p.color(QPalette::Base), QMPalette::panel.resolve(dark));
        EXPECT_EQ(p.color(QPalette::AlternateBase), QMPalette::inset.resolve(dark));
        EXPECT_EQ(p.color(QPalette::Highlight), QMPalette::actionTint.resolve(dark));
        EXPECT_EQ(p.color(QPalette::Link), QMPalette::accent.resolve(dark));
        EXPECT_EQ(p.color(QPalette::Mid), QMPalette::stroke.resolve(dark));
        EXPECT_EQ(p.color(QPalette::PlaceholderText), QMPalette::secondaryText.resolve(dark));
    }
}

TEST_F(PaletteTest, BoundColoursFollowAnAppearanceSwitchWithoutRebuildingViews)
{
    QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    QApplication::processEvents();
    QWidget window;
    auto *label = new QLabel(QStringLiteral("Eyebrow"), &window);
    qmBindColor(label, QPalette::WindowText, QMPalette::accent);
    window.show();
    EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), QStringLiteral("#236b60"));

    QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    QApplication::processEvents();
    EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), QStringLiteral("#79c8b6"));
    // Roles that were not bound still come from the application palette.
    EXPECT_EQ(label->palette().color(QPalette::Window), QMPalette::canvas.darkColor());

    QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    QApplication::processEvents();
    EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), QStringLiteral("#236b60"));

    // Binding again replaces the first binding instead of fighting it.
    qmBindColor(label, QPalette::WindowText, QMPalette::stroke, 0.5);
    const QColor c = label->palette().color(QPalette::WindowText);
    // rgb() sets alpha aside, so the colour is compared here and the opacity on its own below,
    // with room for rounding.
    EXPECT_EQ(c.rgb(), QMPalette::stroke.lightColor().rgb());
    EXPECT_NEAR(c.alphaF(), 0.5, 0.01);
}

// WCAG 2 relative luminance of an opaque colour.
double relativeLuminance(const QColor &c)
{
    // Undoes the sRGB encoding of a channel from 0 to 1: a straight line near black, a power curve
    // above. For #767676, 118 / 255 = 0.463 becomes about 0.181. The three weights below add up to
    // 1, so that is the grey's luminance too.
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The contrast ratio of a colour, translucent or not, drawn over an opaque one.
double contrast(const QColor &foreground, const QColor &background)
{
    // Blends first and measures after, since the mix is what gets seen. An alpha of 1 leaves the
    // foreground as it is. The background's own alpha is ignored, so callers must pass an opaque
    // one.
    const double a = foreground.alphaF();
    const QColor seen = QColor::fromRgbF(float(foreground.redF() * a + background.redF() * (1 - a)),
                                         float(foreground.greenF() * a + background.greenF() * (1 - a)),
                                         float(foreground.blueF() * a + background.blueF() * (1 - a)));
    const double l1 = relativeLuminance(seen);
    const double l2 = relativeLuminance(background);
    // Putting the lighter one on top makes the order of the colours irrelevant and keeps the ratio
    // between 1 and 21. Adding 0.05 also keeps the divisor above zero for black: with white it
    // gives 1.05 / 0.05 = 21.
    return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

TEST_F(PaletteTest, ContrastIsMeasuredAsWCAGDefinesIt)
{
    EXPECT_NEAR(contrast(Qt::black, Qt::white), 21.0, 1e-6);
    EXPECT_NEAR(contrast(Qt::white, Qt::white), 1.0, 1e-6);
    // #767676 has luminance 0.181, so the ratio is 1.05 / 0.231 = 4.54, just above the 4.5 that
    // the tests below demand.
    EXPECT_NEAR(contrast(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
    // Half-transparent black over white is the mid grey #808080.
    EXPECT_NEAR(contrast(QColor(0, 0, 0, 128), Qt::white), contrast(QColor(0x7F, 0x7F, 0x7F), Qt::white), 0.02);
}

TEST_F(PaletteTest, EveryTextColourReadsAtFourAndAHalfToOneOnEveryBackground)
{
    const struct {
        const char *name;
        QMDynamicColor color;
    } texts[] = {
        {"primaryText", QMPalette::primaryText}, {"secondaryText", QMPalette::secondaryText},
        {"accent", QMPalette::accent},           {"systemGreen", QMPalette::systemGreen},
        {"systemBlue", QMPalette::systemBlue},   {"systemOrange", QMPalette::systemOrange},
        {"systemRed", QMPalette::systemRed},
    };
    const struct {
        const char *name;
        QMDynamicColor color;
    } backgrounds[] = {{"canvas", QMPalette::canvas}, {"panel", QMPalette::panel}, {"inset", QMPalette::inset}};
    for (bool dark : {false, true}) {
        for (const auto &text : texts) {
            for (const auto &background : backgrounds) {
                // Names the failing pair, since the check below is the same line for all 42
                // combinations.
                SCOPED_TRACE(std::string(dark ? "dark " : "light ") + text.name + " on " + background.name);
                EXPECT_GE(contrast(text.color.resolve(dark), background.color.resolve(dark)), 4.5);
            }
        }
    }
}

TEST_F(PaletteTest, EveryTextRoleOfBothPalettesReadsAgainstTheRolesItIsDrawnOn)
{
    using R = QPalette::ColorRole;
    // Each row lists a text role and the backgrounds it is measured against. A role drawn on a
    // further surface needs that surface added here, or the pair goes unmeasured.
    const struct {
        R text;
        std::vector<R> on;
    } pairs[] = {
        {R::WindowText, {R::Window, R::Base, R::AlternateBase, R::Button}},
        {R::Text, {R::Base, R::AlternateBase, R::Window}},
        {R::ButtonText, {R::Button, R::Window}},
        {R::ToolTipText, {R::ToolTipBase}},
        {R::PlaceholderText, {R::Window, R::Base, R::AlternateBase, R::Button}},
        {R::Link, {R::Window, R::Base, R::AlternateBase, R::Button}},
        {R::LinkVisited, {R::Window, R::Base, R::AlternateBase, R::Button}},
        {R::HighlightedText, {R::Highlight}},
    };
    // Disabled text is exempt, as WCAG exempts inactive controls.
    for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
        const QPalette p = QMPalette::palette(appearance);
        // Passing the group matters: color() with a role alone looks only at the palette's current
        // group, and unreadable text in an inactive window would slip through.
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            for (const auto &pair : pairs) {
                for (R background : pair.on) {
                    SCOPED_TRACE(::testing::Message()
                                 << (appearance == QMPalette::Appearance::dark ? "dark " : "light ") << "group "
                                 << group << " role " << pair.text << " on role " << background);
                    EXPECT_GE(contrast(p.color(group, pair.text), p.color(group, background)), 4.5);
                }
            }
        }
    }
}

TEST_F(PaletteTest, PanelOutlineIsFullStrengthOnlyWithIncreasedContrast)
{
    // One panel serves both checks, so its opacity has to follow later changes of the setting, not
    // just the value at construction.
    QMPanel panel;
    QMPalette::setIncreasedContrast(false);
    EXPECT_DOUBLE_EQ(panel.outlineOpacity(), 0.65);
    QMPalette::setIncreasedContrast(true);
    EXPECT_DOUBLE_EQ(panel.outlineOpacity(), 1.0);
}

TEST_F(PaletteTest, AppearancePreferenceChoosesThePalette)
{
    using CS = SystemAppearance::ColorScheme;
    // An explicit preference wins over the system scheme. The last two rows set the two against
    // each other, so a resolver that ignored the preference would fail there.
    struct Case {
        AppearancePreference preference;
        CS system;
        QMPalette::Appearance expected;
    } cases[] = {
        {AppearancePreference::system, CS::light, QMPalette::Appearance::light},
        {AppearancePreference::system, CS::dark, QMPalette::Appearance::dark},
        {AppearancePreference::light, CS::dark, QMPalette::Appearance::light},
        {AppearancePreference::dark, CS::light, QMPalette::Appearance::dark},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QMAppearance::resolve(c.preference, c.system), c.expected);
}

TEST_F(PaletteTest, AppearanceControllerInstallsFusionAndTheChosenPalette)
{
    // No desktop portal answers in the test environment: "system" is light.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus");
    // Built after the variable is set, so that construction already runs with the unreachable bus.
    // The constructor itself must install style and palette, as the next three checks come before
    // any setter is called.
    QMAppearance appearance(qobject_cast<QApplication *>(QCoreApplication::instance()));
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    EXPECT_EQ(appearance.current(), QMPalette::Appearance::light);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QMPalette::canvas.lightColor());

    appearance.setPreference(AppearancePreference::dark);
    EXPECT_EQ(appearance.current(), QMPalette::Appearance::dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QMPalette::canvas.darkColor());

    // Going back to system must work out the scheme afresh instead of keeping the last explicit
    // choice.
    appearance.setPreference(AppearancePreference::system);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QMPalette::canvas.lightColor());
}

} // namespace
