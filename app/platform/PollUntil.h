#pragma once

#include <QFuture>
#include <QObject>

#include <functional>

namespace quillmere {

// A future that finishes on the thread of `context` once `done` holds: looked
// at now, then every intervalMs. Polled rather than signalled, for waits on
// state that can be raised again between a change and the waiter's turn,
// where only the state at the look counts. The wait ends with `context`; the
// future then never finishes.
QFuture<void> pollUntil(QObject *context, int intervalMs, std::function<bool()> done);

} // namespace quillmere
