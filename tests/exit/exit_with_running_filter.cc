// Returns from main while a host thread waits in Submit for a filter that is
// still blocked on a pool thread. During the exit the filter returns: the pool
// thread finishes it, the coordinator's worker hands the set to the arbiter,
// and the host thread evaluates one more epoch on the idle pool threads.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "exit_hold.h"
#include "tests/support/evaluation_values.h"
#include "tests/support/gate.h"
#include "tidelock/tidelock.h"

namespace tidelock {
namespace {

void check(bool ok, const char* what) {
  if (!ok) exit_hold::Fail(what);
}

EvidenceBatch batch() {
  auto [batch, err] = testsupport::NewHelloBatch();
  check(!err, "NewHelloBatch failed");
  return batch;
}

// Built when the filter answers, so during the exit for the blocked one.
Result<FilterDecision> pass(const std::string& filterID) {
  return testsupport::NewTestDecision(FilterDecisionKind::kPass, filterID);
}

using testsupport::Gate;
// Never destroyed: the filter thread may still wait on one during exit.
Gate* blockedStarted = nullptr;
Gate* release = nullptr;

constinit std::atomic<int> evaluatorsAlive{0};
constinit std::atomic<bool> hostDone{false};

struct Evaluator : FilterEvaluator {
  Evaluator(std::string id, bool blocks) : id(std::move(id)), blocks(blocks) { ++evaluatorsAlive; }
  ~Evaluator() override { --evaluatorsAlive; }
  Result<FilterDecision> Evaluate(const Context&, const EvidenceBatch&) override {
    if (blocks) {
      blockedStarted->Open();
      release->Wait();
    }
    return pass(id);
  }
  std::string ID() const override { return id; }
  std::string id;
  bool blocks;
};

EpochFilter epochFilter(std::string id, bool blocks) {
  auto [filter, err] = NewEpochFilter(std::make_shared<Evaluator>(std::move(id), blocks), true, true, false,
                                      FilterEnforcement::kBlocking, std::chrono::hours(1));
  check(!err, "NewEpochFilter failed");
  return filter;
}

struct Arbiter : EpochArbiter {
  std::atomic<int> calls{0};
  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet& set) override {
    ++calls;
    for (const EpochFilterOutcome& o : set.All()) {
      check(o.Outcome().Kind() == FilterOutcomeKind::kEvaluated, "a filter's outcome is not evaluated");
    }
    return Error();
  }
};

void host() {
  auto arbiter = std::make_shared<Arbiter>();
  {
    auto [coordinator, err] = NewGateCoordinator(Context::Background(), GateCoordinatorOptions{}, arbiter);
    check(!err, "NewGateCoordinator failed");
    if (err) return;
    // Returns only once the blocked filter is let go, during the exit.
    check(!coordinator->Submit(Context::Background(), batch(),
                               {epochFilter("a.quick", false), epochFilter("b.blocked", true)}),
          "Submit failed");
    check(arbiter->calls.load() == 1, "the arbiter did not see the submitted epoch");
    auto [set, evalErr] = coordinator->Evaluate(Context::Background(), batch(), {epochFilter("c.quick", false)});
    check(!evalErr && set.Len() == 1, "the evaluation during the exit failed");
    check(!coordinator->Close(), "Close failed");
  }
  hostDone.store(true);
}

}  // namespace
}  // namespace tidelock

int main() {
  using namespace tidelock;
  blockedStarted = new Gate;
  release = new Gate;
  std::thread(host).detach();
  blockedStarted->Wait();
  exit_hold::start = [] { release->Open(); };
  exit_hold::done = [] { return hostDone.load() && evaluatorsAlive.load() == 0; };
  return 0;
}
