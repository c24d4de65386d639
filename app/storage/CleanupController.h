#pragma once

#include <QFuture>
#include <QObject>
#include <QString>

namespace quillmere {

class CleanupHost;
class CleanupService;

// The deletions the Clean Up page offers, each confirmed first.
enum class CleanupAction { previews, nativePreviews, focusCrops, everything };

// What the Clean Up page starts: one deletion of the open project at a
// time. It decides when a deletion may start, holds a ticket of the
// catalogue-work gate for its whole length, stops focus work before it,
// checks again that the same project and catalogue are open when it is
// about to run, and afterwards forgets and closes the project whose working
// folder went, or re-opens it. The cleanup service measures and deletes.
// Main thread only.
class CleanupController : public QObject {
    Q_OBJECT
public:
    // The stable name of an action, for object names and logs.
    static QString identifier(CleanupAction action);

    CleanupController(CleanupHost &host, CleanupService &service, QObject *parent = nullptr);

    // True while any work runs that a deletion must not overlap, a deletion
    // included; busyChanged says when it may have changed.
    bool isBusy() const;

    // Re-checks, takes the gate, stops focus work and then performs. A
    // refusal is silent. The future finishes on the main thread once the
    // deletion has ended and given its ticket back (at once when refused);
    // the deletion lives on the host, so it ends even when the page and this
    // controller have gone.
    QFuture<void> start(CleanupAction action);

    // Measures the open shoot's working folder again.
    void refreshSizes();

Q_SIGNALS:
    void busyChanged();

private:
    CleanupHost &m_host;
    CleanupService &m_service;
};

} // namespace quillmere
