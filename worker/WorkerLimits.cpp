#include "WorkerLimits.h"

#include <sys/resource.h>

namespace quillmere::worker {

bool applyProcessLimits() noexcept
{
    // Past the CPU limit the kernel ends the process with SIGXCPU; a decoder
    // stuck in a loop therefore cannot outlive its budget even if the parent
    // forgets to kill it. No core file: a crash must not leave a copy of the
    // photograph on disk.
    const rlimit cpu{static_cast<rlim_t>(RAWCPULimitSeconds), static_cast<rlim_t>(RAWCPULimitSeconds)};
    const rlimit core{0, 0};
    return setrlimit(RLIMIT_CPU, &cpu) == 0 && setrlimit(RLIMIT_CORE, &core) == 0;
}

} // namespace quillmere::worker
