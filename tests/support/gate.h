// A gate opened once: every thread waiting on it, then or later, goes on.
#ifndef TIDELOCK_TESTS_SUPPORT_GATE_H_
#define TIDELOCK_TESTS_SUPPORT_GATE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tidelock::testsupport {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  // False when it was still shut after `bound`: a bound for a hang, not a
  // measure of time.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> bound) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, bound, [&] { return open; });
  }
};

// Opens its gates when it goes out of scope, so that a test that ends early
// lets go the threads it held before their futures wait for them: declare it
// after those futures.
struct OpenOnExit {
  explicit OpenOnExit(std::vector<std::shared_ptr<Gate>> gates) : gates(std::move(gates)) {}
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;
  ~OpenOnExit() {
    for (const auto& g : gates) g->Open();
  }
  std::vector<std::shared_ptr<Gate>> gates;
};

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_GATE_H_
