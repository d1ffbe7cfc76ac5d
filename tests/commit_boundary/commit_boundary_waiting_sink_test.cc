// A call that finds another thread's call at the sink waits for it, but no
// longer than its own context allows: a sink that waits for a thread which
// calls into the same boundary would otherwise hang the stream for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "tests/support/boundary_terminals.h"
#include "tests/support/deadline_clock.h"
#include "tests/support/hooked_sink.h"
#include "tests/support/out_of_threads.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using testsupport::ErrorTerminal;
using testsupport::HookedSink;
using testsupport::SinkGate;
using testsupport::SinkWaiterOrPast;
using testsupport::SuccessTerminal;
using testsupport::TerminalClaimed;

// Far beyond any wait in these tests: reached only when a call hangs.
constexpr auto kHung = std::chrono::seconds(10);

// The gateway design that used to hang: the sink's Release hands the write
// to an I/O thread and waits for it; the I/O thread finds the client gone
// and ends the stream with an error terminal, bounded by a deadline.
TEST(CommitBoundaryWaitingSink, AnIOThreadsTerminalGivesUpAtItsDeadline) {
  auto sink = std::make_shared<HookedSink>();
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));

  std::promise<Error> ioTerminal;
  std::future<Error> ioTerminalDone = ioTerminal.get_future();
  std::thread io;
  sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
    std::promise<void> written;
    std::future<void> writeDone = written.get_future();
    io = std::thread([&, written = std::move(written)]() mutable {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
      ioTerminal.set_value(boundary->CommitTerminal(ctx, "a1", ErrorTerminal()));
      cancel();
      written.set_value();
    });
    // Bounded, so that a terminal that never gives up fails the test
    // instead of hanging it.
    if (writeDone.wait_for(kHung) != std::future_status::ready) {
      return {CommitState(), Error::New("test: the I/O thread never finished the write")};
    }
    return {CommitState(), Error::New("test: client gone")};
  };

  Result<ReleaseProgress> released = boundary->ReleaseSafe(Context::Background(), "a1", testEvents("x"));
  io.join();
  ASSERT_EQ(ioTerminalDone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(ioTerminalDone.get(), ErrDeadlineExceeded);
  EXPECT_EQ(released.error.Message(), "test: client gone");
  EXPECT_EQ(released.value.ReleasedEvents(), 0);
  // The terminal that gave up left nothing in flight: the attempt is still
  // current and a later error terminal is the one the client gets.
  EXPECT_EQ(boundary->CurrentAttempt(), "a1");
  EXPECT_EQ(sink->TerminalCount(), 0);
  sink->beforeRelease = nullptr;
  EXPECT_FALSE(boundary->CommitTerminal(Context::Background(), "a1", ErrorTerminal()));
  EXPECT_EQ(sink->TerminalCount(), 1);
  EXPECT_EQ(boundary->State(), CommitState::kTerminalCommitted);
}

// While a batch is held at the sink, each kind of call from another thread
// gives up when its context ends: it returns that context's error, sends
// nothing, and the held batch then finishes as if the call had not been
// made, so a success terminal after it still goes through.
TEST(CommitBoundaryWaitingSink, ACallWaitingForTheSinkGivesUpWhenItsContextEnds) {
  enum class Waiter { kRelease, kSuccessTerminal, kErrorTerminal };
  struct Row {
    const char* name;
    Waiter waiter;
    bool deadline;  // else cancelled
    // No thread to be had and every callback thread blocked, with the timer
    // thread left asleep: the wait must wake at the deadline by itself.
    bool outOfThreads = false;
  };
  const Row rows[] = {
      {"release, cancelled", Waiter::kRelease, false},
      {"release, deadline", Waiter::kRelease, true},
      {"success terminal, cancelled", Waiter::kSuccessTerminal, false},
      {"error terminal, deadline", Waiter::kErrorTerminal, true},
      {"release, deadline, out of threads", Waiter::kRelease, true, true},
      {"error terminal, deadline, out of threads", Waiter::kErrorTerminal, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto sink = std::make_shared<HookedSink>();
    SinkGate gate;
    int calls = 0;
    sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      if (++calls == 2) gate.EnterAndWait();
      return {CommitState::kStreamOpen, {}};
    };
    auto boundary = NewCommitBoundary(sink);
    ASSERT_FALSE(boundary->BeginAttempt("a1"));
    ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));

    Result<ReleaseProgress> held;
    std::thread batch([&] { held = boundary->ReleaseSafe(Context::Background(), "a1", testEvents("x", 3)); });
    gate.WaitEntered();

    // The deadline comes only when the test moves the deadline clock past
    // it, once the waiter waits.
    CancelableContext waiterCtx =
        r.deadline ? WithTimeout(Context::Background(), std::chrono::hours(1)) : WithCancel(Context::Background());
    std::promise<Error> gaveUp;
    std::future<Error> gaveUpDone = gaveUp.get_future();
    std::thread waiter([&] {
      switch (r.waiter) {
        case Waiter::kRelease: {
          Result<ReleaseProgress> out = boundary->ReleaseSafe(waiterCtx.context, "a1", testEvents("y"));
          EXPECT_EQ(out.value.ReleasedEvents(), 0);
          gaveUp.set_value(out.error);
          break;
        }
        case Waiter::kSuccessTerminal:
          gaveUp.set_value(boundary->CommitTerminal(waiterCtx.context, "a1", SuccessTerminal()));
          break;
        case Waiter::kErrorTerminal:
          gaveUp.set_value(boundary->CommitTerminal(waiterCtx.context, "a1", ErrorTerminal()));
          break;
      }
    });
    // The context ends once the waiter waits, so that the end must wake it.
    EXPECT_TRUE(SinkWaiterOrPast(
        *boundary, [&] { return gaveUpDone.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    std::optional<testsupport::OutOfThreads> outOfThreads;
    if (r.outOfThreads) {
      outOfThreads.emplace();
      EXPECT_TRUE(testsupport::MoveClockBehindTheTimer(std::chrono::hours(2))) << "the timer thread never slept";
    } else if (r.deadline) {
      TestPeer::AdvanceDeadlineClock(std::chrono::hours(2));
    } else {
      waiterCtx.cancel();
    }
    const bool returned = gaveUpDone.wait_for(kHung) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the waiting call did not give up";
    outOfThreads.reset();
    // A terminal still waiting ends the held batch after its current event.
    const bool terminalStillWaiting = !returned && r.waiter != Waiter::kRelease;
    gate.Open();
    batch.join();
    waiter.join();
    waiterCtx.cancel();
    if (!returned) continue;

    EXPECT_EQ(gaveUpDone.get(), r.deadline ? ErrDeadlineExceeded : ErrCanceled);
    EXPECT_FALSE(terminalStillWaiting);
    EXPECT_FALSE(held.error) << held.error.Message();
    EXPECT_EQ(held.value.ReleasedEvents(), 3);
    EXPECT_EQ(sink->ReleaseCount(), 3) << "the call that gave up sent an event";
    EXPECT_EQ(sink->TerminalCount(), 0);
    EXPECT_EQ(boundary->CurrentAttempt(), "a1");
    EXPECT_EQ(boundary->State(), CommitState::kStreamOpen);
    EXPECT_FALSE(boundary->CommitTerminal(Context::Background(), "a1", SuccessTerminal()));
    EXPECT_EQ(sink->ResponseStartCount(), 1);
    EXPECT_EQ(sink->TerminalCount(), 1);
  }
}

// An error terminal that gives up while a refused start is on its way back
// to staged leaves that start staged: a success terminal afterwards sends it.
TEST(CommitBoundaryWaitingSink, AnErrorTerminalThatGivesUpLeavesTheStartStaged) {
  SinkGate gate;
  struct RefusingStartSink : HookedSink {
    SinkGate* gate = nullptr;
    bool refused = false;
    Result<CommitState> CommitResponseStart(const Context& ctx, const ResponseStart& start) override {
      if (!refused) {
        refused = true;
        gate->EnterAndWait();
        return {CommitState(), Error::New("test: start refused")};
      }
      return HookedSink::CommitResponseStart(ctx, start);
    }
  };
  auto refusing = std::make_shared<RefusingStartSink>();
  refusing->gate = &gate;
  auto boundary = NewCommitBoundary(refusing);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));

  Result<ReleaseProgress> held;
  std::thread batch([&] { held = boundary->ReleaseSafe(Context::Background(), "a1", testEvents("x")); });
  gate.WaitEntered();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  std::future<Error> gaveUp =
      std::async(std::launch::async, [&, ctx = ctx] { return boundary->CommitTerminal(ctx, "a1", ErrorTerminal()); });
  const bool returned = gaveUp.wait_for(kHung) == std::future_status::ready;
  gate.Open();
  batch.join();
  cancel();
  ASSERT_TRUE(returned) << "the waiting terminal did not give up";
  EXPECT_EQ(gaveUp.get(), ErrDeadlineExceeded);
  EXPECT_EQ(held.error.Message(), "test: start refused");

  EXPECT_EQ(boundary->CurrentAttempt(), "a1");
  EXPECT_EQ(boundary->StageResponseStart("a1", testStart()).Message(), "tidelock: response start already staged");
  EXPECT_FALSE(boundary->CommitTerminal(Context::Background(), "a1", SuccessTerminal()));
  EXPECT_EQ(refusing->ResponseStartCount(), 1);
  EXPECT_EQ(refusing->TerminalCount(), 1);
}

// A batch stops for a terminal in flight, and that terminal gives up just
// then. The batch still has the sink and carries on: a batch cut short with
// "already terminal" while no terminal reaches the client would leave the
// host believing the stream ended while the last events were never sent.
TEST(CommitBoundaryWaitingSink, ABatchStoppedForATerminalThatGaveUpCarriesOn) {
  auto sink = std::make_shared<HookedSink>();
  SinkGate gate;
  int calls = 0;
  sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
    if (++calls == 1) gate.EnterAndWait();
    return {CommitState::kStreamOpen, {}};
  };
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));

  CancelableContext terminalCtx = WithCancel(Context::Background());
  std::future<Error> terminal;
  bool gaveUpInTime = false;
  // The batch has seen the terminal in flight; the terminal gives up before
  // the batch looks again.
  TestPeer::State(*boundary).terminalSeenHook = [&] {
    terminalCtx.cancel();
    gaveUpInTime = terminal.wait_for(kHung) == std::future_status::ready;
  };

  Result<ReleaseProgress> held;
  std::thread batch([&] { held = boundary->ReleaseSafe(Context::Background(), "a1", testEvents("x", 3)); });
  gate.WaitEntered();
  terminal = std::async(std::launch::async,
                        [&] { return boundary->CommitTerminal(terminalCtx.context, "a1", ErrorTerminal()); });
  ASSERT_TRUE(TerminalClaimed(*boundary));
  gate.Open();
  batch.join();

  ASSERT_TRUE(gaveUpInTime) << "the terminal did not give up";
  EXPECT_EQ(terminal.get(), ErrCanceled);
  EXPECT_FALSE(held.error) << held.error.Message();
  EXPECT_EQ(held.value.ReleasedEvents(), 3);
  EXPECT_EQ(sink->ReleaseCount(), 3);
  EXPECT_EQ(sink->TerminalCount(), 0);
  EXPECT_EQ(boundary->State(), CommitState::kStreamOpen);
  EXPECT_EQ(boundary->CurrentAttempt(), "a1");
  EXPECT_FALSE(boundary->CommitTerminal(Context::Background(), "a1", SuccessTerminal()));
  EXPECT_EQ(sink->TerminalCount(), 1);
}

// The same race left to the scheduler: the terminal's context ends at about
// the moment the sink returns from the first event. "Already terminal" from
// the batch must mean a terminal reached the client. TIDELOCK_RACE_TRIALS
// sets the number of trials, for a long run by hand.
TEST(CommitBoundaryWaitingSink, ATerminalGivingUpAsTheSinkReturnsNeverCutsTheBatchShort) {
  int trials = 300;
  if (const char* env = std::getenv("TIDELOCK_RACE_TRIALS")) trials = std::atoi(env);
  std::mt19937 random(20261216);
  int cutShort = 0;
  int committed = 0;
  int gaveUp = 0;
  for (int trial = 0; trial < trials; ++trial) {
    auto sink = std::make_shared<HookedSink>();
    SinkGate gate;
    std::atomic<int> calls{0};
    sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      if (calls.fetch_add(1) == 0) gate.EnterAndWait();
      return {CommitState::kStreamOpen, {}};
    };
    auto boundary = NewCommitBoundary(sink);
    ASSERT_FALSE(boundary->BeginAttempt("a1"));
    Result<ReleaseProgress> held;
    std::thread batch([&] { held = boundary->ReleaseSafe(Context::Background(), "a1", testEvents("x", 3)); });
    gate.WaitEntered();
    CancelableContext terminalCtx = WithCancel(Context::Background());
    std::future<Error> terminal = std::async(
        std::launch::async, [&] { return boundary->CommitTerminal(terminalCtx.context, "a1", ErrorTerminal()); });
    ASSERT_TRUE(TerminalClaimed(*boundary));

    // Open the gate and cancel a few hundred nanoseconds apart, either first.
    const int spin = static_cast<int>(random() % 2000);
    const bool cancelFirst = random() % 2 == 0;
    std::atomic<int> spun{0};
    const auto pause = [&] {
      for (int i = 0; i < spin; ++i) spun.fetch_add(1, std::memory_order_relaxed);
    };
    if (cancelFirst) {
      terminalCtx.cancel();
      pause();
      gate.Open();
    } else {
      gate.Open();
      pause();
      terminalCtx.cancel();
    }
    batch.join();
    ASSERT_EQ(terminal.wait_for(kHung), std::future_status::ready);
    const Error terminalErr = terminal.get();
    const bool terminalSent = sink->TerminalCount() == 1;
    EXPECT_EQ(terminalSent, !terminalErr) << terminalErr.Message();
    if (held.error == ErrBoundaryAlreadyTerminal && !terminalSent) ++cutShort;
    if (terminalSent) {
      ++committed;
    } else {
      ++gaveUp;
      EXPECT_EQ(held.value.ReleasedEvents(), 3) << held.error.Message();
    }
  }
  EXPECT_EQ(cutShort, 0) << "of " << trials << " trials";
  std::printf("race trials %d: terminal committed %d, gave up %d, batches cut short with no terminal %d\n", trials,
              committed, gaveUp, cutShort);
}

}  // namespace
}  // namespace tidelock
