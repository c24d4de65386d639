/*
 * Checks the settings window as a user meets it: widgets are clicked or repainted, and the result
 * is read back from the widgets, the preferences or the update controller. The tests share one
 * fixture, which gives each of them fresh preferences and an update controller that is not yet
 * started, both backed by files in a temporary folder. Changes are followed in both directions,
 * from control to store and from store to control. The window is built on first use, so a test
 * that needs a stored value or another controller in place must arrange it before touching the
 * window.
 */
#include "shell/SettingsView.h"

#include "design/QMPalette.h"
#include "shell/DisplaySettings.h"
#include "shell/SceneWindow.h"
#include "shell/SoftwareUpdateController.h"
#include "shell/ThirdPartyNoticesView.h"
#include "shell/UpdateSettingsState.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"

#include "quillmere/BuildInfo.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace quillmere;

namespace {

// The search goes through all levels of children and takes hidden labels too, so a text found here
// exists but need not be on screen. Button and check box captions are not QLabels; the tests
// compare those through the controls themselves.
QStringList allLabelTexts(const QWidget *root)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}

// Holds everything the window is built from. Members are destroyed in reverse order, so the window
// goes before the preferences and the controller it was given by reference, and the temporary
// folder goes after the objects whose settings files lie in it.
class SettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come first, since Qt cannot create a widget without an application object.
        quillmere::testing::widgetApplication();
        // An INI file in the temporary folder keeps the tests away from the real user settings and
        // makes every test start with an empty store.
        preferences = std::make_unique<Preferences>(std::make_unique<QSettings>(
            QString::fromStdString((dir / "preferences.ini").string()), QSettings::IniFormat));
        UpdaterConfiguration c;
        c.currentVersion = QStringLiteral("1.0.0");
        c.feedURL = QUrl(QStringLiteral("https://updates.quillmere.app/feed.json"));
        c.settingsFile = QString::fromStdString((dir / "updater.ini").string());
        // The busy callback reads the fixture's flag each time it is called, so a test can flip
        // the flag later. Nothing announces the flip; the test has to call refreshWorkInProgress()
        // afterwards.
        updates = std::make_unique<SoftwareUpdateController>(
            SoftwareUpdateController::Application{[this] { return busy; }, [] {}}, nullptr, c);
    }

    // Builds the window on the first call and returns the same one after that. Whatever a test
    // writes to the store before that call is therefore what the window finds when it is made.
    SettingsView &view()
    {
        if (!m_view)
            m_view = std::make_unique<SettingsView>(*preferences, *updates,
                                                    [this](const QString &id) { opened.append(id); });
        return *m_view;
    }
    HUDSettingsTab &display() { return *view().displayTab(); }

    quillmere::testing::TempDir dir;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<SoftwareUpdateController> updates;
    bool busy = false;
    // The ids the window asked to open, in order. Recording them keeps a click from opening a real
    // second window.
    QStringList opened;
    std::unique_ptr<SettingsView> m_view;
};

TEST_F(SettingsViewTest, FiveTabsInOrderInTheFixedArea)
{
    QTabWidget *tabs = view().tabs();
    ASSERT_EQ(tabs->count(), 5);
    const QStringList titles{"Display", "Feedback", "Processing", "Updates", "About"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tabs->tabText(i), titles[i]);
        EXPECT_FALSE(tabs->tabIcon(i).isNull()) << titles[i].toStdString();
    }
    EXPECT_EQ(view().size(), QSize(540, 450));
    // Comparing widget pointers ties the accessors to tab positions, which a check of the titles
    // alone would not do.
    EXPECT_EQ(tabs->widget(0), view().displayTab());
    EXPECT_EQ(tabs->widget(3), view().updatesTab());
}

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted by how
// bright the eye finds it. White gives 1 and black 0, while a grey of 0.5 gives only about 0.214,
// since ((0.5 + 0.055) / 1.055) to the power 2.4 is 0.214.
double luminance(const QColor &c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour always goes on top, so the order of the arguments does not matter. Equal
// colours give 1, and black on white gives 1.05 / 0.05 = 21.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast any drawn pixel of `area` has against `background`:
// the core of the glyphs, where antialiasing has not blended them.
double strongestContrast(const QImage &image, const QRect &area, const QColor &background)
{
    // Starts at 1, the lowest ratio there is, so an area holding nothing but background returns 1.
    // The loops include bottom() and right() because QRect defines them as the last row and column
    // inside: for a top of 0 and a height of 10, bottom() is 9. Coordinates are used directly as
    // image pixels, so the area must be in the image's own scale.
    double best = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, contrast(image.pixelColor(x, y), background));
    return best;
}

TEST_F(SettingsViewTest, EveryTabSharesTheWindowBackgroundAndItsTextReadsInBothAppearances)
{
    // Made in light and switched, as a user switching the appearance sees it.
    QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    // The window has to be on screen before the palette changes, so that the test covers widgets
    // that are already styled and must restyle themselves.
    view().show();
    // Dark comes first because the window was made in light; each pass is then a real switch, and
    // the second one also proves the way back.
    for (auto appearance : {QMPalette::Appearance::dark, QMPalette::Appearance::light}) {
        const bool dark = appearance == QMPalette::Appearance::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        QApplication::setPalette(QMPalette::palette(appearance));
        // Lets the palette change events and the repaints they cause run before any pixel is read.
        QApplication::processEvents();
        const QColor canvas = QMPalette::canvas.resolve(dark);
        QTabWidget *tabs = view().tabs();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QApplication::processEvents();
            // The whole window, so the tab frame behind the page is drawn too.
            QWidget *tab = tabs->widget(i);
            const QImage image = view().grab().toImage();
            // The image shows the whole window while the sample points are relative to the page,
            // so the page's corner is translated first. For a page 400 pixels high the rows
            // sampled are 2, 200 and 397, near the top, in the middle and near the bottom.
            const QPoint origin = tab->mapTo(&view(), QPoint(0, 0));
            // The leading edge is clear of every control and panel.
            for (int y : {2, tab->height() / 2, tab->height() - 3})
                EXPECT_EQ(image.pixelColor(origin + QPoint(1, y)).rgb(), canvas.rgb())
                    << tabs->tabText(i).toStdString() << " " << y;
        }

        AboutSettingsTab *about = view().aboutTab();
        tabs->setCurrentWidget(about);
        QApplication::processEvents();
        // This time only the page is grabbed, so the link rectangles below are mapped to the page
        // and not to the window.
        const QImage aboutImage = about->grab().toImage();
        for (QLabel *link : {about->privacyLink(), about->supportLink()}) {
            // The label's own rectangle, moved into page coordinates. The ratio of 4.5 asked of it
            // is the WCAG AA minimum for text of normal size.
            const QRect area(link->mapTo(about, QPoint(0, 0)), link->size());
            EXPECT_GE(strongestContrast(aboutImage, area, canvas), 4.5) << link->objectName().toStdString();
        }

        tabs->setCurrentWidget(view().displayTab());
        QApplication::processEvents();
        SettingsSegmentedControl *picker = display().appearancePicker();
        const QImage segments = picker->grab().toImage();
        const int chosen = picker->currentIndex();
        // With no choice the index would be -1, and the lookup of the chosen button below would
        // run outside the list; the assertion ends the test before that.
        ASSERT_GE(chosen, 0);
        // Takes a segment's fill from a point 3 pixels inside its left edge at half height, where
        // the caption is not expected to reach. A button's geometry is relative to its parent, so
        // it fits the picker's image only while the buttons are direct children of the picker.
        const auto fillOf = [&](QAbstractButton *button) {
            return segments.pixelColor(button->geometry().left() + 3, button->geometry().center().y());
        };
        const QColor chosenFill = fillOf(picker->buttons()[chosen]);
        for (int i = 0; i < picker->buttons().size(); ++i) {
            QAbstractButton *button = picker->buttons()[i];
            const QColor fill = fillOf(button);
            // Trimming 4 pixels at the sides and 2 at the top and bottom keeps borders and
            // neighbouring segments from passing as text: a button of 60 by 24 is searched over 52
            // by 20. Each caption is measured against its own segment's fill, as the chosen one is
            // filled differently.
            EXPECT_GE(strongestContrast(segments, button->geometry().adjusted(4, 2, -4, -2), fill), 4.5)
                << button->text().toStdString();
            if (i != chosen)
                EXPECT_GE(contrast(fill, chosenFill), 1.5) << "the chosen segment stands apart";
        }
    }
}

TEST_F(SettingsViewTest, AnEmptyStoreShowsTheDefaults)
{
    HUDSettingsTab &tab = display();
    // The order matters beyond looks, because other tests click these options by position.
    EXPECT_EQ(tab.appearancePicker()->options(), (QStringList{"System", "Light", "Dark"}));
    EXPECT_EQ(tab.appearancePicker()->currentText(), QStringLiteral("System"));
    EXPECT_EQ(tab.layoutPicker()->count(), 4);
    QStringList layouts;
    for (int i = 0; i < tab.layoutPicker()->count(); ++i)
        layouts.append(tab.layoutPicker()->itemText(i));
    EXPECT_EQ(layouts, (QStringList{"Full", "No header", "Compact", "Minimal"}));
    EXPECT_EQ(tab.layoutPicker()->currentText(), QStringLiteral("Full"));
    EXPECT_EQ(tab.layoutFootnote()->text(),
              QStringLiteral("All culling controls and your configured photo overlay. Press Tab in Loupe to "
                             "cycle; Shift-Tab goes back. Other views are unchanged."));
    EXPECT_EQ(tab.overlayPicker()->options(), (QStringList{"Full", "Minimal", "Hidden"}));
    EXPECT_EQ(tab.overlayPicker()->currentText(), QStringLiteral("Full"));
    // The window is never shown in this test, so isVisible() would be false for every widget in
    // it. isHidden() still tells a widget that was hidden on purpose from one that merely waits
    // for its window.
    EXPECT_TRUE(tab.layoutNote()->isHidden());
    EXPECT_TRUE(tab.showFilenameToggle()->isChecked());
    EXPECT_FALSE(tab.showFolderToggle()->isChecked());
    EXPECT_FALSE(tab.showCaptureTimeToggle()->isChecked());
    EXPECT_TRUE(tab.detailsSection()->isEnabled());
    EXPECT_FALSE(tab.highContrastToggle()->isChecked());
    EXPECT_EQ(tab.showFilenameToggle()->text(), QStringLiteral("Show filename"));
    EXPECT_EQ(tab.showFolderToggle()->text(), QStringLiteral("Show folder / card"));
    EXPECT_EQ(tab.showCaptureTimeToggle()->text(), QStringLiteral("Show capture time"));
    EXPECT_EQ(tab.highContrastToggle()->text(), QStringLiteral("High-contrast overlay backgrounds"));

    const QStringList texts = allLabelTexts(&tab);
    // The last text holds an em dash, so the expected strings are decoded as UTF-8 before they are
    // compared. The match is on whole label texts, not on parts of them.
    for (const char *expected :
         {"Appearance", "Loupe workspace", "Photograph details", "Overlay style", "Window appearance", "Layout",
          "Photo overlay", "Photographs always sit on a neutral dark background.",
          "Keep your view clear, show just the rating, or include photograph details.",
          "Use solid black backgrounds instead of translucent \u2014 more legible on bright images."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;

    // The two remaining switches start out opposite to each other: sound is off and sleep
    // prevention is on.
    EXPECT_FALSE(view().feedbackTab()->soundToggle()->isChecked());
    EXPECT_EQ(view().feedbackTab()->soundToggle()->text(), QStringLiteral("Play a click on rating / flag"));
    EXPECT_TRUE(allLabelTexts(view().feedbackTab()).contains(QStringLiteral("Off by default. Uses system sounds.")));
    EXPECT_TRUE(view().processingTab()->preventSleepToggle()->isChecked());
    EXPECT_EQ(view().processingTab()->preventSleepToggle()->text(),
              QStringLiteral("Prevent the computer from sleeping while processing"));
}

TEST_F(SettingsViewTest, ALessThanFullOverlayDimsTheDetailsWithoutChangingThem)
{
    HUDSettingsTab &tab = display();
    // Moves one setting off its default, leaving filename on, folder on and capture time off. If
    // lowering the overlay reset the details to their defaults, the folder check below would fail.
    tab.showFolderToggle()->click();
    ASSERT_TRUE(preferences->showFolder());
    // Positions 1 and 2 are Minimal and Hidden. Going straight from one to the other also shows
    // that the section stays disabled between two reduced levels.
    for (int level : {1, 2}) {
        tab.overlayPicker()->buttons()[level]->click();
        EXPECT_EQ(preferences->hudLevel(), allHUDLevels[std::size_t(level)]);
        EXPECT_FALSE(tab.detailsSection()->isEnabled());
        // Qt reports a child as disabled when an ancestor is, so this confirms that the toggle
        // really sits inside the section that was switched off.
        EXPECT_FALSE(tab.showFilenameToggle()->isEnabled());
        // Read from the preferences and not from the boxes, since the stored values are what must
        // survive while the section is dimmed.
        EXPECT_TRUE(preferences->showFilename());
        EXPECT_TRUE(preferences->showFolder());
        EXPECT_FALSE(preferences->showCaptureTime());
    }
    // Back at Full, the boxes must show the same three values again without anyone setting them.
    tab.overlayPicker()->buttons()[0]->click();
    EXPECT_TRUE(tab.detailsSection()->isEnabled());
    EXPECT_TRUE(tab.showFilenameToggle()->isChecked());
    EXPECT_TRUE(tab.showFolderToggle()->isChecked());
    EXPECT_FALSE(tab.showCaptureTimeToggle()->isChecked());
}

TEST_F(SettingsViewTest, TheLayoutRulesAndRestore)
{
    HUDSettingsTab &tab = display();
    tab.overlayPicker()->buttons()[1]->click(); // Minimal overlay, to see that restore keeps it
    struct Case {
        LoupeLayout layout;
        const char *description;
    } cases[] = {
        {LoupeLayout::noHeader, "Hide the filename/rating header over the photograph."},
        {LoupeLayout::compact, "Also hide pass controls, filters and the rating-count strip."},
        {LoupeLayout::minimal, "Also hide the bottom toolbar and zoom badge; keep a small recovery bar."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        // Uses the enum's value as the position in the list, so the enumerators and the picker's
        // entries must keep the same order.
        const int index = int(c.layout);
        tab.layoutPicker()->setCurrentIndex(index);
        // QComboBox emits activated only when the user picks an entry, not for setCurrentIndex(),
        // so the test sends it by hand to stand in for that choice.
        Q_EMIT tab.layoutPicker()->activated(index);
        EXPECT_EQ(preferences->loupeLayout(), c.layout);
        // The first sentence depends on the layout and the rest is fixed, so only the first part
        // is listed in the cases.
        EXPECT_EQ(
            tab.layoutFootnote()->text(),
            QString::fromUtf8(c.description)
                + QStringLiteral(" Press Tab in Loupe to cycle; Shift-Tab goes back. Other views are unchanged."));
        EXPECT_FALSE(tab.layoutNote()->isHidden());
        EXPECT_EQ(tab.layoutNote()->text(),
                  QStringLiteral("The current Loupe layout hides this overlay without changing its settings. "
                                 "Choose Full layout to show it again."));
        // The layout covers the overlay but must not overwrite its level; the note shown above
        // promises exactly that.
        EXPECT_EQ(preferences->hudLevel(), HUDLevel::minimal);

        // Also brings the loop back to Full, so each case starts from the same layout and not from
        // the one before it.
        tab.restoreButton()->click();
        EXPECT_EQ(preferences->loupeLayout(), LoupeLayout::full);
        EXPECT_EQ(tab.layoutPicker()->currentText(), QStringLiteral("Full"));
        EXPECT_TRUE(tab.layoutNote()->isHidden());
        // Restoring covers the layout alone. The overlay was set to Minimal before the loop, so a
        // restore that also reset it to Full would be caught here.
        EXPECT_EQ(preferences->hudLevel(), HUDLevel::minimal);
        EXPECT_EQ(tab.overlayPicker()->currentText(), QStringLiteral("Minimal"));
    }
    EXPECT_EQ(tab.restoreButton()->text(), QStringLiteral("Restore all Loupe controls"));
}

TEST_F(SettingsViewTest, RestoreWhileFullChangesNothing)
{
    HUDSettingsTab &tab = display();
    int changes = 0;
    // These three signals carry a bool and so have the same pointer type, which lets one list hold
    // them. The layout and overlay signals carry their own types and are connected separately.
    for (auto signal :
         {&Preferences::showFilenameChanged, &Preferences::showFolderChanged, &Preferences::showCaptureTimeChanged})
        QObject::connect(
            preferences.get(), signal, [&](bool) { ++changes; });
    QObject::connect(
        preferences.get(), &Preferences::loupeLayoutChanged, [&](LoupeLayout) { ++changes; });
    QObject::connect(preferences.get(), &Preferences::hudLevelChanged, [&](HUDLevel) { ++changes; });
    tab.restoreButton()->click();
    // Counting signals is stricter than comparing values: it would also catch a restore that wrote
    // the same values again and announced them.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(preferences->loupeLayout(), LoupeLayout::full);
}

TEST_F(SettingsViewTest, ChangesMadeElsewhereShowAtOnce)
{
    // Fetching the tab first builds the window, so what follows tests live updates and not the
    // values read when it is made.
    HUDSettingsTab &tab = display();
    // Tab in the loupe steps the layout while the window is open.
    preferences->setLoupeLayout(cycled(preferences->loupeLayout(), false));
    // One step forward from Full reaches the second entry. No events are processed in between, so
    // the picker must have followed within the call itself.
    EXPECT_EQ(tab.layoutPicker()->currentText(), QStringLiteral("No header"));
    EXPECT_FALSE(tab.layoutNote()->isHidden());
    preferences->setAppearance(AppearancePreference::dark);
    EXPECT_EQ(tab.appearancePicker()->currentText(), QStringLiteral("Dark"));
    preferences->setShowCaptureTime(true);
    EXPECT_TRUE(tab.showCaptureTimeToggle()->isChecked());
    preferences->setSoundFeedbackEnabled(true);
    EXPECT_TRUE(view().feedbackTab()->soundToggle()->isChecked());

    // And the window's own controls write at once.
    tab.appearancePicker()->buttons()[1]->click();
    // Looks at the raw stored value, which is the lower-case word and not the caption "Light" or
    // its position 1.
    EXPECT_EQ(preferences->store().value(QStringLiteral("appearance")).toString(), QStringLiteral("light"));
    view().processingTab()->preventSleepToggle()->click();
    // Sleep prevention is on by default, so a single click has to leave it off.
    EXPECT_FALSE(preferences->preventSleepDuringPreview());
}

TEST_F(SettingsViewTest, AnUnknownStoredAppearanceShowsSystem)
{
    // Goes straight to the store, as the typed setter takes only known appearances. It must happen
    // before display() builds the window, so that the unknown word is already there when the
    // picker is filled.
    preferences->store().setValue(QStringLiteral("appearance"), QStringLiteral("sepia"));
    EXPECT_EQ(display().appearancePicker()->currentText(), QStringLiteral("System"));
}

TEST_F(SettingsViewTest, TheUpdatesTabFollowsTheController)
{
    // SetUp made the controller but did not start it, so the tab is first seen in its idle state.
    SoftwareUpdateSettingsTab &tab = *view().updatesTab();
    const QStringList texts = allLabelTexts(&tab);
    EXPECT_TRUE(texts.contains(QStringLiteral("Keep Quillmere up to date")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Updates are downloaded securely from quillmere.app. You choose when to "
                                              "install them.")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Update checks send standard connection information to the download "
                                              "server. Photographs and culling decisions stay on your computer.")));
    EXPECT_EQ(tab.automaticToggle()->text(), QStringLiteral("Automatically check for updates"));
    EXPECT_EQ(tab.checkButton()->text(), QStringLiteral("Check for Updates\u2026"));

    // Not started: nothing to check, no last check, no error yet.
    EXPECT_FALSE(tab.checkButton()->isEnabled());
    EXPECT_TRUE(tab.lastCheckedLabel()->isHidden());
    EXPECT_TRUE(tab.startupErrorLabel()->isHidden());
    EXPECT_TRUE(tab.busyLabel()->isHidden());
    EXPECT_TRUE(tab.notConfiguredLabel()->isHidden());

    updates->start();
    // The button may become enabled only on a later turn of the event loop, so the test processes
    // events for up to a second and does not check at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab.checkButton()->isEnabled(); }, 1000));

    busy = true;
    // The controller asks the busy callback here. The checks that follow run without processing
    // events, so both the button and the note must change during this call.
    updates->refreshWorkInProgress();
    EXPECT_FALSE(tab.checkButton()->isEnabled());
    EXPECT_FALSE(tab.busyLabel()->isHidden());
    EXPECT_EQ(tab.busyLabel()->text(), QStringLiteral("Updates will be available when the current task finishes."));
    // Ending the work has to undo both effects, enabling the button and hiding the note, without
    // another start().
    busy = false;
    updates->refreshWorkInProgress();
    EXPECT_TRUE(tab.checkButton()->isEnabled());
    EXPECT_TRUE(tab.busyLabel()->isHidden());

    // The toggle writes the updater's setting; the box follows its report.
    tab.automaticToggle()->click();
    // The updater holds the new value at once, while the controller's copy changes only when the
    // updater's report arrives; that is why the next line waits.
    EXPECT_TRUE(updates->updater().automaticallyChecksForUpdates());
    ASSERT_TRUE(QTest::qWaitFor([&] { return updates->automaticallyChecksForUpdates(); }, 1000));
    EXPECT_TRUE(tab.automaticToggle()->isChecked());
}

TEST_F(SettingsViewTest, AStartFailureShowsInRed)
{
    // Differs from the configuration in SetUp by its plain http address and by having no current
    // version. Starting with it is expected to fail.
    UpdaterConfiguration c;
    c.feedURL = QUrl(QStringLiteral("http://updates.quillmere.app/feed.json"));
    c.settingsFile = QString::fromStdString((dir / "updater.ini").string());
    // Replaces the controller from SetUp. This is possible only because view() has not been
    // called, as a window already built would still refer to the old one.
    updates = std::make_unique<SoftwareUpdateController>(
        SoftwareUpdateController::Application{[] { return false; }, [] {}}, nullptr, c);
    // A tab on its own is enough here. Being a local, it is destroyed before the controller it
    // refers to.
    SoftwareUpdateSettingsTab tab(*updates);
    updates->start();
    // The tab exists before start() is called and no events are processed after it, so the failure
    // must reach the label within that call.
    EXPECT_FALSE(tab.startupErrorLabel()->isHidden());
    EXPECT_EQ(tab.startupErrorLabel()->text(), *updates->startupError());
    // Compares the colour the label would paint its text with. rgb() leaves the alpha out, so only
    // the hue and brightness count.
    EXPECT_EQ(tab.startupErrorLabel()->palette().color(QPalette::WindowText).rgb(),
              QMPalette::systemRed.resolve(&tab).rgb());
}

// A build without an update feed: one calm sentence, in the secondary
// colour, and none of the controls or red text that could only fail.
TEST_F(SettingsViewTest, WithoutAnUpdateFeedTheTabSaysSoCalmly)
{
    // The feed address is left unset, which is what marks this configuration as having no feed.
    UpdaterConfiguration c;
    c.settingsFile = QString::fromStdString((dir / "updater.ini").string());
    updates = std::make_unique<SoftwareUpdateController>(
        SoftwareUpdateController::Application{[] { return false; }, [] {}}, nullptr, c);
    SoftwareUpdateSettingsTab tab(*updates);
    // The tab is shown here, so isVisible() can be used below; unlike isHidden() it also notices a
    // control that is gone because something around it was hidden.
    tab.show();
    updates->start();
    // The controller does report an error in this case too. The tab has to tell it from other
    // failures and show the plain sentence in place of the red one.
    ASSERT_TRUE(updates->startupError().has_value());
    EXPECT_FALSE(tab.startupErrorLabel()->isVisible());
    EXPECT_TRUE(tab.notConfiguredLabel()->isVisible());
    EXPECT_EQ(tab.notConfiguredLabel()->text(),
              QStringLiteral("This build of Quillmere does not check for updates. "
                             "Install newer versions the same way you installed "
                             "this one."));
    EXPECT_NE(tab.notConfiguredLabel()->palette().color(QPalette::WindowText).rgb(),
              QMPalette::systemRed.resolve(&tab).rgb());
    EXPECT_FALSE(tab.automaticToggle()->isVisible());
    EXPECT_FALSE(tab.checkButton()->isVisible());
    // Keeps only labels that are on screen, because findChildren() returns hidden ones as well and
    // the update texts may still exist unseen.
    QStringList shown;
    for (const QLabel *label : tab.findChildren<QLabel *>())
        if (label->isVisible())
            shown << label->text();
    // filter() matches parts of a text, so a few telling words are enough to find either
    // paragraph. An empty result means neither is shown.
    EXPECT_EQ(shown.filter(QStringLiteral("downloaded securely")), QStringList());
    EXPECT_EQ(shown.filter(QStringLiteral("Update checks send")), QStringList());
    EXPECT_TRUE(shown.contains(QStringLiteral("Keep Quillmere up to date")));
}

TEST_F(SettingsViewTest, ChoicesOutsideTheOptionsWriteNothing)
{
    DisplaySettings choices(*preferences);
    // None of these is the first option, so a refused choice that fell back to position 0 would
    // show up in the comparisons below.
    choices.chooseAppearance(2);
    choices.chooseLayout(2);
    choices.chooseOverlay(1);
    // Taken after the valid choices, as the values each refused choice has to leave alone.
    const AppearancePreference appearance = preferences->appearance();
    const LoupeLayout layout = preferences->loupeLayout();
    const HUDLevel level = preferences->hudLevel();
    EXPECT_EQ(choices.appearanceIndex(), 2);
    EXPECT_EQ(choices.layoutIndex(), 2);
    EXPECT_EQ(choices.overlayIndex(), 1);
    // Before the first option, just past the last, and far past.
    for (const int past : {-1, 0, 1000}) {
        SCOPED_TRACE(past);
        // The value 0 stands for "one past the end", which differs between the lists: with 3
        // entries it becomes 3, with 4 it becomes 4. The values -1 and 1000 are passed on
        // unchanged.
        const auto outside = [past](std::size_t count) { return past == 0 ? int(count) : past; };
        choices.chooseAppearance(outside(allAppearancePreferences.size()));
        choices.chooseLayout(outside(allLoupeLayouts.size()));
        choices.chooseOverlay(outside(allHUDLevels.size()));
        EXPECT_EQ(preferences->appearance(), appearance);
        EXPECT_EQ(preferences->loupeLayout(), layout);
        EXPECT_EQ(preferences->hudLevel(), level);
    }
    // The last option of each is still a choice.
    choices.chooseAppearance(int(allAppearancePreferences.size()) - 1);
    choices.chooseLayout(int(allLoupeLayouts.size()) - 1);
    choices.chooseOverlay(int(allHUDLevels.size()) - 1);
    // Confirms that the upper limit is not one too low: with 4 layouts, 3 must be accepted while 4
    // was refused above.
    EXPECT_EQ(preferences->appearance(), allAppearancePreferences.back());
    EXPECT_EQ(preferences->loupeLayout(), allLoupeLayouts.back());
    EXPECT_EQ(preferences->hudLevel(), allHUDLevels.back());
}

TEST_F(SettingsViewTest, TheLastCheckLineUsesShortDateAndTime)
{
    const QDateTime date(QDate(2024, 3, 9), QTime(14, 5), Qt::LocalTime);
    // The default locale depends on the machine running the test, so the full line cannot be
    // written out. Only the parts that can be predicted are checked: the prefix, the year, and the
    // time as this same locale formats it.
    const QLocale locale;
    const QString text = UpdateSettingsState::lastCheckedText(date);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Last checked: "))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(locale.toString(date.time(), QLocale::ShortFormat))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("2024"))) << text.toStdString();
    // With the locale given explicitly the pattern is fixed. For 9 March 2024 the American pattern
    // gives "Mar 9, 2024" and the British one below gives "9 Mar 2024".
    EXPECT_EQ(UpdateSettingsState::abbreviatedDateFormat(QLocale(QLocale::English, QLocale::UnitedStates)),
              QStringLiteral("MMM d, yyyy"));
    EXPECT_EQ(UpdateSettingsState::abbreviatedDateFormat(QLocale(QLocale::English, QLocale::UnitedKingdom)),
              QStringLiteral("d MMM yyyy"));
}

TEST_F(SettingsViewTest, TheAboutTabOpensTheNoticesAndShowsNoVersion)
{
    AboutSettingsTab &tab = *view().aboutTab();
    const QStringList texts = allLabelTexts(&tab);
    for (const char *expected :
         {"Privacy & support", "Made possible by open source",
          "Culling runs locally. Diagnostics stay on this computer unless you choose to share them. Ratings are "
          "sent to other photo software only when you choose an export route in Sync.",
          "Read the licences and acknowledgements for the components included in this edition."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
    // The links are rich text inside labels, so the address and the caption are both looked up in
    // the markup; the angle brackets make sure the caption is the whole text of the link.
    EXPECT_TRUE(tab.privacyLink()->text().contains(QStringLiteral("https://quillmere.app/privacy")));
    EXPECT_TRUE(tab.privacyLink()->text().contains(QStringLiteral(">Privacy policy<")));
    EXPECT_TRUE(tab.supportLink()->text().contains(QStringLiteral(">Contact support<")));
    // Without this property QLabel only emits a signal when a link is clicked and does not open
    // it.
    EXPECT_TRUE(tab.privacyLink()->openExternalLinks());
    for (const QString &text : texts)
        EXPECT_FALSE(text.contains(QString::fromLatin1(buildinfo::applicationVersion))) << text.toStdString();

    EXPECT_EQ(tab.noticesButton()->text(), QStringLiteral("Third-Party Notices\u2026"));
    tab.noticesButton()->click();
    // The click reaches the callback given by view(), which notes the id. Comparing the whole list
    // also rules out a second request.
    EXPECT_EQ(opened, QStringList{QStringLiteral("third-party-notices")});
}

TEST_F(SettingsViewTest, TheMenuCommandsFollowTheControllerAndOpenOneWindowEach)
{
    QObject owner;
    QAction *check = SceneWindow::makeCheckForUpdatesAction(*updates, &owner);
    EXPECT_EQ(check->text(), QStringLiteral("Check for Updates\u2026"));
    EXPECT_FALSE(check->isEnabled()); // not started
    updates->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return check->isEnabled(); }, 1000));
    busy = true;
    updates->refreshWorkInProgress();
    EXPECT_FALSE(check->isEnabled());
    busy = false;
    updates->refreshWorkInProgress();
    EXPECT_TRUE(check->isEnabled());

    QAction *notices = SceneWindow::makeThirdPartyNoticesAction(&owner);
    EXPECT_EQ(notices->text(), QStringLiteral("Third-Party Notices\u2026"));
    notices->trigger();
    // Holds the window made by the first trigger, so that the second can be shown to reuse it and
    // not to open another.
    ThirdPartyNoticesView *window = ThirdPartyNoticesView::sharedWindow();
    ASSERT_NE(window, nullptr);
    notices->trigger();
    EXPECT_EQ(ThirdPartyNoticesView::sharedWindow(), window);
    // Opening by this id is refused, which the caller learns from the return value.
    EXPECT_FALSE(SceneWindow::open(QStringLiteral("main")));
    // The shared window is not owned by the fixture, so it is deleted by hand and does not linger
    // into later tests.
    delete window;

    QAction *settings = SceneWindow::makeSettingsAction(*updates, &owner, preferences.get());
    // Compared with Qt's standard key and not with fixed letters, as the binding differs between
    // platforms.
    EXPECT_EQ(settings->shortcut(), QKeySequence(QKeySequence::Preferences));
    settings->trigger();
    SettingsView *shown = SettingsView::sharedWindow();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Settings"));
    settings->trigger();
    EXPECT_EQ(SettingsView::sharedWindow(), shown);
    // This window was made from the fixture's controller and preferences, so it has to go before
    // they are destroyed.
    delete shown;
}

} // namespace
