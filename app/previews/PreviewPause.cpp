/*
 * Holds item threads at a gate while paused, with one mutex guarding the flag and both counts. An
 * enter() that returned true needs exactly one leave(), or hasTakenHold() stops being right.
 */
#include "previews/PreviewPause.h"

#include <chrono>

namespace quillmere {

namespace {
// A stop is a flag nobody signals, so a waiting item looks at it this often.
constexpr std::chrono::milliseconds stopCheckInterval{200};
} // namespace

void PreviewPause::pause()
{
    std::lock_guard lock(m_lock);
    m_paused = true;
}

void PreviewPause::resume()
{
    {
        std::lock_guard lock(m_lock);
        m_paused = false;
    }
    m_resumed.notify_all();
}

bool PreviewPause::isPaused() const
{
    std::lock_guard lock(m_lock);
    return m_paused;
}

bool PreviewPause::hasTakenHold() const
{
    std::lock_guard lock(m_lock);
    return m_paused && m_working == 0 && m_waiting > 0;
}

bool PreviewPause::enter(const std::function<bool()> &stopped)
{
    std::unique_lock lock(m_lock);
    if (m_paused) {
        ++m_waiting;
        while (m_paused && !stopped())
            m_resumed.wait_for(lock, stopCheckInterval);
        --m_waiting;
    }
    // Asked again after the wait, and also when there was none, so a stopped item is not counted
    // as working.
    if (stopped())
        return false;
    ++m_working;
    return true;
}

void PreviewPause::leave()
{
    std::lock_guard lock(m_lock);
    --m_working;
}

} // namespace quillmere
