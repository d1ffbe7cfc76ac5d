// The recording release sink shared by the commit-boundary and
// stream-releaser suites, with their fixed values.
#ifndef TIDELOCK_COMMIT_BOUNDARY_FIXTURES_TEST_H_
#define TIDELOCK_COMMIT_BOUNDARY_FIXTURES_TEST_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/instant.h"
#include "tidelock/terminal.h"

namespace tidelock {

inline constexpr Instant testNow =
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::July / 24} + std::chrono::hours{12};

// Records every item it accepts. failCount n refuses the first n Release
// calls and accepts every later one.
struct testSink : ReleaseSink {
  std::mutex mu;
  std::vector<ResponseStart> responseStarts;
  std::vector<ReleaseEvent> releases;
  std::vector<TerminalResult> terminals;
  CommitState state;
  int64_t failCount = 0;
  int64_t failedCount = 0;

  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart& start) override {
    std::lock_guard<std::mutex> lock(mu);
    responseStarts.push_back(start);
    state = CommitState::kStreamOpen;
    return {CommitState::kStreamOpen, {}};
  }
  Result<CommitState> CommitTerminal(const Context&, const TerminalResult& result) override {
    std::lock_guard<std::mutex> lock(mu);
    terminals.push_back(result);
    state = CommitState::kTerminalCommitted;
    return {CommitState::kTerminalCommitted, {}};
  }
  Result<CommitState> Release(const Context&, const ReleaseEvent& event) override {
    std::lock_guard<std::mutex> lock(mu);
    if (failedCount < failCount) {
      ++failedCount;
      return {CommitState(), Error::New("test: forced release failure")};
    }
    releases.push_back(event);
    return {state, {}};
  }

  // Counts read under the sink's lock, for callers racing a release.
  int64_t ResponseStartCount() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int64_t>(responseStarts.size());
  }
  int64_t ReleaseCount() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int64_t>(releases.size());
  }
  int64_t TerminalCount() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int64_t>(terminals.size());
  }
};

// The start of "ch" without headers; its error is not looked at.
inline ResponseStart testStart() { return NewResponseStart("ch", 200, std::nullopt, testNow).value; }

// count text deltas on "ch"; constructor errors are not looked at.
inline std::vector<ReleaseEvent> testEvents(std::string_view text, size_t count = 1) {
  return std::vector<ReleaseEvent>(count, NewReleaseTextDeltaEvent("ch", text, testNow).value);
}

}  // namespace tidelock

#endif  // TIDELOCK_COMMIT_BOUNDARY_FIXTURES_TEST_H_
