// A terminal committed from one thread while another thread's release is at
// the sink: the sink's calls never overlap, the client gets one head at
// most, and the terminal is the last thing it gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

using testsupport::ErrorTerminal;
using testsupport::HookedSink;
using testsupport::SinkGate;
using testsupport::SuccessTerminal;
using testsupport::TerminalClaimed;

enum class Call { kStart, kRelease, kTerminal };

// Logs the calls in the order they enter, counts calls that enter while
// another is still inside, and can hold one chosen call at a gate.
struct SerialSink : ReleaseSink {
  // The call to hold: its kind and its number among calls of that kind, from 1.
  Call holdKind = Call::kStart;
  int holdNth = 0;
  SinkGate gate;
  bool refuseFirstStart = false;

  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int64_t> releasesEntered{0};

  std::mutex mu;
  std::vector<Call> entered;
  std::vector<int64_t> acceptedStarts;  // their statuses

  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart& start) override {
    const int nth = Enter(Call::kStart);
    Result<CommitState> answer{CommitState::kStreamOpen, {}};
    if (refuseFirstStart && nth == 1) {
      answer = {CommitState(), Error::New("test: start refused")};
    } else {
      std::lock_guard<std::mutex> lock(mu);
      acceptedStarts.push_back(start.Status());
    }
    inside.fetch_sub(1);
    return answer;
  }
  Result<CommitState> Release(const Context&, const ReleaseEvent&) override {
    releasesEntered.fetch_add(1);
    Enter(Call::kRelease);
    inside.fetch_sub(1);
    return {CommitState::kStreamOpen, {}};
  }
  Result<CommitState> CommitTerminal(const Context&, const TerminalResult&) override {
    Enter(Call::kTerminal);
    inside.fetch_sub(1);
    return {CommitState::kTerminalCommitted, {}};
  }

  std::vector<Call> Log() {
    std::lock_guard<std::mutex> lock(mu);
    return entered;
  }
  size_t AcceptedStarts() {
    std::lock_guard<std::mutex> lock(mu);
    return acceptedStarts.size();
  }

 private:
  int Enter(Call kind) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    int nth = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      entered.push_back(kind);
      nth = static_cast<int>(std::count(entered.begin(), entered.end(), kind));
    }
    if (kind == holdKind && nth == holdNth) gate.EnterAndWait();
    return nth;
  }
};

// The promises every round checks: no overlapping calls, one head at most,
// exactly one terminal and nothing after it; the batch's progress is what
// the sink was handed.
void expectOneOrderlyEnding(SerialSink& sink, const Result<ReleaseProgress>& released) {
  std::vector<Call> log = sink.Log();
  EXPECT_EQ(sink.overlaps.load(), 0) << "sink calls overlapped";
  EXPECT_LE(sink.AcceptedStarts(), 1u) << "the client got two heads";
  EXPECT_EQ(std::count(log.begin(), log.end(), Call::kTerminal), 1);
  EXPECT_TRUE(!log.empty() && log.back() == Call::kTerminal) << "a sink call began after the terminal";
  EXPECT_EQ(released.value.ReleasedEvents(), std::count(log.begin(), log.end(), Call::kRelease));
}

TEST(CommitBoundaryRaces, ATerminalWaitsForTheSinkCallInProgressAndEndsTheBatch) {
  struct Row {
    const char* name;
    Call holdKind;
    int holdNth;
    bool refuseStart;
    int64_t wantProgress;
    const char* stateWhileHeld;  // the sink has accepted an event before the held call
  };
  const Row rows[] = {
      {"start at the sink", Call::kStart, 1, false, 0, "transport_uncommitted"},
      {"first event at the sink", Call::kRelease, 1, false, 1, "transport_uncommitted"},
      {"third event at the sink", Call::kRelease, 3, false, 3, "stream_open"},
      {"refused start at the sink", Call::kStart, 1, true, 0, "transport_uncommitted"},
  };
  Context ctx = Context::Background();
  for (const Row& r : rows) {
    for (const TerminalResult& terminal : {SuccessTerminal(), ErrorTerminal()}) {
      SCOPED_TRACE(std::string(r.name) + (terminal.Success() ? ", success terminal" : ", error terminal"));
      auto sink = std::make_shared<SerialSink>();
      sink->holdKind = r.holdKind;
      sink->holdNth = r.holdNth;
      sink->refuseFirstStart = r.refuseStart;
      auto boundary = NewCommitBoundary(sink);
      ASSERT_FALSE(boundary->BeginAttempt("a1"));
      ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));

      Result<ReleaseProgress> released;
      std::thread releaser([&] { released = boundary->ReleaseSafe(ctx, "a1", testEvents("x", 200)); });
      sink->gate.WaitEntered();
      Error committed;
      std::thread committer([&] { committed = boundary->CommitTerminal(ctx, "a1", terminal); });
      ASSERT_TRUE(TerminalClaimed(*boundary));
      // Neither the sink at work nor the terminal waiting for it holds the
      // lock.
      EXPECT_EQ(boundary->State().String(), r.stateWhileHeld);
      EXPECT_EQ(boundary->CommitTerminal(ctx, "a1", SuccessTerminal()), ErrBoundaryAlreadyTerminal);
      sink->gate.Open();
      releaser.join();
      committer.join();

      EXPECT_FALSE(committed) << committed.Message();
      expectOneOrderlyEnding(*sink, released);
      EXPECT_EQ(released.value.ReleasedEvents(), r.wantProgress);
      if (r.refuseStart) {
        EXPECT_EQ(released.error.Message(), "test: start refused");
        // A refused head goes back to staged for a success ending to send;
        // an error ending never sends it.
        EXPECT_EQ(sink->AcceptedStarts(), terminal.Success() ? 1u : 0u);
      } else {
        EXPECT_EQ(released.error, ErrBoundaryAlreadyTerminal) << released.error.Message();
        EXPECT_EQ(sink->AcceptedStarts(), 1u);
      }
      EXPECT_EQ(boundary->State(), CommitState::kTerminalCommitted);
    }
  }
}

// The terminal is committed at every point of a 200-event batch in turn,
// from the moment the batch begins to after its last event.
TEST(CommitBoundaryRaces, ATerminalRacingALongBatchIsTheLastCall) {
  constexpr int kEvents = 200;
  constexpr int kRounds = 300;
  Context ctx = Context::Background();
  for (int round = 0; round < kRounds; ++round) {
    const bool ok = round % 2 == 0;
    const int64_t after = (round * 7) % (kEvents + 1);
    SCOPED_TRACE("round " + std::to_string(round));
    auto sink = std::make_shared<SerialSink>();
    auto boundary = NewCommitBoundary(sink);
    ASSERT_FALSE(boundary->BeginAttempt("a1"));
    ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));

    Result<ReleaseProgress> released;
    Error committed;
    std::thread releaser([&] { released = boundary->ReleaseSafe(ctx, "a1", testEvents("x", kEvents)); });
    std::thread committer([&] {
      while (sink->releasesEntered.load() < after) std::this_thread::yield();
      committed = boundary->CommitTerminal(ctx, "a1", ok ? SuccessTerminal() : ErrorTerminal());
    });
    releaser.join();
    committer.join();

    EXPECT_FALSE(committed) << committed.Message();
    expectOneOrderlyEnding(*sink, released);
    if (released.value.ReleasedEvents() < kEvents) {
      EXPECT_EQ(released.error, ErrBoundaryAlreadyTerminal) << released.error.Message();
    } else {
      EXPECT_FALSE(released.error) << released.error.Message();
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// From inside the sink's CommitResponseStart, the sink's own thread commits
// an error terminal, which drops the start at the sink; the sink refuses that
// terminal, so the stream goes on with no attempt current.
Error refusedErrorTerminalFromInsideTheSink(HookedSink& sink, CommitBoundary& boundary) {
  sink.beforeTerminal = [] { return Result<CommitState>{CommitState(), Error::New("test: terminal refused")}; };
  Error refused = boundary.CommitTerminal(Context::Background(), "a1", ErrorTerminal());
  sink.beforeTerminal = nullptr;
  return refused;
}

// What the client gets after the drop, with no attempt current and none
// begun (BeginAttempt drops whatever is staged): a start of status 201
// staged under "a2", then the text "y".
struct NextWithNoAttempt {
  Error staged;
  Error released;
  std::vector<int64_t> heads;  // the statuses of every head the client got, in order
};

NextWithNoAttempt stageAndReleaseWithNoAttempt(HookedSink& sink, CommitBoundary& boundary) {
  NextWithNoAttempt next;
  next.staged = boundary.StageResponseStart("a2", NewResponseStart("ch", 201, std::nullopt, testNow).value);
  next.released = boundary.ReleaseSafe(Context::Background(), "a2", testEvents("y")).error;
  std::lock_guard<std::mutex> lock(sink.mu);
  for (const ResponseStart& s : sink.responseStarts) next.heads.push_back(s.Status());
  return next;
}

// A head dropped while it is at the sink (by an error terminal from the
// sink's own thread, which the sink refuses) stays dropped when the sink
// refuses it too. While it is there, no other is staged and the attempt does
// not change; once the sink has refused it, a start staged with no attempt
// current goes ahead of the next release.
TEST(CommitBoundaryRaces, AStartDroppedWhileAtTheSinkDoesNotComeBack) {
  Context ctx = Context::Background();
  auto sink = std::make_shared<HookedSink>();
  auto boundary = NewCommitBoundary(sink);
  SinkGate gate;
  Error nestedTerminal;
  bool held = false;
  sink->beforeStart = [&](const ResponseStart&) -> Result<CommitState> {
    if (held) return {CommitState::kStreamOpen, {}};
    held = true;
    gate.EnterAndWait();
    nestedTerminal = refusedErrorTerminalFromInsideTheSink(*sink, *boundary);
    return {CommitState(), Error::New("test: start refused")};
  };
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));

  Result<ReleaseProgress> released;
  std::thread releaser([&] { released = boundary->ReleaseSafe(ctx, "a1", testEvents("x")); });
  gate.WaitEntered();
  EXPECT_EQ(boundary->StageResponseStart("a1", testStart()).Message(), "tidelock: response start already staged");
  EXPECT_TRUE(boundary->ReplaceUncommittedAttempt("a1", "a2") == ErrBoundaryAttemptChangeAtSink);
  gate.Open();
  releaser.join();
  EXPECT_EQ(released.error.Message(), "test: start refused");
  EXPECT_EQ(nestedTerminal.Message(), "test: terminal refused");
  ASSERT_EQ(boundary->CurrentAttempt(), "") << "the error terminal leaves no attempt";
  ASSERT_EQ(boundary->State(), CommitState::kTransportUncommitted);

  NextWithNoAttempt next = stageAndReleaseWithNoAttempt(*sink, *boundary);
  EXPECT_FALSE(next.staged) << next.staged.Message();
  EXPECT_FALSE(next.released) << next.released.Message();
  EXPECT_EQ(next.heads, std::vector<int64_t>{201}) << "the dropped head came back, or the text had none";
}

// The same drop, but the sink accepts the start and then refuses the first
// event: the stream is still uncommitted and no attempt is current, yet the
// client has its head, for good. No second head may be staged or sent.
TEST(CommitBoundaryRaces, AStartDroppedWhileAtTheSinkButAcceptedIsTheHead) {
  Context ctx = Context::Background();
  auto sink = std::make_shared<HookedSink>();
  auto boundary = NewCommitBoundary(sink);
  Error nestedTerminal;
  bool calledBack = false;
  sink->beforeStart = [&](const ResponseStart&) -> Result<CommitState> {
    if (!calledBack) {
      calledBack = true;
      nestedTerminal = refusedErrorTerminalFromInsideTheSink(*sink, *boundary);
    }
    return {CommitState::kStreamOpen, {}};
  };
  bool refused = false;
  sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
    if (refused) return {CommitState::kStreamOpen, {}};
    refused = true;
    return {CommitState(), Error::New("test: refused")};
  };
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));

  Result<ReleaseProgress> released = boundary->ReleaseSafe(ctx, "a1", testEvents("x"));
  ASSERT_TRUE(calledBack);
  EXPECT_EQ(nestedTerminal.Message(), "test: terminal refused");
  ASSERT_EQ(released.error.Message(), "test: refused");
  EXPECT_EQ(released.value.ReleasedEvents(), 0);
  ASSERT_EQ(boundary->CurrentAttempt(), "") << "the error terminal leaves no attempt";
  ASSERT_EQ(boundary->State(), CommitState::kTransportUncommitted);

  NextWithNoAttempt next = stageAndReleaseWithNoAttempt(*sink, *boundary);
  EXPECT_EQ(next.staged.Message(), "tidelock: response start already committed");
  EXPECT_FALSE(next.released) << next.released.Message();
  EXPECT_EQ(next.heads, std::vector<int64_t>{200}) << "the client got a second head";
}

// A head that reaches the client is its head for good, also when the event
// after it was refused and the host replays: the replay waits for the batch
// at the sink, and its attempt cannot stage a start then, nor afterwards,
// though the refused event left the stream uncommitted.
TEST(CommitBoundaryRaces, AStartAcceptedBeforeAReplayIsStillTheHead) {
  Context ctx = Context::Background();
  auto sink = std::make_shared<HookedSink>();
  SinkGate gate;
  sink->beforeStart = [&](const ResponseStart&) -> Result<CommitState> {
    gate.EnterAndWait();
    return {CommitState::kStreamOpen, {}};
  };
  sink->beforeRelease = [](const ReleaseEvent&) {
    return Result<CommitState>{CommitState(), Error::New("test: refused")};
  };
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));

  Result<ReleaseProgress> released;
  std::thread releaser([&] { released = boundary->ReleaseSafe(ctx, "a1", testEvents("x")); });
  gate.WaitEntered();
  EXPECT_TRUE(boundary->ReplaceUncommittedAttempt("a1", "a2") == ErrBoundaryAttemptChangeAtSink);
  EXPECT_EQ(boundary->StageResponseStart("a2", testStart()).Message(), "tidelock: response start already staged");
  gate.Open();
  releaser.join();
  ASSERT_EQ(released.error.Message(), "test: refused");
  ASSERT_EQ(boundary->State(), CommitState::kTransportUncommitted);

  sink->beforeStart = nullptr;
  sink->beforeRelease = nullptr;
  ASSERT_FALSE(boundary->ReplaceUncommittedAttempt("a1", "a2"));
  ASSERT_FALSE(boundary->BeginAttempt("a2"));
  EXPECT_EQ(boundary->StageResponseStart("a2", testStart()).Message(), "tidelock: response start already committed");
  auto again = boundary->ReleaseSafe(ctx, "a2", testEvents("y"));
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_EQ(sink->ResponseStartCount(), 1) << "the client got a second head";
}

}  // namespace
}  // namespace tidelock
