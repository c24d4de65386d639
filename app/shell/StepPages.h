#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace quillmere {

class AppState;

// The pages of the workflow steps that the subsystems build, made for the
// workspace from the application state: each page is given the hosts,
// services and neighbouring panels it works with, since it may not reach
// the state itself.
QWidget *makeScanPage(AppState &app);
QWidget *makeGeneratePage(AppState &app);
// `openWindow` opens one of the application's windows by its identifier
// (the Lightroom plug-in setup from the Lightroom transfer page).
QWidget *makeSyncPage(AppState &app, std::function<void(const QString &windowID)> openWindow);
QWidget *makeCleanupPage(AppState &app);
// `openWindow` as above (the licence notices from the loupe's RAW inspector).
QWidget *makeCullPage(AppState &app, std::function<void(const QString &windowID)> openWindow);

} // namespace quillmere
