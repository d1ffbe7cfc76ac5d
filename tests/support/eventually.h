// A bounded wait for a condition that other threads make true.
#ifndef TIDELOCK_TESTS_SUPPORT_EVENTUALLY_H_
#define TIDELOCK_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace tidelock::testsupport {

// Looks at ready() again until it holds; false once `bound` has passed, a
// bound for a hang and no measure of time. It calls nothing of the library,
// so a forked child may use it to wait for what should come by itself.
template <class Pred>
bool Eventually(Pred ready, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // A pause, not a spin: on two cores a spinning test would take the
    // CPU from the threads it waits for.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_EVENTUALLY_H_
