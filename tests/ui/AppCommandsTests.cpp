// The application's menus: items, shortcuts and enabled states, the one main
// window, and the requests the commands raise.

#include "cullscreen/CullingView.h"
#include "handoff/LightroomPluginSetupView.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/QuillmereApp.h"
#include "shell/SoftwareUpdateController.h"
#include "sync/SyncView.h"
#include "ui/UITestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QHelpEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using Command = QuillmereApp::Command;

// Points the user's data folder, where the plug-in setup looks for copies,
// into the test's folder for one test.
class ScopedDataHome {
public:
    // Reads the old value in the initializer list, before the body overwrites the variable.
    explicit ScopedDataHome(const std::filesystem::path &folder) : m_saved(qgetenv("XDG_DATA_HOME"))
    {
        // The variable is process-wide, so code run while this object lives sees the new folder,
        // wherever it reads the variable.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(folder.native()));
    }
    ~ScopedDataHome()
    {
        // qgetenv gives a null array for a variable that is not set and an empty one for a
        // variable set to nothing. The two are put back differently: the first is unset again
        // rather than left set to an empty string.
        if (m_saved.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_saved);
    }
    // A copy would put the old value back twice, the first time while the other object still
    // counts on the test's folder.
    ScopedDataHome(const ScopedDataHome &) = delete;
    ScopedDataHome &operator=(const ScopedDataHome &) = delete;

private:
    QByteArray m_saved;
};

// Starts the whole application on a test environment with its main window shown, and counts how
// often the folder chooser is asked for. No test sees a real file dialog, since the chooser is
// replaced as soon as the window exists.
class AppCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = std::make_unique<QuillmereApp>(nullptr, env.registry(), &env.preferences());
        app->showMainWindowIfClosed();
        // Popups, clicks and shortcuts need a window that is really on screen, so a window that
        // never appears ends the test here rather than in some later check.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->mainWindow()));
        attachChooser();
    }

    void TearDown() override
    {
        // Background work is finished while the application it may report to still exists. Then
        // the application goes, and last the events that its destruction posted are delivered, so
        // that none is left for the next test.
        drainBackgroundWork();
        app.reset();
        deliverPostedEvents();
    }

    // Gives the present main window a chooser that counts the call and answers with no folder, so
    // no project opens. It belongs to one window's content view: after a window is closed and
    // reopened, it must be attached again.
    void attachChooser()
    {
        app->mainWindow()->contentView()->setFolderChooser([this]() -> std::optional<std::filesystem::path> {
            ++chooserShown;
            return std::nullopt;
        });
    }

    // Puts a project in the state without going through the start page or a scan. That is enough
    // for the commands and the workflow steps, which follow the state, and closing it again takes
    // just resetProjectState().
    void openProject()
    {
        ProjectRecord project;
        project.id = "8A4F0C52-0000-4000-8000-000000000004";
        project.rootPath = env.root().string();
        app->appState().setRootPath(env.root());
        app->appState().setProject(project);
    }

    // Lists a menu's items in order, with "-" for a separator. The mnemonic ampersands are removed
    // from the menu's title before comparing, but the items' texts are returned as they are. A
    // title that is not found gives an empty list, which fails the comparisons made here.
    QStringList menuItems(const QString &title) const
    {
        for (QAction *menuAction : app->mainWindow()->menuBar()->actions()) {
            if (QString(menuAction->text()).remove(QLatin1Char('&')) != title)
                continue;
            QStringList items;
            for (QAction *item : menuAction->menu()->actions())
                items << (item->isSeparator() ? QStringLiteral("-") : item->text());
            return items;
        }
        return {};
    }

    // Declared before the application, which is given a pointer to its preferences: members are
    // destroyed in reverse order, so the environment outlives it.
    UIEnvironment env;
    std::unique_ptr<QuillmereApp> app;
    // Counts the calls of the replaced chooser across the windows it was attached to in one test.
    int chooserShown = 0;
};

TEST_F(AppCommands, FreshLaunchShowsOneMainWindowWithTheMenus)
{
    MainWindow *window = app->mainWindow();
    EXPECT_EQ(window->size(), MainWindow::defaultSize);
    EXPECT_EQ(window->contentView()->minimumSize(), MainWindow::minimumContentSize);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillmere"));
    EXPECT_EQ(window->contentView()->currentPage(), ContentView::Page::start);

    // File and Cull are compared whole, so an added, missing or moved item fails. For Window and
    // Help it is enough that the named item is there among others.
    EXPECT_EQ(menuItems(QStringLiteral("File")),
              (QStringList{QStringLiteral("Open Folder…"), QStringLiteral("-"), QStringLiteral("Storage Manager…"),
                           QStringLiteral("-"), QStringLiteral("Close Window")}));
    EXPECT_EQ(menuItems(QStringLiteral("Cull")), QStringList{QStringLiteral("Keeper Mode…")});
    EXPECT_TRUE(menuItems(QStringLiteral("Window")).contains(QStringLiteral("Show Quillmere Window")));
    EXPECT_TRUE(menuItems(QStringLiteral("Help")).contains(QStringLiteral("Install Lightroom Plug-in…")));
    const QStringList application = menuItems(QStringLiteral("Quillmere"));
    // Just the first four items are fixed; what follows them in the application's menu is left
    // open.
    ASSERT_GE(application.size(), 4);
    EXPECT_EQ(application.mid(0, 4),
              (QStringList{QStringLiteral("About Quillmere"), QStringLiteral("Check for Updates…"), QStringLiteral("-"),
                           QStringLiteral("Third-Party Notices…")}));

    struct Shortcut {
        Command command;
        QKeySequence keys;
    };
    // An empty key sequence states that the command has no shortcut, so one given to it by
    // accident fails too.
    const Shortcut shortcuts[] = {
        {Command::openFolder, QKeySequence(Qt::CTRL | Qt::Key_O)},
        {Command::showMainWindow, QKeySequence(Qt::CTRL | Qt::Key_0)},
        {Command::settings, QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {Command::storageManager, QKeySequence()},
        {Command::keeperMode, QKeySequence()},
        {Command::thirdPartyNotices, QKeySequence()},
        {Command::installLightroomPlugin, QKeySequence()},
        {Command::checkForUpdates, QKeySequence()},
    };
    for (const Shortcut &s : shortcuts)
        EXPECT_EQ(app->action(s.command)->shortcut(), s.keys) << app->action(s.command)->text().toStdString();
    // Native text differs by platform; this pins the form that Linux users read in the menu.
    EXPECT_EQ(QKeySequence(Qt::CTRL | Qt::Key_O).toString(QKeySequence::NativeText), QStringLiteral("Ctrl+O"));

    // The window is already open, so there is nothing to show, and Keeper Mode needs an open
    // project. Opening a folder and managing storage need neither.
    EXPECT_FALSE(app->action(Command::showMainWindow)->isEnabled());
    EXPECT_FALSE(app->action(Command::keeperMode)->isEnabled());
    EXPECT_TRUE(app->action(Command::openFolder)->isEnabled());
    EXPECT_TRUE(app->action(Command::storageManager)->isEnabled());
}

// Takes each blocking state in turn and checks the action, its status tip, the tooltip in the menu
// and the shortcut, then lifts the state and checks that the reason is gone. The key press at the
// end, with nothing blocking, shows that the same route does reach the chooser.
TEST_F(AppCommands, OpenFolderIsDisabledWhileAProjectIsOpenAnOpeningRunsOrStorageIsManagedAndSaysWhy)
{
    AppState &state = app->appState();
    // One way to block the command: a switch that turns the state on or off, and the sentence the
    // user must then read.
    struct Blocker {
        std::function<void(bool)> set;
        QString reason;
    };
    // The states are set one at a time, except in the last case, where a project is open and
    // closing at once. There the closing reason must win over "Close this shoot to open another."
    const Blocker blockers[] = {
        {[&](bool on) { state.setIsManagingStorage(on); },
         QStringLiteral("Wait until the Storage Manager has cleared the previews.")},
        {[&](bool on) { state.setIsOpeningProject(on); },
         QStringLiteral("A shoot is opening. Wait for it, or cancel the opening.")},
        {[&](bool on) {
             if (on)
                 openProject();
             else
                 state.resetProjectState();
         },
         QStringLiteral("Close this shoot to open another.")},
        {[&](bool on) {
             // Lifting this case makes no separate call for the closing flag: the check that the
             // command is enabled again relies on resetProjectState() clearing it along with the
             // project.
             if (!on) {
                 state.resetProjectState();
                 return;
             }
             openProject();
             state.setIsClosingProject(true);
         },
         QStringLiteral("Wait until this shoot has closed.")},
    };
    MainWindow *window = app->mainWindow();
    QAction *openFolder = app->action(Command::openFolder);
    QMenu *file = nullptr;
    for (QAction *menuAction : window->menuBar()->actions())
        if (QString(menuAction->text()).remove(QLatin1Char('&')) == QStringLiteral("File"))
            file = menuAction->menu();
    ASSERT_TRUE(file);
    // What the File menu shows with the pointer resting on the item.
    const auto toolTipOnTheItem = [&] {
        // Opens the menu, sends it the help event that a resting pointer would cause over the
        // item's centre, and reads the tooltip. An empty string means that no tooltip was shown.
        file->popup(window->mapToGlobal(QPoint(10, 10)));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(file));
        const QPoint at = file->actionGeometry(openFolder).center();
        QHelpEvent hover(QEvent::ToolTip, at, file->mapToGlobal(at));
        QApplication::sendEvent(file, &hover);
        const QString shown = QToolTip::isVisible() ? QToolTip::text() : QString();
        QToolTip::hideText();
        // Qt hides a tooltip after a short delay. Without the wait the next call could find the
        // old text still visible and take it for its own.
        EXPECT_TRUE(waitUntil([] { return !QToolTip::isVisible(); }, 3000));
        file->hide();
        return shown;
    };
    EXPECT_EQ(toolTipOnTheItem(), QString());
    // The menu popup may have taken the activation, and a window shortcut works just in the active
    // window. Without this, a key press that does nothing would prove nothing.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    for (const Blocker &block : blockers) {
        SCOPED_TRACE(block.reason.toStdString());
        block.set(true);
        EXPECT_FALSE(openFolder->isEnabled());
        EXPECT_EQ(openFolder->statusTip(), block.reason);
        EXPECT_EQ(toolTipOnTheItem(), block.reason);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        // Pressed as a key rather than triggered on the action, so that the shortcut is tested as
        // well as the menu item.
        QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
        // An accepted request would show the chooser from the event loop.
        deliverPostedEvents();
        EXPECT_EQ(chooserShown, 0);
        // A refused key press must not leave a request behind that would be carried out once the
        // state is lifted.
        EXPECT_FALSE(state.requestOpenFolder());
        block.set(false);
        EXPECT_TRUE(openFolder->isEnabled());
        EXPECT_EQ(openFolder->statusTip(), QString());
        EXPECT_EQ(toolTipOnTheItem(), QString()) << "nothing to say once it can be chosen";
    }
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return chooserShown == 1; }, 3000));
    // The request has been used up by showing the chooser once, so it cannot show it again.
    EXPECT_FALSE(state.requestOpenFolder());
}

TEST_F(AppCommands, ClosedMainWindowReopensOnceThroughItsCommands)
{
    // A closed main window is deleted, so the test holds it by a guarded pointer, and a null
    // pointer is the sign that it has really gone.
    QPointer<MainWindow> first = app->mainWindow();
    first->close();
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }, 3000));
    EXPECT_FALSE(app->mainWindowIsOpen());
    EXPECT_TRUE(app->action(Command::showMainWindow)->isEnabled());

    app->action(Command::showMainWindow)->trigger();
    ASSERT_TRUE(app->mainWindowIsOpen());
    QPointer<MainWindow> second = app->mainWindow();
    EXPECT_FALSE(app->action(Command::showMainWindow)->isEnabled());
    app->action(Command::showMainWindow)->trigger();
    // Asking again with the window open must leave the same window, not replace it or add a
    // second.
    EXPECT_EQ(app->mainWindow(), second);

    // "Storage Manager…" with no window opens exactly one and its sheet.
    second->close();
    ASSERT_TRUE(waitUntil([&] { return second.isNull(); }, 3000));
    app->action(Command::storageManager)->trigger();
    ASSERT_TRUE(app->mainWindowIsOpen());
    EXPECT_TRUE(app->appState().showStorageManager());
    ASSERT_TRUE(waitUntil([&] { return app->mainWindow()->contentView()->storageManagerSheet() != nullptr; }, 3000));
    // Other top-level widgets, such as menus, fail the cast and add nothing; a hidden main window
    // is not counted either.
    int mainWindows = 0;
    for (QWidget *top : QApplication::topLevelWidgets())
        mainWindows += qobject_cast<MainWindow *>(top) && !top->isHidden() ? 1 : 0;
    EXPECT_EQ(mainWindows, 1);
}

TEST_F(AppCommands, OpenFolderWithTheWindowClosedOpensItFirst)
{
    QPointer<MainWindow> first = app->mainWindow();
    first->close();
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }, 3000));
    // The new window's chooser must be the test's before the request lands.
    QObject::connect(app.get(), &QuillmereApp::mainWindowIsOpenChanged, app.get(), [this](bool open) {
        if (open)
            attachChooser();
    });
    app->action(Command::openFolder)->trigger();
    ASSERT_TRUE(app->mainWindowIsOpen());
    // The command was given with no window to take it; the count of one shows that the request
    // survived until the new window could show its chooser.
    ASSERT_TRUE(waitUntil([&] { return chooserShown == 1; }, 3000));
    EXPECT_FALSE(app->appState().requestOpenFolder());
}

TEST_F(AppCommands, KeeperModeSwitchesToCullAndIsDisabledWhileClosing)
{
    openProject();
    AppState &state = app->appState();
    ASSERT_TRUE(app->action(Command::keeperMode)->isEnabled());
    app->action(Command::keeperMode)->trigger();
    EXPECT_EQ(state.workflowStep(), WorkflowStep::cull);
    // The culling screen the step shows takes the request: with nothing
    // selected it opens the grid with its selection guide.
    auto *culling = app->mainWindow()->findChild<CullingView *>();
    ASSERT_NE(culling, nullptr);
    // The screen has cleared the request by taking it. Left set, it could send the photographer
    // into Keeper Mode again later.
    EXPECT_FALSE(state.keeperModeEntryRequested());
    EXPECT_EQ(culling->controller().mode(), CullViewMode::grid);
    EXPECT_TRUE(culling->showsKeeperSelectionGuide());

    state.setIsClosingProject(true);
    EXPECT_FALSE(app->action(Command::keeperMode)->isEnabled());
    state.setIsClosingProject(false);
    EXPECT_TRUE(app->action(Command::keeperMode)->isEnabled());
}

TEST_F(AppCommands, ScenesOpenOnceAndTheirItemsFollowWhatIsBuilt)
{
    EXPECT_TRUE(app->action(Command::thirdPartyNotices)->isEnabled());
    EXPECT_TRUE(app->action(Command::settings)->isEnabled());
    EXPECT_TRUE(app->action(Command::installLightroomPlugin)->isEnabled());

    // The plug-in setup window, once, at its size and title; it looks for
    // copies in a folder of this test.
    const ScopedDataHome dataHome(env / "data");
    const QString setupID = QString::fromLatin1(QuillmereApp::lightroomPluginSetupSceneID);
    app->action(Command::installLightroomPlugin)->trigger();
    auto *setup = qobject_cast<LightroomPluginSetupView *>(app->sceneWindow(setupID));
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->windowTitle(), QStringLiteral("Install Lightroom Plug-in"));
    EXPECT_EQ(setup->size(), QSize(720, 690));
    app->action(Command::installLightroomPlugin)->trigger();
    // The second request finds the window by its scene ID and returns the same one.
    EXPECT_EQ(app->sceneWindow(setupID), setup);
    // The package is known once the preparation has finished, so the installer is not read before.
    EXPECT_TRUE(waitForFuture(setup->lastPreparation()));
    EXPECT_TRUE(setup->installer().packageID().has_value())
        << setup->installer().error().value_or(QString()).toStdString();
    setup->close();
    // The scene's entry must be empty again before the last part of the test, or the command would
    // bring this window forward and never call the new builder.
    EXPECT_TRUE(waitUntil([&] { return app->sceneWindow(setupID) == nullptr; }));

    app->action(Command::thirdPartyNotices)->trigger();
    QWidget *notices = app->sceneWindow(QString::fromLatin1(QuillmereApp::thirdPartyNoticesSceneID));
    ASSERT_NE(notices, nullptr);
    app->action(Command::thirdPartyNotices)->trigger();
    EXPECT_EQ(app->sceneWindow(QString::fromLatin1(QuillmereApp::thirdPartyNoticesSceneID)), notices);
    // The main window is not touched, and the shortcuts work in the new
    // window too.
    EXPECT_TRUE(notices->actions().contains(app->action(Command::openFolder)));
    notices->close();

    int built = 0;
    // Registering under an ID already in use replaces its builder. The command then runs twice but
    // builds once: the second call finds the window the first one made.
    app->registerScene(QString::fromLatin1(QuillmereApp::lightroomPluginSetupSceneID), [&](QuillmereApp &) {
        ++built;
        auto *window = new QWidget;
        window->resize(720, 690);
        return window;
    });
    ASSERT_TRUE(app->action(Command::installLightroomPlugin)->isEnabled());
    app->action(Command::installLightroomPlugin)->trigger();
    app->action(Command::installLightroomPlugin)->trigger();
    EXPECT_EQ(built, 1);
}

TEST_F(AppCommands, TheSyncPagesPluginButtonOpensTheSetupWindow)
{
    const ScopedDataHome dataHome(env / "data");
    openProject();
    app->appState().setWorkflowStep(WorkflowStep::sync);
    // Looked up after the step is set, since the Sync page is what the workspace shows for that
    // step.
    auto *sync = app->mainWindow()->findChild<SyncView *>();
    ASSERT_NE(sync, nullptr);
    ASSERT_NE(sync->transferView(), nullptr) << "the Lightroom route is the default";
    const QString setupID = QString::fromLatin1(QuillmereApp::lightroomPluginSetupSceneID);
    // No setup window is open beforehand, so the one found after the click was opened by the
    // button.
    ASSERT_EQ(app->sceneWindow(setupID), nullptr);
    sync->transferView()->setupButton()->click();
    auto *setup = qobject_cast<LightroomPluginSetupView *>(app->sceneWindow(setupID));
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->isVisible());
    // The preparation ends while the data folder still points into the test's folder.
    EXPECT_TRUE(waitForFuture(setup->lastPreparation()));
    setup->close();
    EXPECT_TRUE(waitUntil([&] { return app->sceneWindow(setupID) == nullptr; }));
}

TEST_F(AppCommands, CheckForUpdatesFollowsTheController)
{
    SoftwareUpdateController &updates = app->softwareUpdates();
    // The main window is on screen, so the updater was started (a build
    // without a feed records why it could not start).
    EXPECT_TRUE(updates.isStarted() || updates.startupError().has_value());
    EXPECT_EQ(app->action(Command::checkForUpdates)->isEnabled(),
              updates.canCheckForUpdates() && !updates.workInProgress());

    bool canCheck = false;
    bool busy = false;
    int started = 0;
    int checks = 0;
    // The four callbacks are, in order, start, whether a check is possible, whether one is in
    // progress, and check. Handing them over runs the start at once, hence the count of one.
    app->setSoftwareUpdates({[&] { ++started; }, [&] { return canCheck; }, [&] { return busy; }, [&] { ++checks; }});
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(app->action(Command::checkForUpdates)->isEnabled());
    canCheck = true;
    // The callbacks read plain variables that announce no change, so the application must be told
    // to ask them again before the action can follow.
    app->refreshCommandStates();
    EXPECT_TRUE(app->action(Command::checkForUpdates)->isEnabled());
    busy = true;
    app->refreshCommandStates();
    EXPECT_FALSE(app->action(Command::checkForUpdates)->isEnabled());
    busy = false;
    app->refreshCommandStates();
    app->action(Command::checkForUpdates)->trigger();
    EXPECT_EQ(checks, 1);
}

// No events are processed between the change and the check, so the application must follow the
// preference within the call that sets it.
TEST_F(AppCommands, AppearanceFollowsThePreferenceAtOnce)
{
    env.preferences().setAppearance(AppearancePreference::dark);
    EXPECT_EQ(app->appearancePreference(), AppearancePreference::dark);
    env.preferences().setAppearance(AppearancePreference::light);
    EXPECT_EQ(app->appearancePreference(), AppearancePreference::light);
}

} // namespace
} // namespace quillmere
