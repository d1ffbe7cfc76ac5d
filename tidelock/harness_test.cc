#include "tidelock/harness_test.h"

#include <cstdio>
#include <cstdlib>

namespace tidelock::testing_internal {

namespace {

class ThrowOnFatalFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.type() == ::testing::TestPartResult::kFatalFailure) {
      throw ::testing::AssertionException(result);
    }
  }
};

}  // namespace

void Subcase(const std::string& name, const std::function<void()>& fn) {
  SCOPED_TRACE(name);
  try {
    fn();
  } catch (const ::testing::AssertionException&) {
    // Already reported; only this subcase ends.
  }
}

void StopRun(std::string_view what) {
  std::fprintf(stderr, "fixture refused its fixed input: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void InstallFatalFailureListener() {
  // Appended after the default printer so the failure is printed first.
  ::testing::UnitTest::GetInstance()->listeners().Append(new ThrowOnFatalFailure);
}

}  // namespace tidelock::testing_internal
