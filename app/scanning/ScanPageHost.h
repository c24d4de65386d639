#pragma once

#include "scanning/ShootStateHost.h"

namespace quillmere {

class ScanHost;

// What the Scan page reads and changes of the application state beyond the
// shoot's state: whether a preview run is on, the state a scan runs with, and
// the move on to the Generate step. The application state implements it;
// main thread only.
class ScanPageHost : public ShootStateHost {
    Q_OBJECT
public:
    using ShootStateHost::ShootStateHost;
    ~ScanPageHost() override;

    // Whether the published preview record reports a run.

    // The state as the scan it starts sees it.
    virtual ScanHost &scanHost() = 0;
    // Makes Generate the current workflow step.
    virtual void showGenerateStep() = 0;
};

} // namespace quillmere
