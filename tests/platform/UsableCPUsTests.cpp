#include "platform/UsableCPUs.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillmere {
namespace {

// The count follows the affinity mask of the caller, not the machine: pinned
// to one or two of the CPUs it may use, it says one or two.
TEST(UsableCPUs, FollowTheAffinityMaskNotTheMachine)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(usableCPUCount(), static_cast<int>(cpus.size()));

    for (std::size_t pinned = 1; pinned <= std::min<std::size_t>(2, cpus.size()); ++pinned) {
        // On a thread of its own, so the test program's own mask stays.
        int seen = 0;
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < pinned; ++i)
                CPU_SET(cpus[i], &set);
            if (::sched_setaffinity(0, sizeof set, &set) == 0)
                seen = usableCPUCount();
        }).join();
        EXPECT_EQ(seen, static_cast<int>(pinned));
    }
}

} // namespace
} // namespace quillmere
