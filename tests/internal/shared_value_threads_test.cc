// Values whose fields are shared between copies, or that remember a passed
// check, as the coordinator's threads and a host's moves meet them: a bound
// filter is judged on several threads at once, and a moved-from value is the
// empty value, not one that still claims its check.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/evaluation.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/context.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/evaluation_fixtures_test.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/filter_contract.h"
#include "tidelock/filter_registry.h"
#include "tidelock/parallel_evaluation.h"

namespace tidelock {
namespace {

using testsupport::CountingArbiter;
using testsupport::HelloBatch;
using testsupport::kFixedInstant;
using testsupport::NewCoordinator;

using std::chrono::seconds;

constexpr int kRounds = 200;

// A registered filter that passes every batch; safe on any number of threads.
struct PassingFilter : Filter {
  explicit PassingFilter(std::string id) : id(std::move(id)), decision(newPassDecision(this->id)) {}
  bool Applies(const FilterContext&) const override { return true; }
  Result<FilterDecision> Evaluate(const Context&, const FilterContext&, const EvidenceBatch&) override {
    ++calls;
    return {decision, Error()};
  }
  FilterHoldRequirement HoldRequirement(const FilterContext&) const override {
    return NewFilterHoldRequirementNone("ch", {EventKind::kTextDelta}).value;
  }
  std::string ID() const override { return id; }

  const std::string id;
  const FilterDecision decision;
  std::atomic<int> calls{0};
};

// "f-1" resolved for a request, which holds it as a host would while its
// epochs are bound (ready and blocking) and judged.
struct Resolved {
  explicit Resolved(std::shared_ptr<PassingFilter> f) : filter(std::move(f)) {
    auto [reg, regErr] = NewFilterRegistration(filter, "cap", true, FilterEnforcement::kBlocking, seconds(5), 1);
    EXPECT_FALSE(regErr) << regErr.Message();
    auto [snap, snapErr] = NewFilterRegistrySnapshot("gen-1", {reg}, {});
    EXPECT_FALSE(snapErr) << snapErr.Message();
    auto [request, reqErr] = NewRequestFilterContext("gen-1", "attempt-1", "staging", "ep", "fam", "stream-1",
                                                     CommitState::kTransportUncommitted, false, false, "corr-1");
    EXPECT_FALSE(reqErr) << reqErr.Message();
    auto [requestSnap, beginErr] = snap.BeginRequest(request);
    EXPECT_FALSE(beginErr) << beginErr.Message();
    filters = requestSnap.ResolvedFilters();
    EXPECT_EQ(filters.size(), 1u);
  }

  EpochFilter Bind(uint64_t epoch) const {
    if (filters.empty()) return {};
    auto [bound, err] = filters.front().BindEpoch(epoch, true, true, true);
    EXPECT_FALSE(err) << err.Message();
    return bound;
  }

  std::shared_ptr<PassingFilter> filter;
  std::vector<ResolvedFilter> filters;
};

// One resolved filter, a coordinator and a batch; each round binds a new epoch.
class BoundFilterThreads : public testing::Test {
 protected:
  ~BoundFilterThreads() override { (void)coordinator->Close(); }

  std::shared_ptr<PassingFilter> filter = std::make_shared<PassingFilter>("f-1");
  const Resolved resolved{filter};
  std::shared_ptr<CountingArbiter> arbiter = std::make_shared<CountingArbiter>();
  std::shared_ptr<GateCoordinator> coordinator = NewCoordinator(arbiter);
  const EvidenceBatch batch = HelloBatch();
};

// Every ready filter of a list runs on a task of its own, so a list that holds
// one bound filter twice has its adapter judged on two threads at once. The
// list is refused for the duplicate id, after both have answered.
TEST_F(BoundFilterThreads, TwiceInOneListGetsTheDuplicateRefusal) {
  for (int round = 0; round < kRounds; ++round) {
    const EpochFilter bound = resolved.Bind(round + 1);
    auto [set, err] = coordinator->Evaluate(Context::Background(), batch, {bound, bound});
    ASSERT_EQ(err.Message(), "tidelock: evaluate set: tidelock: evaluation set duplicate filter id: f-1")
        << "round " << round;
    EXPECT_EQ(set.Len(), 0);
  }
  EXPECT_EQ(filter->calls.load(), 2 * kRounds);
  EXPECT_EQ(arbiter->calls.load(), 0);
}

// Two evaluations at once, each of a valid one-filter list, share one bound
// filter: each is judged in full.
TEST_F(BoundFilterThreads, InTwoEvaluationsAtOnce) {
  for (int round = 0; round < kRounds; ++round) {
    const EpochFilter bound = resolved.Bind(round + 1);
    std::array<Result<EvaluationSet>, 2> got;
    std::vector<std::thread> threads;
    for (auto& slot : got) {
      threads.emplace_back([&, out = &slot] { *out = coordinator->Evaluate(Context::Background(), batch, {bound}); });
    }
    for (std::thread& t : threads) t.join();
    for (const Result<EvaluationSet>& r : got) {
      ASSERT_FALSE(r.error) << "round " << round << ": " << r.error.Message();
      ASSERT_EQ(r.value.Len(), 1);
      auto [outcome, atErr] = r.value.At(0);
      ASSERT_FALSE(atErr) << atErr.Message();
      EXPECT_EQ(outcome.FilterID(), "f-1");
      EXPECT_EQ(outcome.Outcome().Kind(), FilterOutcomeKind::kEvaluated);
    }
  }
  EXPECT_EQ(filter->calls.load(), 2 * kRounds);
  EXPECT_EQ(arbiter->calls.load(), 2 * kRounds);
}

// A moved-from epoch filter, made directly or bound, answers as a default one:
// the coordinator refuses it before the arbiter, with the default's text.
TEST(SharedValueThreads, AMovedFromEpochFilterAnswersAsADefaultOne) {
  struct Evaluator : FilterEvaluator {
    FilterDecision decision = newPassDecision("f-1");
    Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch&) override { return {decision, Error()}; }
    std::string ID() const override { return "f-1"; }
  };
  const auto direct = [] {
    return NewEpochFilter(std::make_shared<Evaluator>(), true, true, true, FilterEnforcement::kBlocking, seconds(5))
        .value;
  };
  const Resolved resolved(std::make_shared<PassingFilter>("f-1"));
  const auto bound = [&] { return resolved.Bind(1); };
  struct Move {
    const char* name;
    EpochFilter (*apply)(EpochFilter& from);
  };
  const Move moves[] = {
      {"move construction", [](EpochFilter& from) { return EpochFilter(std::move(from)); }},
      {"move assignment",
       [](EpochFilter& from) {
         EpochFilter to;
         to = std::move(from);
         return to;
       }},
  };

  auto arbiter = std::make_shared<CountingArbiter>();
  auto coordinator = NewCoordinator(arbiter);
  const EvidenceBatch batch = HelloBatch();
  const std::string refusal = coordinator->Evaluate(Context::Background(), batch, {EpochFilter{}}).error.Message();
  ASSERT_EQ(refusal, "tidelock: evaluate non-ready outcome: tidelock: epoch filter outcome filter id is required");

  for (const auto& make : {std::function<EpochFilter()>(direct), std::function<EpochFilter()>(bound)}) {
    for (const Move& move : moves) {
      SCOPED_TRACE(move.name);
      EpochFilter from = make();
      const EpochFilter to = move.apply(from);

      EXPECT_EQ(from.ID(), "");
      EXPECT_EQ(from.Evaluator(), nullptr);
      EXPECT_FALSE(from.SubscribedEventPresent());
      EXPECT_FALSE(from.EvaluatedForEpoch());
      EXPECT_EQ(coordinator->Evaluate(Context::Background(), batch, {from}).error.Message(), refusal);
      EXPECT_EQ(arbiter->calls.load(), 0);

      // The value moved to keeps its check and is judged as before.
      EXPECT_EQ(to.ID(), "f-1");
      auto [set, err] = coordinator->Evaluate(Context::Background(), batch, {to});
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(set.Len(), 1);
      EXPECT_EQ(arbiter->calls.exchange(0), 1);
    }
  }
  (void)coordinator->Close();
}

// The values that remember a passed check for every copy keep the mark with
// their fields, so a moved-from one is checked afresh, as a default one is.
TEST(SharedValueThreads, MovedFromValuesWithASharedCheckAreCheckedAfresh) {
  NormalizedEvent event = NewTextDeltaEvent("ch", "hello", kFixedInstant).value;
  ASSERT_FALSE(event.Validate());
  const NormalizedEvent eventTo = std::move(event);
  EXPECT_EQ(event.Validate().Message(), NormalizedEvent().Validate().Message());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(event.Validate());                                                  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(eventTo.Validate());

  EvidenceBatch batch = HelloBatch();
  ASSERT_FALSE(batch.Validate());
  EvidenceBatch batchTo;
  batchTo = std::move(batch);
  EXPECT_EQ(batch.Validate().Message(), EvidenceBatch().Validate().Message());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(batch.Validate());
  EXPECT_FALSE(batchTo.Validate());
}

}  // namespace
}  // namespace tidelock
