#include "platform/WorkPool.h"

#include "platform/StageTrace.h"
#include "platform/UsableCPUs.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace quillmere {

namespace {

// The pool whose thread this is, and the pool a Use installed on it.
thread_local WorkPool *ownPool = nullptr;
thread_local WorkPool *usedPool = nullptr;
thread_local std::uint64_t usedTurn = 0;

} // namespace

struct WorkPool::Job {
    const std::function<void(int)> *piece = nullptr;
    int count = 0;
    int next = 0;  // the first piece not started; under the pool's mutex
    int ended = 0; // under the pool's mutex
    std::condition_variable allEnded;
    std::uint64_t turn = 0;
    const char *stage = nullptr; // what the pieces are recorded as, when stages are traced
    std::exception_ptr failure;  // the first piece's that threw; under the pool's mutex

    // Runs one piece, keeping what it throws for the caller.
    void runPiece(int index, std::unique_lock<std::mutex> &lock)
    {
        lock.unlock();
        std::exception_ptr thrown;
        try {
            (*piece)(index);
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        if (thrown && !failure)
            failure = thrown;
    }
};

WorkPool::WorkPool(int threads)
{
    for (int i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { serve(); });
        } catch (const std::system_error &) {
            break; // fewer threads: the callers run what they do not take
        }
    }
}

WorkPool::~WorkPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

WorkPool *WorkPool::current()
{
    return ownPool ? ownPool : usedPool;
}

std::uint64_t WorkPool::currentTurn()
{
    return usedTurn;
}

WorkPool::Use::Use(WorkPool *pool) : Use(pool, usedTurn) {}

WorkPool::Use::Use(WorkPool *pool, std::uint64_t turn) : m_previous(usedPool), m_previousTurn(usedTurn)
{
    usedPool = pool;
    usedTurn = turn;
}

WorkPool::Use::~Use()
{
    usedPool = m_previous;
    usedTurn = m_previousTurn;
}

bool WorkPool::claim(Job &job, int &index)
{
    if (job.next >= job.count)
        return false;
    index = job.next++;
    return true;
}

void WorkPool::run(int count, const std::function<void(int)> &piece)
{
    if (count <= 0)
        return;
    // On a thread of this pool, or with nobody to share with, the caller
    // runs it all: a pool thread waiting for queued pieces could wait for
    // itself.
    if (count == 1 || m_threads.empty() || ownPool == this) {
        for (int i = 0; i < count; ++i)
            piece(i);
        return;
    }
    Job job;
    job.piece = &piece;
    job.count = count;
    job.turn = usedTurn;
    job.stage = StageTrace::current();
    {
        std::lock_guard lock(m_mutex);
        // After every job of its turn or an earlier one, before later turns.
        const auto later =
            std::find_if(m_queue.begin(), m_queue.end(), [&job](const Job *queued) { return queued->turn > job.turn; });
        m_queue.insert(later, &job);
    }
    for (int i = 1; i < std::min(count, threadCount() + 1); ++i)
        m_work.notify_one();
    std::unique_lock lock(m_mutex);
    for (int index = 0; claim(job, index);) {
        if (job.next == job.count)
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &job));
        job.runPiece(index, lock);
        ++job.ended;
    }
    // Every piece has started; those left run on pool threads, which never wait for this one.
    {
        const StageTrace waiting("pool join", true);
        job.allEnded.wait(lock, [&job] { return job.ended == job.count; });
    }
    // Only once every piece has ended: the job lives on this thread's stack.
    if (job.failure)
        std::rethrow_exception(job.failure);
}

void WorkPool::serve()
{
    ownPool = this;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        Job &job = *m_queue.front();
        int index = 0;
        claim(job, index);
        if (job.next == job.count)
            m_queue.pop_front();
        {
            const StageTrace traced(job.stage ? job.stage : "pool piece");
            job.runPiece(index, lock);
        }
        // The job may be gone as soon as the lock is given up after this.
        if (++job.ended == job.count)
            job.allEnded.notify_all();
    }
}

int workPieces(int perThread)
{
    const WorkPool *pool = WorkPool::current();
    if (!pool)
        return usableCPUCount();
    // One thread has nobody to share pieces with: cutting would only cost.
    if (pool->threadCount() <= 1)
        return 1;
    return pool->threadCount() * std::max(1, perThread);
}

} // namespace quillmere
