#pragma once

#include <QString>

class QAction;
class QObject;

namespace quillmere {

class Preferences;
class SoftwareUpdateController;

// The windows of this share of the shell, opened by scene identifier, and
// the menu commands that open them, for the application's menu bar.
struct SceneWindow {
    SceneWindow() = delete;

    static constexpr char thirdPartyNotices[] = "third-party-notices";

    // Opens (or brings forward) the single window with this identifier;
    // false for an identifier this share does not own.
    static bool open(const QString &identifier);

    // "Check for Updates…": enabled while the controller can check and the
    // application is not busy, recomputed whenever either changes.
    static QAction *makeCheckForUpdatesAction(SoftwareUpdateController &updates, QObject *parent);
    // "Third-Party Notices…": always enabled; the main window is not touched.
    static QAction *makeThirdPartyNoticesAction(QObject *parent);
    // "Settings…" (the desktop's preferences shortcut): the settings window.
    static QAction *makeSettingsAction(SoftwareUpdateController &updates, QObject *parent,
                                       Preferences *preferences = nullptr);
};

} // namespace quillmere
