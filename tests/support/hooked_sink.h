// A recording sink whose calls can be made to block, fail or throw, and a
// boundary begun over one, for the tests of the boundary's and the
// releaser's failure paths.
#ifndef TIDELOCK_TESTS_SUPPORT_HOOKED_SINK_H_
#define TIDELOCK_TESTS_SUPPORT_HOOKED_SINK_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/filter_contract.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/test_peer_test.h"

namespace tidelock::testsupport {

// The recording sink with hooks that run before each recorded call; a hook
// may block, fail or throw, and its answer is the call's.
struct HookedSink : testSink {
  std::function<Result<CommitState>(const ResponseStart&)> beforeStart;
  std::function<Result<CommitState>()> beforeTerminal;
  std::function<Result<CommitState>(const ReleaseEvent&)> beforeRelease;

  Result<CommitState> CommitResponseStart(const Context& ctx, const ResponseStart& start) override {
    return withHook(
        beforeStart, [&] { return testSink::CommitResponseStart(ctx, start); }, start);
  }
  Result<CommitState> CommitTerminal(const Context& ctx, const TerminalResult& result) override {
    return withHook(beforeTerminal, [&] { return testSink::CommitTerminal(ctx, result); });
  }
  Result<CommitState> Release(const Context& ctx, const ReleaseEvent& event) override {
    return withHook(
        beforeRelease, [&] { return testSink::Release(ctx, event); }, event);
  }

 private:
  // Without a hook the recording sink answers; with one, what the hook
  // refuses is not recorded.
  template <class Hook, class Record, class... Item>
  static Result<CommitState> withHook(const Hook& hook, Record record, const Item&... item) {
    if (!hook) return record();
    Result<CommitState> answer = hook(item...);
    if (!answer.error) (void)record();
    return answer;
  }
};

// A boundary over a hooked sink with attempt "a1" begun and, unless told
// otherwise, a start staged.
struct BegunBoundary {
  std::shared_ptr<HookedSink> sink = std::make_shared<HookedSink>();
  std::shared_ptr<CommitBoundary> boundary = NewCommitBoundary(sink);
  explicit BegunBoundary(bool staged = true) {
    EXPECT_FALSE(boundary->BeginAttempt("a1"));
    if (staged) {
      EXPECT_FALSE(boundary->StageResponseStart("a1", testStart()));
    }
  }

  // The texts the sink accepted, in order.
  std::vector<std::string> ReleasedTexts() {
    std::lock_guard<std::mutex> lock(sink->mu);
    std::vector<std::string> out;
    for (const ReleaseEvent& e : sink->releases) out.push_back(e.AsTextDelta().value);
    return out;
  }
};

// Holds a sink call until opened, and tells when a call has entered.
struct SinkGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  void EnterAndWait() {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Looks again until done() holds, or fails with `never` after 30 s: the bound
// only keeps a broken boundary from hanging the test.
template <class Done>
::testing::AssertionResult PollUntil(Done done, const char* never) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return ::testing::AssertionFailure() << never;
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

// Until a CommitTerminal has passed its checks (it then waits for the sink
// call in progress). Read from the boundary's own mark, since the state may
// already be open while a batch is at the sink.
inline ::testing::AssertionResult TerminalClaimed(const CommitBoundary& boundary) {
  return PollUntil([&] { return internal::TestPeer::State(boundary).terminalNow.load(); },
                   "no terminal claimed the stream");
}

// Until a call waits for the sink that another call holds, read from the
// boundary's own count of waiting calls, or until past() holds: the call
// went on without waiting, which the caller's later checks then judge.
template <class Past>
::testing::AssertionResult SinkWaiterOrPast(const CommitBoundary& boundary, Past past) {
  const auto& rep = internal::TestPeer::State(boundary);
  const auto waiting = [&] {
    internal::MutexLock lock(rep.mu);
    return rep.sinkWaiters > 0;
  };
  return PollUntil([&] { return waiting() || past(); }, "no call waited for the sink, nor went on");
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_HOOKED_SINK_H_
