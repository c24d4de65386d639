#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>

#include <memory>
#include <type_traits>
#include <utility>

namespace quillmere {

// Runs `apply` on the thread of `context` once `future` has finished, and
// returns a future that finishes after `apply` has run. When `context` is
// destroyed first, `apply` never runs and the returned future is cancelled.
//
// QFuture::then(context, ...) is not safe for this in Qt 6.4: destroying the
// context before the future finishes trips an assertion inside Qt, and that is
// what happens when the application quits during a background read.
template <typename T, typename F>
QFuture<void> continueOnContext(QFuture<T> future, QObject *context, F &&apply)
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();

    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, promise, apply = std::forward<F>(apply)]() mutable {
                         watcher->deleteLater();
                         if constexpr (std::is_void_v<T>)
                             apply();
                         else if (watcher->future().resultCount() > 0)
                             apply(watcher->future().result());
                         promise->finish();
                     });
    watcher->setFuture(std::move(future));
    return done;
}

} // namespace quillmere
