// Holds a program's exit after every static object has been destroyed, so
// that the library's own threads (timer, filter pool, coordinator worker) run
// into a process that is going away, as they do when a host returns from main
// with work still pending. Everything here is trivially destructible.
#ifndef TIDELOCK_TESTS_EXIT_EXIT_HOLD_H_
#define TIDELOCK_TESTS_EXIT_EXIT_HOLD_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace exit_hold {

// Set by the program before main returns: `start` runs once the statics are
// gone, then the exit waits until `done` holds. A program reports a failed
// check through Fail; the process then exits with status 1.
using Step = void (*)();
using Check = bool (*)();
inline constinit Step start = nullptr;
inline constinit Check done = nullptr;
inline constinit std::atomic<const char*> failure{nullptr};

inline void Fail(const char* what) {
  const char* none = nullptr;
  failure.compare_exchange_strong(none, what);
}

inline void Hold() {
  if (start != nullptr) start();
  // Generous: the awaited work takes milliseconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done != nullptr && !done()) {
    if (std::chrono::steady_clock::now() > until) Fail("the awaited work did not finish during exit");
    if (failure.load() != nullptr) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (const char* what = failure.load()) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    std::_Exit(1);
  }
}

// Runs before any dynamic initializer (priority 101 comes first), so the hold
// is registered before every static object is made and runs after every one
// of them has been destroyed.
// Include this header in one file of a program only.
[[gnu::constructor(101)]] static void Register() { std::atexit(Hold); }

}  // namespace exit_hold

#endif  // TIDELOCK_TESTS_EXIT_EXIT_HOLD_H_
