// A coordinator over a counting arbiter and filters made of lambdas, for our
// own gate-coordinator tests.
#ifndef TIDELOCK_TESTS_SUPPORT_GATE_COORDINATOR_TEST_UTIL_H_
#define TIDELOCK_TESTS_SUPPORT_GATE_COORDINATOR_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tidelock/context.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/parallel_evaluation.h"
#include "tests/support/fixed_instants.h"

namespace tidelock::testutil {

using testvalues::kFixedInstant;

// One text delta on "ch", uncommitted.
inline EvidenceBatch Batch() {
  auto [event, err] = NewTextDeltaEvent("ch", "hello", kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  auto [batch, batchErr] = NewEvidenceBatch({event}, {}, {}, std::nullopt, false, CommitState::kTransportUncommitted, kFixedInstant);
  EXPECT_FALSE(batchErr) << batchErr.Message();
  return batch;
}

// A pass decision of filterID.
inline FilterDecision Pass(std::string_view filterID) {
  std::array<uint8_t, FixedFingerprint::kSize> bytes{};
  bytes[0] = 1;
  auto [evidence, err] = NewSanitizedEvidence(EventKind::kTextDelta, "ch", "filter.rule", "desc.code",
                                              FixedFingerprint(bytes), 0, 0, FilterOutcomeKind::kEvaluated, kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  auto [decision, decErr] = NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", filterID, "rule.id", evidence,
                                              std::nullopt);
  EXPECT_FALSE(decErr) << decErr.Message();
  return decision;
}

// Runs the given body as its answer.
struct FuncEvaluator : FilterEvaluator {
  FuncEvaluator(std::string id, std::function<Result<FilterDecision>(const Context&)> body)
      : id(std::move(id)), body(std::move(body)) {}
  std::string id;
  std::function<Result<FilterDecision>(const Context&)> body;
  Result<FilterDecision> Evaluate(const Context& ctx, const EvidenceBatch&) override { return body(ctx); }
  std::string ID() const override { return id; }
};

// A ready, blocking filter.
inline EpochFilter Filter(std::string id, std::function<Result<FilterDecision>(const Context&)> body,
                          Duration timeout = std::chrono::seconds(5)) {
  auto [filter, err] = NewEpochFilter(std::make_shared<FuncEvaluator>(std::move(id), std::move(body)), true, true,
                                      false, FilterEnforcement::kBlocking, timeout);
  EXPECT_FALSE(err) << err.Message();
  return filter;
}

// Passes at once.
inline EpochFilter Quick(const std::string& id) {
  FilterDecision d = Pass(id);
  return Filter(id, [d](const Context&) { return Result<FilterDecision>{d, Error()}; });
}

// Counts its calls and answers with body's error, if it has a body.
struct CountingArbiter : EpochArbiter {
  std::atomic<int> calls{0};
  std::function<Error()> body;
  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet&) override {
    ++calls;
    return body ? body() : Error();
  }
};

// A coordinator with a queue of `bound` epochs under the host context `host`.
inline std::shared_ptr<GateCoordinator> NewCoordinator(std::shared_ptr<EpochArbiter> arbiter, int64_t bound = 0,
                                                       const Context& host = Context::Background()) {
  auto [c, err] = NewGateCoordinator(host, GateCoordinatorOptions{.MaxQueuedEpochs = bound}, std::move(arbiter));
  EXPECT_FALSE(err) << err.Message();
  return c;
}

}  // namespace tidelock::testutil

#endif  // TIDELOCK_TESTS_SUPPORT_GATE_COORDINATOR_TEST_UTIL_H_
