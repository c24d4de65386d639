// Windows on an X server: keys typed through the X11 keyboard, as a user
// types them, and a laptop-sized screen of 1366 x 768.

#include "fixtures/ChildProcess.h"
#include "fixtures/XvfbDisplay.h"
#include "shell/AppState.h"
#include "shell/HelpSheet.h"
#include "shell/PageRegistry.h"
#include "shell/ProjectWorkspaceView.h"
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
        shoot = makeShoot(env / "Wedding", 1);
        state.setRootURL(shoot);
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

} // namespace
} // namespace quillmere
