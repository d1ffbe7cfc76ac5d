// What the client of one stream can rely on while the boundary's lock is
// dropped around sink calls: one sink call at a time also between two
// releasing threads, a head never after body events, an error ending that
// the sink refused still hides the head, and no terminal after the sink
// itself reported the stream ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/boundary_terminals.h"
#include "tests/support/hooked_sink.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/terminal.h"

namespace tidelock {
namespace {

using testsupport::BegunBoundary;
using testsupport::ErrorTerminal;
using testsupport::HookedSink;
using testsupport::SinkGate;
using testsupport::SinkWaiterOrPast;
using testsupport::SuccessTerminal;
using testsupport::TerminalClaimed;

TEST(CommitBoundaryPromises, ASecondThreadsBatchWaitsForTheStartAtTheSink) {
  Context ctx = Context::Background();
  BegunBoundary s(true);
  // Every hook counts the calls that enter while another one is inside.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  const auto enter = [&] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
  };
  SinkGate atStart;
  s.sink->beforeStart = [&](const ResponseStart&) -> Result<CommitState> {
    enter();
    atStart.EnterAndWait();
    inside.fetch_sub(1);
    return {CommitState::kStreamOpen, {}};
  };
  std::promise<void> secondAtSink;
  std::atomic<bool> secondSeen{false};
  s.sink->beforeRelease = [&](const ReleaseEvent& event) -> Result<CommitState> {
    enter();
    if (event.AsTextDelta().value == "second" && !secondSeen.exchange(true)) secondAtSink.set_value();
    inside.fetch_sub(1);
    return {CommitState::kStreamOpen, {}};
  };

  Result<ReleaseProgress> first;
  Result<ReleaseProgress> second;
  std::thread firstThread([&] { first = s.boundary->ReleaseSafe(ctx, "a1", testEvents("first", 2)); });
  atStart.WaitEntered();
  std::thread secondThread([&] { second = s.boundary->ReleaseSafe(ctx, "a1", testEvents("second", 2)); });
  // The start comes back only once the second thread waits for the sink, or
  // has reached it without waiting, which the checks below then catch.
  std::future<void> secondArrived = secondAtSink.get_future();
  const ::testing::AssertionResult waited = SinkWaiterOrPast(
      *s.boundary, [&] { return secondArrived.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  atStart.Open();
  firstThread.join();
  secondThread.join();
  EXPECT_TRUE(waited);

  EXPECT_EQ(overlaps.load(), 0) << "a release reached the sink while another thread's call was there";
  ASSERT_FALSE(first.error) << first.error.Message();
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_EQ(first.value.ReleasedEvents(), 2);
  EXPECT_EQ(second.value.ReleasedEvents(), 2);
  // The first thread's call holds the sink from its head to its last event.
  EXPECT_EQ(s.ReleasedTexts(), (std::vector<std::string>{"first", "first", "second", "second"}));
  EXPECT_EQ(s.sink->ResponseStartCount(), 1);
}

// A batch without a head is at the sink when a start is staged: the stream
// is still uncommitted, but the body may be the client's by then, so the
// start is refused and no head follows the body.
TEST(CommitBoundaryPromises, AStartStagedWhileABatchIsAtTheSinkNeverFollowsTheBody) {
  struct Row {
    const char* name;
    bool releaseAgain;  // else the stream ends with a success terminal next
  };
  for (const Row& r : {Row{"next release", true}, Row{"success terminal", false}}) {
    SCOPED_TRACE(r.name);
    Context ctx = Context::Background();
    BegunBoundary s(false);
    SinkGate atRelease;
    bool held = false;  // only the releasing thread calls the sink
    s.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      if (!held) {
        held = true;
        atRelease.EnterAndWait();
      }
      return {CommitState::kStreamOpen, {}};
    };
    Result<ReleaseProgress> batch;
    std::thread releaser([&] { batch = s.boundary->ReleaseSafe(ctx, "a1", testEvents("body", 2)); });
    atRelease.WaitEntered();
    Error staged = s.boundary->StageResponseStart("a1", testStart());
    atRelease.Open();
    releaser.join();
    EXPECT_EQ(staged.Message(), "tidelock: response start refused while a release is at the sink");
    ASSERT_FALSE(batch.error) << batch.error.Message();

    if (r.releaseAgain) {
      auto [progress, err] = s.boundary->ReleaseSafe(ctx, "a1", testEvents("more"));
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(progress.ReleasedEvents(), 1);
    }
    ASSERT_FALSE(s.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
    EXPECT_EQ(s.sink->ResponseStartCount(), 0) << "a head reached the client after body events";
    EXPECT_EQ(s.sink->ReleaseCount(), r.releaseAgain ? 3 : 2);
    EXPECT_EQ(s.sink->TerminalCount(), 1);
  }
}

// The error ending drops the held-back head before it goes to the sink; a
// refusal of that ending must not bring the head back for what follows.
TEST(CommitBoundaryPromises, AnErrorTerminalTheSinkRefusedStillDropsTheStart) {
  struct Row {
    const char* name;
    bool releaseFirst;  // a release between the refused ending and the next one
  };
  for (const Row& r : {Row{"success terminal next", false}, Row{"release, then success terminal", true}}) {
    SCOPED_TRACE(r.name);
    Context ctx = Context::Background();
    BegunBoundary s(true);
    int terminals = 0;
    s.sink->beforeTerminal = [&]() -> Result<CommitState> {
      if (++terminals == 1) return {CommitState(), Error::New("test: terminal refused")};
      return {CommitState::kTerminalCommitted, {}};
    };
    EXPECT_EQ(s.boundary->CommitTerminal(ctx, "a1", ErrorTerminal()).Message(), "test: terminal refused");
    EXPECT_EQ(s.boundary->State(), CommitState::kTransportUncommitted);

    if (r.releaseFirst) {
      auto [progress, err] = s.boundary->ReleaseSafe(ctx, "a1", testEvents("x"));
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(progress.ReleasedEvents(), 1);
    }
    ASSERT_FALSE(s.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
    EXPECT_EQ(s.sink->ResponseStartCount(), 0) << "the head of an error ending reached the client";
    EXPECT_EQ(s.sink->TerminalCount(), 1);
  }
}

// The sink answers the batch's event with "terminal_committed": the stream
// ended at the sink. A terminal that passed its checks while that event was
// there, and waited for it, must not send a second ending.
TEST(CommitBoundaryPromises, ATerminalWaitingBehindABatchThatEndedTheStreamIsRefused) {
  for (const TerminalResult& terminal : {SuccessTerminal(), ErrorTerminal()}) {
    SCOPED_TRACE(terminal.Success() ? "success terminal" : "error terminal");
    Context ctx = Context::Background();
    BegunBoundary s(true);
    SinkGate atRelease;
    s.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      atRelease.EnterAndWait();
      return {CommitState::kTerminalCommitted, {}};
    };
    Result<ReleaseProgress> batch;
    std::thread releaser([&] { batch = s.boundary->ReleaseSafe(ctx, "a1", testEvents("x", 3)); });
    atRelease.WaitEntered();
    Error committed;
    std::thread committer([&] { committed = s.boundary->CommitTerminal(ctx, "a1", terminal); });
    const ::testing::AssertionResult claimed = TerminalClaimed(*s.boundary);
    atRelease.Open();
    releaser.join();
    committer.join();
    ASSERT_TRUE(claimed);

    EXPECT_EQ(committed, ErrBoundaryAlreadyTerminal) << committed.Message();
    EXPECT_EQ(s.sink->TerminalCount(), 0) << "a terminal reached a sink that had ended the stream";
    EXPECT_EQ(batch.value.ReleasedEvents(), 1);
    EXPECT_EQ(batch.error, ErrBoundaryAlreadyTerminal) << batch.error.Message();
    EXPECT_EQ(s.boundary->State(), CommitState::kTerminalCommitted);
    // The sink's ending is final for later terminals too.
    EXPECT_EQ(s.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()), ErrBoundaryAlreadyTerminal);
    EXPECT_EQ(s.sink->TerminalCount(), 0);
  }
}

}  // namespace
}  // namespace tidelock
