#include "platform/UsableCPUs.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quillmere {

int usableCPUCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // A machine with more CPUs than a cpu_set_t holds answers EINVAL: ask
    // again with a mask big enough.
    for (std::size_t cpus = 2 * CPU_SETSIZE; cpus <= 64 * CPU_SETSIZE; cpus *= 2) {
        cpu_set_t *big = CPU_ALLOC(cpus);
        if (!big)
            break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, big);
        const bool read = ::sched_getaffinity(0, size, big) == 0;
        const int count = read ? CPU_COUNT_S(size, big) : 0;
        CPU_FREE(big);
        if (read)
            return std::max(1, count);
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

} // namespace quillmere
