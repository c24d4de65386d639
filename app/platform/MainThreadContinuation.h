#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QPointer>
#include <QPromise>
#include <QThread>

#include <memory>
#include <utility>

namespace quillmere {

// Runs `continuation` with the future's result on the main thread, but only
// while `context` still exists. Unlike QFuture::then(context, ...), a context
// that goes away before the future finishes is fine: the result is dropped.
// The returned future finishes once the continuation has run or was dropped
// (it is cancelled when the source future is).
template <class T, class Continuation>
QFuture<void> continueOnMainThread(QFuture<T> future, QObject *context, Continuation continuation)
{
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> finished = done->future();
    QPointer<QObject> guard(context);
    future.then(QtFuture::Launch::Sync, [guard, done, continuation = std::move(continuation)](T value) mutable {
        auto run = [guard, done, continuation = std::move(continuation), value = std::move(value)]() mutable {
            if (guard)
                continuation(std::move(value));
            done->finish();
        };
        // Whether the context still exists is decided on the main thread,
        // where contexts die; the application object outlives them all.
        QCoreApplication *app = QCoreApplication::instance();
        if (QThread::currentThread() == app->thread())
            run();
        else
            QMetaObject::invokeMethod(app, std::move(run), Qt::QueuedConnection);
    });
    return finished;
}

} // namespace quillmere
