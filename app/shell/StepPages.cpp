/*
 * Builds the pages for the scan, generate, sync, clean-up and cull steps, wiring each view to
 * objects taken from the application state. The scan, generate, sync and clean-up pages borrow
 * hosts the state already holds, while the cull page gets a new host of its own. Pages are
 * returned without a parent, so the caller has to place or delete them.
 */
#include "shell/StepPages.h"

#include "cullscreen/CullingView.h"
#include "preferences/Preferences.h"
#include "previews/PreviewProgressView.h"
#include "previews/PreviewStorageView.h"
#include "scanning/ScanService.h"
#include "scanning/ScanView.h"
#include "shell/AppState.h"
#include "shell/AppStateHosts.h"
#include "storage/CleanupService.h"
#include "storage/CleanupView.h"
#include "sync/SyncView.h"
#include "sync/XMPSyncService.h"

namespace quillmere {

QWidget *makeScanPage(AppState &app)
{
    PreviewPageHost *previews = &app.previewPageHost();
    // The factory captures a pointer by value, so it stays usable after this function returns, for
    // as long as the state keeps its preview host.
    auto *view = new ScanView(app.scanPageHost(), app.scanService(), [previews](QWidget *parent) -> QWidget * {
        return new PreviewStoragePanel(*previews, parent);
    });
    return view;
}

QWidget *makeGeneratePage(AppState &app)
{
    return new PreviewProgressView(app.previewPageHost(), app.previewService());
}

QWidget *makeSyncPage(AppState &app, std::function<void(const QString &windowID)> openWindow)
{
    RatingsTransferServices services = RatingsTransferServices::defaults();
    services.openWindow = std::move(openWindow);
    return new SyncView(app.syncHost(), app.syncService(), std::move(services));
}

QWidget *makeCleanupPage(AppState &app)
{
    return new CleanupView(app.cleanupHost(), app.cleanupService());
}

QWidget *makeCullPage(AppState &app, std::function<void(const QString &windowID)> openWindow)
{
    // The screen and its controller are kept by the workspace while the
    // project is open; the host it reads lives as long as the screen.
    auto *host = new AppStateCullScreenHost(app);
    auto *view = new CullingView(*host, Preferences::shared());
    // The view needs the host at construction, so ownership can pass only now. As a child, the
    // host is deleted after CullingView's own destructor has run.
    host->setParent(view);
    view->setOpenWindow(std::move(openWindow));
    return view;
}

} // namespace quillmere
