// The attempt id a filter is told. Every context the registry gives a filter
// carries the attempt id of the request context, so resolving a request
// again for another target changes the target a filter sees, never the
// attempt id: filters that keep state by attempt would take a replay for
// the attempt it replaces. A replay under a new attempt id therefore begins
// a new request context under that id, and its filters are told that id in
// every question, the epoch's evaluation too.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/evaluation.h"
#include "tests/support/evaluation_values.h"
#include "tests/support/events.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/filter_contract.h"
#include "tidelock/filter_registry.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/stream_release.h"

namespace tidelock {
namespace {

using testsupport::CountingArbiter;
using testsupport::kFixedInstant;
using testsupport::PassDecision;
using testsupport::TextEvent;

constexpr std::string_view kFilterID = "attempt-probe";

// Records every question it is asked with the attempt id (and, for
// Evaluate, the model) it is told. Evaluate runs on a filter thread.
struct AttemptProbe : Filter {
  bool Applies(const FilterContext& fctx) const override {
    note("applies " + fctx.AttemptID());
    return true;
  }
  FilterHoldRequirement HoldRequirement(const FilterContext& fctx) const override {
    note("hold " + fctx.AttemptID());
    return NewFilterHoldRequirementRolling("ch", {EventKind::kTextDelta}, 4).value;
  }
  Result<FilterDecision> Evaluate(const Context&, const FilterContext& fctx, const EvidenceBatch&) override {
    note("evaluate " + fctx.AttemptID() + " " + fctx.ActualModel());
    return {PassDecision(std::string(kFilterID)), Error{}};
  }
  std::string ID() const override { return std::string(kFilterID); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }

  void note(std::string what) const {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::move(what));
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;
};

FilterRegistrySnapshot registryOf(const std::shared_ptr<AttemptProbe>& probe) {
  auto [reg, regErr] =
      NewFilterRegistration(probe, "cap", true, FilterEnforcement::kBlocking, std::chrono::seconds(5), 0);
  EXPECT_FALSE(regErr) << "NewFilterRegistration: " << regErr.Message();
  auto [snap, err] = NewFilterRegistrySnapshot("gen-1", {reg}, {});
  EXPECT_FALSE(err) << "NewFilterRegistrySnapshot: " << err.Message();
  return snap;
}

RequestFilterContext requestFor(std::string_view attemptID) {
  auto [rc, err] = NewRequestFilterContext("gen-1", attemptID, "prod", "/v1/chat/completions", "chat", "stream-1",
                                           CommitState::kTransportUncommitted, false, false, "corr-1");
  EXPECT_FALSE(err) << "NewRequestFilterContext: " << err.Message();
  return rc;
}

AttemptTarget targetOf(std::string_view model) { return NewAttemptTarget("mg", model, "prov", "primary", {"cap"}); }

// Judges one epoch of batch with the resolved filters through a coordinator,
// as a host does.
void judge(const std::vector<ResolvedFilter>& resolved, uint64_t epoch, const EvidenceBatch& batch) {
  auto arbiter = std::make_shared<CountingArbiter>();
  auto [coordinator, err] = NewGateCoordinator(Context::Background(), GateCoordinatorOptions{}, arbiter);
  ASSERT_FALSE(err) << "NewGateCoordinator: " << err.Message();
  std::vector<EpochFilter> bound;
  for (const ResolvedFilter& rf : resolved) {
    auto [ef, bindErr] = rf.BindEpoch(epoch, true, true, true);
    ASSERT_FALSE(bindErr) << "BindEpoch: " << bindErr.Message();
    bound.push_back(ef);
  }
  auto [set, evalErr] = coordinator->Evaluate(Context::Background(), batch, bound);
  ASSERT_FALSE(evalErr) << "Evaluate: " << evalErr.Message();
  EXPECT_EQ(set.Len(), static_cast<int64_t>(resolved.size()));
  EXPECT_EQ(arbiter->calls.load(), 1);
  (void)coordinator->Close();
}

TEST(FilterRegistryReplay, ResolvingAgainForAnotherTargetKeepsTheRequestsAttemptID) {
  auto probe = std::make_shared<AttemptProbe>();
  auto [rsnap, err] = registryOf(probe).BeginRequest(requestFor("attempt-1"));
  ASSERT_FALSE(err) << "BeginRequest: " << err.Message();
  (void)probe->Take();

  // The first attempt, then the same request resolved for the replay's target.
  for (std::string_view model : {"model-a", "model-b"}) {
    auto [resolved, resolveErr] = rsnap.ResolveAttempt(targetOf(model));
    ASSERT_FALSE(resolveErr) << "ResolveAttempt: " << resolveErr.Message();
    judge(resolved, 1, testsupport::HelloBatch());
    EXPECT_EQ(probe->Take(), (std::vector<std::string>{"applies attempt-1", "hold attempt-1",
                                                       "evaluate attempt-1 " + std::string(model)}))
        << "resolved for " << model;
  }
}

// Takes the head, refuses the first text it is handed, then takes the rest.
struct FirstTextRefusingSink : ReleaseSink {
  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart&) override {
    wire.push_back("HEAD");
    return {CommitState::kTransportUncommitted, Error{}};
  }
  Result<CommitState> CommitTerminal(const Context&, const TerminalResult&) override {
    wire.push_back("END");
    return {CommitState::kTerminalCommitted, Error{}};
  }
  Result<CommitState> Release(const Context&, const ReleaseEvent& event) override {
    if (!refused) {
      refused = true;
      return {CommitState::kTransportUncommitted, Error::New("test: client not reading")};
    }
    wire.push_back(event.AsTextDelta().value);
    return {CommitState::kStreamOpen, Error{}};
  }
  bool refused = false;
  std::vector<std::string> wire;
};

// The whole road of a replay: the first attempt's release is refused before
// the client has any text, the releaser replaces the attempt, and the
// replay begins a new request context under its own id.
TEST(FilterRegistryReplay, ReplayUnderANewRequestContextIsToldItsOwnAttemptID) {
  const Context ctx = Context::Background();
  auto probe = std::make_shared<AttemptProbe>();
  const FilterRegistrySnapshot registry = registryOf(probe);

  // What the tail holds comes from the host's own question, asked with the
  // context of the chosen target.
  auto [first, err] = registry.BeginRequest(requestFor("attempt-1"));
  ASSERT_FALSE(err) << "BeginRequest: " << err.Message();
  auto [resolved, resolveErr] = first.ResolveAttempt(targetOf("model-a"));
  ASSERT_FALSE(resolveErr) << "ResolveAttempt: " << resolveErr.Message();
  auto [ownCtx, ctxErr] = NewFilterContextBuilder("gen-1", "attempt-1").SetActualModel("model-a").Build();
  ASSERT_FALSE(ctxErr) << "Build: " << ctxErr.Message();
  auto [binding, bindingErr] = NewFilterHoldBinding(kFilterID, probe->HoldRequirement(ownCtx), true);
  ASSERT_FALSE(bindingErr) << "NewFilterHoldBinding: " << bindingErr.Message();
  auto made = NewEvidenceTail(NewEvidencePlan({binding}).value);
  ASSERT_FALSE(made.error) << "NewEvidenceTail: " << made.error.Message();
  std::shared_ptr<EvidenceTail> tail = made.value;  // a plain variable, which lambdas capture
  auto sink = std::make_shared<FirstTextRefusingSink>();
  std::shared_ptr<CommitBoundary> boundary = NewCommitBoundary(sink);
  auto [releaser, releaserErr] = NewStreamReleaser(tail, boundary, nullptr);
  ASSERT_FALSE(releaserErr) << "NewStreamReleaser: " << releaserErr.Message();
  ASSERT_FALSE(boundary->BeginAttempt("attempt-1"));
  auto [head, headErr] = NewResponseStart("ch", 200, {}, kFixedInstant);
  ASSERT_FALSE(headErr) << "NewResponseStart: " << headErr.Message();
  ASSERT_FALSE(boundary->StageResponseStart("attempt-1", head));
  (void)probe->Take();

  // Appends "hello" (a full window) and judges its epoch with the filters.
  const auto judgeHello = [&](const std::vector<ResolvedFilter>& filters,
                              const std::optional<ResponseStart>& staged) -> uint64_t {
    const NormalizedEvent hello = TextEvent("ch", "hello");
    AppendResult appended = tail->Append(hello);
    EXPECT_EQ(appended.signal, EvidenceTailSignal::kThreshold);
    auto [batch, batchErr] = NewEvidenceBatch({hello}, {{"ch", {hello}}}, {{"ch", tail->EffectiveLookBehind("ch")}},
                                              staged, false, boundary->State(), kFixedInstant);
    EXPECT_FALSE(batchErr) << "NewEvidenceBatch: " << batchErr.Message();
    judge(filters, appended.epoch.ID(), batch);
    return appended.epoch.ID();
  };

  const uint64_t firstEpoch = judgeHello(resolved, head);
  EXPECT_EQ(probe->Take(), (std::vector<std::string>{"evaluate attempt-1 model-a"}));
  EXPECT_TRUE(releaser->ReleaseEpoch(ctx, "attempt-1", firstEpoch).error) << "the sink refuses the first text";
  ASSERT_TRUE(boundary->CommitAllowsStrategy(RecoveryStrategy::kExactReplay));
  ASSERT_FALSE(releaser->ReplaceUncommittedAttempt(ctx, "attempt-1", "attempt-2"));
  ASSERT_FALSE(boundary->BeginAttempt("attempt-2"));

  // The replay: a new request context under its id, begun and resolved
  // anew; the head is the client's already, so the batch stages none.
  auto [replay, replayErr] = registry.BeginRequest(requestFor("attempt-2"));
  ASSERT_FALSE(replayErr) << "BeginRequest: " << replayErr.Message();
  auto [eligible, eligibleErr] = replay.EligibleCandidates({targetOf("model-b")});
  ASSERT_FALSE(eligibleErr) << "EligibleCandidates: " << eligibleErr.Message();
  auto [replayFilters, replayResolveErr] = replay.ResolveAttempt(eligible.front());
  ASSERT_FALSE(replayResolveErr) << "ResolveAttempt: " << replayResolveErr.Message();
  const uint64_t replayEpoch = judgeHello(replayFilters, std::nullopt);
  EXPECT_EQ(probe->Take(), (std::vector<std::string>{"applies attempt-2", "hold attempt-2", "applies attempt-2",
                                                     "hold attempt-2", "evaluate attempt-2 model-b"}));

  auto [progress, releaseErr] = releaser->ReleaseEpoch(ctx, "attempt-2", replayEpoch);
  EXPECT_FALSE(releaseErr) << "ReleaseEpoch: " << releaseErr.Message();
  EXPECT_EQ(progress.ReleasedEvents(), 1);
  EXPECT_EQ(sink->wire, (std::vector<std::string>{"HEAD", "hello"})) << "one head, then the replay's text";
}

}  // namespace
}  // namespace tidelock
