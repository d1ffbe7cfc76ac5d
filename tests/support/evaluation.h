// The checked forms of evaluation_values.h for tests, and a coordinator: a
// value that cannot be made is a failure of the calling line.
#ifndef TIDELOCK_TESTS_SUPPORT_EVALUATION_H_
#define TIDELOCK_TESTS_SUPPORT_EVALUATION_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/evaluation_values.h"
#include "tests/support/gate.h"
#include "tidelock/context.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/filter_contract.h"
#include "tidelock/parallel_evaluation.h"

namespace tidelock::testsupport {

inline EvidenceBatch HelloBatch(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  testing::ScopedTrace trace(file, line, "HelloBatch");
  auto [batch, err] = NewHelloBatch();
  EXPECT_FALSE(err) << err.Message();
  return batch;
}

inline FilterDecision TestDecision(const FilterDecisionKind& kind, std::string_view filterID,
                                   const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  testing::ScopedTrace trace(file, line, "TestDecision");
  auto [decision, err] = NewTestDecision(kind, filterID);
  EXPECT_FALSE(err) << err.Message();
  return decision;
}

inline FilterDecision PassDecision(std::string_view filterID, const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE()) {
  return TestDecision(FilterDecisionKind::kPass, filterID, file, line);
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

// A ready, blocking filter that runs body.
inline EpochFilter FuncFilter(std::string id, std::function<Result<FilterDecision>(const Context&)> body,
                              Duration timeout = std::chrono::seconds(5), const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) {
  testing::ScopedTrace trace(file, line, "FuncFilter");
  auto [filter, err] = NewEpochFilter(std::make_shared<FuncEvaluator>(std::move(id), std::move(body)), true, true,
                                      false, FilterEnforcement::kBlocking, timeout);
  EXPECT_FALSE(err) << err.Message();
  return filter;
}

// A ready, blocking filter that passes at once.
inline EpochFilter QuickFilter(const std::string& id, const char* file = __builtin_FILE(),
                               int line = __builtin_LINE()) {
  FilterDecision d = PassDecision(id, file, line);
  return FuncFilter(
      id,
      [d](const Context&) {
        return Result<FilterDecision>{d, Error()};
      },
      std::chrono::seconds(5), file, line);
}

// A ready, blocking filter that sets entered when it runs (once), then
// waits for release to open and passes: it holds its evaluation, and the
// coordinator's worker with it, where the test wants.
inline EpochFilter GatedFilter(const std::string& id, std::shared_ptr<std::promise<void>> entered,
                               std::shared_ptr<Gate> release, const char* file = __builtin_FILE(),
                               int line = __builtin_LINE()) {
  FilterDecision d = PassDecision(id, file, line);
  return FuncFilter(
      id,
      [d, entered, release](const Context&) {
        entered->set_value();
        release->Wait();
        return Result<FilterDecision>{d, Error()};
      },
      std::chrono::seconds(5), file, line);
}

// bound is the options' MaxQueuedEpochs.
inline std::shared_ptr<GateCoordinator> NewCoordinator(std::shared_ptr<EpochArbiter> arbiter, int64_t bound = 0,
                                                       const Context& host = Context::Background(),
                                                       const char* file = __builtin_FILE(),
                                                       int line = __builtin_LINE()) {
  testing::ScopedTrace trace(file, line, "NewCoordinator");
  auto [c, err] = NewGateCoordinator(host, GateCoordinatorOptions{.MaxQueuedEpochs = bound}, std::move(arbiter));
  EXPECT_FALSE(err) << err.Message();
  return c;
}

// An instant pass filter's verdict through a coordinator of its own, as an
// unrelated stream meets it: empty when it passed, else what went wrong.
// It reports rather than asserts, so that a forked child can call it.
inline std::string UnrelatedEvaluation() {
  auto [c, err] =
      NewGateCoordinator(Context::Background(), GateCoordinatorOptions{}, std::make_shared<CountingArbiter>());
  if (err) return "NewGateCoordinator: " + err.Message();
  auto [set, evalErr] = c->Evaluate(Context::Background(), HelloBatch(), {QuickFilter("unrelated.filter")});
  (void)c->Close();
  if (evalErr) return "Evaluate: " + evalErr.Message();
  const auto& outcome = set.ByID("unrelated.filter").value.Outcome();
  if (!outcome.ErrorCode().empty()) return "the filter failed: " + outcome.ErrorCode();
  return "";
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_EVALUATION_H_
