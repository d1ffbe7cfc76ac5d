// The commit boundary's promises to the client: nothing after the terminal,
// exactly one terminal under concurrent commits, nothing sent twice, and
// host exceptions handled as the call's failure.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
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

using testsupport::BegunBoundary;
using testsupport::ErrorTerminal;
using testsupport::HookedSink;
using testsupport::SinkGate;
using testsupport::SuccessTerminal;

TEST(CommitBoundaryFaults, NothingReachesTheSinkAfterTheTerminal) {
  Context ctx = Context::Background();
  for (const TerminalResult& terminal : {SuccessTerminal(), ErrorTerminal()}) {
    SCOPED_TRACE(terminal.Success() ? "success terminal" : "error terminal");
    BegunBoundary b;
    // An empty Error converts to false, so this demands a clean commit; a failing ASSERT returns
    // from the whole test body and skips the remaining terminal kind.
    ASSERT_FALSE(b.boundary->CommitTerminal(ctx, "a1", terminal));
    // The terminal clears the attempt, so any id would pass the attempt check.
    for (const char* attempt : {"a1", "other"}) {
      auto [progress, err] = b.boundary->ReleaseSafe(ctx, attempt, testEvents("late"));
      // Both ids get the same already-terminal error, and no event counts as released.
      EXPECT_EQ(err, ErrBoundaryAlreadyTerminal) << attempt << ": " << err.Message();
      EXPECT_EQ(progress.ReleasedEvents(), 0);
    }
    EXPECT_EQ(b.sink->ReleaseCount(), 0);
    // One terminal and no releases: neither late batch reached the sink.
    EXPECT_EQ(b.sink->TerminalCount(), 1);
  }
}

// The sink's terminal hook parks on the gate, so the first commit stays inside the sink while the
// main thread probes the boundary.
TEST(CommitBoundaryFaults, SecondCommitWhileTheFirstIsAtTheSinkIsRefused) {
  Context ctx = Context::Background();
  BegunBoundary b;
  SinkGate g;
  b.sink->beforeTerminal = [&]() -> Result<CommitState> {
    g.EnterAndWait();
    return {CommitState::kTerminalCommitted, {}};
  };
  Error first;
  // first is written only by the committer thread and read only after join, which orders the write
  // before the read.
  std::thread committer([&] { first = b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()); });
  g.WaitEntered();

  // The boundary's lock is free while the sink works: these answer at once.
  EXPECT_EQ(b.boundary->State(), CommitState::kTransportUncommitted);
  EXPECT_EQ(b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()), ErrBoundaryAlreadyTerminal);
  EXPECT_EQ(b.boundary->CommitTerminal(ctx, "a1", ErrorTerminal()), ErrBoundaryAlreadyTerminal);
  EXPECT_EQ(b.boundary->ReleaseSafe(ctx, "a1", testEvents("x")).error, ErrBoundaryAlreadyTerminal);
  EXPECT_EQ(b.boundary->ReplaceUncommittedAttempt("a1", "a2"), ErrBoundaryAlreadyTerminal);
  // Exact replay is refused even though the state alone would look uncommitted.
  EXPECT_FALSE(b.boundary->CommitAllowsStrategy(RecoveryStrategy::kExactReplay));

  // Opening the gate lets the hook answer kTerminalCommitted, so the held commit finishes with no
  // error.
  g.Open();
  committer.join();
  EXPECT_FALSE(first) << first.Message();
  EXPECT_EQ(b.sink->TerminalCount(), 1);
  EXPECT_EQ(b.sink->ResponseStartCount(), 1);
  EXPECT_EQ(b.sink->ReleaseCount(), 0);
}

// Odd i commits a success terminal and even i an error one, so both kinds race. Each thread writes
// only its own slot of results, which was sized before any thread started.
TEST(CommitBoundaryFaults, ManyThreadsCommitExactlyOneTerminal) {
  Context ctx = Context::Background();
  BegunBoundary b;
  constexpr int kThreads = 8;
  std::vector<Error> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = b.boundary->CommitTerminal(ctx, "a1", i % 2 ? SuccessTerminal() : ErrorTerminal()); });
  }
  for (std::thread& t : threads) t.join();
  // Counts the commits that returned no error; every other result must be
  // ErrBoundaryAlreadyTerminal, so exactly one of the eight wins, whichever kind it carried.
  int committed = 0;
  for (const Error& err : results) {
    if (!err) {
      ++committed;
    } else {
      EXPECT_EQ(err, ErrBoundaryAlreadyTerminal) << err.Message();
    }
  }
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(b.sink->TerminalCount(), 1);
}

// Whatever state a successful terminal commit reports (stream open, transport uncommitted or a
// default CommitState), the boundary records kTerminalCommitted.
TEST(CommitBoundaryFaults, AnyAnswerOfASuccessfulTerminalCommitEndsTheStream) {
  Context ctx = Context::Background();
  for (const CommitState& answer : {CommitState::kStreamOpen, CommitState::kTransportUncommitted, CommitState()}) {
    SCOPED_TRACE("sink answers \"" + answer.String() + "\"");
    BegunBoundary b;
    // answer is captured by reference; the loop variable outlives this iteration's commit.
    b.sink->beforeTerminal = [&]() -> Result<CommitState> { return {answer, {}}; };
    ASSERT_FALSE(b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
    EXPECT_EQ(b.boundary->State(), CommitState::kTerminalCommitted);
    EXPECT_EQ(b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()), ErrBoundaryAlreadyTerminal);
    // After a terminal, a new attempt is refused with ErrBoundaryUncommitted rather than the
    // already-terminal error.
    EXPECT_EQ(b.boundary->BeginAttempt("a2"), ErrBoundaryUncommitted);
    EXPECT_EQ(b.sink->TerminalCount(), 1);
  }
}

TEST(CommitBoundaryFaults, FailedTerminalCommitCanBeRetriedWithoutResendingTheStart) {
  Context ctx = Context::Background();
  BegunBoundary b;
  int calls = 0;
  // The first terminal call fails and every later one succeeds.
  b.sink->beforeTerminal = [&]() -> Result<CommitState> {
    if (++calls == 1) return {CommitState(), Error::New("test: terminal refused")};
    return {CommitState::kTerminalCommitted, {}};
  };
  Error err = b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal());
  EXPECT_EQ(err.Message(), "test: terminal refused");
  // The failed commit leaves the stream uncommitted with a1 still current, so a retry under the
  // same id is accepted.
  EXPECT_EQ(b.boundary->State(), CommitState::kTransportUncommitted);
  EXPECT_EQ(b.boundary->CurrentAttempt(), "a1");

  ASSERT_FALSE(b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
  EXPECT_EQ(b.sink->ResponseStartCount(), 1) << "the head reached the client twice";
  EXPECT_EQ(b.sink->TerminalCount(), 1);
}

TEST(CommitBoundaryFaults, SinkExceptionsAreTheCallsFailure) {
  Context ctx = Context::Background();
  BegunBoundary b;
  int releases = 0;
  // The second of three releases throws: one event is counted, and the exception becomes an Error
  // with a fixed message instead of escaping ReleaseSafe.
  b.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
    if (++releases == 2) throw std::runtime_error("sink broke");
    return {CommitState::kStreamOpen, {}};
  };
  auto [progress, err] = b.boundary->ReleaseSafe(ctx, "a1", testEvents("x", 3));
  EXPECT_EQ(progress.ReleasedEvents(), 1);
  EXPECT_EQ(err.Message(), "tidelock: release sink Release threw an exception");
  // State stays kStreamOpen, as the first accepted event left it.
  EXPECT_EQ(b.boundary->State(), CommitState::kStreamOpen);

  // A thrown value that is not a std::exception is turned into an error just the same.
  b.sink->beforeTerminal = []() -> Result<CommitState> { throw 42; };
  EXPECT_EQ(b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()).Message(),
            "tidelock: release sink CommitTerminal threw an exception");
  // No lock stays held and no terminal claim stays behind.
  b.sink->beforeTerminal = nullptr;
  EXPECT_FALSE(b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
  // A terminal count of one after the retry shows the throwing call was not counted as a terminal.
  EXPECT_EQ(b.sink->TerminalCount(), 1);
}

// Every release reports the terminal as committed, so the batch stops after its first event of
// three and answers ErrBoundaryAlreadyTerminal even though that event was released.
TEST(CommitBoundaryFaults, SinkReportingTheTerminalEndsTheBatch) {
  Context ctx = Context::Background();
  BegunBoundary b;
  b.sink->beforeRelease = [](const ReleaseEvent&) -> Result<CommitState> {
    return {CommitState::kTerminalCommitted, {}};
  };
  auto [progress, err] = b.boundary->ReleaseSafe(ctx, "a1", testEvents("x", 3));
  EXPECT_EQ(progress.ReleasedEvents(), 1);
  EXPECT_EQ(err, ErrBoundaryAlreadyTerminal) << err.Message();
  EXPECT_EQ(b.sink->ReleaseCount(), 1);
  EXPECT_EQ(b.boundary->State(), CommitState::kTerminalCommitted);
}

// A terminal committed while a batch is at the sink ends the batch before
// its next event and does not send the head the batch already sent; a
// refused terminal leaves the batch going.
TEST(CommitBoundaryFaults, ATerminalCommittedDuringABatchEndsItWithoutASecondHead) {
  // wantReleased is 1 when the terminal is accepted: the event whose sink call committed it
  // counts, and the other two never go. It is 3 when the sink refuses the terminal.
  struct Case {
    const char* name;
    bool terminalAccepted;
    int64_t wantReleased;
  };
  for (const Case& c : {Case{"terminal accepted", true, 1}, Case{"terminal refused", false, 3}}) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background();
    BegunBoundary b;
    b.sink->beforeTerminal = [&]() -> Result<CommitState> {
      if (!c.terminalAccepted) return {CommitState(), Error::New("client gone")};
      return {CommitState::kTerminalCommitted, {}};
    };
    bool committed = false;
    // Only the first release reenters the boundary, on the sink's own thread while the outer
    // ReleaseSafe is still running.
    b.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      if (!committed) {
        committed = true;
        Error err = b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal());
        // The nested commit's error must match the case: none if accepted, the sink's error if
        // refused.
        EXPECT_EQ(static_cast<bool>(err), !c.terminalAccepted) << err.Message();
      }
      return {CommitState::kStreamOpen, {}};
    };
    auto [progress, err] = b.boundary->ReleaseSafe(ctx, "a1", testEvents("x", 3));
    EXPECT_EQ(progress.ReleasedEvents(), c.wantReleased);
    EXPECT_EQ(b.sink->ReleaseCount(), c.wantReleased);
    // Either way, the single start is not sent a second time.
    EXPECT_EQ(b.sink->ResponseStartCount(), 1);
    if (c.terminalAccepted) {
      EXPECT_EQ(err, ErrBoundaryAlreadyTerminal) << err.Message();
      EXPECT_EQ(b.boundary->State(), CommitState::kTerminalCommitted);
    } else {
      EXPECT_FALSE(err) << err.Message();
      // A refused terminal leaves the stream open rather than ended.
      EXPECT_EQ(b.boundary->State(), CommitState::kStreamOpen);
    }
  }
}

// The attempt guards what the client gets: a batch of another attempt is
// refused before the sink sees it, a second attempt cannot take over the
// current one, a replaced attempt's start is never sent, and an ended
// stream has no current attempt.
TEST(CommitBoundaryFaults, AttemptsGuardWhatReachesTheClient) {
  Context ctx = Context::Background();
  // A failed ASSERT ends only its own subcase.
  const auto subcase = [](const std::string& name, const std::function<void()>& fn) {
    // The trace is scoped to this call, so each subcase's failures carry its name.
    SCOPED_TRACE(name);
    fn();
  };
  subcase("another attempt's batch", [&] {
    BegunBoundary b;
    // a2 is not the current attempt (a1), so the batch is refused before any sink call.
    auto out = b.boundary->ReleaseSafe(ctx, "a2", testEvents("x"));
    EXPECT_EQ(out.error, ErrBoundaryInvalidAttempt) << out.error.Message();
    // A sum of zero means neither a start nor an event reached the sink.
    EXPECT_EQ(b.sink->ResponseStartCount() + b.sink->ReleaseCount(), 0) << "the sink saw another attempt's batch";
  });
  subcase("a second attempt", [&] {
    BegunBoundary b;
    // A second BeginAttempt while a1 is current is refused and leaves a1 in place, so a1's release
    // still sends its one start.
    EXPECT_EQ(b.boundary->BeginAttempt("a2"), ErrBoundaryDuplicateAttempt);
    EXPECT_EQ(b.boundary->CurrentAttempt(), "a1");
    auto out = b.boundary->ReleaseSafe(ctx, "a1", testEvents("x"));
    EXPECT_FALSE(out.error) << out.error.Message();
    EXPECT_EQ(b.sink->ResponseStartCount(), 1) << "the first attempt's start was dropped";
  });
  subcase("a replaced attempt's start", [&] {
    BegunBoundary b;
    ASSERT_FALSE(b.boundary->ReplaceUncommittedAttempt("a1", "a2"));
    // With no attempt current any id may release; the old start must not go.
    auto out = b.boundary->ReleaseSafe(ctx, "a2", testEvents("x"));
    EXPECT_FALSE(out.error) << out.error.Message();
    // Zero starts: the replaced attempt's start was discarded, not carried over to a2.
    EXPECT_EQ(b.sink->ResponseStartCount(), 0) << "the replaced attempt's start reached the client";
  });
  // An error terminal clears the current attempt whether or not the sink accepts it, unlike the
  // refused success terminal, which left a1 current.
  for (const bool refused : {false, true}) {
    subcase(refused ? "an error terminal the sink refused" : "an error terminal", [&] {
      BegunBoundary b;
      if (refused) {
        // The hook captures nothing and names Result explicitly, so its deduced return type
        // matches the hook's.
        b.sink->beforeTerminal = [] { return Result<CommitState>{CommitState(), Error::New("test: refused")}; };
      }
      Error err = b.boundary->CommitTerminal(ctx, "a1", ErrorTerminal());
      EXPECT_EQ(static_cast<bool>(err), refused) << err.Message();
      EXPECT_EQ(b.boundary->CurrentAttempt(), "") << "the ended attempt is still current";
    });
  }
  subcase("a success terminal", [&] {
    BegunBoundary b;
    ASSERT_FALSE(b.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
    // An accepted success terminal likewise leaves no current attempt.
    EXPECT_EQ(b.boundary->CurrentAttempt(), "");
  });
}

}  // namespace
}  // namespace tidelock
