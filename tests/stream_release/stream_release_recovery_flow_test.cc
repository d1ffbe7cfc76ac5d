// A host's recovery from a first event the sink refused, done the way the
// README tells it: replace through the releaser, begin the new attempt on
// the boundary and replay. The releaser's replace also resets the tail, so
// the old attempt's prepared release and pending events go with it; a
// replace through the boundary alone leaves them, and the replay blocked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/stream_release.h"
#include "tidelock/stream_release_fixtures_test.h"

namespace tidelock {
namespace {

// A window of 8 runes on "ch" ("one " and "two " fill it, "three" waits for
// the end), with attempt "a1" begun and a start staged.
releaserFixture begunReleaser(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  testing::ScopedTrace trace(file, line, "begunReleaser");
  releaserFixture f = setupReleaser("ch", 8, 100, file, line);
  EXPECT_FALSE(f.boundary->BeginAttempt("a1"));
  EXPECT_FALSE(f.boundary->StageResponseStart("a1", NewResponseStart("ch", 200, std::nullopt, releaserNow).value));
  return f;
}

AppendResult appendText(EvidenceTail& tail, std::string_view text) {
  AppendResult appended = tail.Append(NewTextDeltaEvent("ch", text, releaserNow).value);
  EXPECT_FALSE(appended.error) << appended.error.Message();
  return appended;
}

std::vector<std::string> deliveredTexts(testSink& sink) {
  std::vector<std::string> texts;
  for (const ReleaseEvent& event : sink.releases) texts.push_back(event.AsTextDelta().value);
  return texts;
}

TEST(StreamReleaseRecoveryFlow, AReplayAfterARefusedFirstEventReachesTheClientOnce) {
  Context ctx = Context::Background();
  releaserFixture f = begunReleaser();
  const auto append = [&](std::string_view text) { return appendText(*f.tail, text); };

  // The sink takes the head and refuses the epoch's first event.
  f.sink->failCount = 1;
  AppendResult first = append("one ");
  ASSERT_EQ(first.signal.String(), EvidenceTailSignal::kNone.String());
  first = append("two ");
  ASSERT_EQ(first.signal.String(), EvidenceTailSignal::kThreshold.String());
  auto [refused, refusedErr] = f.releaser->ReleaseEpoch(ctx, "a1", first.epoch.ID());
  ASSERT_EQ(refusedErr.Message(), "test: forced release failure");
  EXPECT_EQ(refused.ReleasedEvents(), 0);
  ASSERT_EQ(f.sink->responseStarts.size(), 1u);
  ASSERT_TRUE(f.sink->releases.empty());
  EXPECT_EQ(f.boundary->State(), CommitState::kTransportUncommitted);
  // The prepared release is still outstanding: the channel is blocked.
  AppendResult blocked = append("three");
  ASSERT_EQ(blocked.signal.String(), EvidenceTailSignal::kThreshold.String());
  EXPECT_NE(f.releaser->ReleaseEpoch(ctx, "a1", blocked.epoch.ID()).error.Message().find("already has prepared token"),
            std::string::npos);

  // The recovery: replace through the releaser, begin the new attempt, and
  // replay the provider's stream. The client already has its head.
  ASSERT_FALSE(f.releaser->ReplaceUncommittedAttempt(ctx, "a1", "a2"));
  ASSERT_FALSE(f.boundary->BeginAttempt("a2"));
  EXPECT_EQ(
      f.boundary->StageResponseStart("a2", NewResponseStart("ch", 200, std::nullopt, releaserNow).value).Message(),
      "tidelock: response start already committed");
  ASSERT_EQ(append("one ").signal.String(), EvidenceTailSignal::kNone.String());
  AppendResult replayed = append("two ");
  ASSERT_EQ(replayed.signal.String(), EvidenceTailSignal::kThreshold.String());
  auto [released, releaseErr] = f.releaser->ReleaseEpoch(ctx, "a2", replayed.epoch.ID());
  ASSERT_FALSE(releaseErr) << releaseErr.Message();
  EXPECT_EQ(released.ReleasedEvents(), 2);
  ASSERT_EQ(append("three").signal.String(), EvidenceTailSignal::kNone.String());
  AppendResult end = f.tail->Append(NewTerminalEvent("ch", releaserNow).value);
  ASSERT_FALSE(end.error) << end.error.Message();
  ASSERT_EQ(end.signal.String(), EvidenceTailSignal::kTrigger.String());
  auto [last, lastErr] = f.releaser->ReleaseTerminalEpoch(ctx, "a2", end.epoch.ID(), createSuccessTerminalResult("ch"));
  ASSERT_FALSE(lastErr) << lastErr.Message();
  EXPECT_EQ(last.ReleasedEvents(), 1);

  // One head, sent before any text; every text once, in order; one terminal.
  EXPECT_EQ(f.sink->responseStarts.size(), 1u);
  EXPECT_EQ(deliveredTexts(*f.sink), (std::vector<std::string>{"one ", "two ", "three"}));
  EXPECT_EQ(f.sink->terminals.size(), 1u);
  EXPECT_EQ(f.boundary->State(), CommitState::kTerminalCommitted);
}

// The same refused first event, with the attempt replaced once through the
// boundary alone and once through the releaser. The boundary knows no tail,
// so after its own replace the old prepared release stays outstanding and
// the replay's releases on that channel are refused, its success terminal
// too; nothing of either attempt reaches the client. The releaser's replace
// also resets the tail, and the replay goes out.
TEST(StreamReleaseRecoveryFlow, OnlyAReplaceThatResetsTheTailLetsTheReplayOut) {
  struct Row {
    const char* name;
    bool throughReleaser;
    const char* replayRefusal;  // a part of the refusal's text, or "" when none
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {"the boundary's replace", false, "already has prepared token", {}},
      {"the releaser's replace", true, "", {"one ", "two ", "three"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Context ctx = Context::Background();
    releaserFixture f = begunReleaser();
    const auto append = [&](std::string_view text) { return appendText(*f.tail, text).epoch; };
    f.sink->failCount = 1;
    (void)append("one ");
    const EvidenceEpoch refused = append("two ");
    ASSERT_EQ(f.releaser->ReleaseEpoch(ctx, "a1", refused.ID()).error.Message(), "test: forced release failure");

    if (row.throughReleaser) {
      ASSERT_FALSE(f.releaser->ReplaceUncommittedAttempt(ctx, "a1", "a2"));
    } else {
      ASSERT_FALSE(f.boundary->ReplaceUncommittedAttempt("a1", "a2"));
    }
    ASSERT_FALSE(f.boundary->BeginAttempt("a2"));
    (void)append("one ");
    const EvidenceEpoch first = append("two ");
    ASSERT_TRUE(first.Triggered());
    auto [progress, err] = f.releaser->ReleaseEpoch(ctx, "a2", first.ID());
    (void)append("three");
    AppendResult end = f.tail->Append(NewTerminalEvent("ch", releaserNow).value);
    ASSERT_FALSE(end.error) << end.error.Message();
    auto [last, lastErr] =
        f.releaser->ReleaseTerminalEpoch(ctx, "a2", end.epoch.ID(), createSuccessTerminalResult("ch"));

    EXPECT_EQ(deliveredTexts(*f.sink), row.texts);
    if (*row.replayRefusal == '\0') {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(progress.ReleasedEvents(), 2);
      EXPECT_FALSE(lastErr) << lastErr.Message();
      EXPECT_EQ(f.sink->terminals.size(), 1u);
      continue;
    }
    EXPECT_NE(err.Message().find(row.replayRefusal), std::string::npos) << "replay's first epoch: " << err.Message();
    EXPECT_EQ(progress.ReleasedEvents(), 0);
    EXPECT_NE(lastErr.Message().find(row.replayRefusal), std::string::npos)
        << "success terminal: " << lastErr.Message();
    EXPECT_TRUE(f.sink->terminals.empty()) << "a success terminal went out with the replay's body unsent";
  }
}

}  // namespace
}  // namespace tidelock
