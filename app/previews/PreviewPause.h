#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillmere {

// The pause switch of preview runs, shared by the service that flips it and
// the item threads that wait at it. It also tells when a pause has taken
// hold: paused, no photograph being worked on and one waiting to start, so
// nothing more is made until the pause is lifted.
class PreviewPause {
public:
    void pause();
    void resume();
    bool isPaused() const;
    bool hasTakenHold() const;

    // On an item thread: waits while paused (until `stopped` says so), then
    // counts the item as being worked on. False, and not counted, when
    // stopped.
    bool enter(const std::function<bool()> &stopped);
    // The entered item is done.
    void leave();

private:
    mutable std::mutex m_lock;
    std::condition_variable m_resumed;
    bool m_paused = false;
    int m_working = 0;
    int m_waiting = 0;
};

} // namespace quillmere
