// The stream releaser's promises: what the sink accepted is confirmed even
// when a later event is refused, a success terminal never hides content the
// client lacks, and host exceptions leave no lock held.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/hooked_sink.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/stream_release.h"
#include "tidelock/stream_release_fixtures_test.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::HookedSink;

// A releaser over a fresh tail (rolling window of evidenceRunes, buffer
// 1000) and a hooked sink, with attempt "a1" begun and a start staged.
struct HookedReleaser {
  releaserFixture base;
  std::shared_ptr<HookedSink> sink = std::make_shared<HookedSink>();
  std::shared_ptr<CommitBoundary> boundary = NewCommitBoundary(sink);
  std::shared_ptr<StreamReleaser> releaser;

  explicit HookedReleaser(int64_t evidenceRunes = 2, std::shared_ptr<AttemptCanceller> canceller = nullptr,
                          bool begin = true) {
    base = setupReleaser("ch", evidenceRunes, 1000);
    auto made = NewStreamReleaser(base.tail, boundary, canceller ? canceller : base.canceller);
    EXPECT_FALSE(made.error) << made.error.Message();
    releaser = made.value;
    if (begin) {
      EXPECT_FALSE(boundary->BeginAttempt("a1"));
      EXPECT_FALSE(boundary->StageResponseStart("a1", NewResponseStart("ch", 200, std::nullopt, releaserNow).value));
    }
  }

  // Appends one text delta per text; the epoch of the last signal that
  // made one ready.
  EvidenceEpoch Append(const std::vector<std::string>& texts) {
    EvidenceEpoch last;
    for (const std::string& text : texts) {
      AppendResult appended = base.tail->Append(NewTextDeltaEvent("ch", text, releaserNow).value);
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
  EXPECT_EQ(r.base.tail->CommittedCursor("ch"), 2);

  // The refused events stay pending and go out on the next release, once.
  auto again = r.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_EQ(again.value.ReleasedEvents(), 3);
  EXPECT_EQ(r.base.tail->CommittedCursor("ch"), 5);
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
    EXPECT_EQ(r.base.tail->CommittedCursor("ch"), c.wantProgress);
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
      AppendResult end = r.base.tail->Append(NewTerminalEvent("ch", releaserNow).value);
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
  AppendResult end = r.base.tail->Append(NewTerminalEvent("ch", releaserNow).value);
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
    EXPECT_EQ(codes, c.wantCodes);
    EXPECT_EQ(causes.back().RuleID(), c.wantRuleID);
    EXPECT_EQ(r.sink->terminals[0].ExternalDesc()->Code(), "internal_error");
  }
}

}  // namespace
}  // namespace tidelock
