/*
 * Holds what outlives a single window: the application state, the appearance, the commands and the
 * registry of windows and step pages. Commands are created once as shared actions, then placed in
 * each new main window's menus and attached to the other windows for their shortcuts. Windows are
 * built on first request from a factory registered under an identifier, and are forgotten when
 * closed, so the next request builds a new one. Signals from the state and the update controller
 * lead to refreshCommandStates, which works out afresh which commands are enabled.
 */
#include "shell/QuillmereApp.h"
#include "shell/ProjectWorkspaceView.h"
#include "shell/StepPages.h"

#include "design/QMAppearance.h"
#include "handoff/LightroomPluginSetupView.h"
#include "preferences/Preferences.h"
#include "quillmere/BuildInfo.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/SettingsView.h"
#include "shell/SoftwareUpdateController.h"
#include "shell/ThirdPartyNoticesView.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>

namespace quillmere {

// Has to run before preferences are first read, because QSettings derives the file's location from
// these names.
void QuillmereApp::nameApplication()
{
    // Preferences are stored under this name (~/.config/Quillmere/Quillmere.conf).
    QApplication::setOrganizationName(QStringLiteral("Quillmere"));
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    // No display name of its own: the application's name already stands for
    // it wherever one is asked for, and the platform would add a set one to
    // every window title that does not end with it, naming the application
    // twice in "Quillmere — Full Screen".
    QApplication::setApplicationVersion(QString::fromUtf8(buildinfo::applicationVersion));
    // The name of the desktop entry without its suffix; the desktop uses it to match windows to
    // their launcher and icon.
    QApplication::setDesktopFileName(QStringLiteral("quillmere"));
}

// A null `preferences` means the shared ones; either way they are not owned here. The actions come
// before the scenes because registering a scene already refreshes the commands. Until
// bindSoftwareUpdates has filled m_updates, the update command counts as unavailable.
QuillmereApp::QuillmereApp(QApplication *application, const ProjectStorageRegistry &registry, Preferences *preferences,
                           QObject *parent)
    : QObject(parent), m_application(application), m_preferences(preferences ? preferences : &Preferences::shared()),
      m_appState(std::make_unique<AppState>(registry))
{
    m_appearance = new QMAppearance(application, this);
    // Done before any window exists, so the first one already opens in the stored appearance.
    applyStoredAppearance();
    // Every open window takes a new appearance at once.
    connect(m_preferences, &Preferences::appearanceChanged, this,
            [this](AppearancePreference value) { m_appearance->setPreference(value); });
    createActions();
    installScenes();
    bindSoftwareUpdates();

    // These four cover the project conditions that refreshCommandStates and openFolderRefusal
    // read. A new condition there needs its signal in this list, or the menus go stale.
    for (auto signal : {&AppState::projectChanged, &AppState::isManagingStorageChanged,
                        &AppState::isOpeningProjectChanged, &AppState::isClosingProjectChanged})
        connect(m_appState.get(), signal, this, &QuillmereApp::refreshCommandStates);
    refreshCommandStates();
}

QuillmereApp::~QuillmereApp()
{
    // Windows go before the state they show, and nothing is recomputed
    // for them on the way out.
    m_updates = {};
    disconnect(this, nullptr, nullptr, nullptr);
    // Deleting the window emits destroyed, whose handler would refresh the commands and announce
    // the closing from a half-destroyed object.
    if (m_mainWindow)
        disconnect(m_mainWindow, nullptr, this, nullptr);
    if (m_mainWindow)
        delete m_mainWindow.data();
    // A window closed earlier has deleted itself and left a null pointer here, which delete
    // ignores.
    for (const QPointer<QWidget> &window : std::as_const(m_sceneWindows))
        delete window.data();
}

// Fills two registries: step pages, which the main window receives through m_pages, and separate
// windows opened by identifier. Nothing is built yet; the factories run when a page or window is
// first needed.
void QuillmereApp::installScenes()
{
    m_pages.registerStepPage(WorkflowStep::scan, makeScanPage);
    m_pages.registerStepPage(WorkflowStep::generate, makeGeneratePage);
    // The page gets a function for opening windows, so it can ask for one by identifier without
    // knowing this class.
    m_pages.registerStepPage(WorkflowStep::sync, [this](AppState &app) {
        return makeSyncPage(app, [this](const QString &windowID) { openWindow(windowID); });
    });
    m_pages.registerStepPage(WorkflowStep::cleanup, makeCleanupPage);
    // The culling screen stays while the project is open, so that coming back
    // to Cull finds the photograph, mode and filter it was left at.
    m_pages.registerStepPage(
        WorkflowStep::cull,
        [this](AppState &app) {
            return makeCullPage(
                app, [this](const QString &windowID) { openWindow(windowID); });
        },
        PageRegistry::PageLife::perProject);

    registerScene(
        QString::fromLatin1(lightroomPluginSetupSceneID),
        [](QuillmereApp &) -> QWidget * { return LightroomPluginSetupView::makeWindow(); });
    registerScene(
        QString::fromLatin1(thirdPartyNoticesSceneID),
        [](QuillmereApp &) -> QWidget * { return ThirdPartyNoticesView::showWindow(); });
    // The settings window can open other windows through the captured pointer. The pointer stays
    // valid for as long as the window lives, because the destructor deletes the scene windows
    // first.
    registerScene(QString::fromLatin1(settingsSceneID), [](QuillmereApp &app) -> QWidget * {
        QuillmereApp *self = &app;
        return SettingsView::showWindow(
            app.softwareUpdates(), [self](const QString &identifier) { self->openWindow(identifier); },
            &app.preferences());
    });
}

// Created on first use and then reused. It refers to the application state, which therefore has to
// exist before the first call.
SoftwareUpdateController &QuillmereApp::softwareUpdates()
{
    if (!m_softwareUpdates)
        m_softwareUpdates = new SoftwareUpdateController(*m_appState, {}, UpdaterConfiguration::fromBuild(), this);
    return *m_softwareUpdates;
}

void QuillmereApp::bindSoftwareUpdates()
{
    // The menu's "Check for Updates…" is the controller's first use.
    SoftwareUpdateController &updates = softwareUpdates();
    connect(&updates, &SoftwareUpdateController::canCheckForUpdatesChanged, this, &QuillmereApp::refreshCommandStates);
    connect(&updates, &SoftwareUpdateController::workInProgressChanged, this, &QuillmereApp::refreshCommandStates);
    SoftwareUpdateController *controller = &updates;
    // The commands reach the controller only through these four functions, so setSoftwareUpdates
    // can put others in their place. Nothing is started here: that waits until the main window has
    // shown its content.
    m_updates = {[controller] { controller->start(); }, [controller] { return controller->canCheckForUpdates(); },
                 [controller] { return controller->workInProgress(); },
                 [controller] { controller->checkForUpdates(); }};
}

// --- appearance ---

AppearancePreference QuillmereApp::appearancePreference() const
{
    return m_appearance->preference();
}

void QuillmereApp::applyStoredAppearance()
{
    m_appearance->setPreference(m_preferences->appearance());
}

// --- scenes ---

void QuillmereApp::registerScene(const QString &id, SceneFactory factory)
{
    // Registering an identifier again replaces its factory in place, so each identifier occurs
    // once. A window already open stays as it is; the new factory serves the next one built.
    for (auto &scene : m_scenes) {
        if (scene.first == id) {
            scene.second = std::move(factory);
            refreshCommandStates();
            return;
        }
    }
    m_scenes.append({id, std::move(factory)});
    refreshCommandStates();
}

// The main window needs no registration. A scene registered with an empty factory counts as
// absent, here as well as in openWindow.
bool QuillmereApp::hasScene(const QString &id) const
{
    if (id == QLatin1String(mainSceneID))
        return true;
    for (const auto &scene : m_scenes)
        if (scene.first == id && scene.second)
            return true;
    return false;
}

// Null for a window that was never opened or has been closed since.
QWidget *QuillmereApp::sceneWindow(const QString &id) const
{
    if (id == QLatin1String(mainSceneID))
        return m_mainWindow;
    return m_sceneWindows.value(id);
}

// Splits at the first "#" only: "a#b#c" means scene "a" and place "b#c", and without a "#" the
// place is empty. An identifier nobody registered opens nothing.
void QuillmereApp::openWindow(const QString &identifier)
{
    // "<scene>#<place>": the scene's window, opened on that place in it.
    const qsizetype hash = identifier.indexOf(QLatin1Char('#'));
    const QString id = hash < 0 ? identifier : identifier.left(hash);
    const QString place = hash < 0 ? QString() : identifier.mid(hash + 1);
    // The main window takes no place, and if it is already open this does nothing.
    if (id == QLatin1String(mainSceneID)) {
        showMainWindowIfClosed();
        return;
    }
    // Null once the window was closed, since it deletes itself then and the stored pointer is a
    // guarded one. In that case it is built anew below.
    QWidget *window = m_sceneWindows.value(id);
    if (window) {
        window->show();
        window->raise();
        window->activateWindow();
    } else {
        for (const auto &scene : std::as_const(m_scenes)) {
            if (scene.first != id || !scene.second)
                continue;
            window = scene.second(*this);
            if (!window)
                return;
            // Without this a closed window would merely be hidden, and the next request would show
            // the old one again instead of a fresh one.
            window->setAttribute(Qt::WA_DeleteOnClose);
            installWindowCommands(window);
            m_sceneWindows.insert(id, window);
            window->show();
            window->raise();
            window->activateWindow();
            break;
        }
    }
    // The place is applied to a reused window as well as to a new one. Windows other than the
    // notices ignore it.
    if (!window || place.isEmpty())
        return;
    // The notices window's places are its documents.
    if (auto *notices = qobject_cast<ThirdPartyNoticesView *>(window))
        notices->setSelection(place);
}

// If the main window is already open, its contentShown may have passed, so the new updates are
// started right here. Otherwise contentShown starts them when a window comes.
void QuillmereApp::setSoftwareUpdates(SoftwareUpdates updates)
{
    m_updates = std::move(updates);
    m_updatesStarted = false;
    if (m_mainWindow && m_updates.start)
        m_updates.start();
    refreshCommandStates();
}

// --- main window ---

MainWindow *QuillmereApp::mainWindow() const
{
    return m_mainWindow;
}

bool QuillmereApp::mainWindowIsOpen() const
{
    return !m_mainWindow.isNull();
}

// Does nothing while a main window exists; it does not raise it either. The pointer is set and
// contentShown connected before show, so code that runs during showing finds the window registered
// and the signal is not missed.
void QuillmereApp::showMainWindowIfClosed()
{
    if (m_mainWindow)
        return;
    auto *window = new MainWindow(*m_appState, m_pages);
    m_mainWindow = window;
    installMenus(window->menuBar());
    connect(window, &MainWindow::contentShown, this, [this] {
        // The update controller starts its updater only once, however often
        // the main window is opened again.
        if (m_updates.start)
            m_updates.start();
    });
    // The pointer is cleared before the refresh, so mainWindowIsOpen answers false and "Show
    // Quillmere Window" becomes available again.
    connect(window, &QObject::destroyed, this, [this] {
        m_mainWindow = nullptr; // it is on its way out
        refreshCommandStates();
        Q_EMIT mainWindowIsOpenChanged(false);
    });
    window->show();
    refreshCommandStates();
    Q_EMIT mainWindowIsOpenChanged(true);
}

// `raise` is the AppState setter to call with true. The window comes first, so that by the time
// the request is raised there is one to present it: "Open Folder…" works even with the main window
// closed.
void QuillmereApp::requestInMainWindow(void (AppState::*raise)(bool))
{
    showMainWindowIfClosed();
    (m_appState.get()->*raise)(true);
}

// --- commands ---

QAction *QuillmereApp::makeAction(Command command, const QString &text, const QKeySequence &shortcut,
                                  std::function<void()> trigger)
{
    // Owned by this object and not by a window, so the action survives the closing of the main
    // window and goes into the menus of the next.
    auto *action = new QAction(text, this);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    // By default Qt may judge an action by its text, such as "About" or "Quit", and on macOS move
    // it to the application menu. This keeps each one where installMenus puts it.
    action->setMenuRole(QAction::NoRole);
    connect(action, &QAction::triggered, this, [trigger = std::move(trigger)] { trigger(); });
    m_actions.insert(command, action);
    return action;
}

QAction *QuillmereApp::action(Command command) const
{
    return m_actions.value(command);
}

void QuillmereApp::createActions()
{
    makeAction(
        Command::about, tr("About Quillmere"), {},
        [this] {
            // With the main window closed the parent is null and the box stands on its own.
            QMessageBox::about(
                m_mainWindow, tr("About Quillmere"),
                tr("Quillmere %1\nFind the ones worth keeping.").arg(QString::fromUtf8(buildinfo::applicationVersion)));
        });
    makeAction(
        Command::checkForUpdates, tr("Check for Updates…"), {},
        [this] {
            // Looked up when the command is triggered, so functions set later through
            // setSoftwareUpdates take effect without a new action.
            if (m_updates.checkForUpdates)
                m_updates.checkForUpdates();
        });
    makeAction(
        Command::thirdPartyNotices, tr("Third-Party Notices…"), {},
        [this] { openWindow(QString::fromLatin1(thirdPartyNoticesSceneID)); });
    makeAction(
        Command::settings, tr("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
        [this] { openWindow(QString::fromLatin1(settingsSceneID)); });
    // Closes the windows instead of quitting outright, so each gets its close event and can
    // refuse. By Qt's default the application ends once the last window has closed.
    makeAction(
        Command::quit, tr("Quit Quillmere"), QKeySequence(Qt::CTRL | Qt::Key_Q),
        [] { QApplication::closeAllWindows(); });
    makeAction(
        Command::openFolder, tr("Open Folder…"), QKeySequence(Qt::CTRL | Qt::Key_O),
        [this] { requestInMainWindow(&AppState::setRequestOpenFolder); });
    makeAction(
        Command::storageManager, tr("Storage Manager…"), {},
        [this] { requestInMainWindow(&AppState::setShowStorageManager); });
    makeAction(Command::closeWindow, tr("Close Window"), QKeySequence(Qt::CTRL | Qt::Key_W), [] {
        // Null when none of the application's windows is active.
        if (QWidget *window = QApplication::activeWindow())
            window->close();
    });
    makeAction(
        Command::keeperMode, tr("Keeper Mode…"), {},
        [this] {
            showMainWindowIfClosed();
            // The request is set before the step changes, because the change may build the Cull
            // page at once, and the page then finds the request already there.
            m_appState->setKeeperModeEntryRequested(true);
            m_appState->setWorkflowStep(WorkflowStep::cull);
        });
    makeAction(
        Command::minimize, tr("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M),
        [] {
            if (QWidget *window = QApplication::activeWindow())
                window->showMinimized();
        });
    makeAction(
        Command::showMainWindow, tr("Show Quillmere Window"), QKeySequence(Qt::CTRL | Qt::Key_0),
        [this] { showMainWindowIfClosed(); });
    makeAction(Command::installLightroomPlugin, tr("Install Lightroom Plug-in…"), {},
               [this] { openWindow(QString::fromLatin1(lightroomPluginSetupSceneID)); });
}

// Runs for each new main window. The menus belong to that window's bar, while the actions in them
// are shared, so their enabled state carries over from one window to the next.
void QuillmereApp::installMenus(QMenuBar *menuBar)
{
    QMenu *application = menuBar->addMenu(tr("&Quillmere"));
    application->addAction(action(Command::about));
    application->addAction(action(Command::checkForUpdates));
    application->addSeparator();
    application->addAction(action(Command::thirdPartyNotices));
    application->addSeparator();
    application->addAction(action(Command::settings));
    application->addSeparator();
    application->addAction(action(Command::quit));

    // The file menu has no new-window item: there is one main window.
    QMenu *file = menuBar->addMenu(tr("&File"));
    // A dimmed "Open Folder…" tells why when the pointer rests on it.
    file->setToolTipsVisible(true);
    file->addAction(action(Command::openFolder));
    file->addSeparator();
    file->addAction(action(Command::storageManager));
    file->addSeparator();
    file->addAction(action(Command::closeWindow));

    QMenu *cull = menuBar->addMenu(tr("&Cull"));
    cull->addAction(action(Command::keeperMode));

    QMenu *window = menuBar->addMenu(tr("&Window"));
    window->addAction(action(Command::minimize));
    window->addSeparator();
    window->addAction(action(Command::showMainWindow));

    QMenu *help = menuBar->addMenu(tr("&Help"));
    help->addAction(action(Command::installLightroomPlugin));
}

// A shortcut works only in windows its action is attached to. These windows get no menu bar from
// here, so without this Ctrl+W or Ctrl+Q would do nothing in them.
void QuillmereApp::installWindowCommands(QWidget *window)
{
    for (QAction *a : std::as_const(m_actions))
        window->addAction(a);
}

// Returns the first reason that applies, or an empty string when a folder may be opened. Closing
// is tested first because a shoot can still count as open while it closes, and the user would then
// be told to close what is closing already.
QString QuillmereApp::openFolderRefusal(const AppState &app)
{
    if (app.isClosingProject())
        return tr("Wait until this shoot has closed.");
    if (app.hasOpenProject())
        return tr("Close this shoot to open another.");
    if (app.isOpeningProject())
        return tr("A shoot is opening. Wait for it, or cancel the opening.");
    if (app.isManagingStorage())
        return tr("Wait until the Storage Manager has cleared the previews.");
    return {};
}

void QuillmereApp::refreshCommandStates()
{
    // Guards calls that come before the actions exist; after that the code below relies on each
    // command having its action.
    if (m_actions.isEmpty() || !m_appState)
        return;
    const AppState &app = *m_appState;
    action(Command::showMainWindow)->setEnabled(!mainWindowIsOpen());
    // An empty function counts as a no, so the command stays off without an updater. It is also
    // off while an update is at work, even if a check would be allowed.
    const bool canCheck = m_updates.canCheckForUpdates && m_updates.canCheckForUpdates();
    const bool updating = m_updates.workInProgress && m_updates.workInProgress();
    action(Command::checkForUpdates)->setEnabled(m_updates.checkForUpdates && canCheck && !updating);
    // A window that is not built yet has nothing to open.
    action(Command::thirdPartyNotices)->setEnabled(hasScene(QString::fromLatin1(thirdPartyNoticesSceneID)));
    action(Command::installLightroomPlugin)->setEnabled(hasScene(QString::fromLatin1(lightroomPluginSetupSceneID)));
    action(Command::settings)->setEnabled(hasScene(QString::fromLatin1(settingsSceneID)));
    QAction *openFolder = action(Command::openFolder);
    // One text decides both the state and its explanation, so the two cannot disagree. When it is
    // empty the item is enabled, and Qt falls back to the action's own text as the tooltip.
    const QString whyNotOpen = openFolderRefusal(app);
    openFolder->setEnabled(whyNotOpen.isEmpty());
    openFolder->setToolTip(whyNotOpen);
    openFolder->setStatusTip(whyNotOpen);
    // Depends on no project: the request opens the main window if there is none.
    action(Command::storageManager)->setEnabled(true);
    // Needs an open shoot to cull, and one that is not already being closed.
    action(Command::keeperMode)->setEnabled(app.hasOpenProject() && !app.isClosingProject());
}

} // namespace quillmere
