// The tail builds the release form of each held event itself; every field
// must come out as the release constructors would give it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/evidence_tail_test_util.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;

// Milliseconds too, so that a copied timestamp is seen whole.
constexpr Instant kAt = testsupport::kFixedInstant + std::chrono::milliseconds{1234};

using testsupport::TailOf;

void expectSame(const ReleaseEvent& got, const Result<ReleaseEvent>& want) {
  ASSERT_FALSE(want.error) << want.error.Message();
  // The tail's release form shares the held event's fields; its accessors
  // must read them as an event of its own would.
  EXPECT_EQ(got.Kind().String(), want.value.Kind().String());
  EXPECT_EQ(got.Channel(), want.value.Channel());
  EXPECT_EQ(got.Timestamp(), want.value.Timestamp());
  EXPECT_EQ(got.AsTextDelta().value, want.value.AsTextDelta().value);
  EXPECT_EQ(got.AsTextDelta().error.Message(), want.value.AsTextDelta().error.Message());
  EXPECT_EQ(got.AsReasoningDelta().value, want.value.AsReasoningDelta().value);
  EXPECT_EQ(got.AsReasoningDelta().error.Message(), want.value.AsReasoningDelta().error.Message());
  EXPECT_EQ(got.AsToolCallFragment().value, want.value.AsToolCallFragment().value);
  EXPECT_EQ(got.AsToolCallFragment().error.Message(), want.value.AsToolCallFragment().error.Message());
  // Written through, a copy takes fields of its own: the same ones.
  ReleaseEvent gotCopy = got;
  ReleaseEvent wantCopy = want.value;
  const TestPeer::RepOf<ReleaseEvent>& g = TestPeer::Rep(gotCopy);
  const TestPeer::RepOf<ReleaseEvent>& w = TestPeer::Rep(wantCopy);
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

TEST(EvidenceTailReleaseForm, DeltasMatchTheReleaseConstructors) {
  auto tail = TailOf(NewFilterHoldRequirementRolling("chan-δ", {EventKind::kTextDelta, EventKind::kReasoningDelta}, 1));
  ASSERT_NE(tail, nullptr);
  AppendResult first = tail->Append(NewTextDeltaEvent("chan-δ", "héllo", kAt).value);
  ASSERT_FALSE(first.error) << first.error.Message();
  const Instant later = kAt + std::chrono::seconds{1};
  AppendResult second = tail->Append(NewReasoningDeltaEvent("chan-δ", "thinking…", later).value);
  ASSERT_FALSE(second.error) << second.error.Message();
  auto [prepared, err] = tail->PrepareRelease(second.epoch.ID());
  ASSERT_FALSE(err) << err.Message();
  const std::vector<ReleaseEvent> events = prepared.ReleaseEvents();
  ASSERT_EQ(events.size(), 2u);
  expectSame(events[0], NewReleaseTextDeltaEvent("chan-δ", "héllo", kAt));
  expectSame(events[1], NewReleaseReasoningDeltaEvent("chan-δ", "thinking…", later));
}

TEST(EvidenceTailReleaseForm, ToolCallFragmentMatchesTheReleaseConstructor) {
  auto tail = TailOf(
      NewFilterHoldRequirementFragmentGate("tool", {EventKind::kToolCallFragment}, EventKind::kToolCallFragment));
  ASSERT_NE(tail, nullptr);
  AppendResult appended = tail->Append(NewToolCallFragmentEvent("tool", "call-1", "lookup", "{\"q\":1}", kAt).value);
  ASSERT_FALSE(appended.error) << appended.error.Message();
  CompleteFragmentResult done = tail->CompleteFragment("tool", "call-1");
  ASSERT_FALSE(done.error) << done.error.Message();
  ASSERT_TRUE(done.completed);
  auto [prepared, err] = tail->PrepareRelease(done.epoch.ID());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(prepared.ReleaseEvents().size(), 1u);
  expectSame(prepared.ReleaseEvents()[0],
             NewReleaseToolCallFragmentEvent("tool", "call-1", "lookup", "{\"q\":1}", kAt));
}

// A prepared event is a copy of the held event's fields. Writing a copy of it
// must change neither, and the copies the boundary keeps (assigned over slots
// that held either a prepared or a constructed event) must read what they
// were assigned.
TEST(EvidenceTailReleaseForm, SharedFieldsNeverShowThrough) {
  auto tail = TailOf(NewFilterHoldRequirementRolling("ch", {EventKind::kTextDelta}, 1));
  ASSERT_NE(tail, nullptr);
  const NormalizedEvent held = NewTextDeltaEvent("ch", "held text", kAt).value;
  AppendResult appended = tail->Append(held);
  ASSERT_FALSE(appended.error) << appended.error.Message();
  auto [prepared, err] = tail->PrepareRelease(appended.epoch.ID());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(prepared.ReleaseEvents().size(), 1u);
  const ReleaseEvent released = prepared.ReleaseEvents()[0];

  ReleaseEvent written = released;
  TestPeer::Rep(written).textDelta = "written";
  EXPECT_EQ(written.AsTextDelta().value, "written");
  EXPECT_EQ(released.AsTextDelta().value, "held text");
  EXPECT_EQ(held.AsTextDelta().value, "held text");

  const ReleaseEvent own = NewReleaseTextDeltaEvent("other", "own text", kAt).value;
  struct Row {
    const char* name;
    ReleaseEvent slot;
    const ReleaseEvent* assigned;
    std::string channel;
    std::string text;
  };
  Row rows[] = {
      {"prepared over own", own, &released, "ch", "held text"},
      {"own over prepared", released, &own, "other", "own text"},
      {"own over own", own, &own, "other", "own text"},
      {"prepared over prepared", released, &released, "ch", "held text"},
      {"written over prepared", released, &written, "ch", "written"},
  };
  for (Row& row : rows) {
    row.slot = *row.assigned;
    EXPECT_EQ(row.slot.Channel(), row.channel) << row.name;
    EXPECT_EQ(row.slot.AsTextDelta().value, row.text) << row.name;
    EXPECT_FALSE(row.slot.Validate()) << row.name;
    ReleaseEvent moved = std::move(row.slot);
    EXPECT_EQ(moved.AsTextDelta().value, row.text) << row.name << ", moved";
  }
  // A prepared event assigned and then written keeps its text.
  ReleaseEvent fromPrepared = own;
  fromPrepared = released;
  TestPeer::Rep(fromPrepared).channel = "renamed";
  EXPECT_EQ(fromPrepared.Channel(), "renamed");
  EXPECT_EQ(fromPrepared.AsTextDelta().value, "held text");
  EXPECT_EQ(released.Channel(), "ch");
}

}  // namespace
}  // namespace tidelock
