// The gate coordinator's cost per epoch: instant filters against starting one
// thread per filter per evaluation, and slow filters against the slowest one.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tidelock/tidelock.h"

namespace tidelock {
namespace {

// A fixed instant used as every event and evidence time, so nothing built here depends on the wall
// clock.
constexpr Instant kTS{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};

// Aborts the whole process on any construction error, so no benchmark ever runs on a value that
// failed to build; otherwise moves the value out of the result.
template <class T>
T Must(Result<T> r) {
  if (r.error) std::abort();
  return std::move(r.value);
}

// One text delta on channel "ch", built once per benchmark outside the timed loop and shared by
// every evaluation.
EvidenceBatch Batch() {
  NormalizedEvent event = Must(NewTextDeltaEvent("ch", "hello", kTS));
  return Must(NewEvidenceBatch({event}, {}, {}, std::nullopt, false, CommitState::kTransportUncommitted, kTS));
}

// Built once per evaluator, in its constructor, so an evaluation only copies a finished pass
// decision for `filterID`.
FilterDecision Pass(const std::string& filterID) {
  std::array<uint8_t, FixedFingerprint::kSize> bytes{};
  bytes[0] = 1;
  SanitizedEvidence evidence =
      Must(NewSanitizedEvidence(EventKind::kTextDelta, "ch", "filter.rule", "desc.code", FixedFingerprint(bytes), 0, 0,
                                FilterOutcomeKind::kEvaluated, kTS));
  return Must(NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", filterID, "rule.id", evidence, std::nullopt));
}

// Sleeps for `delay` (not at all when it is zero), then returns the decision made at construction;
// its cost per call is that sleep plus a copy.
struct FixedEvaluator : FilterEvaluator {
  FixedEvaluator(std::string id, std::chrono::microseconds delay) : id(id), delay(delay), decision(Pass(id)) {}
  std::string id;
  std::chrono::microseconds delay;
  FilterDecision decision;
  Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch&) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return {decision, Error()};
  }
  std::string ID() const override { return id; }
};

struct NullArbiter : EpochArbiter {
  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet&) override { return Error(); }
};

// Filters named filter.0 to filter.(n-1), each with blocking enforcement and a five-second bound.
std::vector<EpochFilter> Filters(int n, std::chrono::microseconds delay) {
  std::vector<EpochFilter> filters;
  for (int i = 0; i < n; ++i) {
    auto evaluator = std::make_shared<FixedEvaluator>("filter." + std::to_string(i), delay);
    filters.push_back(
        Must(NewEpochFilter(evaluator, true, true, false, FilterEnforcement::kBlocking, std::chrono::seconds(5))));
  }
  return filters;
}

// The coordinator, batch and filters are made before the loop, so only Evaluate is timed; Close's
// answer is dropped.
void EvaluateEpoch(benchmark::State& state, std::chrono::microseconds delay) {
  auto coordinator =
      Must(NewGateCoordinator(Context::Background(), GateCoordinatorOptions{}, std::make_shared<NullArbiter>()));
  EvidenceBatch batch = Batch();
  std::vector<EpochFilter> filters = Filters(static_cast<int>(state.range(0)), delay);
  for (auto _ : state) {
    auto [set, err] = coordinator->Evaluate(Context::Background(), batch, filters);
    // Arg(16) expects 16 entries in the set; a failure marks the run but the loop goes on.
    if (err || set.Len() != state.range(0)) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(set);
  }
  (void)coordinator->Close();
}

void BM_CoordinatorEvaluateInstant(benchmark::State& state) { EvaluateEpoch(state, std::chrono::microseconds(0)); }
// Real time, because filters may run on other threads whose work this thread's CPU time would
// miss.
BENCHMARK(BM_CoordinatorEvaluateInstant)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// The baseline: one new thread per filter per evaluation, joined.
void BM_ThreadPerFilterBaseline(benchmark::State& state) {
  EvidenceBatch batch = Batch();
  std::vector<EpochFilter> filters = Filters(static_cast<int>(state.range(0)), std::chrono::microseconds(0));
  // Sized before the threads start, so each thread writes only its own slot and needs no lock; the
  // joins finish those writes before DoNotOptimize reads them.
  std::vector<Result<FilterDecision>> answers(filters.size());
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(filters.size());
    for (size_t i = 0; i < filters.size(); ++i) {
      threads.emplace_back([&, i] { answers[i] = filters[i].Evaluator()->Evaluate(Context::Background(), batch); });
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(answers);
  }
}
BENCHMARK(BM_ThreadPerFilterBaseline)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// Eight filters of 5 ms each: the epoch should take about as long as one.
void BM_CoordinatorEvaluateEightSlow(benchmark::State& state) { EvaluateEpoch(state, std::chrono::milliseconds(5)); }
// Eight 5 ms filters: about 5 ms per epoch means they ran together; about 40 ms would mean one
// after another.
BENCHMARK(BM_CoordinatorEvaluateEightSlow)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tidelock
