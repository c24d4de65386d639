#include "platform/WorkPool.h"

#include "imaging/AreaResampler.h"
#include "platform/UsableCPUs.h"

#include "fixtures/OneProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Runs `work` on a thread of its own and fails the test, ending the program,
// when it has not returned by the deadline: a pool that waits for itself
// would otherwise hang the whole run.
void withinDeadline(const std::function<void()> &work)
{
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(120s) != std::future_status::ready) {
        std::fprintf(stderr, "the work did not end: the pool waits for itself\n");
        std::abort();
    }
    done.get();
}

// The highest number of pieces running at once.
struct Concurrency {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    void enter()
    {
        const int n = ++now;
        for (int seen = peak.load(); n > seen && !peak.compare_exchange_weak(seen, n);) {
        }
    }
    void leave() { --now; }
};

TEST(WorkPool, EveryPieceRunsOnceAndRunReturnsAfterAllOfThem)
{
    struct Case {
        int threads;
        int pieces;
    };
    const Case cases[] = {{0, 5}, {1, 1}, {1, 100}, {3, 2}, {4, 4}, {4, 1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.pieces << " pieces");
        WorkPool pool(c.threads);
        EXPECT_EQ(pool.threadCount(), c.threads);
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.pieces));
        std::atomic<int> ended{0};
        pool.run(c.pieces, [&](int i) {
            // Uneven pieces, so that they end out of order.
            if (i % 7 == 0)
                std::this_thread::sleep_for(100us);
            ++runs[static_cast<std::size_t>(i)];
            ++ended;
        });
        EXPECT_EQ(ended.load(), c.pieces);
        for (int i = 0; i < c.pieces; ++i)
            ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << i;
    }
}

// Two jobs handed in at once share the pool's threads and their callers:
// never more run at once than that, and a job waits for no other job's
// pieces, only for its own.
TEST(WorkPool, JobsOfSeveralCallersShareItsThreads)
{
    constexpr int threads = 3;
    WorkPool pool(threads);
    Concurrency running;
    std::set<std::thread::id> seen;
    std::mutex mutex;
    const auto job = [&] {
        pool.run(200, [&](int) {
            running.enter();
            {
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(50us);
            running.leave();
        });
    };
    withinDeadline([&] {
        std::thread first(job);
        std::thread second(job);
        first.join();
        second.join();
    });
    EXPECT_LE(running.peak.load(), threads + 2);
    EXPECT_GE(running.peak.load(), 2);
    EXPECT_LE(seen.size(), std::size_t(threads + 2));
}

// A piece that hands in a job of its own does it all on its own thread: were
// it to wait for pieces queued to the pool, a pool of one thread would wait
// for itself.
TEST(WorkPool, AJobHandedInFromAPoolThreadRunsOnThatThread)
{
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        WorkPool pool(threads);
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> started{0};
        std::atomic<int> onPoolThreads{0};
        std::atomic<int> strayed{0};
        pool.run(4, [&](int i) {
            ++started;
            // The caller takes the first piece; it holds on until another
            // has started, which only a pool thread can have done.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (i == 0 && started.load() < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            const std::thread::id me = std::this_thread::get_id();
            if (me == caller)
                return;
            ++onPoolThreads;
            runSideBySide(5, [&](int) {
                if (std::this_thread::get_id() != me)
                    ++strayed;
                std::this_thread::sleep_for(100us);
            });
        });
        EXPECT_GE(onPoolThreads.load(), 1);
        EXPECT_EQ(strayed.load(), 0);
    }
}

TEST(WorkPool, OnOneProcessorJobsFromSeveralThreadsAndPiecesAllEnd)
{
    testing::OneProcessor oneProcessor;
    ASSERT_TRUE(oneProcessor.pinned());
    WorkPool pool(usableCPUCount());
    ASSERT_EQ(pool.threadCount(), 1);
    std::atomic<int> leaves{0};
    const auto job = [&] {
        const WorkPool::Use use(&pool);
        runSideBySide(6, [&](int) { runSideBySide(3, [&](int) { ++leaves; }); });
    };
    withinDeadline([&] {
        std::thread a(job), b(job), c(job);
        a.join();
        b.join();
        c.join();
    });
    EXPECT_EQ(leaves.load(), 3 * 6 * 3);
}

// runSideBySide goes to the pool a Use installed, and to threads of its own
// without one.
TEST(WorkPool, RunSideBySideTakesTheThreadsOfTheInstalledPool)
{
    WorkPool pool(2);
    std::set<std::thread::id> poolThreads;
    std::mutex mutex;
    // Every pool thread takes part while each piece waits for the others.
    std::atomic<int> arrived{0};
    pool.run(3, [&](int) {
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        std::lock_guard lock(mutex);
        poolThreads.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(arrived.load(), 3);
    poolThreads.erase(std::this_thread::get_id());
    ASSERT_EQ(poolThreads.size(), 2u);

    const auto threadsOf = [&](int pieces) {
        std::set<std::thread::id> ids;
        runSideBySide(pieces, [&](int) {
            std::this_thread::sleep_for(200us);
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        ids.erase(std::this_thread::get_id());
        return ids;
    };
    {
        const WorkPool::Use use(&pool);
        EXPECT_EQ(WorkPool::current(), &pool);
        for (const std::thread::id &id : threadsOf(40))
            EXPECT_TRUE(poolThreads.count(id)) << "a piece ran on a thread not of the pool";
    }
    EXPECT_EQ(WorkPool::current(), nullptr);
    for (const std::thread::id &id : threadsOf(4))
        EXPECT_FALSE(poolThreads.count(id)) << "without a pool, a piece ran on one of its threads";
}

// A piece that throws (memory that could not be had) does not leave the
// pool with a job that is gone: the others end, run() throws what it threw,
// and the pool serves the next job.
TEST(WorkPool, WhatAPieceThrowsReachesTheCallerOnceAllHaveEnded)
{
    WorkPool pool(3);
    std::atomic<int> ended{0};
    bool caught = false;
    try {
        pool.run(
            50,
            [&](int i) {
                std::this_thread::sleep_for(50us);
                ++ended;
                if (i % 10 == 3)
                    throw std::bad_alloc();
            });
    } catch (const std::bad_alloc &) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(ended.load(), 50);
    std::atomic<int> next{0};
    pool.run(20, [&](int) { ++next; });
    EXPECT_EQ(next.load(), 20);
}

// Set once; waited for with a deadline, past which the test fails.
class Signal {
public:
    void set()
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, 60s, [this] { return m_set; }));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

// With its one thread busy, a pool holds a piece of job a, handed in first,
// and one of job b: the thread, once free, takes the one of the earlier
// turn, and of two in one turn the older.
TEST(WorkPool, AnEarlierTurnIsServedFirst)
{
    struct Case {
        std::uint64_t turnOfA;
        std::uint64_t turnOfB;
        char first;
    };
    for (const Case c : {Case{7, 3, 'b'}, Case{3, 7, 'a'}, Case{5, 5, 'a'}, Case{0, 1, 'a'}}) {
        SCOPED_TRACE(std::to_string(c.turnOfA) + " " + std::to_string(c.turnOfB));
        WorkPool pool(1);
        ASSERT_EQ(pool.threadCount(), 1);
        Signal poolBusy, release, aQueued, bQueued, taken, go;
        std::mutex mutex;
        std::string order; // the pieces the pool's thread took from a and b
        // Each caller runs one piece of its job and waits in it, so that its
        // other piece is left to the pool's thread.
        const auto job = [&](char name, std::uint64_t turn, Signal &queued) {
            const WorkPool::Use use(&pool, turn);
            EXPECT_EQ(WorkPool::currentTurn(), turn);
            const std::thread::id caller = std::this_thread::get_id();
            pool.run(2, [&](int) {
                if (std::this_thread::get_id() == caller) {
                    queued.set();
                    go.wait();
                    return;
                }
                {
                    std::lock_guard lock(mutex);
                    order += name;
                }
                taken.set();
            });
        };
        withinDeadline([&] {
            std::thread holder([&] {
                const std::thread::id caller = std::this_thread::get_id();
                pool.run(2, [&](int) {
                    if (std::this_thread::get_id() == caller) {
                        poolBusy.wait();
                        return;
                    }
                    poolBusy.set();
                    release.wait();
                });
            });
            poolBusy.wait();
            std::thread a(job, 'a', c.turnOfA, std::ref(aQueued));
            aQueued.wait();
            std::thread b(job, 'b', c.turnOfB, std::ref(bQueued));
            bQueued.wait();
            release.set();
            taken.wait();
            go.set();
            holder.join();
            a.join();
            b.join();
        });
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order[0], c.first) << order;
    }
    EXPECT_EQ(WorkPool::currentTurn(), 0u) << "a Use gives the turn back when it ends";
}

TEST(WorkPool, PiecesWorthCuttingFollowThePool)
{
    EXPECT_EQ(workPieces(2), usableCPUCount()) << "without a pool: one a core";
    struct Case {
        int threads;
        int perThread;
        int pieces;
    };
    for (const Case c : {Case{0, 2, 1}, Case{1, 2, 1}, Case{3, 1, 3}, Case{4, 2, 8}}) {
        WorkPool pool(c.threads);
        const WorkPool::Use use(&pool);
        EXPECT_EQ(workPieces(c.perThread), c.pieces) << c.threads << " threads";
    }
}

} // namespace
} // namespace quillmere
