// The tail resolves a channel once for a run of appends on it; appends that
// hop between channels, and appends after a reset, must each still land on
// their own channel's state.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;

// Every event shares this instant.
constexpr Instant kAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

// Channel "a" reaches its threshold at 4 characters and "b" at 6. Any other channel, such as "c",
// has no binding. The errors are only reported, so a failing setup still returns whatever tail it
// got.
std::shared_ptr<EvidenceTail> TwoWindows() {
  auto a = NewFilterHoldRequirementRolling("a", {EventKind::kTextDelta}, 4);
  auto b = NewFilterHoldRequirementRolling("b", {EventKind::kTextDelta}, 6);
  auto fa = NewFilterHoldBinding("fa", a.value, true);
  auto fb = NewFilterHoldBinding("fb", b.value, true);
  auto plan = NewEvidencePlan({fa.value, fb.value});
  EXPECT_FALSE(a.error || b.error || fa.error || fb.error || plan.error);
  return NewEvidenceTail(plan.value).value;
}

AppendResult Put(EvidenceTail& tail, const std::string& channel, const std::string& text) {
  AppendResult r = tail.Append(NewTextDeltaEvent(channel, text, kAt).value);
  EXPECT_FALSE(r.error) << r.error.Message();
  return r;
}

// A channel with no state counts as zero pending entries.
size_t Pending(const EvidenceTail& tail, const std::string& channel) {
  const auto& states = TestPeer::State(tail).channelState;
  auto it = states.find(channel);
  return it == states.end() ? 0 : it->second.pendingEntries.size();
}

TEST(EvidenceTailChannels, AppendsHoppingBetweenChannelsKeepTheirOwnState) {
  auto tail = TwoWindows();
  ASSERT_NE(tail, nullptr);
  struct Step {
    const char* channel;
    const char* text;
    EvidenceTailSignal want;
  };
  // Trace: "a" holds 2 characters, then 4, which reaches its threshold. "b" holds 3, then 6, which
  // reaches it, then 7, which answers kThreshold again. "c" answers kReady each time. The "c"
  // steps fall between each channel's appends, so state looked up for the previous channel must
  // not be reused.
  const Step steps[] = {
      {"a", "xy", EvidenceTailSignal::kNone},   {"c", "zz", EvidenceTailSignal::kReady},
      {"b", "xyz", EvidenceTailSignal::kNone},  {"a", "xy", EvidenceTailSignal::kThreshold},
      {"c", "zz", EvidenceTailSignal::kReady},  {"b", "xyz", EvidenceTailSignal::kThreshold},
      {"b", "x", EvidenceTailSignal::kThreshold},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.channel) + " " + s.text);
    AppendResult r = Put(*tail, s.channel, s.text);
    EXPECT_EQ(r.signal.String(), s.want.String());
    if (s.want == EvidenceTailSignal::kThreshold) {
      EXPECT_EQ(r.epoch.Channel(), s.channel);
    }
  }
  // Events that reach a threshold stay pending, so "a" holds 2 entries and "b" holds 3.
  EXPECT_EQ(Pending(*tail, "a"), 2u);
  EXPECT_EQ(Pending(*tail, "b"), 3u);
  // A channel with no binding never gets a state.
  EXPECT_EQ(TestPeer::State(*tail).channelState.count("c"), 0u);

  // A reset drops the states; the next append on the same channel builds a new one.
  tail->ResetForReplace();
  // After the reset, "b" counts from zero, so 3 characters fall below its 6.
  EXPECT_EQ(Put(*tail, "b", "xyz").signal.String(), EvidenceTailSignal::kNone.String());
  EXPECT_EQ(Pending(*tail, "b"), 1u);
  EXPECT_EQ(Pending(*tail, "a"), 0u);
  // Four characters alone reach the threshold of 4 for "a", so the old entries are gone here too.
  EXPECT_EQ(Put(*tail, "a", "wxyz").signal.String(), EvidenceTailSignal::kThreshold.String());
  EXPECT_EQ(Pending(*tail, "a"), 1u);
}

}  // namespace
}  // namespace tidelock
