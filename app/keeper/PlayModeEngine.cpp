/*
 * Steps a culling controller through its images on a single-shot timer that is armed anew after
 * each step, so a new interval takes hold at the next wait. A pass borrows the controller's two
 * auto-advance settings: play() saves them and turns them off, and stop() or the tick on the last
 * image puts them back. While m_sessionActive is set, the saved pair is the engine's record of the
 * earlier settings, so a path that ends a pass must restore them.
 */
#include "keeper/PlayModeEngine.h"

#include "culling/CullController.h"
#include "platform/MainThreadContinuation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace quillmere {

PlayModeEngine::PlayModeEngine(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PlayModeEngine::tick);
}

PlayModeEngine::~PlayModeEngine() = default;

void PlayModeEngine::setInterval(double seconds)
{
    m_interval = seconds;
    Q_EMIT changed();
}

void PlayModeEngine::setRatingsAppliedThisSession(std::int64_t count)
{
    m_ratingsApplied = count;
    Q_EMIT changed();
}

double PlayModeEngine::effectiveInterval(double interval)
{
    // NaN fails both comparisons below and would fall through unchanged, so it is caught first;
    // infinity also becomes 1 s here, not 60.
    if (!std::isfinite(interval))
        return 1.0;
    if (interval < 0.05)
        return 0.05;
    if (interval >= 60)
        return 60.0;
    return interval;
}

std::int64_t PlayModeEngine::waitNanoseconds(double interval)
{
    return static_cast<std::int64_t>(effectiveInterval(interval) * 1'000'000'000.0);
}

void PlayModeEngine::play()
{
    if (!m_controller || m_isPlaying)
        return;
    if (m_sessionActive && !m_sessionEnded) {
        resume();
        return;
    }
    if (!m_controller->currentImage()) {
        m_sessionEnded = true;
        Q_EMIT changed();
        return;
    }
    // Read before they are cleared. The early return for an active pass above keeps a second
    // play() from saving the two false values over the real ones.
    m_savedAutoAdvanceOnRating = m_controller->autoAdvanceOnRating();
    m_savedAutoAdvanceOnFlag = m_controller->autoAdvanceOnFlag();
    m_controller->setAutoAdvanceOnRating(false);
    m_controller->setAutoAdvanceOnFlag(false);
    m_sessionStart = QDateTime::currentDateTimeUtc();
    // The photograph on show counts as the first: three images from index 0 take two moves, reach
    // 3, and the third tick ends the pass.
    m_imagesReviewed = 1;
    m_ratingsApplied = 0;
    m_sessionEnded = false;
    m_sessionActive = true;
    m_isPlaying = true;
    startTimer();
    Q_EMIT changed();
}

void PlayModeEngine::resume()
{
    if (!m_sessionActive || m_sessionEnded || m_isPlaying)
        return;
    m_isPlaying = true;
    startTimer();
    Q_EMIT changed();
}

void PlayModeEngine::pause()
{
    if (!m_isPlaying)
        return;
    m_isPlaying = false;
    m_timer.stop();
    Q_EMIT changed();
}

void PlayModeEngine::restoreControllerFlags()
{
    if (!m_controller)
        return;
    m_controller->setAutoAdvanceOnRating(m_savedAutoAdvanceOnRating);
    m_controller->setAutoAdvanceOnFlag(m_savedAutoAdvanceOnFlag);
}

void PlayModeEngine::stop()
{
    pause();
    m_sessionEnded = true;
    // A second call, such as a hide after an exit, finds no active pass and leaves the
    // controller's settings alone.
    if (m_sessionActive)
        restoreControllerFlags();
    m_sessionActive = false;
    Q_EMIT changed();
}

void PlayModeEngine::replay(std::int64_t count)
{
    if (!m_controller)
        return;
    const std::int64_t index = m_controller->currentIndex();
    std::int64_t back = 0;
    // A difference below the 64-bit range becomes 0, one above it the largest index. In range, 4 -
    // 10 gives -6, which is then raised to 0.
    if (__builtin_sub_overflow(index, count, &back))
        back = count > 0 ? 0 : std::numeric_limits<std::int64_t>::max();
    m_controller->setCurrentIndex(std::max<std::int64_t>(back, 0));
    if (m_isPlaying)
        return;
    if (m_sessionActive && !m_sessionEnded)
        resume();
    else
        play();
}

void PlayModeEngine::restart()
{
    if (!m_controller || m_controller->images().empty())
        return;
    // Ending the old pass first puts the settings back, so that play() saves the real ones again
    // and takes its new-pass branch instead of resuming.
    stop();
    m_controller->setCurrentIndex(0);
    m_sessionEnded = false;
    play();
    Q_EMIT changed();
}

void PlayModeEngine::startTimer()
{
    m_timer.stop();
    if (!m_controller)
        return;
    // Rounded up to whole milliseconds so that the conversion does not shorten the wait:
    // 50,500,000 ns becomes 51 ms.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(waitNanoseconds(m_interval)));
    m_timer.start(wait);
}

void PlayModeEngine::tick()
{
    if (!m_isPlaying || !m_controller)
        return;
    const auto count = static_cast<std::int64_t>(m_controller->images().size());
    const std::int64_t lastIndex = std::max<std::int64_t>(count - 1, 0);
    if (m_controller->currentIndex() >= lastIndex) {
        m_isPlaying = false;
        m_sessionEnded = true;
        restoreControllerFlags();
        m_sessionActive = false;
        Q_EMIT changed();
        return;
    }
    m_controller->moveNext(1);
    ++m_imagesReviewed;
    // The next wait reads the interval afresh.
    startTimer();
    Q_EMIT changed();
}

double PlayModeEngine::averageSecondsPerImage() const
{
    if (m_imagesReviewed < 1)
        return 0;
    const double elapsed = static_cast<double>(m_sessionStart.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
    return elapsed / static_cast<double>(m_imagesReviewed);
}

double PlayModeEngine::keepRate() const
{
    if (m_imagesReviewed < 1)
        return 0;
    return static_cast<double>(m_ratingsApplied) / static_cast<double>(m_imagesReviewed);
}

double PlayModeEngine::remainingTime(std::int64_t count) const
{
    if (count < 1)
        return 0;
    return std::min(static_cast<double>(count) * effectiveInterval(), maximumSeconds);
}

QFuture<void> PlayModeEngine::sendRating(std::int64_t stars)
{
    if (!m_controller)
        return QFuture<void>();
    QFuture<CullCommandOutcome> write = m_controller->setRatingWithOutcome(stars);
    return continueOnContext(write, this, [this, stars](CullCommandOutcome outcome) {
        // The count is read when the write finishes, not when it is sent, so that two overlapping
        // writes each add one.
        if (outcome == CullCommandOutcome::saved && stars != 0)
            setRatingsAppliedThisSession(m_ratingsApplied + 1);
    });
}

QFuture<void> PlayModeEngine::sendFlag(FlagState flag)
{
    if (!m_controller)
        return QFuture<void>();
    QFuture<CullCommandOutcome> write = m_controller->setFlagWithOutcome(flag);
    return continueOnContext(write, this, [this, flag](CullCommandOutcome outcome) {
        if (outcome == CullCommandOutcome::saved && flag != FlagState::none)
            setRatingsAppliedThisSession(m_ratingsApplied + 1);
    });
}

} // namespace quillmere
