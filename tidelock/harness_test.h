// The conformance harness: subcases, fixture locations and fatal stops.
#ifndef TIDELOCK_HARNESS_TEST_H_
#define TIDELOCK_HARNESS_TEST_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tidelock::testing_internal {

// Runs fn as a named subcase: a fatal report inside it (ASSERT_*, FAIL())
// ends only this subcase; the case goes on with the next one.
void Subcase(const std::string& name, const std::function<void()>& fn);

// A fixture that received no case handle and whose fixed input was refused
// stops the whole run.
[[noreturn]] void StopRun(std::string_view what);

// Installs the listener that turns fatal failures into
// testing::AssertionException, so a fatal report in a fixture ends its caller.
void InstallFatalFailureListener();

// Runs fn when the scope ends, however it ends (a fatal report included).
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace tidelock::testing_internal

// Opens a trace naming the caller's line, for fixtures that take
// `const char* file = __builtin_FILE(), int line = __builtin_LINE()`.
#define TIDELOCK_FIXTURE_TRACE(file, line) \
  ::testing::ScopedTrace tidelock_fixture_trace_(file, line, "called from here")

#endif  // TIDELOCK_HARNESS_TEST_H_
