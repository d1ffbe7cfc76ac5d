// The response head while a batch is at the sink: another thread stages a
// start, replays the attempt, or the sink's own thread calls back into the
// boundary. The client gets at most one head, never after body, and a start
// whose staging answered success is not lost.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/boundary_terminals.h"
#include "tests/support/hooked_sink.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/commit_boundary_internal.h"
#include "tidelock/context.h"
#include "tidelock/terminal.h"

namespace tidelock {
namespace {

using testsupport::BegunBoundary;
using testsupport::HookedSink;
using testsupport::SinkGate;
using testsupport::SuccessTerminal;

constexpr const char* kEventsAtTheSink = "tidelock: response start refused while a release is at the sink";

ResponseStart startWithStatus(int64_t status) { return NewResponseStart("ch", status, std::nullopt, testNow).value; }

// The sink accepts every start and logs it as 'S'.
void logStarts(HookedSink& sink, std::string& order) {
  sink.beforeStart = [&order](const ResponseStart&) -> Result<CommitState> {
    order += 'S';
    return {CommitState::kStreamOpen, {}};
  };
}

// What the sink's own thread does from inside a sink call.
struct NestedCall {
  const char* name;
  std::function<void(CommitBoundary&, const char* attempt)> call;
};

const std::vector<NestedCall>& nestedCalls() {
  static const std::vector<NestedCall> calls = {
      {"nested release",
       [](CommitBoundary& b, const char* attempt) {
         (void)b.ReleaseSafe(Context::Background(), attempt, testEvents("nested"));
       }},
      {"nested success terminal",
       [](CommitBoundary& b, const char* attempt) {
         (void)b.CommitTerminal(Context::Background(), attempt, SuccessTerminal());
       }},
  };
  return calls;
}

// The batch's start is at the sink when another thread tries to replay the
// attempt and stages another start: neither goes through while the first
// may reach the client. The sink accepts the first start, and then its own
// thread calls into the boundary: that call must not send a second start.
TEST(CommitBoundaryHead, NoSecondHeadWhileTheFirstIsAtTheSink) {
  for (const NestedCall& nested : nestedCalls()) {
    SCOPED_TRACE(nested.name);
    auto sink = std::make_shared<HookedSink>();
    auto boundary = NewCommitBoundary(sink);
    SinkGate atStart;
    int starts = 0;
    sink->beforeStart = [&](const ResponseStart&) -> Result<CommitState> {
      if (++starts == 1) atStart.EnterAndWait();
      return {CommitState::kStreamOpen, {}};
    };
    bool calledBack = false;
    sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      if (!calledBack) {
        calledBack = true;
        nested.call(*boundary, "a1");
      }
      return {CommitState::kStreamOpen, {}};
    };
    ASSERT_FALSE(boundary->BeginAttempt("a1"));
    ASSERT_FALSE(boundary->StageResponseStart("a1", startWithStatus(200)));

    std::thread releaser([&] { (void)boundary->ReleaseSafe(Context::Background(), "a1", testEvents("x", 2)); });
    atStart.WaitEntered();
    EXPECT_TRUE(boundary->ReplaceUncommittedAttempt("a1", "a2") == ErrBoundaryAttemptChangeAtSink);
    Error staged = boundary->StageResponseStart("a2", startWithStatus(201));
    atStart.Open();
    releaser.join();

    EXPECT_EQ(staged.Message(), "tidelock: response start already staged");
    ASSERT_TRUE(calledBack);
    EXPECT_EQ(sink->ResponseStartCount(), 1) << "the client got two heads";
  }
}

// A batch with no head is at the sink when another thread stages a start:
// before the sink has accepted an event, or once it has (the stream is open
// then). A call from inside the sink must not send the start after the body.
TEST(CommitBoundaryHead, NoHeadAfterTheBody) {
  struct Row {
    const char* name;
    int heldEvent;  // the event the sink holds while the start is staged
    const char* refusal;
  };
  const Row rows[] = {
      {"first event at the sink", 1, kEventsAtTheSink},
      {"second event at the sink", 2, "tidelock: commit boundary not in uncommitted state"},
  };
  for (const Row& r : rows) {
    for (const NestedCall& nested : nestedCalls()) {
      SCOPED_TRACE(std::string(r.name) + ", " + nested.name);
      BegunBoundary s(false);
      std::string order;  // 'S' a start, 'E' an event, as they reach the sink
      logStarts(*s.sink, order);
      SinkGate atHeld;
      int releases = 0;
      s.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
        order += 'E';
        ++releases;
        if (releases == r.heldEvent) atHeld.EnterAndWait();
        if (releases == 3) nested.call(*s.boundary, "a1");
        return {CommitState::kStreamOpen, {}};
      };

      std::thread releaser([&] { (void)s.boundary->ReleaseSafe(Context::Background(), "a1", testEvents("body", 3)); });
      atHeld.WaitEntered();
      Error staged = s.boundary->StageResponseStart("a1", testStart());
      atHeld.Open();
      releaser.join();

      EXPECT_EQ(staged.Message(), r.refusal);
      EXPECT_EQ(order.find('S'), std::string::npos) << "the sink got " << order;
    }
  }
}

// A batch with no start is at the sink when a start is staged, directly or
// by a host that replays (its attempt change refused until the batch has
// returned); the sink refuses the batch's only event, so nothing reached the
// client. Whatever staging answered, what the client gets next comes after
// exactly one head.
TEST(CommitBoundaryHead, NoStagedHeadLostToABatchThatSentNothing) {
  struct Row {
    const char* name;
    bool replay;       // replaces a1 with a2 before staging
    bool releaseNext;  // else a success terminal is what the client gets next
  };
  const Row rows[] = {
      {"stage, then release", false, true},
      {"stage, then success terminal", false, false},
      {"replay and stage, then release", true, true},
      {"replay and stage, then success terminal", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Context ctx = Context::Background();
    BegunBoundary s(false);
    std::string order;
    logStarts(*s.sink, order);
    SinkGate atRelease;
    bool refused = false;
    s.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      order += 'E';
      if (refused) return {CommitState::kStreamOpen, {}};
      refused = true;
      atRelease.EnterAndWait();
      return {CommitState(), Error::New("test: refused")};
    };

    Result<ReleaseProgress> batch;
    std::thread releaser([&] { batch = s.boundary->ReleaseSafe(ctx, "a1", testEvents("x")); });
    atRelease.WaitEntered();
    const char* attempt = r.replay ? "a2" : "a1";
    if (r.replay) {
      EXPECT_TRUE(s.boundary->ReplaceUncommittedAttempt("a1", "a2") == ErrBoundaryAttemptChangeAtSink);
    }
    Error staged = s.boundary->StageResponseStart(attempt, testStart());
    atRelease.Open();
    releaser.join();
    ASSERT_EQ(batch.error.Message(), "test: refused");
    EXPECT_EQ(batch.value.ReleasedEvents(), 0);
    ASSERT_EQ(s.boundary->State(), CommitState::kTransportUncommitted);
    if (r.replay) {
      ASSERT_FALSE(s.boundary->ReplaceUncommittedAttempt("a1", "a2"));
      ASSERT_FALSE(s.boundary->BeginAttempt("a2"));
    }

    // Refused while the batch was at the sink; staged now, it goes.
    EXPECT_EQ(staged.Message(), kEventsAtTheSink);
    if (staged) {
      ASSERT_FALSE(s.boundary->StageResponseStart(attempt, testStart()));
    }
    if (r.releaseNext) {
      ASSERT_FALSE(s.boundary->ReleaseSafe(ctx, attempt, testEvents("x")).error);
      EXPECT_EQ(order, "ESE");
    } else {
      ASSERT_FALSE(s.boundary->CommitTerminal(ctx, attempt, SuccessTerminal()));
      EXPECT_EQ(order, "ES");
    }
    EXPECT_EQ(s.sink->ResponseStartCount(), 1) << "a staged head was lost";
  }
}

// From inside the sink's CommitResponseStart, the sink's own thread releases
// an event, which opens the stream; then the sink refuses the start. That
// start must not be staged again: it would follow the body.
TEST(CommitBoundaryHead, ARefusedStartStaysDroppedOnceANestedBatchOpenedTheStream) {
  struct Row {
    const char* name;
    size_t nestedEvents;  // one opens the stream as the batch ends, two before its last
  };
  for (const Row& r : {Row{"nested batch of one", 1}, Row{"nested batch of two", 2}}) {
    SCOPED_TRACE(r.name);
    Context ctx = Context::Background();
    BegunBoundary s(true);
    std::string order;  // 'S' a start, 'E' an event, as the sink accepts them
    bool calledBack = false;
    s.sink->beforeStart = [&](const ResponseStart&) -> Result<CommitState> {
      if (!calledBack) {
        calledBack = true;
        EXPECT_FALSE(s.boundary->ReleaseSafe(ctx, "a1", testEvents("nested", r.nestedEvents)).error);
        return {CommitState(), Error::New("test: start refused")};
      }
      order += 'S';
      return {CommitState::kStreamOpen, {}};
    };
    s.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      order += 'E';
      return {CommitState::kStreamOpen, {}};
    };

    Result<ReleaseProgress> batch = s.boundary->ReleaseSafe(ctx, "a1", testEvents("x"));
    ASSERT_TRUE(calledBack);
    EXPECT_EQ(batch.error.Message(), "test: start refused");
    EXPECT_EQ(batch.value.ReleasedEvents(), 0);
    EXPECT_EQ(s.boundary->State().String(), "stream_open");

    ASSERT_FALSE(s.boundary->ReleaseSafe(ctx, "a1", testEvents("x")).error);
    ASSERT_FALSE(s.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
    EXPECT_EQ(order, std::string(r.nestedEvents, 'E') + "E") << "a head after the body";
  }
}

// An outer batch with no head is at the sink; from inside it, the sink's own
// thread runs a batch that the sink refuses whole, and then stages a start.
// The outer batch's events may still reach the client, so the inner batch
// must leave the outer one's mark alone and the start must be refused.
TEST(CommitBoundaryHead, OnlyTheBatchThatMarkedTheBodyHeadlessClearsTheMark) {
  Context ctx = Context::Background();
  BegunBoundary s(false);
  std::string order;
  logStarts(*s.sink, order);
  bool calledBack = false;
  Result<ReleaseProgress> inner;
  Error staged;
  s.sink->beforeRelease = [&](const ReleaseEvent& e) -> Result<CommitState> {
    if (e.AsTextDelta().value == "inner") return {CommitState(), Error::New("test: inner refused")};
    if (!calledBack) {
      calledBack = true;
      inner = s.boundary->ReleaseSafe(ctx, "a1", testEvents("inner", 2));
      staged = s.boundary->StageResponseStart("a1", testStart());
    }
    order += 'E';
    return {CommitState::kStreamOpen, {}};
  };

  Result<ReleaseProgress> outer = s.boundary->ReleaseSafe(ctx, "a1", testEvents("outer", 2));
  ASSERT_TRUE(calledBack);
  EXPECT_EQ(inner.error.Message(), "test: inner refused");
  EXPECT_EQ(inner.value.ReleasedEvents(), 0);
  EXPECT_EQ(staged.Message(), kEventsAtTheSink);
  ASSERT_FALSE(outer.error) << outer.error.Message();
  EXPECT_EQ(outer.value.ReleasedEvents(), 2);

  ASSERT_FALSE(s.boundary->ReleaseSafe(ctx, "a1", testEvents("after")).error);
  ASSERT_FALSE(s.boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
  EXPECT_EQ(order, "EEE") << "a head after the body";
}

}  // namespace
}  // namespace tidelock
