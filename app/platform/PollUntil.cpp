/*
 * Waits for a condition by asking it from a repeating timer, and finishes a promise shared with
 * the timer's handler once it holds.
 */
#include "platform/PollUntil.h"

#include <QPromise>
#include <QTimer>

#include <memory>

namespace quillmere {

QFuture<void> pollUntil(QObject *context, int intervalMs, std::function<bool()> done, FirstLook first)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    if (first == FirstLook::now && done()) {
        promise->finish();
        return future;
    }
    auto *timer = new QTimer(context);
    timer->setTimerType(Qt::PreciseTimer);
    // Interval 0 brings the first look on the next turn; a failed look then sets the real
    // interval.
    timer->setInterval(first == FirstLook::now ? intervalMs : 0);
    QObject::connect(timer, &QTimer::timeout, context, [timer, intervalMs, promise, done = std::move(done)] {
        if (!done()) {
            timer->setInterval(intervalMs);
            return;
        }
        timer->stop();
        // The handler belongs to this timer's own signal, so the timer must not be deleted while
        // it runs.
        timer->deleteLater();
        promise->finish();
    });
    timer->start();
    return future;
}

} // namespace quillmere
