#pragma once

#include "previews/PreviewProgress.h"
#include "scanning/ShootStateHost.h"

namespace quillmere {

class PreviewHost;

// What the Generate page and the preview storage panel read and change of
// the application: the open shoot, the published scan and preview records,
// the busy indicators that block a run or a measurement, the registered
// catalogue work, the keep-awake preference and the moves to the Scan and
// Cull steps. Each signal announces a change of the value of the same name.
// The application state implements it and outlives every page; main thread
// only.
class PreviewPageHost : public ShootStateHost {
    Q_OBJECT
public:
    using ShootStateHost::ShootStateHost;
    ~PreviewPageHost() override;

    // Puts a changed row of the open project in its place.
    virtual void setProject(ProjectRecord project) = 0;

    virtual const PreviewProgress &previewProgress() const = 0;
    // Publishes a new record in place of the current one.
    virtual void setPreviewProgress(PreviewProgress progress) = 0;

    virtual bool preventSleepDuringPreview() const = 0;
    virtual void setPreventSleepDuringPreview(bool prevent) = 0;

    // The state as the preview run it starts sees it.
    virtual PreviewHost &previewHost() = 0;
    // Make Scan, or Cull, the current workflow step.
    virtual void showScanStep() = 0;
    virtual void showCullStep() = 0;

Q_SIGNALS:
    void preventSleepDuringPreviewChanged();
    // The open shoot's folder, unreachable before, can be reached again.
    void shootReconnected();
};

} // namespace quillmere
