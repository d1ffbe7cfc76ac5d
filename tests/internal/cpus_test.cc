// The filter threads spin only where the process may run on more than one
// CPU, so the count must follow the affinity mask, not the machine.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

#include "tidelock/internal/cpus.h"

namespace tidelock {
namespace {

TEST(Cpus, TheCountFollowsTheAffinityMask) {
  const unsigned all = internal::UsableCpuCount();
  EXPECT_GE(all, 1u);
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&mask)));
  // A thread pinned to one CPU of its mask counts one, as a process run
  // under `taskset -c 0` or in a one-CPU cpuset does.
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = internal::UsableCpuCount();
  }).join();
  EXPECT_EQ(pinned, 1u);
#endif
}

}  // namespace
}  // namespace tidelock
