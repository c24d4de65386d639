#pragma once

namespace quillmere {

// The number of CPUs this process may run on: its affinity mask, which a CPU
// set, taskset or a container makes smaller than the machine. Every pool and
// every split of work sizes itself from this, never from the machine's count,
// so a process pinned to two cores runs two threads' worth, not fifteen.
// At least 1.
int usableCPUCount();

} // namespace quillmere
