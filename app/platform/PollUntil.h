#pragma once

#include <QFuture>
#include <QObject>

#include <functional>

namespace quillmere {

// When the first look is made: in the call itself, or on the event loop's
// next turn, for a wait whose action must never run inside its caller.
enum class FirstLook { now, nextTurn };

// A future that finishes on the thread of `context` once `done` holds: looked
// at first as `first` says, then every intervalMs, by a timer that is a child
// of `context` while the wait lasts. Polled rather than signalled, for waits
// on state that can be raised again between a change and the waiter's turn,
// where only the state at the look counts. The wait ends with `context`; the
// future then never finishes.
QFuture<void> pollUntil(QObject *context, int intervalMs, std::function<bool()> done, FirstLook first = FirstLook::now);

} // namespace quillmere
