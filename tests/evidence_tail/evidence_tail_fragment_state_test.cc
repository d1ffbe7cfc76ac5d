// A completed tool call stays completed while any of its fragments is still
// pending: the safe prefix of a later completion runs through them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/evidence_tail_test_util.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;
using testsupport::TailOf;

NormalizedEvent fragment(const std::string& toolCallID, const std::string& args) {
  auto [event, err] = NewToolCallFragmentEvent("tool", toolCallID, "lookup", args, kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return event;
}

std::vector<std::string> argsOf(const PreparedRelease& prepared) {
  std::vector<std::string> out;
  for (const ReleaseEvent& e : prepared.ReleaseEvents()) out.push_back(e.AsToolCallFragment().value.Arguments);
  return out;
}

// Tool call A's three fragments are completed and prepared; the sink takes
// only some of them. Then tool call B's fragment arrives and B completes:
// A's pending rest and B's fragment form the next safe prefix.
TEST(EvidenceTailFragmentState, APartlyConfirmedToolCallStaysCompletedWhileFragmentsArePending) {
  struct Row {
    int64_t confirmed;
    std::vector<std::string> next;  // what B's completion makes ready
  };
  const Row rows[] = {
      {1, {"a2", "a3", "b1"}},
      {2, {"a3", "b1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("confirmed " + std::to_string(r.confirmed) + " of 3");
    auto tail = TailOf(
        NewFilterHoldRequirementFragmentGate("tool", {EventKind::kToolCallFragment}, EventKind::kToolCallFragment));
    ASSERT_NE(tail, nullptr);
    for (const char* args : {"a1", "a2", "a3"}) {
      AppendResult appended = tail->Append(fragment("call-a", args));
      ASSERT_FALSE(appended.error) << appended.error.Message();
      ASSERT_EQ(appended.signal.String(), "none");
    }
    CompleteFragmentResult a = tail->CompleteFragment("tool", "call-a");
    ASSERT_FALSE(a.error) << a.error.Message();
    ASSERT_EQ(a.signal.String(), "trigger");
    auto [prepared, prepErr] = tail->PrepareRelease(a.epoch.ID());
    ASSERT_FALSE(prepErr) << prepErr.Message();
    ASSERT_EQ(argsOf(prepared), (std::vector<std::string>{"a1", "a2", "a3"}));
    ASSERT_FALSE(tail->ConfirmRelease(prepared.Token(), ReleaseConfirmation{.ReleasedEvents = r.confirmed}));
    ASSERT_EQ(tail->CommittedCursor("tool"), r.confirmed);

    AppendResult b1 = tail->Append(fragment("call-b", "b1"));
    ASSERT_FALSE(b1.error) << b1.error.Message();
    CompleteFragmentResult b = tail->CompleteFragment("tool", "call-b");
    ASSERT_FALSE(b.error) << b.error.Message();
    EXPECT_TRUE(b.completed);
    ASSERT_EQ(b.signal.String(), "trigger") << "A's pending fragments ended the safe prefix";
    EXPECT_TRUE(b.epoch.Triggered());
    EXPECT_EQ(b.epoch.Reason(), "fragment_completion_safe_prefix");
    auto [next, nextErr] = tail->PrepareRelease(b.epoch.ID());
    ASSERT_FALSE(nextErr) << nextErr.Message();
    EXPECT_EQ(argsOf(next), r.next);
  }
}

}  // namespace
}  // namespace tidelock
