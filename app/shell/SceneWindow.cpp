#include "shell/SceneWindow.h"

#include "shell/SettingsView.h"
#include "shell/SoftwareUpdateController.h"
#include "shell/ThirdPartyNoticesView.h"

#include <QAction>
#include <QKeySequence>

namespace quillmere {

bool SceneWindow::open(const QString &identifier)
{
    // "<scene>#<document>" opens the notices on that document.
    const QString scene = identifier.section(QLatin1Char('#'), 0, 0);
    if (scene == QLatin1String(thirdPartyNotices)) {
        ThirdPartyNoticesView *window = ThirdPartyNoticesView::showWindow();
        if (identifier.contains(QLatin1Char('#')))
            window->setSelection(identifier.section(QLatin1Char('#'), 1));
        return true;
    }
    return false;
}

QAction *SceneWindow::makeCheckForUpdatesAction(SoftwareUpdateController &updates, QObject *parent)
{
    auto *action = new QAction(QObject::tr("Check for Updates\u2026"), parent);
    action->setMenuRole(QAction::ApplicationSpecificRole);
    const auto refresh = [action, &updates] {
        action->setEnabled(updates.canCheckForUpdates() && !updates.workInProgress());
    };
    refresh();
    QObject::connect(&updates, &SoftwareUpdateController::canCheckForUpdatesChanged, action, refresh);
    QObject::connect(&updates, &SoftwareUpdateController::workInProgressChanged, action, refresh);
    QObject::connect(action, &QAction::triggered, &updates, [&updates] { updates.checkForUpdates(); });
    return action;
}

QAction *SceneWindow::makeThirdPartyNoticesAction(QObject *parent)
{
    auto *action = new QAction(QObject::tr("Third-Party Notices\u2026"), parent);
    action->setMenuRole(QAction::ApplicationSpecificRole);
    QObject::connect(action, &QAction::triggered, action, [] { open(QString::fromLatin1(thirdPartyNotices)); });
    return action;
}

QAction *SceneWindow::makeSettingsAction(SoftwareUpdateController &updates, QObject *parent, Preferences *preferences)
{
    auto *action = new QAction(QObject::tr("Settings\u2026"), parent);
    action->setMenuRole(QAction::PreferencesRole);
    action->setShortcut(QKeySequence::Preferences);
    QObject::connect(action, &QAction::triggered, &updates, [&updates, preferences] {
        SettingsView::showWindow(
            updates, [](const QString &identifier) { open(identifier); }, preferences);
    });
    return action;
}

} // namespace quillmere
