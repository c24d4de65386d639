// Windows on an X server: keys typed through the X11 keyboard, as a user
// types them, and a laptop-sized screen of 1366 x 768.

#include "fixtures/ChildProcess.h"
#include "fixtures/TestShoot.h"
#include "fixtures/XvfbDisplay.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/HelpSheet.h"
#include "shell/MainWindow.h"
#include "shell/PageRegistry.h"
#include "shell/ProjectWorkspaceView.h"
#include "shell/QuillmereApp.h"
#include "shell/SettingsView.h"
#include "shell/SoftwareUpdateController.h"
#include "shell/ThirdPartyNoticesView.h"
#include "shell/WindowPlacement.h"
#include "ui/UITestSupport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Registered before any application object exists, so the server outlives
// the application's connection to it.
XvfbDisplay *const display =
    static_cast<XvfbDisplay *>(::testing::AddGlobalTestEnvironment(new XvfbDisplay("1366x768x24")));

// Types `keys` (xdotool's names) into the window that has the focus, through
// the X server's test extension: the same path as a physical key press.
void typeKeys(const std::string &keys)
{
    ChildOptions options;
    options.argv = {"/usr/bin/xdotool", "key", "--clearmodifiers", keys};
    options.environment = {"PATH=/usr/bin:/bin", "DISPLAY=" + display->display()};
    options.timeoutSeconds = 30;
    const ChildResult typed = runChild(options);
    ASSERT_TRUE(typed.exited && typed.exitStatus == 0) << typed.err;
}

class X11Workspace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        shoot = TestShoot(env / "Wedding").photographs(1).root();
        state.setRootPath(shoot);
        ProjectRecord project;
        project.id = "8A4F0C52-0000-4000-8000-000000000002";
        project.rootPath = shoot.string();
        state.setProject(project);
    }

    UIEnvironment env;
    AppState state{env.registry()};
    PageRegistry pages;
    BackgroundDrain drain;
    std::filesystem::path shoot;
};

TEST_F(X11Workspace, CtrlShiftQuestionMarkTypedOnTheKeyboardOpensTheShortcutSheet)
{
    ProjectWorkspaceView view(state, pages);
    view.resize(1100, 700);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));

    typeKeys("ctrl+shift+question");
    ASSERT_TRUE(waitUntil([&] { return view.showHelp(); }, 10000));
    ASSERT_NE(view.helpSheet(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return view.helpSheet()->isVisible(); }, 5000));
}

// The whole window, its frame included, lies on the screen's free area.
void expectOnScreen(const QWidget *window)
{
    const QRect available = window->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << window->objectName().toStdString() << " at " << window->frameGeometry().x() << ","
        << window->frameGeometry().y() << " " << window->frameGeometry().width() << "x"
        << window->frameGeometry().height();
}

TEST(X11Screen, OnA1366By768ScreenEveryWindowOpensWhollyOnItAndTheMainOneCanBeMadeToFit)
{
    UIEnvironment env;
    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_EQ(screen->geometry().size(), QSize(1366, 768));

    auto app = std::make_unique<QuillmereApp>(nullptr, env.registry(), &env.preferences());
    app->showMainWindowIfClosed();
    MainWindow *main = app->mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    expectOnScreen(main);
    // The Part's width, and the screen's height.
    EXPECT_EQ(main->width(), MainWindow::defaultSize.width());
    EXPECT_EQ(main->frameGeometry().height(), screen->availableGeometry().height());
    // The smallest it may be made still fits.
    EXPECT_TRUE(screen->availableGeometry().size().expandedTo(main->minimumSizeHint())
                == screen->availableGeometry().size());
    EXPECT_EQ(main->contentView()->minimumSize().width(), MainWindow::minimumContentSize.width());

    // Off to one side, the settings and notices windows still open centred on
    // it as far as the screen allows, and wholly on the screen.
    main->move(700, 0);
    ASSERT_TRUE(waitUntil([&] { return main->frameGeometry().x() == 700; }, 5000));
    for (QWidget *window :
         {static_cast<QWidget *>(SettingsView::showWindow(app->softwareUpdates(), {}, &env.preferences())),
          static_cast<QWidget *>(ThirdPartyNoticesView::showWindow())}) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        expectOnScreen(window);
        EXPECT_EQ(window->screen(), main->screen());
        const QRect fitted =
            placeWindow(window->size(), window->minimumSize(), screen->availableGeometry(), main->frameGeometry())
                .geometry;
        EXPECT_EQ(window->geometry(), fitted);
        window->close();
    }
    main->close();
    deliverPostedEvents();
    app.reset();
    deliverPostedEvents();
}

} // namespace
} // namespace quillmere
