#pragma once

// A timeline of what each thread works on, for finding where cores stand
// idle: every stage records its thread, its name and when it began and
// ended. Compiled in only with the build option QUILLMERE_STAGE_TRACE; the
// program then writes the timeline, at exit, to the file that the
// environment variable QUILLMERE_STAGE_TRACE names (nothing without it).
// Otherwise a stage is an empty object that costs nothing.
//
// A line of the file: thread, begin and end in nanoseconds of the monotonic
// clock, whether the stage waits rather than computes, and its name.

#include "quillmere/StageTraceConfig.h"

namespace quillmere {

#if QUILLMERE_STAGE_TRACE

class StageTrace {
public:
    // `name` lives as long as the program (a literal). A waiting stage
    // (for a file system call, a lock, another thread) holds no core.
    explicit StageTrace(const char *name, bool waits = false);
    ~StageTrace();
    StageTrace(const StageTrace &) = delete;
    StageTrace &operator=(const StageTrace &) = delete;

    // The innermost stage of the calling thread, or null; what work handed
    // to another thread is recorded under.
    static const char *current();
    static bool enabled();

private:
    const char *m_name;
    const char *m_outer;
    long long m_begin;
    bool m_waits;
};

#else

class StageTrace {
public:
    explicit StageTrace(const char *, bool = false) {}
    static const char *current() { return nullptr; }
    static bool enabled() { return false; }
};

#endif

// What `work` returns, run as one stage.
template <class Work>
decltype(auto) traced(const char *name, Work &&work, bool waits = false)
{
    const StageTrace stage(name, waits);
    return work();
}

} // namespace quillmere
