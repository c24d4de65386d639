#pragma once

#include "preferences/Preferences.h"
#include "shell/PageRegistry.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QApplication;
class QMenuBar;
class QWidget;

namespace quillmere {

class AppState;
class MainWindow;
class Preferences;
class SoftwareUpdateController;
class ProjectStorageRegistry;
class QMAppearance;

// The application: owns the shared state for the whole run, the main
// window (at most one), the other windows by scene, the appearance and the
// menu commands. It opens no catalogue and starts no work; its commands
// open windows, call the update controller or raise requests on the shared
// state that the main window's views act on.
class QuillmereApp : public QObject {
    Q_OBJECT
public:
    // Scene identifiers, also used by the views that open these windows.
    static constexpr char mainSceneID[] = "main";
    static constexpr char lightroomPluginSetupSceneID[] = "lightroom-plugin-setup";
    static constexpr char thirdPartyNoticesSceneID[] = "third-party-notices";
    static constexpr char settingsSceneID[] = "settings";

    enum class Command {
        about,
        checkForUpdates,
        thirdPartyNotices,
        settings,
        quit,
        openFolder,
        storageManager,
        closeWindow,
        keeperMode,
        minimize,
        showMainWindow,
        installLightroomPlugin,
    };

    // Builds a single window of a scene: a top-level widget, shown by the
    // application, which keeps at most one of it.
    using SceneFactory = std::function<QWidget *(QuillmereApp &)>;

    // What the menu needs of the software-update controller; bound to the
    // real controller unless a test gives its own (and then calls
    // refreshCommandStates() whenever canCheck or busy change).
    struct SoftwareUpdates {
        std::function<void()> start;
        std::function<bool()> canCheckForUpdates;
        std::function<bool()> workInProgress;
        std::function<void()> checkForUpdates;
    };

    // `registry` is ProjectStorageRegistry::shared() in the program; tests
    // give one in a temporary folder, and their own preferences store (the
    // shared one otherwise). `application` may be null in tests that do not
    // want the application palette touched.
    QuillmereApp(QApplication *application, const ProjectStorageRegistry &registry, Preferences *preferences = nullptr,
                 QObject *parent = nullptr);
    ~QuillmereApp() override;

    AppState &appState() const { return *m_appState; }
    // The step pages and sheets the main window shows; the ones built so
    // far are in from the start, and a test may put its own in.
    PageRegistry &pages() { return m_pages; }
    QMAppearance *appearance() const { return m_appearance; }
    Preferences &preferences() const { return *m_preferences; }
    // The update controller, created (without starting) on first use.
    SoftwareUpdateController &softwareUpdates();

    // Applies the stored "appearance" preference to every window at once.
    // Runs by itself whenever the preference changes.
    void applyStoredAppearance();
    AppearancePreference appearancePreference() const;

    // Scenes other than the main window, in the order they are declared.
    void registerScene(const QString &id, SceneFactory factory);
    bool hasScene(const QString &id) const;
    // Shows the scene's window, creating it when it does not exist. "main"
    // opens the main window only when it is closed. "<scene>#<place>" opens
    // the window on a place in it: the notices window on a document.
    void openWindow(const QString &id);
    QWidget *sceneWindow(const QString &id) const;

    void setSoftwareUpdates(SoftwareUpdates updates);

    MainWindow *mainWindow() const;
    bool mainWindowIsOpen() const;
    // Opens the main window if it is closed; an open one is left alone.
    void showMainWindowIfClosed();
    // Opens the main window if needed, then raises one request on the
    // shared state, in the same turn of the event loop.
    void requestInMainWindow(void (AppState::*raise)(bool));

    // Names the running program, before any window or setting exists.
    static void nameApplication();

    QAction *action(Command command) const;
    // Why "Open Folder…" cannot be chosen now, in the photographer's words;
    // empty when it can.
    static QString openFolderRefusal(const AppState &app);
    // The menu bar of a window that carries the application's menus.
    void installMenus(QMenuBar *menuBar);
    // Lets the application's shortcuts work in another of its windows.
    void installWindowCommands(QWidget *window);

public Q_SLOTS:
    // Recomputes which commands are enabled.
    void refreshCommandStates();

Q_SIGNALS:
    void mainWindowIsOpenChanged(bool open);

private:
    void createActions();
    void installScenes();
    void bindSoftwareUpdates();
    QAction *makeAction(Command command, const QString &text, const QKeySequence &shortcut,
                        std::function<void()> trigger);

    QPointer<QApplication> m_application;
    Preferences *m_preferences;
    std::unique_ptr<AppState> m_appState;
    PageRegistry m_pages;
    SoftwareUpdateController *m_softwareUpdates = nullptr;
    QMAppearance *m_appearance = nullptr;
    QPointer<MainWindow> m_mainWindow;
    QHash<Command, QAction *> m_actions;
    QList<QPair<QString, SceneFactory>> m_scenes;
    QHash<QString, QPointer<QWidget>> m_sceneWindows;
    SoftwareUpdates m_updates;
    bool m_updatesStarted = false;
};

inline size_t qHash(QuillmereApp::Command command, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(command), seed);
}

} // namespace quillmere
