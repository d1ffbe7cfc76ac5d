// The stream releaser's promises: what the sink accepted is confirmed even
// when a later event is refused, a success terminal never hides content the
// client lacks, a refusal to prepare comes back as the tail gave it, a
// release still at the sink has opened the stream, one operation waits for
// another that is at the sink, and host exceptions leave no lock held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/hooked_sink.h"
#include "tests/support/replay_probe.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/evidence_tail_internal.h"
#include "tidelock/stream_release.h"
#include "tidelock/stream_release_fixtures_test.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::HookedSink;
using testsupport::ReplayProbe;
using testsupport::SinkGate;
using namespace std::chrono_literals;

// A tail with a blocking rolling window of evidenceRunes (text and reasoning
// deltas, buffer 1000) on each channel.
std::shared_ptr<EvidenceTail> rollingTail(const std::vector<std::string>& channels, int64_t evidenceRunes) {
  std::vector<FilterHoldBinding> bindings;
  for (const std::string& channel : channels) {
    auto [req, reqErr] = NewFilterHoldRequirementRollingWithMaxBuffer(
        channel, {EventKind::kTextDelta, EventKind::kReasoningDelta}, evidenceRunes, 1000);
    EXPECT_FALSE(reqErr) << reqErr.Message();
    auto [binding, bindingErr] = NewFilterHoldBinding("f." + channel, req, true);
    EXPECT_FALSE(bindingErr) << bindingErr.Message();
    bindings.push_back(binding);
  }
  auto [plan, planErr] = NewEvidencePlan(bindings);
  EXPECT_FALSE(planErr) << planErr.Message();
  auto [tail, tailErr] = NewEvidenceTail(plan);
  EXPECT_FALSE(tailErr) << tailErr.Message();
  return tail;
}

// A releaser over a fresh tail (rollingTail of evidenceRunes on the
// channels) and a hooked sink, with attempt "a1" begun and a start staged.
struct HookedReleaser {
  std::shared_ptr<EvidenceTail> tail;
  std::shared_ptr<HookedSink> sink = std::make_shared<HookedSink>();
  std::shared_ptr<CommitBoundary> boundary = NewCommitBoundary(sink);
  std::shared_ptr<StreamReleaser> releaser;

  explicit HookedReleaser(int64_t evidenceRunes = 2, std::shared_ptr<AttemptCanceller> canceller = nullptr,
                          bool begin = true, const std::vector<std::string>& channels = {"ch"}) {
    tail = rollingTail(channels, evidenceRunes);
    auto made = NewStreamReleaser(tail, boundary, canceller ? canceller : std::make_shared<testCanceller>());
    EXPECT_FALSE(made.error) << made.error.Message();
    releaser = made.value;
    if (begin) {
      EXPECT_FALSE(boundary->BeginAttempt("a1"));
      EXPECT_FALSE(boundary->StageResponseStart("a1", NewResponseStart("ch", 200, std::nullopt, releaserNow).value));
    }
  }

  // Appends one text delta per text; the epoch of the last signal that
  // made one ready.
  EvidenceEpoch Append(const std::vector<std::string>& texts, std::string_view channel = "ch") {
    EvidenceEpoch last;
    for (const std::string& text : texts) {
      AppendResult appended = tail->Append(NewTextDeltaEvent(channel, text, releaserNow).value);
      EXPECT_FALSE(appended.error) << appended.error.Message();
      if (appended.epoch.Triggered()) last = appended.epoch;
    }
    return last;
  }

  // Refuses the count-th Release call (from 1) once.
  void RefuseRelease(int count) {
    auto calls = std::make_shared<int>(0);
    sink->beforeRelease = [calls, count](const ReleaseEvent&) -> Result<CommitState> {
      if (++*calls == count) return {CommitState(), Error::New("test: refused")};
      return {CommitState::kStreamOpen, {}};
    };
  }

  // From now on every sink call is counted and accepted.
  std::shared_ptr<std::atomic<int>> CountSinkCalls() {
    auto calls = std::make_shared<std::atomic<int>>(0);
    sink->beforeStart = [calls](const ResponseStart&) -> Result<CommitState> {
      ++*calls;
      return {CommitState::kStreamOpen, {}};
    };
    sink->beforeRelease = [calls](const ReleaseEvent&) -> Result<CommitState> {
      ++*calls;
      return {CommitState::kStreamOpen, {}};
    };
    sink->beforeTerminal = [calls]() -> Result<CommitState> {
      ++*calls;
      return {CommitState::kTerminalCommitted, {}};
    };
    return calls;
  }

  std::vector<std::string> Delivered() {
    std::vector<std::string> texts;
    for (const ReleaseEvent& event : sink->releases) texts.push_back(event.AsTextDelta().value);
    return texts;
  }
};

const std::vector<std::string> kChunks = {"c0", "c1", "c2", "c3", "c4"};

TEST(StreamReleaseFaults, AcceptedEventsAreConfirmedBeforeARefusal) {
  Context ctx = Context::Background();
  HookedReleaser r;
  EvidenceEpoch epoch = r.Append(kChunks);
  r.RefuseRelease(3);

  auto [progress, err] = r.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
  EXPECT_EQ(err.Message(), "test: refused");
  EXPECT_EQ(progress.ReleasedEvents(), 2);
  EXPECT_EQ(r.tail->CommittedCursor("ch"), 2);

  // The refused events stay pending and go out on the next release, once.
  auto again = r.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_EQ(again.value.ReleasedEvents(), 3);
  EXPECT_EQ(r.tail->CommittedCursor("ch"), 5);
  EXPECT_EQ(r.Delivered(), kChunks);
}

TEST(StreamReleaseFaults, SuccessTerminalIsNotCommittedOverUnreleasedContent) {
  Context ctx = Context::Background();
  struct Row {
    const char* name;
    int refuseInTerminal;   // the Release call refused during the terminal's release; 0 for none
    bool outstandingToken;  // a refused ReleaseEpoch left the epoch's token outstanding
    int64_t wantProgress;
    std::string wantError;
  };
  const Row rows[] = {
      {"sink refuses an event", 2, false, 1, "test: refused"},
      {"channel holds another token", 0, true, 0, ""},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    HookedReleaser r;
    EvidenceEpoch epoch = r.Append({"c0", "c1", "c2"});
    if (c.outstandingToken) {
      r.RefuseRelease(1);
      EXPECT_EQ(r.releaser->ReleaseEpoch(ctx, "a1", epoch.ID()).value.ReleasedEvents(), 0);
      r.sink->beforeRelease = nullptr;
    } else {
      r.RefuseRelease(c.refuseInTerminal);
    }
    auto [progress, err] = r.releaser->ReleaseTerminalEpoch(ctx, "a1", epoch.ID(), createSuccessTerminalResult("ch"));
    ASSERT_TRUE(err) << "a success terminal was committed over content the client never got";
    if (!c.wantError.empty()) {
      EXPECT_EQ(err.Message(), c.wantError);
    } else {
      EXPECT_NE(err.Message().find("already has prepared token"), std::string::npos) << err.Message();
    }
    EXPECT_EQ(progress.ReleasedEvents(), c.wantProgress);
    EXPECT_EQ(r.tail->CommittedCursor("ch"), c.wantProgress);
    EXPECT_EQ(r.sink->TerminalCount(), 0);
    EXPECT_NE(r.boundary->State(), CommitState::kTerminalCommitted);

    // The host then ends the stream with an error terminal.
    auto failed = r.releaser->FailPending(ctx, "a1", createErrorTerminalResult("ch"));
    EXPECT_FALSE(failed.error) << failed.error.Message();
    ASSERT_EQ(r.sink->TerminalCount(), 1);
    EXPECT_TRUE(r.sink->terminals[0].Error());
  }
}

TEST(StreamReleaseFaults, SuccessTerminalWithNothingLeftIsCommitted) {
  Context ctx = Context::Background();
  // An unknown epoch, and the stream-end epoch of a channel with nothing held.
  for (bool unknown : {true, false}) {
    SCOPED_TRACE(unknown ? "unknown epoch" : "empty stream end");
    HookedReleaser r;
    uint64_t epochID = 999;
    if (!unknown) {
      AppendResult end = r.tail->Append(NewTerminalEvent("ch", releaserNow).value);
      ASSERT_FALSE(end.error) << end.error.Message();
      epochID = end.epoch.ID();
    }
    auto [progress, err] = r.releaser->ReleaseTerminalEpoch(ctx, "a1", epochID, createSuccessTerminalResult("ch"));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(progress.ReleasedEvents(), 0);
    EXPECT_EQ(r.sink->TerminalCount(), 1);
    EXPECT_EQ(r.sink->ResponseStartCount(), 1);
  }
}

TEST(StreamReleaseFaults, StreamEndRemainderIsReleasedBeforeTheSuccessTerminal) {
  Context ctx = Context::Background();
  HookedReleaser r(/*evidenceRunes=*/40);
  EXPECT_EQ(r.Append({"c0", "c1", "c2"}).ID(), 0u) << "below the threshold nothing is ready";
  AppendResult end = r.tail->Append(NewTerminalEvent("ch", releaserNow).value);
  ASSERT_FALSE(end.error) << end.error.Message();
  ASSERT_TRUE(end.epoch.Triggered());

  auto [progress, err] = r.releaser->ReleaseTerminalEpoch(ctx, "a1", end.epoch.ID(), createSuccessTerminalResult("ch"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(progress.ReleasedEvents(), 3);
  EXPECT_EQ(r.Delivered(), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(r.sink->TerminalCount(), 1);
}

struct ThrowingCanceller : AttemptCanceller {
  Error CancelAttempt(const Context&, std::string_view) override { throw std::runtime_error("canceller broke"); }
};

TEST(StreamReleaseFaults, HostExceptionsLeaveNoLockHeld) {
  Context ctx = Context::Background();
  HookedReleaser r(2, std::make_shared<ThrowingCanceller>());
  EvidenceEpoch epoch = r.Append({"c0", "c1"});
  r.sink->beforeRelease = [](const ReleaseEvent&) -> Result<CommitState> { throw std::runtime_error("sink broke"); };
  auto [progress, err] = r.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
  EXPECT_EQ(err.Message(), "tidelock: release sink Release threw an exception");
  EXPECT_EQ(progress.ReleasedEvents(), 0);

  // A throwing canceller counts as a failed cancellation.
  auto failed = r.releaser->FailPending(ctx, "a1", createErrorTerminalResult("ch"));
  ASSERT_FALSE(failed.error) << failed.error.Message();
  ASSERT_EQ(r.sink->TerminalCount(), 1);
  std::vector<FailureCause> causes = r.sink->terminals[0].FailureCauses().All();
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].Code(), "attempt_cancel_failed");

  // Both locks are free again: the next operation answers.
  EXPECT_EQ(r.releaser->FailPending(ctx, "a1", createErrorTerminalResult("ch")).error, ErrBoundaryAlreadyTerminal);
}

TEST(StreamReleaseFaults, CancelFailureCauseKeepsTheNewestFour) {
  Context ctx = Context::Background();
  std::vector<FailureCause> four;
  for (const char* code : {"code0", "code1", "code2", "code3"}) {
    four.push_back(NewFailureCause("stage", code, "", "", "").value);
  }
  auto desc = NewExternalDescriptor("generic", "internal_error", "error", "").value;
  TerminalResult result = NewErrorTerminalResult("ch", desc, NewFailureCauseChain(four).value, releaserNow).value;

  struct Row {
    const char* attempt;
    std::vector<std::string> wantCodes;
    std::string wantRuleID;  // of the newest cause
  };
  const Row rows[] = {
      {"a1", {"code1", "code2", "code3", "attempt_cancel_failed"}, "a1"},
      // An attempt id that is no stable token adds no cause.
      {"Attempt 1", {"code0", "code1", "code2", "code3"}, ""},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.attempt);
    auto canceller = std::make_shared<testCanceller>();
    canceller->cancelErr = Error::New("test: cancel failed");
    HookedReleaser r(2, canceller, /*begin=*/false);
    auto failed = r.releaser->FailPending(ctx, c.attempt, result);
    ASSERT_FALSE(failed.error) << failed.error.Message();
    ASSERT_EQ(r.sink->TerminalCount(), 1);
    std::vector<std::string> codes;
    std::vector<FailureCause> causes = r.sink->terminals[0].FailureCauses().All();
    for (const FailureCause& cause : causes) codes.push_back(cause.Code());
    ASSERT_EQ(codes, c.wantCodes);
    EXPECT_EQ(causes.back().RuleID(), c.wantRuleID);
    ASSERT_TRUE(r.sink->terminals[0].ExternalDesc().has_value());
    EXPECT_EQ(r.sink->terminals[0].ExternalDesc()->Code(), "internal_error");
  }
}

// ReleaseEpoch returns the tail's refusal to prepare as it is, with progress
// 0 and no sink call: the host tells an epoch with nothing left to send (a
// consumed one) from a channel blocked by an outstanding token (until a
// recovery transition) by that text alone.
TEST(StreamReleaseFaults, ReleaseEpochReturnsTheTailsRefusalUnchanged) {
  Context ctx = Context::Background();
  for (bool consumed : {true, false}) {
    SCOPED_TRACE(consumed ? "consumed epoch" : "channel holds a token");
    HookedReleaser r;
    EvidenceEpoch first = r.Append({"c0", "c1"});
    ASSERT_NE(first.ID(), 0u);
    uint64_t asked = first.ID();
    std::string want;
    if (consumed) {
      auto released = r.releaser->ReleaseEpoch(ctx, "a1", first.ID());
      ASSERT_FALSE(released.error) << released.error.Message();
      want = "tidelock: prepare release epoch " + std::to_string(asked) + " already consumed or invalidated";
    } else {
      // The sink refuses the first event: the token stays outstanding, and a
      // later epoch of the channel cannot be prepared.
      r.RefuseRelease(1);
      ASSERT_EQ(r.releaser->ReleaseEpoch(ctx, "a1", first.ID()).error.Message(), "test: refused");
      asked = r.Append({"c2"}).ID();
      ASSERT_NE(asked, 0u);
      want = "tidelock: prepare release channel ch already has prepared token prepared-" + std::to_string(first.ID()) +
             "-2-1";
    }
    std::shared_ptr<std::atomic<int>> calls = r.CountSinkCalls();

    auto [progress, err] = r.releaser->ReleaseEpoch(ctx, "a1", asked);
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(Is(err, internal::ErrNothingToRelease), consumed) << "the tail's error, not a new one";
    // A refused preparation changes nothing, so the tail answers the same again.
    EXPECT_EQ(r.tail->PrepareRelease(asked).error.Message(), want);
    EXPECT_EQ(progress.ReleasedEvents(), 0);
    EXPECT_EQ(calls->load(), 0) << "the sink was called for an epoch that could not be prepared";
  }
}

// Every releaser operation runs whole under the releaser's lock, the sink's
// calls included. While one thread's ReleaseEpoch is held at the sink,
// another thread's ReleaseTerminalEpoch waits for it, then releases what its
// epoch still holds and commits the one terminal after it. Without the lock
// the terminal meets the release half done: on the held channel it finds the
// release's token outstanding and returns that refusal at once, with no
// terminal committed; on another channel it prepares and confirms on the tail
// while the held release does, which ThreadSanitizer reports.
// ReleaseEpoch holds the releaser's lock while the sink, having accepted the
// start and the first event, holds the second. What the boundary answers then,
// to another thread and from inside the sink, is what it answers once the
// release has returned: the stream is open, and no replay can begin.
TEST(StreamReleaseFaults, AReleaseStillAtTheSinkHasOpenedTheStream) {
  struct Answers {
    CommitState state;
    bool exactReplay = true;
    bool continuationRepair = false;
  };
  const auto ask = [](const CommitBoundary& b) {
    return Answers{b.State(), b.CommitAllowsStrategy(RecoveryStrategy::kExactReplay),
                   b.CommitAllowsStrategy(RecoveryStrategy::kContinuationRepair)};
  };
  Context ctx = Context::Background();
  HookedReleaser r;
  EvidenceEpoch epoch = r.Append(kChunks);
  SinkGate atSecond;
  Answers inside;
  int releases = 0;
  r.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
    if (++releases == 1) return {CommitState::kStreamOpen, {}};
    inside = ask(*r.boundary);
    atSecond.EnterAndWait();
    return {CommitState(), Error::New("test: refused")};
  };

  std::future<Result<ReleaseProgress>> release =
      std::async(std::launch::async, [&] { return r.releaser->ReleaseEpoch(ctx, "a1", epoch.ID()); });
  atSecond.WaitEntered();
  const Answers outside = ask(*r.boundary);
  atSecond.Open();
  auto [progress, err] = release.get();
  ASSERT_EQ(err.Message(), "test: refused");
  EXPECT_EQ(progress.ReleasedEvents(), 1);

  for (const auto& [who, a] : {std::pair{"another thread", outside}, std::pair{"inside the sink", inside}}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(a.state.String(), "stream_open");
    EXPECT_FALSE(a.exactReplay) << "exact replay allowed after the client had body";
    EXPECT_TRUE(a.continuationRepair);
  }
  // The releaser may still drop the attempt and reset the tail, but no new
  // attempt begins on an open stream.
  EXPECT_FALSE(r.releaser->ReplaceUncommittedAttempt(ctx, "a1", "a2"));
  EXPECT_EQ(r.boundary->BeginAttempt("a2"), ErrBoundaryUncommitted);
  EXPECT_EQ(r.Delivered(), std::vector<std::string>{"c0"});
}

// ReleaseEpoch has the first event at the sink when another thread asks the
// boundary whether it may replay, drops the attempt and begins its own; a
// host told yes would later release the replay through the releaser. The
// sink may have put c0 on the wire already, so none of that may succeed.
TEST(StreamReleaseFaults, NoReplayBeginsWhileAReleaseEpochIsAtTheSink) {
  Context ctx = Context::Background();
  HookedReleaser r;
  EvidenceEpoch epoch = r.Append(kChunks);
  SinkGate atFirst;
  bool held = false;
  r.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
    if (!held) {
      held = true;
      atFirst.EnterAndWait();
    }
    return {CommitState::kStreamOpen, {}};
  };

  std::future<Result<ReleaseProgress>> release =
      std::async(std::launch::async, [&] { return r.releaser->ReleaseEpoch(ctx, "a1", epoch.ID()); });
  atFirst.WaitEntered();
  const ReplayProbe probe = ReplayProbe::Take(*r.boundary);
  atFirst.Open();
  auto [progress, err] = release.get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(progress.ReleasedEvents(), static_cast<int64_t>(kChunks.size()));

  EXPECT_FALSE(probe.exactReplay) << "exact replay allowed while ReleaseEpoch was at the sink";
  EXPECT_EQ(probe.replaced.Message(), "tidelock: attempt change refused while a release is at the sink");
  EXPECT_TRUE(probe.begun) << "an attempt began while ReleaseEpoch was at the sink";
  if (probe.Replays()) {
    // The replay's provider stream, released through the releaser.
    EvidenceEpoch again = r.Append(kChunks);
    (void)r.releaser->ReleaseEpoch(ctx, "a2", again.ID());
  }
  EXPECT_EQ(r.Delivered(), kChunks) << "the client got the body twice";
  EXPECT_EQ(r.boundary->CurrentAttempt(), "a1");
}

// A host's own ReleaseSafe on the boundary is at the sink when the releaser
// is asked to replace: the boundary's refusal comes back and the tail keeps
// what it holds, so its epoch still goes out afterwards.
TEST(StreamReleaseFaults, TheReleasersReplaceIsRefusedWhileADirectReleaseIsAtTheSink) {
  Context ctx = Context::Background();
  HookedReleaser r;
  EvidenceEpoch epoch = r.Append(kChunks);
  SinkGate atDirect;
  r.sink->beforeRelease = [&](const ReleaseEvent& event) -> Result<CommitState> {
    if (event.AsTextDelta().value == "direct") atDirect.EnterAndWait();
    return {CommitState::kStreamOpen, {}};
  };
  std::future<Result<ReleaseProgress>> direct = std::async(std::launch::async, [&] {
    return r.boundary->ReleaseSafe(ctx, "a1", {NewReleaseTextDeltaEvent("ch", "direct", releaserNow).value});
  });
  atDirect.WaitEntered();
  const Error replaced = r.releaser->ReplaceUncommittedAttempt(ctx, "a1", "a2");
  atDirect.Open();
  ASSERT_FALSE(direct.get().error);

  EXPECT_EQ(replaced.Message(), "tidelock: attempt change refused while a release is at the sink");
  auto [progress, err] = r.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
  ASSERT_FALSE(err) << "the tail was reset: " << err.Message();
  EXPECT_EQ(progress.ReleasedEvents(), static_cast<int64_t>(kChunks.size()));
}

TEST(StreamReleaseFaults, TerminalEpochWaitsForAReleaseHeldAtTheSink) {
  Context ctx = Context::Background();
  for (const char* channel : {"ch", "ch2"}) {
    SCOPED_TRACE(std::string("terminal epoch on ") + channel);
    HookedReleaser r(/*evidenceRunes=*/4, nullptr, true, {"ch", "ch2"});
    EvidenceEpoch held = r.Append({"a0", "a1"});
    ASSERT_NE(held.ID(), 0u);
    r.Append({"b0", "b1"}, channel);
    AppendResult end = r.tail->Append(NewTerminalEvent(channel, releaserNow).value);
    ASSERT_FALSE(end.error) << end.error.Message();
    ASSERT_TRUE(end.epoch.Triggered());

    // What reaches the sink, in order; the held release stops at its first event.
    std::mutex mu;
    std::vector<std::string> sent;
    auto note = [&](const std::string& what) {
      std::lock_guard<std::mutex> lock(mu);
      sent.push_back(what);
    };
    SinkGate gate;
    r.sink->beforeStart = [&](const ResponseStart&) -> Result<CommitState> {
      note("start");
      return {CommitState::kStreamOpen, {}};
    };
    r.sink->beforeRelease = [&](const ReleaseEvent& event) -> Result<CommitState> {
      const std::string text = event.AsTextDelta().value;
      if (text == "a0") gate.EnterAndWait();
      note(event.Channel() + ":" + text);
      return {CommitState::kStreamOpen, {}};
    };
    r.sink->beforeTerminal = [&]() -> Result<CommitState> {
      note("terminal");
      return {CommitState::kTerminalCommitted, {}};
    };

    std::atomic<bool> opened{false};
    std::atomic<bool> returnedWhileHeld{false};
    std::future<Result<ReleaseProgress>> release;
    std::future<Result<ReleaseProgress>> terminal;
    // Declared after the futures, so that it opens the gate before they wait.
    struct OpenAtExit {
      SinkGate& gate;
      ~OpenAtExit() { gate.Open(); }
    } openAtExit{gate};

    release = std::async(std::launch::async, [&] { return r.releaser->ReleaseEpoch(ctx, "a1", held.ID()); });
    {
      std::unique_lock<std::mutex> lock(gate.mu);
      ASSERT_TRUE(gate.cv.wait_for(lock, 10s, [&] { return gate.entered; })) << "ReleaseEpoch never reached the sink";
    }
    terminal = std::async(std::launch::async, [&] {
      Result<ReleaseProgress> out =
          r.releaser->ReleaseTerminalEpoch(ctx, "a1", end.epoch.ID(), createSuccessTerminalResult(channel));
      returnedWhileHeld = !opened.load();
      return out;
    });
    // Time for an unlocked terminal to run into the held release.
    EXPECT_EQ(terminal.wait_for(200ms), std::future_status::timeout)
        << "ReleaseTerminalEpoch returned while ReleaseEpoch was at the sink";
    opened = true;
    gate.Open();
    ASSERT_EQ(release.wait_for(10s), std::future_status::ready) << "ReleaseEpoch did not return";
    ASSERT_EQ(terminal.wait_for(10s), std::future_status::ready) << "ReleaseTerminalEpoch did not return";

    auto [released, releaseErr] = release.get();
    EXPECT_FALSE(releaseErr) << releaseErr.Message();
    EXPECT_EQ(released.ReleasedEvents(), 2);
    auto [ended, endErr] = terminal.get();
    EXPECT_FALSE(endErr) << endErr.Message();
    EXPECT_EQ(ended.ReleasedEvents(), 2);
    EXPECT_FALSE(returnedWhileHeld) << "ReleaseTerminalEpoch returned before the held release was let go";
    const std::string other = std::string(channel) + ":";
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(sent, (std::vector<std::string>{"start", "ch:a0", "ch:a1", other + "b0", other + "b1", "terminal"}));
    EXPECT_EQ(r.boundary->State().String(), "terminal_committed");
  }
}

}  // namespace
}  // namespace tidelock
