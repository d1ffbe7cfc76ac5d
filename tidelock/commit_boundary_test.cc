/*
 * Exercises a CommitBoundary built over a recording testSink through its attempt lifecycle:
 * BeginAttempt, StageResponseStart, ReleaseSafe, CommitTerminal and ReplaceUncommittedAttempt.
 * Each test makes a fresh sink and boundary and drives calls in a fixed order. It then checks the
 * counts the sink recorded (responseStarts, releases, terminals) and the boundary's State(). The
 * tests expect a staged start to reach the sink once per attempt, with the first release or a
 * success terminal, and the state to move from transport-uncommitted to stream-open to
 * terminal-committed. Subcase groups variants under one registered case, and a table checks
 * CommitAllowsStrategy against each state.
 */
#include "tidelock/commit_boundary.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/harness_test.h"
#include "tidelock/internal/strings.h"
#include "tidelock/terminal.h"

namespace tidelock {

using testing_internal::Subcase;

namespace {

// Pairs a recording sink with the boundary built on it, and keeps the test's own handle to that
// sink so it can read afterwards what the boundary sent. The default member initializers give
// every fixture a fresh pair, so subcases never share counts.
struct boundaryFixture {
  std::shared_ptr<testSink> sink = std::make_shared<testSink>();
  // Must stay below sink: members initialize in declaration order, and this initializer reads
  // sink.
  std::shared_ptr<CommitBoundary> boundary = NewCommitBoundary(sink);
};

// Begins "a1" and, when asked, stages the plain start; set-up errors are
// not looked at.
boundaryFixture newBoundary(bool stage) {
  boundaryFixture f;
  (void)f.boundary->BeginAttempt("a1");
  // With stage false the attempt is begun but nothing is staged. The terminal, empty-events and
  // strategy-matrix subcases rely on this to start from a bare attempt.
  if (stage) {
    (void)f.boundary->StageResponseStart("a1", testStart());
  }
  return f;
}

// Takes .value without looking at the error, so a failed construction would only show up as a
// failing CommitTerminal later.
TerminalResult successResult() { return NewSuccessTerminalResult("ch", testNow).value; }

}  // namespace

// Stages a start with one header and checks the state is still transport_uncommitted. Releases two
// events in one call and expects one start, two releases, ReleasedEvents of 2 and stream_open. A
// second call then adds one release and no second start.
void TestCommitBoundaryStagesUntilFirstSafeRelease() {
  auto sink = std::make_shared<testSink>();
  auto boundary = NewCommitBoundary(sink);
  Context ctx = Context::Background();
  // The constructor returns a value/error pair; the error is dropped, and a status of 200 with a
  // single header is expected to be accepted.
  auto [start, startErr] = NewResponseStart("ch", 200, HeaderMap{{"x-test", "v"}}, testNow);
  (void)startErr;
  // FAIL is fatal and returns from this function, so no later step runs on a broken set-up.
  if (Error err = boundary->BeginAttempt("a1")) {
    FAIL() << "BeginAttempt: " << err.Message();
  }
  if (Error err = boundary->StageResponseStart("a1", start)) {
    FAIL() << "StageResponseStart: " << err.Message();
  }
  // ADD_FAILURE is non-fatal, so a wrong state here still lets the release checks run.
  if (CommitState got = boundary->State(); got != CommitState::kTransportUncommitted) {
    ADD_FAILURE() << "state before release = " << internal::Quote(got.String()) << ", want "
                  << internal::Quote(CommitState::kTransportUncommitted.String());
  }

  // testEvents("hello ") yields one event and the front of testEvents("world") adds a second,
  // giving a two-event batch.
  std::vector<ReleaseEvent> events = testEvents("hello ");
  events.push_back(testEvents("world").front());
  auto [progress, err] = boundary->ReleaseSafe(ctx, "a1", events);
  if (err) {
    FAIL() << "ReleaseSafe: " << err.Message();
  }
  // Exactly one start is expected alongside the releases: the staged start goes out with the first
  // release, not once per event.
  EXPECT_EQ(sink->responseStarts.size(), 1u) << "responseStarts = " << sink->responseStarts.size() << ", want 1";
  EXPECT_EQ(sink->releases.size(), 2u) << "releases = " << sink->releases.size() << ", want 2";
  EXPECT_EQ(progress.ReleasedEvents(), 2) << "ReleasedEvents = " << progress.ReleasedEvents() << ", want 2";
  if (CommitState got = boundary->State(); got != CommitState::kStreamOpen) {
    ADD_FAILURE() << "state after release = " << internal::Quote(got.String()) << ", want "
                  << internal::Quote(CommitState::kStreamOpen.String());
  }

  // Same attempt again: releases should go from 2 to 3 while responseStarts stays at 1, so a start
  // already sent is not resent.
  if (Error again = boundary->ReleaseSafe(ctx, "a1", testEvents("hello ")).error) {
    FAIL() << "second ReleaseSafe: " << again.Message();
  }
  EXPECT_EQ(sink->releases.size(), 3u) << "total releases after second call = " << sink->releases.size() << ", want 3";
  EXPECT_EQ(sink->responseStarts.size(), 1u) << "total responseStarts = " << sink->responseStarts.size() << ", want 1";
}

// Checks that ReleasedEvents matches what the sink got, that a sink failure keeps earlier progress
// and state, and that state never moves back from stream_open.
void TestCommitBoundaryPreservesProgressAndMonotonicState() {
  Context ctx = Context::Background();
  Subcase("success_steps_preserve_count", [&] {
    boundaryFixture f = newBoundary(true);
    // Five events in one call: the count in progress, the sink's releases and the stream_open
    // state should all agree.
    auto [progress, err] = f.boundary->ReleaseSafe(ctx, "a1", testEvents("chunk", 5));
    if (err) {
      FAIL() << "ReleaseSafe: " << err.Message();
    }
    EXPECT_EQ(progress.ReleasedEvents(), 5) << "ReleasedEvents = " << progress.ReleasedEvents() << ", want 5";
    EXPECT_EQ(f.sink->releases.size(), 5u) << "releases = " << f.sink->releases.size() << ", want 5";
    EXPECT_EQ(f.boundary->State(), CommitState::kStreamOpen)
        << "state = " << internal::Quote(f.boundary->State().String()) << ", want stream_open";
  });
  // One chunk is released first, then the sink is told to fail. The error must not undo that chunk
  // or return the state to transport_uncommitted.
  Subcase("sink_error_preserves_progress", [&] {
    boundaryFixture f = newBoundary(true);
    std::vector<ReleaseEvent> chunks = testEvents("chunk", 3);
    auto first = f.boundary->ReleaseSafe(ctx, "a1", {chunks[0]});
    EXPECT_EQ(first.value.ReleasedEvents(), 1) << "ReleasedEvents = " << first.value.ReleasedEvents() << ", want 1";
    // Set only after the first release so that release lands. With failCount at 1, the next call
    // is expected to return an error.
    f.sink->failCount = 1;
    if (!f.boundary->ReleaseSafe(ctx, "a1", {chunks[1], chunks[2]}).error) {
      ADD_FAILURE() << "expected error from ReleaseSafe";
    }
    // One release means neither chunks[1] nor chunks[2] was recorded after the failure.
    EXPECT_EQ(f.sink->releases.size(), 1u) << "releases = " << f.sink->releases.size() << ", want 1";
    EXPECT_EQ(f.boundary->State(), CommitState::kStreamOpen)
        << "state = " << internal::Quote(f.boundary->State().String()) << ", want stream_open (preserved)";
  });
  // Once a stream is open, beginning a different attempt must be refused with
  // ErrBoundaryUncommitted.
  Subcase("begin_after_stream_open_rejected", [&] {
    boundaryFixture f = newBoundary(true);
    (void)f.boundary->ReleaseSafe(ctx, "a1", testEvents("x"));
    Error err = f.boundary->BeginAttempt("a2");
    EXPECT_EQ(err, ErrBoundaryUncommitted)
        << "BeginAttempt error = " << err.Message() << ", want ErrBoundaryUncommitted";
  });
  // No start is staged here; only the fact that some error comes back for an empty event list is
  // checked.
  Subcase("zero_release_events_rejected", [&] {
    boundaryFixture f = newBoundary(false);
    if (!f.boundary->ReleaseSafe(ctx, "a1", {}).error) {
      ADD_FAILURE() << "expected error for empty events";
    }
  });
}

// Covers a success terminal with no body, a second terminal on the same attempt, State() polled
// from another thread during a release, and an error terminal.
void TestCommitBoundaryCommitsEmptySuccessAndTerminalOnce() {
  Context ctx = Context::Background();
  // No release happens, yet the success terminal is expected to send the staged start once, then
  // one terminal, and leave the state at terminal_committed.
  Subcase("success_terminal_no_body", [&] {
    boundaryFixture f = newBoundary(true);
    auto [result, resultErr] = NewSuccessTerminalResult("ch", testNow);
    (void)resultErr;
    if (Error err = f.boundary->CommitTerminal(ctx, "a1", result)) {
      FAIL() << "CommitTerminal: " << err.Message();
    }
    EXPECT_EQ(f.sink->responseStarts.size(), 1u) << "responseStarts = " << f.sink->responseStarts.size() << ", want 1";
    EXPECT_EQ(f.sink->terminals.size(), 1u) << "terminals = " << f.sink->terminals.size() << ", want 1";
    EXPECT_EQ(f.boundary->State(), CommitState::kTerminalCommitted)
        << "state = " << internal::Quote(f.boundary->State().String()) << ", want terminal_committed";
  });
  // The first commit's result is dropped. Only the second call's error is checked, and it must be
  // exactly ErrBoundaryAlreadyTerminal.
  Subcase("second_terminal_rejected", [&] {
    boundaryFixture f = newBoundary(false);
    (void)f.boundary->CommitTerminal(ctx, "a1", successResult());
    Error err = f.boundary->CommitTerminal(ctx, "a1", successResult());
    EXPECT_EQ(err, ErrBoundaryAlreadyTerminal)
        << "second CommitTerminal error = " << err.Message() << ", want ErrBoundaryAlreadyTerminal";
  });
  // A reader thread calls State() 100 times while this thread releases 50 events. A deadlock
  // between State() and ReleaseSafe would show as a hang here rather than as a failed expectation.
  Subcase("state_no_deadlock_during_callback", [&] {
    boundaryFixture f = newBoundary(true);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // The promise is moved into the lambda. The lambda is mutable because Signal calls the
    // non-const set_value on it.
    std::thread reader([&f, signal = std::move(done)]() mutable {
      // Signals on every way out.
      struct Signal {
        std::promise<void>& p;
        // Sets the promise in the destructor, so the future becomes ready whether the loop ends
        // normally or by an exception.
        ~Signal() { p.set_value(); }
      } guard{signal};
      for (int i = 0; i < 100; ++i) {
        (void)f.boundary->State();
      }
    });
    // Runs while the reader is polling; the result is kept and checked only after the join.
    auto [progress, err] = f.boundary->ReleaseSafe(ctx, "a1", testEvents("x", 50));
    (void)progress;
    // The err check comes after join because FAIL returns from the lambda, and destroying a
    // still-joinable std::thread calls std::terminate.
    finished.wait();
    reader.join();
    if (err) {
      FAIL() << "ReleaseSafe: " << err.Message();
    }
  });
  // An error terminal after a staged start: the test expects no start at the sink and one
  // terminal, so the staged start is dropped, not sent.
  Subcase("error_terminal_discards_staged_start", [&] {
    boundaryFixture f = newBoundary(true);
    auto [desc, descErr] = NewExternalDescriptor("generic", "internal_error", "error", "");
    (void)descErr;
    // An empty cause list; the error is dropped, as the test relies on it being accepted.
    auto [chain, chainErr] = NewFailureCauseChain({});
    (void)chainErr;
    auto [result, resultErr] = NewErrorTerminalResult("ch", desc, chain, testNow);
    (void)resultErr;
    if (Error err = f.boundary->CommitTerminal(ctx, "a1", result)) {
      FAIL() << "CommitTerminal: " << err.Message();
    }
    EXPECT_EQ(f.sink->responseStarts.size(), 0u)
        << "responseStarts = " << f.sink->responseStarts.size() << ", want 0 (error discards start)";
    EXPECT_EQ(f.sink->terminals.size(), 1u) << "terminals = " << f.sink->terminals.size() << ", want 1";
  });
}

// Checks that an uncommitted attempt can be swapped for a new one, and that once a stream is open
// a new attempt is refused.
void TestCommitBoundaryReplacesOnlyUncommittedAttempt() {
  Context ctx = Context::Background();
  // Swaps "old" for "new" and stages on "old" again, ignoring the result. It then begins and
  // stages "new" and releases. Exactly one start must reach the sink, so nothing staged for "old"
  // is ever sent.
  Subcase("replacement_discards_old_and_allows_new", [&] {
    boundaryFixture f;
    (void)f.boundary->BeginAttempt("old");
    (void)f.boundary->StageResponseStart("old", testStart());
    if (Error err = f.boundary->ReplaceUncommittedAttempt("old", "new")) {
      FAIL() << "ReplaceUncommittedAttempt: " << err.Message();
    }
    (void)f.boundary->StageResponseStart("old", testStart());
    (void)f.boundary->BeginAttempt("new");
    (void)f.boundary->StageResponseStart("new", testStart());
    if (Error err = f.boundary->ReleaseSafe(ctx, "new", testEvents("data")).error) {
      FAIL() << "ReleaseSafe: " << err.Message();
    }
    EXPECT_EQ(f.sink->responseStarts.size(), 1u)
        << "responseStarts = " << f.sink->responseStarts.size() << ", want 1 (only new attempt)";
  });
  // Same rule as begin_after_stream_open_rejected, checked here as part of the replacement
  // contract.
  Subcase("post_open_replacement_rejected", [&] {
    boundaryFixture f = newBoundary(true);
    (void)f.boundary->ReleaseSafe(ctx, "a1", testEvents("x"));
    Error err = f.boundary->BeginAttempt("a2");
    EXPECT_EQ(err, ErrBoundaryUncommitted)
        << "BeginAttempt after open error = " << err.Message() << ", want ErrBoundaryUncommitted";
  });
}

void TestCommitBoundaryCommitStrategyMatrix() {
  Context ctx = Context::Background();
  // The columns of each row's want array follow this order.
  const RecoveryStrategy strategies[] = {RecoveryStrategy::kExactReplay, RecoveryStrategy::kContinuationRepair,
                                         RecoveryStrategy::kSchemaRepair};
  struct row {
    const char* name;
    // A plain function pointer; the captureless lambdas in rows convert to it.
    void (*setUp)(const boundaryFixture&, const Context&);
    bool want[3];  // in the order of strategies
  };
  // Expected results: transport_uncommitted allows exact replay and schema repair but not
  // continuation repair, stream_open allows only continuation repair, and terminal_committed
  // allows none.
  const row rows[] = {
      {"transport_uncommitted", [](const boundaryFixture&, const Context&) {}, {true, false, true}},
      {"stream_open",
       [](const boundaryFixture& f, const Context& c) {
         (void)f.boundary->StageResponseStart("a1", testStart());
         (void)f.boundary->ReleaseSafe(c, "a1", testEvents("x"));
       },
       {false, true, false}},
      {"terminal_committed",
       [](const boundaryFixture& f, const Context& c) { (void)f.boundary->CommitTerminal(c, "a1", successResult()); },
       {false, false, false}},
  };
  for (const row& r : rows) {
    Subcase(r.name, [&] {
      // Every row starts from a begun attempt with nothing staged; setUp then moves it to the
      // row's state.
      boundaryFixture f = newBoundary(false);
      r.setUp(f, ctx);
      const bool afterTerminal = std::string_view(r.name) == "terminal_committed";
      for (size_t i = 0; i < 3; ++i) {
        bool got = f.boundary->CommitAllowsStrategy(strategies[i]);
        if (got == r.want[i]) continue;
        if (afterTerminal) {
          ADD_FAILURE() << "CommitAllowsStrategy(" << strategies[i].String() << ") = true, want false after terminal";
        } else {
          ADD_FAILURE() << "CommitAllowsStrategy(" << strategies[i].String() << ") = " << (got ? "true" : "false")
                        << ", want " << (r.want[i] ? "true" : "false");
        }
      }
    });
  }
}

}  // namespace tidelock
