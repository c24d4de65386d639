#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere {

// Computes the results of a list of independent items ahead of one consumer
// that takes them strictly in order, on a few threads of its own. The list
// is either fixed (count items, item i being compute(i)) or grows: the
// consumer adds items with their own tasks while it takes earlier ones, so
// one set of helpers serves a whole walk. The consumer sees exactly what
// computing each item itself, in order, would give: only the work overlaps.
// An item the consumer reaches before any helper started on it is computed
// by the consumer itself, so with no helper (or no thread to spare)
// everything simply runs in order on its thread. Destroying it stops the
// helpers after the items they are on; results nobody took are dropped.
template <class Result>
class WorkAhead {
public:
    using Compute = std::function<Result(std::size_t index)>;
    using Task = std::function<Result()>;

    // A fixed list; its helpers start now.
    WorkAhead(std::size_t count, unsigned helpers, Compute compute)
        : m_compute(std::move(compute)), m_items(count), m_fixed(true)
    {
        if (count < 2)
            return; // nothing to overlap
        start(static_cast<unsigned>(std::min<std::size_t>(helpers, count - 1)));
    }

    // A list that grows through add(); its helpers start at the first release().
    explicit WorkAhead(unsigned helpers) : m_helpers(helpers), m_fixed(false) {}

    ~WorkAhead()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping.store(true);
        }
        m_wake.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
    }

    WorkAhead(const WorkAhead &) = delete;
    WorkAhead &operator=(const WorkAhead &) = delete;

    // Appends an item that task computes and returns its index. Only the
    // consumer adds; what a task reads must stay put until its result is
    // taken or this is gone.
    std::size_t add(Task task)
    {
        std::lock_guard lock(m_mutex);
        m_items.emplace_back().task = std::move(task);
        return m_items.size() - 1;
    }

    // Wakes the helpers for the items added; the first call starts them, so
    // a list that never has anything to do starts no thread.
    void release()
    {
        if (!m_started) {
            m_started = true;
            start(m_helpers);
        }
        m_wake.notify_all();
    }

    // The result of item index, computed at most once. Meant to be called in
    // order; the result is the caller's to move from.
    Result &take(std::size_t index)
    {
        // Only the consumer adds items, and it is the one asking, so the
        // list cannot grow under this look-up.
        Item &item = m_items[index];
        int state = pending;
        if (item.state.compare_exchange_strong(state, running)) {
            compute(item, index);
            item.state.store(done);
            return *item.result;
        }
        // A helper is on it. Waiting would leave this thread idle for the
        // rest of that item, as long again as the item itself when the
        // helper has only just started: it works on the next item no thread
        // has started instead, so every thread stays busy while there is
        // work, and looks again after each.
        while (item.state.load(std::memory_order_acquire) != done && computeNextUnstarted()) {
        }
        // An item takes a fraction of a millisecond: look again for a while
        // before sleeping, since a wake for every item would cost a system
        // call each.
        for (int look = 0; look < 200 && item.state.load(std::memory_order_acquire) != done; ++look)
            std::this_thread::yield();
        if (item.state.load() != done) {
            std::unique_lock lock(m_mutex);
            m_waiting.store(true);
            m_finished.wait(lock, [&item] { return item.state.load() == done; });
            m_waiting.store(false);
        }
        return *item.result;
    }

    // Whether item index has its result; only for the consumer, which adds.
    bool isDone(std::size_t index) const { return m_items[index].state.load(std::memory_order_acquire) == done; }

private:
    enum : int { pending, running, done };

    struct Item {
        std::atomic<int> state{pending};
        Task task; // a growing list's
        std::optional<Result> result;
    };

    void start(unsigned helpers)
    {
        try {
            for (unsigned i = 0; i < helpers; ++i)
                m_threads.emplace_back([this] { run(); });
        } catch (const std::system_error &) {
            // Fewer helpers, or none: the consumer does the rest.
        }
    }

    void compute(Item &item, std::size_t index)
    {
        if (item.task) {
            item.result.emplace(item.task());
            item.task = nullptr; // what it holds is not needed any more
        } else {
            item.result.emplace(m_compute(index));
        }
    }

    // Claims the item the helpers would start next, as a helper would, and
    // computes it; false when every item is started. Only for the consumer,
    // which alone adds items, so the list cannot grow under the look.
    bool computeNextUnstarted()
    {
        std::size_t index = 0;
        if (m_fixed) {
            index = m_next.load();
            do {
                if (index >= m_items.size())
                    return false;
            } while (!m_next.compare_exchange_weak(index, index + 1));
        } else {
            // A growing list's helpers claim under the lock, after looking
            // that an item is left: so does this.
            std::lock_guard lock(m_mutex);
            index = m_next.load();
            if (index >= m_items.size())
                return false;
            m_next.store(index + 1);
        }
        Item &item = m_items[index];
        int state = pending;
        if (item.state.compare_exchange_strong(state, running)) {
            compute(item, index);
            item.state.store(done);
        }
        return true; // or the consumer took it itself earlier: look at the next
    }

    // The next item for a helper and its index; null once it is to return.
    std::pair<Item *, std::size_t> next()
    {
        if (m_fixed) {
            if (m_stopping.load(std::memory_order_relaxed))
                return {nullptr, 0};
            const std::size_t index = m_next.fetch_add(1);
            return {index < m_items.size() ? &m_items[index] : nullptr, index};
        }
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stopping.load() || m_next.load() < m_items.size(); });
        if (m_stopping.load())
            return {nullptr, 0};
        const std::size_t index = m_next.fetch_add(1);
        return {&m_items[index], index};
    }

    void run()
    {
        for (;;) {
            const auto [item, index] = next();
            if (!item)
                return;
            int state = pending;
            if (!item->state.compare_exchange_strong(state, running))
                continue; // the consumer got there first
            compute(*item, index);
            // Sequentially consistent with the consumer's look after it says
            // it waits: either it sees the item done, or this sees it waiting.
            item->state.store(done);
            if (m_waiting.load()) {
                std::lock_guard lock(m_mutex);
                m_finished.notify_all();
            }
        }
    }

    Compute m_compute;
    std::deque<Item> m_items;     // grows at the back only, so an item stays where it is
    const unsigned m_helpers = 0; // a growing list's, started at the first release
    const bool m_fixed;
    bool m_started = false;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_waiting{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;     // helpers of a growing list: items were added, or it stops
    std::condition_variable m_finished; // the consumer: an item it waits for may be done
    std::vector<std::thread> m_threads;
};

// Calls work(index) once for every index below count, spread over the
// calling thread and up to `helpers` threads of its own, in chunks; returns
// once every call returned. For independent per-item work on a list that is
// all known already; work must be safe to call from several threads at once.
template <class Work>
void forEachIndexAtOnce(std::size_t count, unsigned helpers, const Work &work)
{
    constexpr std::size_t chunk = 256;
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        for (;;) {
            const std::size_t start = next.fetch_add(chunk);
            if (start >= count)
                return;
            const std::size_t end = std::min(count, start + chunk);
            for (std::size_t i = start; i < end; ++i)
                work(i);
        }
    };
    std::vector<std::thread> threads;
    const std::size_t wanted = std::min<std::size_t>(helpers, count / chunk);
    try {
        for (std::size_t i = 0; i < wanted; ++i)
            threads.emplace_back(run);
    } catch (const std::system_error &) {
        // Fewer helpers: the calling thread does the rest.
    }
    run();
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace quillmere
