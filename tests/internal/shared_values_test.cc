// Events, batches and resolved filters share their fields between copies and
// remember a passed check. Neither may show through: a copy keeps what it
// held when another is changed, and a changed value is checked afresh.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/events.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/contract_fixtures_test.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;
using testsupport::TextEvent;

using internal::TestPeer;

TEST(SharedValues, ChangingOneCopyLeavesTheOthers) {
  const NormalizedEvent original = TextEvent("assistant", "hello");
  NormalizedEvent copy = original;
  TestPeer::Rep(copy).textDelta = "changed";
  EXPECT_EQ(original.AsTextDelta().value, "hello");
  EXPECT_EQ(copy.AsTextDelta().value, "changed");

  // A default value shares one empty set of fields; writing to it gives it its own.
  NormalizedEvent empty;
  const NormalizedEvent otherEmpty;
  TestPeer::Rep(empty).channel = "assistant";
  EXPECT_EQ(otherEmpty.Channel(), "");
  EXPECT_EQ(NormalizedEvent().Channel(), "");
}

TEST(SharedValues, ACheckThatPassedIsRedoneAfterAChange) {
  struct Case {
    const char* name;
    void (*breakIt)(TestPeer::RepOf<NormalizedEvent>&);
    const char* want;
  };
  const Case cases[] = {
      {"channel", [](TestPeer::RepOf<NormalizedEvent>& r) { r.channel.clear(); },
       "tidelock: normalized event channel is required"},
      {"payload", [](TestPeer::RepOf<NormalizedEvent>& r) { r.textDelta.clear(); },
       "tidelock: text delta event requires content"},
      {"foreign field", [](TestPeer::RepOf<NormalizedEvent>& r) { r.status = 200; },
       "tidelock: text delta event must not have response start status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizedEvent event = TextEvent("assistant", "hello");
    const NormalizedEvent kept = event;
    ASSERT_FALSE(event.Validate());
    c.breakIt(TestPeer::Rep(event));
    EXPECT_EQ(event.Validate().Message(), c.want);
    EXPECT_FALSE(kept.Validate());
    // A refusal is not remembered: mending the value makes it pass again.
    TestPeer::Rep(event) = TestPeer::Rep(kept);
    EXPECT_FALSE(event.Validate());
  }
}

TEST(SharedValues, AForgedBatchIsCheckedAndItsCopiesStayApart) {
  auto [batch, err] = NewEvidenceBatch({TextEvent("assistant", "a")}, {{"assistant", {TextEvent("assistant", "a")}}},
                                       {}, std::nullopt, false, CommitState::kTransportUncommitted, kFixedInstant);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(batch.Validate());
  EvidenceBatch forged = batch;
  TestPeer::Rep(forged).capturedAt = Instant{};
  EXPECT_EQ(forged.Validate().Message(), "tidelock: evidence batch captured timestamp is required");
  EXPECT_FALSE(batch.Validate());
  EXPECT_EQ(batch.Events().size(), 1u);
}

TEST(SharedValues, DecisionsAndOutcomesAreCheckedAfterAChange) {
  const std::optional<FilterDecision> decision = buildValidDecision();
  ASSERT_TRUE(decision.has_value());
  auto [outcome, err] = NewFilterOutcomeEvaluated(*decision);
  ASSERT_FALSE(err) << err.Message();

  // A decision changed after it was checked is refused, by itself and inside a new outcome.
  FilterDecision changed = *decision;
  TestPeer::Rep(changed).ruleID = StableToken();
  EXPECT_EQ(changed.Validate().Message(), "tidelock: ruleID stable token is required");
  EXPECT_TRUE(NewFilterOutcomeEvaluated(changed).error);
  EXPECT_FALSE(decision->Validate());
  EXPECT_FALSE(outcome.Validate());

  // The outcome's own decision, changed through the outcome.
  FilterOutcome forged = outcome;
  TestPeer::Rep(*TestPeer::Rep(forged).decision).ruleID = StableToken();
  EXPECT_EQ(forged.Validate().Message(), "tidelock: ruleID stable token is required");
  EXPECT_FALSE(outcome.Validate());

  // The outcomes every epoch shares stay what they are when a copy is changed.
  FilterOutcome deferred = NewFilterOutcomeDeferredByRequirement();
  TestPeer::Rep(deferred).kind = FilterOutcomeKind::kEvaluated;
  EXPECT_EQ(NewFilterOutcomeDeferredByRequirement().Kind(), FilterOutcomeKind::kDeferredByRequirement);
  EXPECT_FALSE(NewFilterOutcomeDeferredByRequirement().Validate());
  EXPECT_EQ(NewFilterOutcomeNotApplicableForEpoch().Kind(), FilterOutcomeKind::kNotApplicableForEpoch);
}

TEST(SharedValues, CopiesAreReadAndCheckedFromManyThreads) {
  std::vector<NormalizedEvent> events;
  for (int i = 0; i < 16; ++i) events.push_back(TextEvent("assistant", "chunk " + std::to_string(i)));
  // A plain variable: the threads' lambda captures the batch.
  auto made = NewEvidenceBatch(events, {{"assistant", events}}, {{"assistant", events}}, std::nullopt, false,
                               CommitState::kStreamOpen, kFixedInstant);
  ASSERT_FALSE(made.error) << made.error.Message();
  const EvidenceBatch batch = made.value;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const EvidenceBatch mine = batch;
        if (mine.Validate()) failures.fetch_add(1);
        NormalizedEvent own = mine.Events()[static_cast<size_t>((t + round) % 16)];
        if (own.Validate()) failures.fetch_add(1);
        TestPeer::Rep(own).textDelta = "thread " + std::to_string(t);
        if (own.AsTextDelta().value != "thread " + std::to_string(t)) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(batch.Events()[static_cast<size_t>(i)].AsTextDelta().value, "chunk " + std::to_string(i));
}

}  // namespace
}  // namespace tidelock
