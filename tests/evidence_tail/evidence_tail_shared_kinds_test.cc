// A kind that the channel's holding binding subscribes is held, whatever
// else names it: an observe-only binding, a binding of mode "none", or an
// earlier demotion. Only a weaker blocking binding's extra kinds pass
// unheld. The plan's kind lists stay as they always were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using testsupport::kFixedInstant;

// Both names are references to the library's kinds, so comparisons against them below use the same
// objects the events carry.
const EventKind& kText = EventKind::kTextDelta;
const EventKind& kReasoning = EventKind::kReasoningDelta;

// With a rolling threshold of 5, the five-character text "hello" reaches it in a single append,
// while "hm" stays below it.
Result<FilterHoldRequirement> window(const std::vector<EventKind>& kinds) {
  return NewFilterHoldRequirementRolling("ch", kinds, 5);
}
// Events this gate holds are released when a terminal event arrives, which Append answers with
// kTrigger and the reason "configured_trigger".
Result<FilterHoldRequirement> gate(const std::vector<EventKind>& kinds) {
  return NewFilterHoldRequirementTerminalGate("ch", kinds, EventKind::kTerminal);
}
// A requirement of mode none; in the row that uses it, the plan's blocking list still comes from
// the window alone.
Result<FilterHoldRequirement> none(const std::vector<EventKind>& kinds) {
  return NewFilterHoldRequirementNone("ch", kinds);
}

NormalizedEvent text(const std::string& s) { return NewTextDeltaEvent("ch", s, kFixedInstant).value; }
NormalizedEvent reasoning(const std::string& s) { return NewReasoningDeltaEvent("ch", s, kFixedInstant).value; }
NormalizedEvent terminal() { return NewTerminalEvent("ch", kFixedInstant).value; }

// Returns one string per released event, whatever its kind, so a snapshot compares as a plain
// list.
std::string payload(const ReleaseEvent& e) {
  return e.Kind() == kReasoning ? e.AsReasoningDelta().value : e.AsTextDelta().value;
}

// Kinds are compared as their string names, so a mismatch prints readable kinds and the order of
// the plan's lists is checked too.
std::vector<std::string> names(const std::vector<EventKind>& kinds) {
  std::vector<std::string> out;
  for (const EventKind& k : kinds) out.push_back(k.String());
  return out;
}

// A channel with no state yet counts as zero pending entries.
size_t pending(const EvidenceTail& tail) {
  const auto& states = TestPeer::State(tail).channelState;
  auto it = states.find("ch");
  return it == states.end() ? 0 : it->second.pendingEntries.size();
}

// The requirement is kept as a Result and checked inside the loop, so a bad row reports its
// binding id. When blocks is false, the binding is observe-only.
struct Binding {
  const char* id;
  Result<FilterHoldRequirement> req;
  bool blocks;
};

// A held event and a pass-through both answer kNone; only the empty reason marks the held one.
struct Step {
  NormalizedEvent event;
  EvidenceTailSignal signal;
  const char* reason;                 // "" for an event the tail holds
  std::vector<std::string> snapshot;  // of a ready epoch: the texts it releases
};

struct Row {
  const char* name;
  std::vector<Binding> bindings;
  std::vector<Step> steps;
  // The plan's lists, as compilation has always made them.
  std::vector<EventKind> blockingKinds;
  std::vector<EventKind> observeKinds;
};

TEST(EvidenceTailSharedKinds, HoldingBindingsKindsAreHeldWhateverElseNamesThem) {
  // Held steps expect kNone too; the reason field is what tells them apart from pass-throughs.
  const EvidenceTailSignal& held = EvidenceTailSignal::kNone;
  // The expected lists do not follow binding order: row one lists reasoning before text, although
  // its shadow window names text first. In row one, "hm" passes unheld because the blocking window
  // subscribes only text, and "hello" then reaches the threshold with one pending entry.
  const Row rows[] = {
      {"blocking window, then an observe-only window on the same kind",
       {{"block", window({kText}), true}, {"shadow", window({kText, kReasoning}), false}},
       {{reasoning("hm"), EvidenceTailSignal::kNone, "event_not_subscribed", {}},
        {text("hello"), EvidenceTailSignal::kThreshold, "rolling_threshold_reached", {"hello"}}},
       {kText},
       {kReasoning, kText}},
      {"observe-only window, then a blocking window on the same kind",
       {{"shadow", window({kText, kReasoning}), false}, {"block", window({kText}), true}},
       {{reasoning("hm"), EvidenceTailSignal::kNone, "event_not_subscribed", {}},
        {text("hello"), EvidenceTailSignal::kThreshold, "rolling_threshold_reached", {"hello"}}},
       {kText},
       {kReasoning, kText}},
      {"a binding of mode none on the blocking window's kind",
       {{"audit", none({kText}), true}, {"block", window({kText}), true}},
       {{text("hello"), EvidenceTailSignal::kThreshold, "rolling_threshold_reached", {"hello"}}},
       {kText},
       {kText}},
      {"blocking terminal gate with an observe-only window",
       {{"gate", gate({kText, kReasoning}), true}, {"shadow", window({kText}), false}},
       {{text("hello"), held, "", {}},
        {reasoning("hm"), held, "", {}},
        {terminal(), EvidenceTailSignal::kTrigger, "configured_trigger", {"hello", "hm"}}},
       {kReasoning, kText},
       {kText}},
      {"a kind an earlier tie demoted, then subscribed by a stronger gate",
       {{"first", window({kReasoning}), true}, {"tie", window({kText}), true}, {"gate", gate({kText}), true}},
       {{text("hello"), held, "", {}},
        {reasoning("hm"), EvidenceTailSignal::kNone, "observe_only_pass_through", {}},
        {terminal(), EvidenceTailSignal::kTrigger, "configured_trigger", {"hello"}}},
       {kReasoning, kText},
       {kText, kReasoning}},
      // Demotion stays: the gate does not subscribe reasoning.
      {"a weaker window's extra kind under a stronger gate",
       {{"window", window({kText, kReasoning}), true}, {"gate", gate({kText}), true}},
       {{reasoning("hello"), EvidenceTailSignal::kNone, "observe_only_pass_through", {}},
        {text("hi"), held, "", {}},
        {terminal(), EvidenceTailSignal::kTrigger, "configured_trigger", {"hi"}}},
       {kReasoning, kText},
       {kReasoning}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<FilterHoldBinding> bindings;
    for (const Binding& b : row.bindings) {
      ASSERT_FALSE(b.req.error) << b.id << ": " << b.req.error.Message();
      auto [binding, err] = NewFilterHoldBinding(b.id, b.req.value, b.blocks);
      ASSERT_FALSE(err) << err.Message();
      bindings.push_back(binding);
    }
    auto [plan, perr] = NewEvidencePlan(bindings);
    ASSERT_FALSE(perr) << perr.Message();
    EXPECT_EQ(names(plan.BlockingKinds("ch")), names(row.blockingKinds));
    EXPECT_EQ(names(plan.ObserveKinds("ch")), names(row.observeKinds));
    auto [tail, terr] = NewEvidenceTail(plan);
    ASSERT_FALSE(terr) << terr.Message();

    // Counts the entries expected in the channel's pending list. A trigger step adds nothing: in
    // row four, pending stays at 2 once the terminal arrives.
    size_t heldSoFar = 0;
    for (const Step& s : row.steps) {
      SCOPED_TRACE(s.event.Kind().String());
      AppendResult r = tail->Append(s.event);
      ASSERT_FALSE(r.error) << r.error.Message();
      EXPECT_EQ(r.signal.String(), s.signal.String());
      EXPECT_EQ(r.epoch.Reason(), s.reason);
      // An empty expected reason means the tail held the event.
      const bool unanswered = std::string(s.reason).empty();
      if (unanswered) {
        EXPECT_EQ(r.epoch.ID(), 0u) << "a held event has no epoch";
      }
      // The event that reaches a threshold is held too, and in its epoch.
      if (unanswered || s.signal == EvidenceTailSignal::kThreshold) ++heldSoFar;
      // Checked before any PrepareRelease, so this counts only what the appends themselves left
      // pending.
      EXPECT_EQ(pending(*tail), heldSoFar);
      // Only triggered epochs are prepared, so the empty snapshot of a pass-through step is never
      // compared.
      if (!r.epoch.Triggered()) continue;
      auto [prepared, err] = tail->PrepareRelease(r.epoch.ID());
      ASSERT_FALSE(err) << err.Message();
      std::vector<std::string> sent;
      for (const ReleaseEvent& e : prepared.ReleaseEvents()) sent.push_back(payload(e));
      EXPECT_EQ(sent, s.snapshot);
    }
  }
}

}  // namespace
}  // namespace tidelock
