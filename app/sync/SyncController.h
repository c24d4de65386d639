#pragma once

#include "metadata/SyncRoute.h"
#include "sync/XMPSyncRecords.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace quillmere {

class SyncHost;
class XMPSyncService;

// What the Sync page starts and in which order: a summary of what a run
// would write, or a run followed by a fresh summary, each holding a ticket
// of the catalogue-work gate from start to end, and refused while other
// work of the application runs. It answers what the page shows of that: the
// busy state, whether the route choice is held up, the issues on show and
// how ready the sidecars are. Each job lives on the host, which outlives the
// page, so its ticket is given back even when the page has gone. Main
// thread only.
class SyncController : public QObject {
    Q_OBJECT
public:
    SyncController(SyncHost &host, XMPSyncService &service, QObject *parent = nullptr);

    // True while any work runs that a summary, a run or a restore must not
    // overlap, including this controller's own.
    bool isBusy() const;
    // The route choice is held up by the same work, except this
    // controller's own summary: only a reading, which a new route replaces.
    bool routeChoiceBlocked() const;
    // From the start of a summary job to its end.
    bool preparing() const { return m_preparing; }

    // Both return at once; the futures finish on the main thread when the
    // job has ended and given back its ticket (at once when refused).
    QFuture<void> refreshSummary();
    QFuture<void> startSync();

    // The issues on show: the last run's when there is one, else those
    // earlier runs recorded.
    const std::vector<XMPSyncIssue> &shownIssues() const;
    SyncHandoffReadiness handoffReadiness() const;
    static SyncHandoffReadiness handoffReadiness(bool busy, const std::optional<XMPSyncSummary> &summary,
                                                 const std::optional<QString> &error,
                                                 const std::vector<XMPSyncIssue> &issues);

Q_SIGNALS:
    void preparingChanged();
    // The controller's own summary reading has ended: the busy answers may
    // have changed with it.
    void ownReadingEnded();

private:
    void setPreparing(bool preparing);

    SyncHost &m_host;
    XMPSyncService &m_service;
    bool m_preparing = false;
    // From before a summary job takes its ticket to after it gives it back.
    bool m_readingOwnSummary = false;
};

} // namespace quillmere
