// The tail resolves a channel once for a run of appends on it; appends that
// hop between channels, and appends after a reset, must each still land on
// their own channel's state.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;

using internal::TestPeer;

std::shared_ptr<EvidenceTail> twoWindows() {
  auto a = NewFilterHoldRequirementRolling("a", {EventKind::kTextDelta}, 4);
  auto b = NewFilterHoldRequirementRolling("b", {EventKind::kTextDelta}, 6);
  auto fa = NewFilterHoldBinding("fa", a.value, true);
  auto fb = NewFilterHoldBinding("fb", b.value, true);
  auto plan = NewEvidencePlan({fa.value, fb.value});
  EXPECT_FALSE(a.error || b.error || fa.error || fb.error || plan.error);
  return NewEvidenceTail(plan.value).value;
}

AppendResult put(EvidenceTail& tail, const std::string& channel, const std::string& text) {
  AppendResult r = tail.Append(NewTextDeltaEvent(channel, text, kFixedInstant).value);
  EXPECT_FALSE(r.error) << r.error.Message();
  return r;
}

size_t pending(const EvidenceTail& tail, const std::string& channel) {
  const auto& states = TestPeer::State(tail).channelState;
  auto it = states.find(channel);
  return it == states.end() ? 0 : it->second.pendingEntries.size();
}

TEST(EvidenceTailChannels, AppendsHoppingBetweenChannelsKeepTheirOwnState) {
  auto tail = twoWindows();
  ASSERT_NE(tail, nullptr);
  struct Step {
    const char* channel;
    const char* text;
    EvidenceTailSignal want;
  };
  const Step steps[] = {
      {"a", "xy", EvidenceTailSignal::kNone},     {"c", "zz", EvidenceTailSignal::kReady},
      {"b", "xyz", EvidenceTailSignal::kNone},    {"a", "xy", EvidenceTailSignal::kThreshold},
      {"c", "zz", EvidenceTailSignal::kReady},    {"b", "xyz", EvidenceTailSignal::kThreshold},
      {"b", "x", EvidenceTailSignal::kThreshold},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.channel) + " " + s.text);
    AppendResult r = put(*tail, s.channel, s.text);
    EXPECT_EQ(r.signal.String(), s.want.String());
    if (s.want == EvidenceTailSignal::kThreshold) {
      EXPECT_EQ(r.epoch.Channel(), s.channel);
    }
  }
  EXPECT_EQ(pending(*tail, "a"), 2u);
  EXPECT_EQ(pending(*tail, "b"), 3u);
  EXPECT_EQ(TestPeer::State(*tail).channelState.count("c"), 0u);

  // A reset drops the states; the next append on the same channel builds a new one.
  tail->ResetForReplace();
  EXPECT_EQ(put(*tail, "b", "xyz").signal.String(), EvidenceTailSignal::kNone.String());
  EXPECT_EQ(pending(*tail, "b"), 1u);
  EXPECT_EQ(pending(*tail, "a"), 0u);
  EXPECT_EQ(put(*tail, "a", "wxyz").signal.String(), EvidenceTailSignal::kThreshold.String());
  EXPECT_EQ(pending(*tail, "a"), 1u);
}

// The tail also remembers what the plan says of the kind last appended on a
// channel. Kinds that alternate on one channel, and one kind on channels that
// treat it differently, must each get their own answer.
TEST(EvidenceTailChannels, AlternatingKindsEachGetTheirPlansAnswer) {
  auto held = NewFilterHoldRequirementRolling("a", {EventKind::kTextDelta}, 100);
  // Merged into the first window, which holds only text: reasoning is observed.
  auto observed = NewFilterHoldRequirementRolling("a", {EventKind::kTextDelta, EventKind::kReasoningDelta}, 100);
  auto other = NewFilterHoldRequirementRolling("b", {EventKind::kReasoningDelta}, 100);
  auto fh = NewFilterHoldBinding("held", held.value, true);
  auto fo = NewFilterHoldBinding("observer", observed.value, true);
  auto fb = NewFilterHoldBinding("other", other.value, true);
  auto plan = NewEvidencePlan({fh.value, fo.value, fb.value});
  ASSERT_FALSE(held.error || observed.error || other.error || fh.error || fo.error || fb.error || plan.error);
  auto tail = NewEvidenceTail(plan.value).value;
  ASSERT_NE(tail, nullptr);

  const auto text = [](const std::string& ch) { return NewTextDeltaEvent(ch, "t", kFixedInstant).value; };
  const auto reasoning = [](const std::string& ch) { return NewReasoningDeltaEvent(ch, "r", kFixedInstant).value; };
  const auto tool = [](const std::string& ch) {
    return NewToolCallFragmentEvent(ch, "id", "fn", "{}", kFixedInstant).value;
  };
  struct Step {
    NormalizedEvent event;
    const char* reason;  // "" when the event is held
  };
  const Step steps[] = {
      {text("a"), ""},
      {reasoning("a"), "observe_only_pass_through"},
      {tool("a"), "event_not_subscribed"},
      {text("a"), ""},
      {text("a"), ""},
      {text("b"), "event_not_subscribed"},
      {reasoning("b"), ""},
      {reasoning("a"), "observe_only_pass_through"},
      {text("a"), ""},
  };
  size_t heldOnA = 0, heldOnB = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(std::to_string(i) + ": " + s.event.Channel() + " " + s.event.Kind().String());
    AppendResult r = tail->Append(s.event);
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.epoch.Reason(), s.reason);
    if (std::string(s.reason).empty()) ++(s.event.Channel() == "a" ? heldOnA : heldOnB);
    EXPECT_EQ(pending(*tail, "a"), heldOnA);
    EXPECT_EQ(pending(*tail, "b"), heldOnB);
  }
}

}  // namespace
}  // namespace tidelock
