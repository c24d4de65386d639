#pragma once

#include "catalogue/ValueSets.h"
#include "culling/CullController.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>

namespace quillmere {

// The clock and counters of one timed pass through the culling list: each
// tick moves the controller on by one, the controller's own auto-advance
// after a rating or flag is held off while a pass is active, and the figures
// of the summary are computed here. It draws nothing. Main thread only;
// every change of its state is signalled by changed().
class PlayModeEngine : public QObject {
    Q_OBJECT

public:
    // Ten years of 365.25 days: the longest remaining time given.
    static constexpr double maximumSeconds = 315'576'000.0;

    explicit PlayModeEngine(QObject *parent = nullptr);
    ~PlayModeEngine() override;

    bool isPlaying() const { return m_isPlaying; }
    double interval() const { return m_interval; }
    void setInterval(double seconds);
    const QDateTime &sessionStart() const { return m_sessionStart; }
    std::int64_t imagesReviewedThisSession() const { return m_imagesReviewed; }
    std::int64_t ratingsAppliedThisSession() const { return m_ratingsApplied; }
    void setRatingsAppliedThisSession(std::int64_t count);
    bool sessionEnded() const { return m_sessionEnded; }
    bool sessionActive() const { return m_sessionActive; }
    // Whether a timer wait is pending.
    bool hasTimer() const { return m_timer.isActive(); }

    CullController *controller() const { return m_controller; }
    // Held weakly: a controller that goes away ends what the timer does.
    void setController(CullController *controller) { m_controller = controller; }

    // The interval every wait uses: 1 s for a value that is not finite,
    // else the interval kept within 0.05 ... 60 s.
    static double effectiveInterval(double interval);
    double effectiveInterval() const { return effectiveInterval(m_interval); }
    // One wait, in whole nanoseconds (truncated).
    static std::int64_t waitNanoseconds(double interval);

    void play();
    void resume();
    void pause();
    void stop();
    void replay(std::int64_t count);
    void restart();

    double averageSecondsPerImage() const;
    double keepRate() const;
    double remainingTime(std::int64_t count) const;

    // A rating or flag sent to the controller during a pass. The mark counts
    // once its write has been stored: a rating of 1 to 5, a pick or a reject;
    // clearing the rating or the flag never counts, nor does a write that
    // failed or was not attempted. The future ends when the write has.
    QFuture<void> sendRating(std::int64_t stars);
    QFuture<void> sendFlag(FlagState flag);

Q_SIGNALS:
    void changed();

private:
    void startTimer();
    void tick();
    void restoreControllerFlags();

    bool m_isPlaying = false;
    double m_interval = 1.0;
    QDateTime m_sessionStart = QDateTime::currentDateTimeUtc();
    std::int64_t m_imagesReviewed = 0;
    std::int64_t m_ratingsApplied = 0;
    bool m_sessionEnded = false;
    QTimer m_timer;
    QPointer<CullController> m_controller;
    bool m_savedAutoAdvanceOnRating = true;
    bool m_savedAutoAdvanceOnFlag = true;
    bool m_sessionActive = false;
};

} // namespace quillmere
