/*
 * Times named stages per thread and writes one text line for each when the program ends. A stage
 * notes its start when built and, when destroyed, appends a record to a list that belongs to its
 * thread, so recording takes no lock. A thread registers its list with the shared timeline on
 * first use, under the timeline's mutex.
 */
#include "platform/StageTrace.h"

#if QUILLMERE_STAGE_TRACE

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere {

namespace {

struct Record {
    const char *name;
    long long begin;
    long long end;
    int thread;
    bool waits;
};

long long now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Every thread's records, kept after the thread ends and written at exit.
struct Timeline {
    // Guards the list of threads, not the records inside, which their own thread appends to
    // without it.
    std::mutex mutex;
    std::vector<std::shared_ptr<std::vector<Record>>> threads;
    const char *file = std::getenv("QUILLMERE_STAGE_TRACE");

    ~Timeline()
    {
        if (!file || !*file)
            return;
        // The profiler names the file; a link put in its place is not
        // followed, so the trace never lands somewhere else.
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        // On success the stream owns the descriptor and fclose closes it; only the failure path
        // closes it by hand.
        std::FILE *out = ::fdopen(fd, "w");
        if (!out) {
            ::close(fd);
            return;
        }
        std::lock_guard lock(mutex);
        for (const auto &records : threads)
            for (const Record &r : *records)
                std::fprintf(out, "%d %lld %lld %d %s\n", r.thread, r.begin, r.end, r.waits ? 1 : 0, r.name);
        std::fclose(out);
    }
};

Timeline &timeline()
{
    static Timeline t;
    return t;
}

struct ThreadRecords {
    std::shared_ptr<std::vector<Record>> records = std::make_shared<std::vector<Record>>();
    int thread = static_cast<int>(::syscall(SYS_gettid));
    const char *current = nullptr;
    ThreadRecords()
    {
        records->reserve(4096);
        Timeline &t = timeline();
        std::lock_guard lock(t.mutex);
        t.threads.push_back(records);
    }
};

ThreadRecords &mine()
{
    thread_local ThreadRecords r;
    return r;
}

} // namespace

bool StageTrace::enabled()
{
    static const bool on = timeline().file && *timeline().file;
    return on;
}

StageTrace::StageTrace(const char *name, bool waits) : m_name(name), m_outer(nullptr), m_begin(0), m_waits(waits)
{
    if (!enabled())
        return;
    ThreadRecords &r = mine();
    m_outer = r.current;
    r.current = name;
    // Read last, so that registering a new thread's records is not counted in the stage.
    m_begin = now();
}

StageTrace::~StageTrace()
{
    if (!enabled())
        return;
    ThreadRecords &r = mine();
    // Stages on one thread must end in the reverse of the order they began: with "b" inside "a",
    // ending "b" makes "a" current again.
    r.current = m_outer;
    // Only this thread appends to its records; they are read at exit.
    r.records->push_back({m_name, m_begin, now(), r.thread, m_waits});
}

const char *StageTrace::current()
{
    return enabled() ? mine().current : nullptr;
}

} // namespace quillmere

#endif
