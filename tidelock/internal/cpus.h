// How many CPUs the calling thread may run on. Not part of the public API.
#ifndef TIDELOCK_INTERNAL_CPUS_H_
#define TIDELOCK_INTERNAL_CPUS_H_

namespace tidelock::internal {

// The CPUs of the thread's affinity mask where the system keeps one (on
// Linux: a container's cpuset, taskset), else the machine's CPUs; at least 1.
unsigned UsableCpuCount();

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_CPUS_H_
