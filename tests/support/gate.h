// A gate opened once: every thread waiting on it, then or later, goes on.
#ifndef TIDELOCK_TESTS_SUPPORT_GATE_H_
#define TIDELOCK_TESTS_SUPPORT_GATE_H_

#include <condition_variable>
#include <mutex>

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
};

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_GATE_H_
