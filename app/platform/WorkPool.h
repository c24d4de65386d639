#pragma once

// A fixed set of threads that the pieces of several jobs share: a long run
// (a preview run) makes one for its length, and every piece of work it cuts
// (a decode's pieces, a resampling's strips, an encode's bands) waits in one
// queue for the next free thread, whichever photograph it belongs to. A job
// that ends early on some threads so leaves them to the other job instead of
// idle, and the cores are never asked to run more threads than they have.
//
// The thread that hands a job in takes part in it: it runs the job's pieces
// that no pool thread has started yet, and then waits only for pieces that
// are running. So it never waits for work that is merely queued, and a job
// handed in from a pool thread runs wholly on that thread: no thread of the
// pool ever blocks waiting for work queued to the same pool, and a pool of
// one thread (or none) cannot stall.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere {

class WorkPool {
public:
    // Up to `threads` threads, fewer when the system gives fewer; with none
    // every job runs on the thread that hands it in.
    explicit WorkPool(int threads);
    // Waits for the pieces being run; there are none once every run() has returned.
    ~WorkPool();
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    int threadCount() const { return static_cast<int>(m_threads.size()); }

    // Runs piece(0) to piece(count - 1), each once, and returns when all
    // have ended. Any thread. What a piece throws is thrown here once all
    // have ended (the first, when several throw).
    void run(int count, const std::function<void(int)> &piece);

    // The pool the calling thread hands its jobs to: its own on a pool
    // thread, else the one a Use on this thread installed, else none.
    static WorkPool *current();

    // The turn the calling thread's jobs wait in: 0 unless a Use set one.
    static std::uint64_t currentTurn();

    // While it lives, the calling thread's jobs go to `pool` (none: threads
    // of their own, as without a pool). Their pieces are taken before those
    // of jobs handed in under a later `turn`, and after those of an earlier
    // one; jobs of one turn are served oldest first. A preview run gives
    // each photograph its place in the run as its turn, so the photograph
    // nearer its end, whose end lets the next one start, goes first, and the
    // other fills the cores it leaves.
    class Use {
    public:
        explicit Use(WorkPool *pool);
        Use(WorkPool *pool, std::uint64_t turn);
        ~Use();
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;

    private:
        WorkPool *m_previous;
        std::uint64_t m_previousTurn;
    };

private:
    struct Job;
    void serve();
    // Takes the next piece of `job` not yet started; false when none is left.
    static bool claim(Job &job, int &index);
    void finish(Job &job);

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<Job *> m_queue; // jobs with pieces not yet started, by turn, then oldest first
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// How many pieces a job is worth cutting into on this thread: with a pool,
// `perThread` for each of its threads, so that pieces of uneven length even
// out among them; without one, one a usable CPU, each a thread of its own.
int workPieces(int perThread = 1);

} // namespace quillmere
