#pragma once

#include "previews/PreviewProgress.h"
#include "scanning/ShootStateHost.h"

namespace quillmere {

class CullHost;
class FocusService;

// What the culling screen reads and changes of the application state beyond
// the shoot's state: the host its controller works with, the published
// preview record, the idle flag that the full-screen button follows, the
// Keeper Mode request of the menu, the preview revision that reloads the
// list, the focus service the loupe's focus monitor works with, and the
// moves to the Scan and Generate steps. Each signal announces
// a change of the value of the same name (isIdleChanged may also come when
// it stayed). The application state implements it; main thread only.
class CullScreenHost : public ShootStateHost {
    Q_OBJECT
public:
    using ShootStateHost::ShootStateHost;
    ~CullScreenHost() override;

    virtual CullHost &cullHost() = 0;
    virtual const PreviewProgress &previewProgress() const = 0;
    virtual bool isIdle() const = 0;
    virtual bool keeperModeEntryRequested() const = 0;
    virtual void setKeeperModeEntryRequested(bool requested) = 0;
    virtual quint64 previewCatalogueRevision() const = 0;
    virtual FocusService &focusService() = 0;
    virtual void showScanStep() = 0;
    virtual void showGenerateStep() = 0;

Q_SIGNALS:
    void isIdleChanged();
    void keeperModeEntryRequestedChanged();
    void previewCatalogueRevisionChanged();
};

} // namespace quillmere
