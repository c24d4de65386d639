#pragma once

#include <QFuture>
#include <QPromise>

namespace quillmere {

// A future that has already finished, for a job refused or with nothing to
// do: callers chain on it like on one that ran.
inline QFuture<void> finishedFuture()
{
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

} // namespace quillmere
