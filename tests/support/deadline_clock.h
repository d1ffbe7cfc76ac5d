// Moving the contexts' deadline clock behind the timer thread's back, so that
// what answers is the context itself, never the timer.
#ifndef TIDELOCK_TESTS_SUPPORT_DEADLINE_CLOCK_H_
#define TIDELOCK_TESTS_SUPPORT_DEADLINE_CLOCK_H_

#include <chrono>
#include <thread>

#include "tidelock/instant.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::testsupport {

// Waits (bounded) until the timer thread sleeps for the earliest deadline it
// holds, then moves the clock by `by` without waking it: it goes on sleeping
// for the real time of that deadline, far beyond the test. False when the
// timer never slept, and then the clock has not moved.
[[nodiscard]] inline bool MoveClockBehindTheTimer(Duration by) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!internal::TestPeer::TimerAsleep()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  internal::TestPeer::AdvanceDeadlineClock(by, false);
  return true;
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_DEADLINE_CLOCK_H_
