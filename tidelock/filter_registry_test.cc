// Cases of filter contexts, the filter registry, policy resolution and the
// resolved-filter adapter.
#include "tidelock/filter_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidelock/context.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/filter_contract.h"
#include "tidelock/harness_test.h"
#include "tidelock/internal/strings.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

namespace {

using internal::Quote;
using internal::TestPeer;
using namespace std::chrono_literals;

// Fixed timestamp shared by every evidence record and batch the fixtures build, so their values do
// not depend on the clock.
const Instant kFixtureInstant = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// The fixture helpers return values and cannot use ASSERT macros, so a construction error ends the
// run through StopRun with the error's message; an empty Error tests false and passes through.
void StopOn(const Error& err) {
  if (err) testing_internal::StopRun(err.Message());
}

// Hold requirement of the None kind for text-delta events on the given channel; mockFilter falls
// back to it, with "test-channel", when no holdReqFn is set.
FilterHoldRequirement mustHoldReqNone(std::string_view channel) {
  auto [req, err] = NewFilterHoldRequirementNone(channel, {EventKind::kTextDelta});
  StopOn(err);
  return req;
}

// Rolling hold requirement over the given number of evidence runes with a 4096 buffer cap, e.g.
// ("ch1", 100) is the valid requirement in TestFilterRegistryUsesValidatedHoldRequirement.
FilterHoldRequirement mustHoldReqRolling(std::string_view channel, int64_t evidenceRunes) {
  auto [req, err] = NewFilterHoldRequirementRollingWithMaxBuffer(channel, {EventKind::kTextDelta}, evidenceRunes, 4096);
  StopOn(err);
  return req;
}

// Repeatable 32-byte fingerprint for fixture evidence; only the first byte is set.
FixedFingerprint mustFixedFingerprint() {
  std::array<uint8_t, 32> bytes{};
  bytes[0] = 1;
  return FixedFingerprint(bytes);
}

// Builds one text-delta evidence record and wraps it in a pass decision from consumer1 under
// rule1, attributed to filterID; the default mockFilter Evaluate passes its current id, so the
// decision follows whatever ID() returns at that moment.
FilterDecision fixedDecisionFor(std::string_view filterID) {
  auto [evidence, evErr] =
      NewSanitizedEvidence(EventKind::kTextDelta, "text", "rule1", "desc-1", mustFixedFingerprint(), 1, 0,
                           FilterOutcomeKind::kEvaluated, kFixtureInstant);
  StopOn(evErr);
  auto [decision, err] =
      NewFilterDecision(FilterDecisionKind::kPass, "consumer1", filterID, "rule1", evidence, std::nullopt);
  StopOn(err);
  return decision;
}

// Decision for f-1, the id of the filter in the adapter test, so its outcome is attributed to that
// filter.
FilterDecision fixedDecision() { return fixedDecisionFor("f-1"); }

// Batch with no events in the transport-uncommitted state; the adapter test only needs it to drive
// one Submit, and the error is dropped because the inputs are fixed.
EvidenceBatch makeBatch() {
  return NewEvidenceBatch({}, {}, {}, std::nullopt, false, CommitState::kTransportUncommitted, kFixtureInstant).value;
}

// Request context where only generation, attempt and environment vary; endpoint, family, stream
// and correlation are fixed. BeginRequest compares its generation with the snapshot's, as
// TestFilterRegistryRejectsRequestGenerationMismatch shows.
RequestFilterContext reqCtx(std::string_view generation, std::string_view attemptID, std::string_view environment) {
  return NewRequestFilterContext(generation, attemptID, environment, "ep", "fam", "stream-1",
                                 CommitState::kTransportUncommitted, false, false, "corr-1")
      .value;
}

// Valid policy layer or a stopped run; the rejection rows of the duplicate-selector test build
// malformed layers with NewFilterPolicyLayer and .value instead, so a constructor error there
// cannot end the run.
FilterPolicyLayer mustPolicy(std::string_view filterID, const PolicySelectorType& selectorType,
                             std::string_view selectorKey, bool enabled, const FilterEnforcement& enforcement,
                             Duration timeout, int64_t priority) {
  auto [layer, err] =
      NewFilterPolicyLayer(filterID, selectorType, selectorKey, enabled, enforcement, timeout, priority);
  StopOn(err);
  return layer;
}

// A host filter whose identity can change after it was registered.
struct mockFilter : Filter {
  // Read by ID() and by the default Evaluate at each call, so SetID after registration changes
  // what the registry sees.
  std::string id;
  bool muID = false;
  // Optional hooks; when empty, Applies returns true, HoldRequirement returns a None requirement
  // and Evaluate returns a pass decision for the current id.
  std::function<bool(const FilterContext&)> appliesFn;
  std::function<FilterHoldRequirement(const FilterContext&)> holdReqFn;
  std::function<Result<FilterDecision>(const Context&, const FilterContext&, const EvidenceBatch&)> evaluateFn;

  bool Applies(const FilterContext& fctx) const override { return appliesFn ? appliesFn(fctx) : true; }
  Result<FilterDecision> Evaluate(const Context& ctx, const FilterContext& fctx, const EvidenceBatch& batch) override {
    if (evaluateFn) return evaluateFn(ctx, fctx, batch);
    return {fixedDecisionFor(id), Error{}};
  }
  FilterHoldRequirement HoldRequirement(const FilterContext& fctx) const override {
    return holdReqFn ? holdReqFn(fctx) : mustHoldReqNone("test-channel");
  }
  // Returns the live id rather than a copy taken at registration, which is what lets the
  // identity-mutation test make the filter disagree with its registration.
  std::string ID() const override { return id; }

  void SetID(std::string_view next) { id = std::string(next); }
};

// Shared ownership lets a test keep its own handle and change hooks or the id after the
// registration has taken the pointer.
std::shared_ptr<mockFilter> newMockFilter(std::string_view id) {
  auto f = std::make_shared<mockFilter>();
  f->id = std::string(id);
  return f;
}

// Plain copy of a filter context taken inside Evaluate, so the test can check the values after
// Submit has returned.
struct capturedContext {
  std::string configGeneration;
  std::string attemptID;
  uint64_t epochID = 0;
  bool hasEpoch = false;
  std::string environment;
  std::string modelGroup;
  std::string actualModel;
  std::string actualProvider;
  std::string executionPath;
  std::string streamID;
  CommitState commitState;
  bool hasToolSideEffect = false;
  bool terminal = false;
};

// Reads each FilterContext accessor once into the matching field; commitState is always set here,
// so its missing initializer is never observed.
capturedContext captureContext(const FilterContext& c) {
  return {
      .configGeneration = c.ConfigGeneration(),
      .attemptID = c.AttemptID(),
      .epochID = c.EpochID(),
      .hasEpoch = c.HasEpoch(),
      .environment = c.Environment(),
      .modelGroup = c.ModelGroup(),
      .actualModel = c.ActualModel(),
      .actualProvider = c.ActualProvider(),
      .executionPath = c.ExecutionPath(),
      .streamID = c.StreamID(),
      .commitState = c.CommitState(),
      .hasToolSideEffect = c.HasToolSideEffect(),
      .terminal = c.Terminal(),
  };
}

// Heap holder shared between the test and the arbiter, so the set recorded during arbitration is
// still readable after Submit.
struct captureSet {
  EvaluationSet set;
};

// Arbiter that copies the evaluation set it receives into capture, when one is attached, and
// always returns no error, so arbitration never fails the Submit.
struct capturingArbiter : EpochArbiter {
  std::shared_ptr<captureSet> capture;

  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet& set) override {
    if (capture) capture->set = set;
    return Error{};
  }
};

// Registration with the given settings, always enabled; its inputs are valid.
FilterRegistration registration(std::shared_ptr<Filter> f, std::string_view capID, const FilterEnforcement& enforcement,
                                Duration timeout, int64_t priority) {
  return NewFilterRegistration(std::move(f), capID, true, enforcement, timeout, priority).value;
}

// Target with the cases' usual model group, model, provider and path.
AttemptTarget target(std::vector<std::string> capabilities) {
  // model-a and prov-x are the keys of the kModel and kProvider layers in
  // TestFilterRegistryPolicyPrecedence, so those layers match attempts built here.
  return NewAttemptTarget("mg", "model-a", "prov-x", "primary", std::move(capabilities));
}

// Used only in failure messages; returns whenEmpty instead of indexing an empty list.
std::string firstID(const std::vector<ResolvedFilter>& list, std::string_view whenEmpty) {
  return list.empty() ? std::string(whenEmpty) : list.front().FilterID();
}

// The %+v form of a resolved filter.
std::string describe(const ResolvedFilter& f) {
  // Timeout is printed in whole milliseconds, e.g. a 1s timeout appears as Timeout:1000ms.
  std::ostringstream out;
  out << "{FilterID:" << f.FilterID() << " Enabled:" << (f.Enabled() ? "true" : "false")
      << " Enforcement:" << f.Enforcement().String()
      << " Timeout:" << std::chrono::duration_cast<std::chrono::milliseconds>(f.Timeout()).count() << "ms"
      << " Priority:" << f.Priority() << "}";
  return out.str();
}

// Space-separated items in brackets, e.g. {"a", "b"} gives "[a b]" and an empty list gives "[]".
std::string join(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

}  // namespace

// Builds one fully set context and checks that WithEpoch returns a new context each time while the
// source keeps its own epoch state.
void TestFilterContextIsImmutable() {
  auto [base, err] = NewFilterContextBuilder("gen-1", "attempt-1")
                         .SetEnvironment("staging")
                         .SetEndpoint("ep")
                         .SetFamily("fam")
                         .SetModelGroup("mg")
                         .SetActualModel("model-a")
                         .SetActualProvider("prov-x")
                         .SetExecutionPath("primary")
                         .SetStream("stream-1")
                         .SetCommitState(CommitState::kTransportUncommitted)
                         .SetTerminal(false)
                         .SetHasToolSideEffect(true)
                         .SetStableCorrelation("corr-1")
                         .Build();
  ASSERT_FALSE(err) << "build base context: " << err.Message();

  // Pairs each text accessor with the value given to the builder, so one loop reports every
  // mismatch by name.
  const struct {
    const char* name;
    std::string got;
    const char* want;
  } texts[] = {
      {"ConfigGeneration", base.ConfigGeneration(), "gen-1"},
      {"Endpoint", base.Endpoint(), "ep"},
      {"Family", base.Family(), "fam"},
      {"StreamID", base.StreamID(), "stream-1"},
      {"StableCorrelation", base.StableCorrelation(), "corr-1"},
  };
  // A freshly built context has no epoch, and EpochID reads 0 while none is bound.
  if (base.HasEpoch()) ADD_FAILURE() << "base HasEpoch = true, want false";
  if (base.EpochID() != 0) ADD_FAILURE() << "base EpochID = " << base.EpochID() << ", want 0";
  for (const auto& t : texts) {
    if (t.got != t.want) ADD_FAILURE() << "base " << t.name << " = " << Quote(t.got) << ", want " << Quote(t.want);
  }
  if (!base.HasToolSideEffect()) ADD_FAILURE() << "base HasToolSideEffect = false, want true";

  // WithEpoch must return a new context with the epoch bound; base must still report no epoch
  // afterwards.
  auto [epochB, epochErr] = base.WithEpoch(42);
  ASSERT_FALSE(epochErr) << "WithEpoch: " << epochErr.Message();
  if (!epochB.HasEpoch()) ADD_FAILURE() << "epochB HasEpoch = false, want true";
  if (epochB.EpochID() != 42) ADD_FAILURE() << "epochB EpochID = " << epochB.EpochID() << ", want 42";
  if (base.HasEpoch()) ADD_FAILURE() << "WithEpoch mutated base";

  // Rebinding an already bound context must succeed; the result is unused, since the check is only
  // that epochB still holds 42.
  auto [again, againErr] = epochB.WithEpoch(99);
  ASSERT_FALSE(againErr) << "WithEpoch on epochB: " << againErr.Message();
  (void)again;
  if (epochB.EpochID() != 42) ADD_FAILURE() << "WithEpoch mutated epochB";
}

// The registry queries each filter's HoldRequirement when a request begins and must reject a
// requirement that was not built by a validating constructor.
void TestFilterRegistryUsesValidatedHoldRequirement() {
  const RequestFilterContext rc = reqCtx("gen-1", "attempt-1", "staging");

  auto valid = newMockFilter("f-valid");
  // Rolling requirement with 100 evidence runes, made through the checked constructor and so
  // valid.
  valid->holdReqFn = [](const FilterContext&) { return mustHoldReqRolling("ch1", 100); };
  auto [snapValid, snapErr] =
      NewFilterRegistrySnapshot("gen-1", {registration(valid, "cap-rolling", FilterEnforcement::kBlocking, 1s, 1)}, {});
  ASSERT_FALSE(snapErr) << "snapValid: " << snapErr.Message();
  auto [rsnap, beginErr] = snapValid.BeginRequest(rc);
  ASSERT_FALSE(beginErr) << "BeginRequest with valid rolling requirement: " << beginErr.Message();
  if (rsnap.Generation() != "gen-1")
    ADD_FAILURE() << "rsnap.Generation() = " << Quote(rsnap.Generation()) << ", want gen-1";

  auto invalid = newMockFilter("f-invalid");
  // A default-constructed requirement skips the constructors' checks; the rejection is expected
  // from BeginRequest, where the requirement is queried.
  invalid->holdReqFn = [](const FilterContext&) { return FilterHoldRequirement{}; };
  FilterRegistrySnapshot snapInvalid =
      NewFilterRegistrySnapshot("gen-1", {registration(invalid, "cap-invalid", FilterEnforcement::kObserveOnly, 1s, 1)},
                                {})
          .value;
  if (!snapInvalid.BeginRequest(rc).error) ADD_FAILURE() << "expected BeginRequest to reject invalid zero requirement";
}

// The registry records a filter's id at registration; a later change to ID() must fail new
// requests and epoch binding, while restoring the id makes resolution work again.
void TestFilterRegistryRejectsIdentityMutationAfterSnapshot() {
  const RequestFilterContext rc = reqCtx("gen-1", "attempt-1", "staging");
  auto f = newMockFilter("f-stable");
  f->holdReqFn = [](const FilterContext&) { return mustHoldReqNone("ch-stable"); };
  const FilterRegistration reg = registration(f, "cap-stable", FilterEnforcement::kBlocking, 1s, 1);
  const FilterRegistrySnapshot snap = NewFilterRegistrySnapshot("gen-1", {reg}, {}).value;
  const RequestFilterSnapshot rsnap = snap.BeginRequest(rc).value;
  const AttemptTarget tgt = NewAttemptTarget("mg", "model-a", "prov-x", "primary", {"cap-stable"});

  // Resolves while ID() still matches the registration, giving the baseline of one filter named
  // f-stable.
  std::vector<ResolvedFilter> resolved = rsnap.ResolveAttempt(tgt).value;
  ASSERT_TRUE(resolved.size() == 1 && resolved[0].FilterID() == "f-stable")
      << "expected 1 resolved with id f-stable, got " << resolved.size() << "/" << firstID(resolved, "");

  // A new snapshot built from the same registration fails at BeginRequest because the filter now
  // reports an id different from the registered one.
  f->SetID("f-mutated");
  const FilterRegistrySnapshot snap2 = NewFilterRegistrySnapshot("gen-2", {reg}, {}).value;
  if (!snap2.BeginRequest(rc).error) ADD_FAILURE() << "expected BeginRequest to reject post-snapshot identity mutation";

  // With the registered id restored, the older request snapshot must resolve again, showing the
  // check compares against the registration at each call rather than failing permanently.
  f->SetID("f-stable");
  resolved = rsnap.ResolveAttempt(tgt).value;
  ASSERT_EQ(resolved.size(), 1u) << "expected 1 resolved (restore), got " << resolved.size();

  // BindEpoch repeats the identity check and must fail with ErrRegistrationFilterIDMismatch
  // specifically, not just any error.
  f->SetID("f-mutated-again");
  Error bindErr = resolved[0].BindEpoch(1, true, true, true).error;
  if (!bindErr) {
    ADD_FAILURE() << "expected BindEpoch to reject identity mutation";
  } else if (!Is(bindErr, ErrRegistrationFilterIDMismatch)) {
    ADD_FAILURE() << "BindEpoch error = " << bindErr.Message() << ", want "
                  << ErrRegistrationFilterIDMismatch.Message();
  }
}

// FilterBase carries only identity: both ID and StableTokenValue equal the id it was made with.
void TestFilterBaseDoesNotOwnRuntimePolicy() {
  auto [base, err] = NewFilterBase("fb-test");
  ASSERT_FALSE(err) << "NewFilterBase: " << err.Message();
  if (base.ID() != "fb-test")
    ADD_FAILURE() << "FilterBase.ID() = " << Quote(base.ID()) << ", want " << Quote("fb-test");
  if (base.StableTokenValue() != "fb-test") {
    ADD_FAILURE() << "FilterBase.StableTokenValue() = " << Quote(base.StableTokenValue()) << ", want "
                  << Quote("fb-test");
  }
}

// A request snapshot keeps the generation and filters of the registry snapshot it began from, even
// after a newer snapshot is built.
void TestFilterRegistryRequestSnapshotIsolatesReload() {
  const FilterRegistrySnapshot snap1 =
      NewFilterRegistrySnapshot(
          "gen-1", {registration(newMockFilter("f-1"), "cap-observe", FilterEnforcement::kBlocking, 1s, 1)}, {})
          .value;
  const RequestFilterSnapshot rsnap1 = snap1.BeginRequest(reqCtx("gen-1", "attempt-1", "staging")).value;

  const FilterRegistrySnapshot snap2 =
      NewFilterRegistrySnapshot(
          "gen-2", {registration(newMockFilter("f-2"), "cap-observe", FilterEnforcement::kBlocking, 1s, 1)}, {})
          .value;

  if (rsnap1.Generation() != "gen-1")
    ADD_FAILURE() << "rsnap1.Generation() = " << Quote(rsnap1.Generation()) << ", want gen-1";
  // Every filter resolved for rsnap1 must still be f-1, not f-2 from the later generation.
  for (const ResolvedFilter& f : rsnap1.ResolvedFilters()) {
    if (f.FilterID() != "f-1") ADD_FAILURE() << "rsnap1 ResolvedFilter ID = " << Quote(f.FilterID()) << ", want f-1";
  }

  const RequestFilterSnapshot rsnap2 = snap2.BeginRequest(reqCtx("gen-2", "attempt-1", "staging")).value;
  if (rsnap2.Generation() != "gen-2")
    ADD_FAILURE() << "rsnap2.Generation() = " << Quote(rsnap2.Generation()) << ", want gen-2";
}

// Policy layers are keyed by filter id: the default layer disables f-1 although its registration
// is enabled, while f-2 stays enabled under its own layer.
void TestFilterRegistryPolicyIsFilterScopedAndSnapshotImmutable() {
  const FilterRegistrySnapshot snap =
      NewFilterRegistrySnapshot(
          "gen-1",
          {registration(newMockFilter("f-1"), "cap-observe", FilterEnforcement::kBlocking, 1s, 10),
           registration(newMockFilter("f-2"), "cap-observe", FilterEnforcement::kObserveOnly, 1s, 20)},
          {mustPolicy("f-1", PolicySelectorType::kDefault, "", false, FilterEnforcement::kObserveOnly, 1s, 50),
           mustPolicy("f-2", PolicySelectorType::kDefault, "", true, FilterEnforcement::kBlocking, 1s, 60)})
          .value;
  const RequestFilterContext rc = reqCtx("gen-1", "attempt-1", "staging");

  const std::vector<ResolvedFilter> resolved = snap.BeginRequest(rc).value.ResolvedFilters();
  ASSERT_TRUE(resolved.size() == 1 && resolved[0].FilterID() == "f-2")
      << "expected [f-2], got " << resolved.size() << "/" << firstID(resolved, "none");

  // A second BeginRequest on the same snapshot must resolve the same set, so the first request
  // left the snapshot unchanged.
  for (const ResolvedFilter& f : snap.BeginRequest(rc).value.ResolvedFilters()) {
    if (f.FilterID() != "f-2") ADD_FAILURE() << "post-mutation: expected f-2, got " << f.FilterID();
  }
}

// Snapshot construction allows one layer per filter, selector type and key, and checks each
// layer's filter id and key shape.
void TestFilterRegistryRejectsDuplicatePolicySelector() {
  const FilterRegistration r1 = registration(newMockFilter("f-1"), "cap-observe", FilterEnforcement::kBlocking, 1s, 10);
  const FilterRegistration r2 = registration(newMockFilter("f-2"), "cap-observe", FilterEnforcement::kBlocking, 1s, 10);
  const FilterPolicyLayer l1 =
      mustPolicy("f-1", PolicySelectorType::kModel, "model-a", true, FilterEnforcement::kBlocking, 1s, 10);

  // Rows in order: same filter, type and key rejected even with different settings; a different
  // model key accepted; the same key on another filter accepted; an unknown filter id rejected; a
  // default layer with a key rejected; a model layer with an empty key rejected.
  const struct {
    std::vector<FilterRegistration> registrations;
    std::vector<FilterPolicyLayer> layers;
    bool accepted;
    const char* report;
  } steps[] = {
      {{r1},
       {l1, mustPolicy("f-1", PolicySelectorType::kModel, "model-a", false, FilterEnforcement::kObserveOnly, 2s, 20)},
       false,
       "expected duplicate model selector rejection"},
      {{r1},
       {l1, mustPolicy("f-1", PolicySelectorType::kModel, "model-b", true, FilterEnforcement::kBlocking, 1s, 10)},
       true,
       "different model keys should be allowed: "},
      {{r1, r2},
       {l1, mustPolicy("f-2", PolicySelectorType::kModel, "model-a", true, FilterEnforcement::kBlocking, 1s, 10)},
       true,
       "different filters with same selector key should be allowed: "},
      {{r1},
       {mustPolicy("unknown-filter", PolicySelectorType::kDefault, "", true, FilterEnforcement::kBlocking, 1s, 10)},
       false,
       "expected unknown filter id rejection in policy"},
      {{r1},
       {NewFilterPolicyLayer("f-1", PolicySelectorType::kDefault, "non-empty", true, FilterEnforcement::kBlocking, 1s,
                             10)
            .value},
       false,
       "expected default with non-empty key rejection"},
      {{r1},
       {NewFilterPolicyLayer("f-1", PolicySelectorType::kModel, "", true, FilterEnforcement::kBlocking, 1s, 10).value},
       false,
       "expected non-default with empty key rejection"},
  };
  // Accepted rows report the unexpected error after their message; rejected rows only need some
  // error.
  for (const auto& step : steps) {
    const Error err = NewFilterRegistrySnapshot("gen-1", step.registrations, step.layers).error;
    if (step.accepted && err) ADD_FAILURE() << step.report << err.Message();
    if (!step.accepted && !err) ADD_FAILURE() << step.report;
  }
}

// BeginRequest must refuse a request context whose generation differs from the snapshot's, and
// accept a matching one.
void TestFilterRegistryRejectsRequestGenerationMismatch() {
  const FilterRegistrySnapshot snap =
      NewFilterRegistrySnapshot(
          "gen-1", {registration(newMockFilter("f-1"), "cap-observe", FilterEnforcement::kBlocking, 1s, 1)}, {})
          .value;
  if (!snap.BeginRequest(reqCtx("gen-999", "attempt-1", "staging")).error) {
    ADD_FAILURE() << "expected generation mismatch rejection";
  }
  if (snap.BeginRequest(reqCtx("gen-1", "attempt-1", "staging")).value.Generation() != "gen-1") {
    ADD_FAILURE() << "matching generation should succeed";
  }
}

// Later subcases add more specific layers for the same filter; each one differs from the others in
// its timeout and enabled flag, so the winning layer can be read off the result.
void TestFilterRegistryPolicyPrecedence() {
  const FilterPolicyLayer d =
      mustPolicy("f-1", PolicySelectorType::kDefault, "", true, FilterEnforcement::kBlocking, 1s, 10);
  const FilterPolicyLayer e =
      mustPolicy("f-1", PolicySelectorType::kEnvironment, "staging", false, FilterEnforcement::kObserveOnly, 2s, 20);
  const FilterPolicyLayer m =
      mustPolicy("f-1", PolicySelectorType::kModel, "model-a", true, FilterEnforcement::kBlocking, 3s, 30);
  const FilterPolicyLayer p =
      mustPolicy("f-1", PolicySelectorType::kProvider, "prov-x", false, FilterEnforcement::kObserveOnly, 4s, 40);

  // Each subcase has its own filter, registration and snapshots.
  auto requestWith = [](std::vector<FilterPolicyLayer> layers) {
    const FilterRegistrySnapshot snap =
        NewFilterRegistrySnapshot(
            "gen-1", {registration(newMockFilter("f-1"), "cap-observe", FilterEnforcement::kBlocking, 1s, 10)},
            std::move(layers))
            .value;
    return snap.BeginRequest(reqCtx("gen-1", "attempt-1", "staging")).value;
  };

  // Layer d repeats the registration's settings, so the result must be enabled, blocking, 1s and
  // priority 10.
  testing_internal::Subcase("default only", [&] {
    const std::vector<ResolvedFilter> list = requestWith({d}).ResolvedFilters();
    ASSERT_EQ(list.size(), 1u) << "expected 1 resolved filter, got " << list.size();
    const ResolvedFilter& f = list[0];
    if (!f.Enabled() || f.Enforcement() != FilterEnforcement::kBlocking || f.Timeout() != 1s || f.Priority() != 10) {
      ADD_FAILURE() << "unexpected defaults: " << describe(f);
    }
  });
  // Layer e disables f-1 and sets observe-only; if disabled filters are dropped from the list the
  // subcase has nothing more to check.
  testing_internal::Subcase("environment overrides default", [&] {
    const std::vector<ResolvedFilter> list = requestWith({d, e}).ResolvedFilters();
    if (list.size() != 1) return;  // the environment layer disables the filter
    if (list[0].Enabled()) ADD_FAILURE() << "Enabled() = true, want false";
    if (list[0].Enforcement() != FilterEnforcement::kObserveOnly) {
      ADD_FAILURE() << "Enforcement() = " << list[0].Enforcement().String() << ", want ObserveOnly";
    }
  });
  // Model layers key on the attempt's model, so this resolves against target() with model-a; m's
  // enabled flag and 3s timeout must win over e's disabled flag and 2s.
  testing_internal::Subcase("model overrides environment", [&] {
    const std::vector<ResolvedFilter> list = requestWith({d, e, m}).ResolveAttempt(target({"cap-observe"})).value;
    ASSERT_EQ(list.size(), 1u) << "expected 1 resolved filter, got " << list.size();
    if (!list[0].Enabled() || list[0].Timeout() != 3s) ADD_FAILURE() << "unexpected policy: " << describe(list[0]);
  });
  // Only d and p are given; the target's provider prov-x matches p, whose disabled flag and 4s
  // timeout must win over d.
  testing_internal::Subcase("provider overrides model", [&] {
    const std::vector<ResolvedFilter> list = requestWith({d, p}).ResolveAttempt(target({"cap-observe"})).value;
    if (list.size() != 1) return;  // the provider layer disables the filter
    if (list[0].Enabled() || list[0].Timeout() != 4s) ADD_FAILURE() << "unexpected policy: " << describe(list[0]);
  });
}

// Each ResolveAttempt must build its filter context from the target it is given, so two targets
// from one request snapshot see their own model and provider.
void TestFilterRegistryReresolvesProviderSpecificApplies() {
  const FilterRegistrySnapshot snap =
      NewFilterRegistrySnapshot(
          "gen-1", {registration(newMockFilter("f-1"), "cap-observe", FilterEnforcement::kBlocking, 1s, 10)}, {})
          .value;
  const RequestFilterSnapshot rsnap = snap.BeginRequest(reqCtx("gen-1", "attempt-1", "staging")).value;
  const AttemptTarget a = target({"cap-observe"});
  // Differs from target() in model, provider and execution path, so a context reused from the
  // first resolve would show.
  const AttemptTarget b = NewAttemptTarget("mg", "model-b", "prov-y", "failover", {"cap-observe"});

  const std::vector<ResolvedFilter> ra = rsnap.ResolveAttempt(a).value;
  const std::vector<ResolvedFilter> rb = rsnap.ResolveAttempt(b).value;
  ASSERT_TRUE(ra.size() == 1 && rb.size() == 1) << "expected 1 each, got A=" << ra.size() << " B=" << rb.size();

  // TestPeer::Rep exposes the resolved filter's internal base context, which holds the attempt
  // fields.
  const FilterContext& ca = TestPeer::Rep(ra[0]).baseCtx;
  const FilterContext& cb = TestPeer::Rep(rb[0]).baseCtx;
  if (ca.ActualModel() != "model-a" || ca.ActualProvider() != "prov-x") {
    ADD_FAILURE() << "resolve A context wrong: model=" << Quote(ca.ActualModel())
                  << " provider=" << Quote(ca.ActualProvider());
  }
  if (cb.ActualModel() != "model-b" || cb.ActualProvider() != "prov-y") {
    ADD_FAILURE() << "resolve B context wrong: model=" << Quote(cb.ActualModel())
                  << " provider=" << Quote(cb.ActualProvider());
  }
}

// A filter disabled by policy must neither be resolved nor contribute its capability to the
// request's required set.
void TestFilterRegistryDisabledFilterDoesNotRequireCapability() {
  const FilterRegistrySnapshot snap =
      NewFilterRegistrySnapshot(
          "gen-1",
          {registration(newMockFilter("f-disabled"), "cap-disabled", FilterEnforcement::kBlocking, 1s, 10),
           registration(newMockFilter("f-enabled"), "cap-enabled", FilterEnforcement::kObserveOnly, 1s, 20)},
          {mustPolicy("f-disabled", PolicySelectorType::kDefault, "", false, FilterEnforcement::kObserveOnly, 1s, 0)})
          .value;
  const RequestFilterSnapshot rsnap = snap.BeginRequest(reqCtx("gen-1", "attempt-1", "staging")).value;

  const std::vector<ResolvedFilter> resolved = rsnap.ResolvedFilters();
  if (resolved.size() != 1 || resolved[0].FilterID() != "f-enabled")
    ADD_FAILURE() << "expected only f-enabled resolved";
  // Only the enabled filter's capability may be required; cap-disabled must not appear.
  const std::vector<std::string> caps = rsnap.RequiredCapabilities();
  if (caps != std::vector<std::string>{"cap-enabled"}) {
    ADD_FAILURE() << "RequiredCapabilities() = " << join(caps) << ", want [cap-enabled]";
  }
  // A candidate offering only cap-disabled lacks cap-enabled, so with no other candidate the call
  // fails with ErrNoEligibleCandidate.
  if (!Is(rsnap.EligibleCandidates({target({"cap-disabled"})}).error, ErrNoEligibleCandidate)) {
    ADD_FAILURE() << "candidate without cap-enabled should be excluded";
  }
  const std::vector<AttemptTarget> eligible = rsnap.EligibleCandidates({target({"cap-enabled"})}).value;
  if (eligible.size() != 1) ADD_FAILURE() << "candidate with cap-enabled should be eligible, got " << eligible.size();
}

// Capabilities are required for every enabled filter, whether blocking or observe-only, and a
// candidate must offer all of them.
void TestFilterRegistryRequiredCapabilityPreflightIgnoresEnforcement() {
  const FilterRegistrySnapshot snap =
      NewFilterRegistrySnapshot(
          "gen-1",
          {registration(newMockFilter("f-block"), "cap-blocking", FilterEnforcement::kBlocking, 1s, 10),
           registration(newMockFilter("f-observe"), "cap-observe", FilterEnforcement::kObserveOnly, 1s, 20)},
          {})
          .value;
  const RequestFilterSnapshot rsnap = snap.BeginRequest(reqCtx("gen-1", "attempt-1", "staging")).value;

  std::vector<std::string> caps = rsnap.RequiredCapabilities();
  // Sorted first because the test does not depend on the order RequiredCapabilities returns.
  std::sort(caps.begin(), caps.end());
  const std::vector<std::string> want = {"cap-blocking", "cap-observe"};
  ASSERT_EQ(caps.size(), want.size()) << "RequiredCapabilities() = " << join(caps) << ", want " << join(want);
  for (size_t i = 0; i < want.size(); ++i) {
    if (caps[i] != want[i]) {
      ADD_FAILURE() << "RequiredCapabilities()[" << i << "] = " << Quote(caps[i]) << ", want " << Quote(want[i]);
    }
  }
  ASSERT_EQ(rsnap.EligibleCandidates({target({"cap-blocking", "cap-observe"})}).value.size(), 1u)
      << "candidate with both caps should be eligible";
  // A candidate with cap-blocking alone lacks cap-observe and so is excluded.
  if (!Is(rsnap.EligibleCandidates({target({"cap-blocking"})}).error, ErrNoEligibleCandidate)) {
    ADD_FAILURE() << "single-cap candidate should be excluded";
  }
}

// Binds a resolved filter to epoch 7, submits it to a gate coordinator and checks that the filter
// sees the request and attempt fields together with the epoch, and that the arbiter receives its
// outcome.
void TestResolvedFilterAdapterPassesFullContextThroughCoordinator() {
  std::shared_ptr<capturedContext> captured;
  auto f = newMockFilter("f-1");
  // Captures by reference; the test checks captured right after Submit, so the filter must have
  // been evaluated by the time Submit returns.
  f->evaluateFn = [&captured](const Context&, const FilterContext& fctx, const EvidenceBatch&) {
    captured = std::make_shared<capturedContext>(captureContext(fctx));
    return Result<FilterDecision>{fixedDecision(), Error{}};
  };

  const FilterRegistrySnapshot snap =
      NewFilterRegistrySnapshot("gen-1", {registration(f, "cap-observe", FilterEnforcement::kBlocking, 1s, 10)}, {})
          .value;
  const RequestFilterSnapshot rsnap = snap.BeginRequest(reqCtx("gen-1", "attempt-1", "staging")).value;
  // Values differ from target() so the checks below prove the context came from this attempt.
  const AttemptTarget tgt = NewAttemptTarget("mg-test", "model-x", "prov-y", "primary", {"cap-observe"});
  const std::vector<ResolvedFilter> resolved = rsnap.ResolveAttempt(tgt).value;
  ASSERT_EQ(resolved.size(), 1u) << "expected 1 resolved, got " << resolved.size();

  // The bound epoch 7 must be what the filter later reads from its context.
  auto [epochFilter, bindErr] = resolved[0].BindEpoch(7, true, true, true);
  ASSERT_FALSE(bindErr) << "BindEpoch: " << bindErr.Message();

  const EvidenceBatch batch = makeBatch();
  auto capture = std::make_shared<captureSet>();
  auto arbiter = std::make_shared<capturingArbiter>();
  arbiter->capture = capture;

  // Declared first so that it runs last: Close, then cancel.
  CancelableContext cc = WithCancel(Context::Background());
  testing_internal::AtExit cancelAtEnd(cc.cancel);
  auto [coordinator, coordErr] = NewGateCoordinator(cc.context, GateCoordinatorOptions{.MaxQueuedEpochs = 1}, arbiter);
  ASSERT_FALSE(coordErr) << "NewGateCoordinator: " << coordErr.Message();
  // Close's error is discarded; it only tears down the coordinator before the context is
  // cancelled.
  testing_internal::AtExit closeAtEnd([c = coordinator] { (void)c->Close(); });

  // Submits the single epoch-bound filter; the arbiter captures the resulting evaluation set.
  const Error submitErr = coordinator->Submit(cc.context, batch, {epochFilter});
  ASSERT_FALSE(submitErr) << "Submit: " << submitErr.Message();
  ASSERT_TRUE(captured != nullptr) << "filter was not called";

  const capturedContext& c = *captured;
  // Generation, attempt and environment come from the request context, the rest from the attempt
  // target, so passing all of them shows both sources reach the filter.
  const struct {
    const char* name;
    std::string got;
    const char* want;
  } texts[] = {
      {"configGeneration", c.configGeneration, "gen-1"}, {"attemptID", c.attemptID, "attempt-1"},
      {"environment", c.environment, "staging"},         {"modelGroup", c.modelGroup, "mg-test"},
      {"actualModel", c.actualModel, "model-x"},         {"actualProvider", c.actualProvider, "prov-y"},
      {"executionPath", c.executionPath, "primary"},
  };
  for (const auto& t : texts) {
    if (t.got != t.want) ADD_FAILURE() << "captured." << t.name << " = " << Quote(t.got) << ", want " << t.want;
  }
  // The epoch must be bound in the context the filter sees, with the id given to BindEpoch.
  if (!c.hasEpoch || c.epochID != 7) {
    ADD_FAILURE() << "captured epoch: hasEpoch=" << (c.hasEpoch ? "true" : "false") << " epochID=" << c.epochID
                  << ", want true/7";
  }

  if (epochFilter.ID() != "f-1") ADD_FAILURE() << "EpochFilter.ID() = " << Quote(epochFilter.ID()) << ", want f-1";
  // The arbiter must have received exactly one outcome, and it must be attributed to f-1.
  ASSERT_EQ(capture->set.Len(), 1) << "evaluation set len = " << capture->set.Len() << ", want 1";
  auto [outcome, atErr] = capture->set.At(0);
  ASSERT_FALSE(atErr) << "set.At(0): " << atErr.Message();
  if (outcome.FilterID() != "f-1") ADD_FAILURE() << "outcome filter id = " << Quote(outcome.FilterID()) << ", want f-1";
}

}  // namespace tidelock
