// A call that finds another thread's call at the sink waits for it, but no
// longer than its own context allows: a sink that waits for a thread which
// calls into the same boundary would otherwise hang the stream for good.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/boundary_terminals.h"
#include "tests/support/hooked_sink.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/terminal.h"

namespace tidelock {
namespace {

using testsupport::ErrorTerminal;
using testsupport::HookedSink;
using testsupport::SinkGate;
using testsupport::SuccessTerminal;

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
  };
  const Row rows[] = {
      {"release, cancelled", Waiter::kRelease, false},
      {"release, deadline", Waiter::kRelease, true},
      {"success terminal, cancelled", Waiter::kSuccessTerminal, false},
      {"error terminal, deadline", Waiter::kErrorTerminal, true},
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

    CancelableContext waiterCtx = r.deadline ? WithTimeout(Context::Background(), std::chrono::milliseconds(50))
                                             : WithCancel(Context::Background());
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
    if (!r.deadline) {
      // The waiter has either begun to wait or will find its context ended.
      waiterCtx.cancel();
    }
    const bool returned = gaveUpDone.wait_for(kHung) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the waiting call did not give up";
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

}  // namespace
}  // namespace tidelock
