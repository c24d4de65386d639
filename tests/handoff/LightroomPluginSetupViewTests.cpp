// The plug-in setup window over the real installer and real folders: what
// step 1 shows in each state (not installed, working, ready, failed, no
// package), what is written and when, the copy and reveal actions, opening
// Lightroom Classic, and screenshots of each state in both appearances.

#include "design/QMButtons.h"
#include "design/QMPalette.h"
#include "fixtures/TempDir.h"
#include "handoff/HandoffTestSupport.h"
#include "handoff/LightroomPluginSetupView.h"
#include "handoff/PluginPackageSupport.h"
#include "platform/LightroomLauncher.h"
#include "quillmere/BuildInfo.h"
#include "ui/UITestSupport.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;
namespace Package = LightroomPluginPackage;

// A launcher that starts nothing: a test fills in the answers beforehand and reads back what was
// opened. done runs inside open, before it returns, so a test can check the launch error straight
// after the click without waiting.
class RecordingLauncher final : public LightroomLauncher {
public:
    std::optional<fs::path> installed;
    std::optional<QString> openFailure;
    // Grows when open is called, not when the application is looked up, so a lookup that finds
    // nothing leaves no trace here.
    std::vector<fs::path> opened;

    std::optional<fs::path> applicationPath(const QString &bundleIdentifier) const override
    {
        EXPECT_EQ(bundleIdentifier, QStringLiteral("com.adobe.LightroomClassicCC7"));
        return installed;
    }
    void open(const fs::path &application, std::function<void(std::optional<QString>)> done) override
    {
        opened.push_back(application);
        done(openFailure);
    }
};

// The installer works on real folders below a temporary directory, while launching, revealing,
// copying and opening links end in the members below. A test prepares the disk, calls showWindow,
// clicks, and calls settle before it reads the outcome of background work.
class SetupWindowTest : public ::testing::Test {
protected:
    SetupWindowTest()
    {
        widgetApplication();
        // Style and palette belong to the whole process, so they are set anew for each test; the
        // screenshots then do not depend on the desktop's own style or on a palette set earlier.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }
    // The order matters: the future is asked of the view, so it is awaited before the view goes;
    // then the shared pool is drained and the remaining events are delivered. This body runs
    // before the members are destroyed, so the folders and the recording lists still exist for
    // late work. A test that ended before showWindow has no view to wait for.
    ~SetupWindowTest() override
    {
        if (view)
            EXPECT_TRUE(waitForFuture(view->lastPreparation()));
        view.reset();
        LightroomPluginInstaller::jobPool().waitForDone();
        deliverPostedEvents();
    }

    // The callbacks capture this and the launcher goes in by address, so the view must not outlive
    // the fixture.
    LightroomPluginSetupServices services()
    {
        LightroomPluginSetupServices s;
        s.launcher = &launcher;
        s.reveal = [this](const fs::path &item) { revealed.push_back(item); };
        // The text is recorded even when the clipboard refuses; the returned value tells the view
        // whether to call it copied.
        s.copyText = [this](const QString &text) {
            copied << text;
            return clipboardTakes;
        };
        s.openLink = [this](const QUrl &url) { links << url; };
        return s;
    }

    // The window on screen, with its first look done.
    void showWindow(std::optional<fs::path> source)
    {
        view = std::make_unique<LightroomPluginSetupView>(source, support, services());
        view->resize(LightroomPluginSetupView::defaultWindowSize);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
    }
    // The finished future says that the job is over; delivering the posted events lets what it
    // sent to this thread reach the widgets. Checks made without both steps could read the window
    // halfway. The function returns void because the ASSERT macros need that.
    void settle()
    {
        ASSERT_TRUE(waitForFuture(view->lastPreparation()));
        deliverPostedEvents();
    }

    // isVisibleTo asks whether the part would show if the window did, so the answer does not
    // depend on the window itself being on screen.
    bool shows(QWidget *part) const { return part->isVisibleTo(view.get()); }
    QStringList texts() const { return shownTexts(view.get()); }

    void screenshots(const QString &name)
    {
        for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
            QApplication::setPalette(QMPalette::palette(appearance));
            // The palette change has to reach the widgets before the grab, or the picture could
            // still have the former colours.
            deliverPostedEvents();
            const QPixmap shot = view->grab();
            ASSERT_FALSE(shot.isNull());
            QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
            // Name "working" in the dark appearance gives lightroom-plugin-setup-working-dark.png.
            // The folder macro must be a string literal, because it is joined to the file name at
            // compile time.
            EXPECT_TRUE(shot.save(QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/lightroom-plugin-setup-%1-%2.png")
                                      .arg(name,
                                           appearance == QMPalette::Appearance::dark ? QStringLiteral("dark")
                                                                                     : QStringLiteral("light"))));
        }
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        deliverPostedEvents();
    }

    // Members are initialised from top to bottom, and the paths below are built from dir, contents
    // and id, so this order must stay. Being first, dir is also destroyed last, after the view.
    TempDir dir{"quillmere-plugin-setup"};
    Package::Contents contents = samplePluginContents();
    fs::path package = writePluginPackage(dir / "app" / "Quillmere.lrplugin", contents);
    std::string id = Package::packageID(contents);
    // A path and no more: the folder is not created here, so a test can tell from its existence
    // whether the window wrote anything. The sample package lies outside it for the same reason.
    fs::path support = dir / "support";
    fs::path plugins = LightroomPluginInstaller::pluginsFolder(support);
    // The folder between is named by the package ID, which is computed from the contents.
    fs::path prepared = plugins / id / "Quillmere.lrplugin";

    RecordingLauncher launcher;
    std::vector<fs::path> revealed;
    QStringList copied;
    bool clipboardTakes = true;
    QList<QUrl> links;
    std::unique_ptr<LightroomPluginSetupView> view;
};

TEST_F(SetupWindowTest, OpeningWithNothingInstalledOffersTheInstallAndWritesNothing)
{
    showWindow(package);
    EXPECT_TRUE(shows(view->installButton()));
    EXPECT_TRUE(view->installButton()->isEnabled());
    EXPECT_FALSE(shows(view->readyBlock()));
    EXPECT_FALSE(shows(view->errorBlock()));
    EXPECT_FALSE(shows(view->progressRow()));
    EXPECT_TRUE(view->doneButton()->isEnabled());
    EXPECT_TRUE(view->doneButton()->isDefault());
    // Looking for an installed copy must not leave even the base folder behind.
    EXPECT_FALSE(fs::exists(support));
    for (const char *expected :
         {"Your stars. Right where you edit.", "1. Prepare the plug-in files", "2. Add it in Lightroom Classic",
          "3. Transfer your ratings", "Back up before your first transfer", "Advanced / manual installation guide ↗",
          "Lightroom Classic · optional · ratings only"})
        EXPECT_TRUE(texts().contains(QString::fromUtf8(expected))) << expected;
    // Nothing that is only true on another system.
    for (const QString &text : texts())
        for (const char *elsewhere : {"Mac", "Library", "Finder", "\u2318", "Ctrl+Shift+G", "Application Support"})
            EXPECT_FALSE(text.contains(QString::fromUtf8(elsewhere))) << text.toStdString();

    // Nothing installed yet: the file manager gets Application Support.
    view->showFolderButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], support);
    view->guideLink()->click();
    EXPECT_EQ(links, QList<QUrl>{QUrl(QString::fromUtf8(buildinfo::pluginGuideURL))});
    screenshots(QStringLiteral("not-installed"));
}

TEST_F(SetupWindowTest, InstallingShowsProgressThenTheReadyCopy)
{
    showWindow(package);
    // The click handler runs at once, and the checks that follow come before any call that
    // delivers posted events, so they read the window while the job is still outstanding.
    view->installButton()->click();
    // Working: the install button, Check Again and Done wait.
    EXPECT_TRUE(view->installer().isWorking());
    EXPECT_TRUE(shows(view->progressRow()));
    EXPECT_TRUE(texts().contains(QStringLiteral("Checking plug-in files…")));
    EXPECT_FALSE(view->installButton()->isEnabled());
    EXPECT_FALSE(view->doneButton()->isEnabled());
    screenshots(QStringLiteral("working"));
    settle();

    EXPECT_FALSE(shows(view->progressRow()));
    EXPECT_FALSE(shows(view->installButton()));
    EXPECT_TRUE(shows(view->readyBlock()));
    EXPECT_TRUE(view->doneButton()->isEnabled());
    EXPECT_TRUE(texts().contains(QStringLiteral("Files ready — finish in Lightroom below")));
    // The label gives the full path down to Quillmere.lrplugin, whereas the copy button below
    // hands out its parent.
    EXPECT_EQ(view->preparedPathLabel()->text(), QString::fromStdString(prepared.native()));
    EXPECT_TRUE(fs::is_directory(prepared));

    // The copy takes the folder that holds the plug-in, named by the package.
    EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Copy Folder Path"));
    view->copyButton()->click();
    EXPECT_EQ(copied, QStringList{QString::fromStdString((plugins / id).native())});
    EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Folder path copied"));
    view->copyButton()->click();
    // A second click copies again although the title already says so; the list now holds the same
    // path twice.
    EXPECT_EQ(copied.size(), 2);
    view->revealButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], prepared);
    screenshots(QStringLiteral("ready"));

    // A clipboard that refuses leaves the title as it was before a copy.
    clipboardTakes = false;
    view->copyButton()->click();
    EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Copy Folder Path"));
}

TEST_F(SetupWindowTest, AnInstalledCopyIsReadyAtOnceAndANewPreparationResetsTheCopyTitle)
{
    // Installed without the window, so that its very first look finds a prepared copy and no click
    // is needed.
    ASSERT_TRUE(LightroomPluginInstaller::run(package, support, true).has_value());
    showWindow(package);
    EXPECT_TRUE(shows(view->readyBlock()));
    EXPECT_EQ(view->preparedPathLabel()->text(), QString::fromStdString(prepared.native()));
    view->copyButton()->click();
    ASSERT_TRUE(view->copiedPath());
    // Showing the window again starts a new preparation. The path comes out the same, yet the
    // copied state is dropped, because it belongs to the preparation before.
    view->hide();
    view->show();
    settle();
    EXPECT_FALSE(view->copiedPath());
    EXPECT_EQ(view->copyButton()->text(), QStringLiteral("Copy Folder Path"));
}

TEST_F(SetupWindowTest, AModifiedCopyFailsUntilItIsMovedAside)
{
    ASSERT_TRUE(LightroomPluginInstaller::run(package, support, true).has_value());
    // One changed file is enough: the folder is still named by the package ID, but its contents no
    // longer agree with the package.
    writeBytes(prepared / "Get.lua", "-- changed by hand\n");
    showWindow(package);
    EXPECT_TRUE(shows(view->errorBlock()));
    EXPECT_EQ(view->errorLabel()->text(),
              QStringLiteral("Setup could not finish: ") + QString::fromUtf8(Package::modifiedCopyMessage)
                  + QStringLiteral(" No Lightroom settings or photo ratings were changed."));
    EXPECT_TRUE(shows(view->installButton()));
    // The button stays in view but cannot be pressed, so a copy changed by hand is not overwritten
    // from here.
    EXPECT_FALSE(view->installButton()->isEnabled());
    EXPECT_TRUE(view->checkAgainButton()->isEnabled());
    view->showFolderButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    // With nothing installed this button goes to the support folder; here it goes to the folder
    // that holds the copy to be moved.
    EXPECT_EQ(revealed[0], plugins);
    screenshots(QStringLiteral("failed"));

    // The whole folder named by the ID is moved, so the next look finds nothing under that name
    // and offers the install again.
    fs::rename(plugins / id, dir / "moved-aside");
    view->checkAgainButton()->click();
    EXPECT_FALSE(view->checkAgainButton()->isEnabled());
    settle();
    EXPECT_FALSE(shows(view->errorBlock()));
    EXPECT_TRUE(view->installButton()->isEnabled());
}

TEST_F(SetupWindowTest, ABuildWithoutThePackageSaysSoAndKeepsTheRestWorking)
{
    showWindow(std::nullopt);
    EXPECT_TRUE(view->errorLabel()->text().contains(QString::fromUtf8(Package::missingPackageMessage)));
    EXPECT_FALSE(view->installButton()->isEnabled());
    EXPECT_TRUE(shows(view->guideLink()));
    // The source was handed over when the view was built, so looking again meets the same absence
    // and the message returns.
    view->checkAgainButton()->click();
    settle();
    EXPECT_TRUE(view->errorLabel()->text().contains(QString::fromUtf8(Package::missingPackageMessage)));
    EXPECT_TRUE(view->openLightroomButton()->isEnabled());
    screenshots(QStringLiteral("no-package"));
}

TEST_F(SetupWindowTest, OpeningLightroomClassicSaysWhyNot)
{
    showWindow(package);
    // installed is still empty, so the click ends at the lookup and open is not reached.
    view->openLightroomButton()->click();
    EXPECT_EQ(
        view->launchError(),
        QStringLiteral("Lightroom Classic wasn’t found on this computer. Install or open it manually, then follow "
                       "the steps above. Cloud Lightroom does not support this plug-in."));
    EXPECT_TRUE(shows(view->launchErrorLabel()));

    launcher.installed = "/opt/Lightroom Classic";
    launcher.openFailure = QStringLiteral("Permission denied.");
    view->openLightroomButton()->click();
    EXPECT_EQ(view->launchError(), QStringLiteral("Could not open Lightroom Classic: Permission denied."));
    launcher.openFailure.reset();
    // A launch that succeeds also clears the message left by the one before.
    view->openLightroomButton()->click();
    EXPECT_FALSE(view->launchError().has_value());
    EXPECT_FALSE(shows(view->launchErrorLabel()));
    // Three clicks but two launches: the first found no application.
    EXPECT_EQ(launcher.opened.size(), 2u);
}

TEST_F(SetupWindowTest, ReturnPressesDoneOnlyWhileNoPreparationRuns)
{
    showWindow(package);
    view->installButton()->click();
    ASSERT_TRUE(view->installer().isWorking());
    // Done is the default button, so Return would press it and close the window; while the job
    // runs it is disabled and the key does nothing.
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(view->isVisible());
    settle();
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_FALSE(view->isVisible());
}

TEST(ShippedSetupWindow, LooksForTheShippedPackage)
{
    widgetApplication();
    // The package that ships with the build, in place of the sample one; loading it shows that it
    // can be used, not merely found.
    const std::optional<fs::path> bundled = LightroomPluginInstaller::bundledPackage();
    ASSERT_TRUE(bundled.has_value());
    EXPECT_EQ(bundled->filename(), "Quillmere.lrplugin");
    EXPECT_TRUE(Package::load(bundled).has_value());
}

} // namespace
} // namespace quillmere
