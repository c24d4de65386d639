#include "shell/StepPages.h"

#include "previews/PreviewProgressView.h"
#include "previews/PreviewStorageView.h"
#include "scanning/ScanService.h"
#include "scanning/ScanView.h"
#include "shell/AppState.h"
#include "storage/CleanupService.h"
#include "storage/CleanupView.h"

namespace quillmere {

QWidget *makeScanPage(AppState &app)
{
    PreviewPageHost *previews = &app.previewPageHost();
    auto *view = new ScanView(app.scanPageHost(), app.scanService(), [previews](QWidget *parent) -> QWidget * {
        return new PreviewStoragePanel(*previews, parent);
    });
    CleanupService *cleanup = &app.cleanupService();
    view->setCleanupServiceIsWorking([cleanup] { return cleanup->isWorking(); });
    QObject::connect(cleanup, &CleanupService::isWorkingChanged, view, &ScanView::refresh);
    return view;
}

QWidget *makeGeneratePage(AppState &app)
{
    // The sidecar-sync service's busy flag joins here, as it lands.
    return new PreviewProgressView(app.previewPageHost(), app.previewService());
}

QWidget *makeCleanupPage(AppState &app)
{
    return new CleanupView(app.cleanupHost(), app.cleanupService());
}

} // namespace quillmere
