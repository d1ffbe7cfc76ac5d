// The tail builds the release form of each held event itself; every field
// must come out as the release constructors would give it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/test_peer_test.h"
#include "tests/evidence_tail_test_util.h"

namespace tidelock {
namespace {

using internal::TestPeer;

// The extra 1234 ms makes any timestamp copied with less than millisecond precision differ.
constexpr Instant kAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::milliseconds{1234};

using testutil::TailOf;

// Compares the raw fields through TestPeer, so fields that don't belong to the event's kind must
// also equal what the constructor sets. Its ASSERT ends only this helper, not the test.
void ExpectSame(const ReleaseEvent& got, const Result<ReleaseEvent>& want) {
  ASSERT_FALSE(want.error) << want.error.Message();
  const ReleaseEvent::Rep& g = TestPeer::Rep(got);
  const ReleaseEvent::Rep& w = TestPeer::Rep(want.value);
  EXPECT_EQ(g.kind.String(), w.kind.String());
  EXPECT_EQ(g.channel, w.channel);
  EXPECT_EQ(g.timestamp, w.timestamp);
  EXPECT_EQ(g.textDelta, w.textDelta);
  EXPECT_EQ(g.reasoningDelta, w.reasoningDelta);
  EXPECT_EQ(g.toolCallID, w.toolCallID);
  EXPECT_EQ(g.toolCallName, w.toolCallName);
  EXPECT_EQ(g.toolCallArgs, w.toolCallArgs);
  EXPECT_FALSE(got.Validate()) << got.Validate().Message();
}

// With a threshold of 1, each append reaches it. Preparing the second epoch yields both held
// entries, in the order they were appended. The non-ASCII channel and texts check that bytes are
// copied whole.
TEST(EvidenceTailReleaseForm, DeltasMatchTheReleaseConstructors) {
  auto tail =
      TailOf(NewFilterHoldRequirementRolling("chan-δ", {EventKind::kTextDelta, EventKind::kReasoningDelta}, 1));
  ASSERT_NE(tail, nullptr);
  AppendResult first = tail->Append(NewTextDeltaEvent("chan-δ", "héllo", kAt).value);
  ASSERT_FALSE(first.error) << first.error.Message();
  // A distinct timestamp for the second event makes a swap between the two events show.
  const Instant later = kAt + std::chrono::seconds{1};
  AppendResult second = tail->Append(NewReasoningDeltaEvent("chan-δ", "thinking…", later).value);
  ASSERT_FALSE(second.error) << second.error.Message();
  auto [prepared, err] = tail->PrepareRelease(second.epoch.ID());
  ASSERT_FALSE(err) << err.Message();
  const std::vector<ReleaseEvent> events = prepared.ReleaseEvents();
  ASSERT_EQ(events.size(), 2u);
  ExpectSame(events[0], NewReleaseTextDeltaEvent("chan-δ", "héllo", kAt));
  ExpectSame(events[1], NewReleaseReasoningDeltaEvent("chan-δ", "thinking…", later));
}

TEST(EvidenceTailReleaseForm, ToolCallFragmentMatchesTheReleaseConstructor) {
  auto tail = TailOf(
      NewFilterHoldRequirementFragmentGate("tool", {EventKind::kToolCallFragment}, EventKind::kToolCallFragment));
  ASSERT_NE(tail, nullptr);
  AppendResult appended = tail->Append(NewToolCallFragmentEvent("tool", "call-1", "lookup", "{\"q\":1}", kAt).value);
  ASSERT_FALSE(appended.error) << appended.error.Message();
  // Completing call-1 is what opens the fragment gate and gives the epoch that gets prepared.
  CompleteFragmentResult done = tail->CompleteFragment("tool", "call-1");
  ASSERT_FALSE(done.error) << done.error.Message();
  ASSERT_TRUE(done.completed);
  auto [prepared, err] = tail->PrepareRelease(done.epoch.ID());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(prepared.ReleaseEvents().size(), 1u);
  ExpectSame(prepared.ReleaseEvents()[0],
             NewReleaseToolCallFragmentEvent("tool", "call-1", "lookup", "{\"q\":1}", kAt));
}

}  // namespace
}  // namespace tidelock
