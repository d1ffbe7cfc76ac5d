// Error texts and check order of the registry's constructors, policy
// precedence, the request's correlation in every question put to a filter,
// host filters that throw, and binding resolved filters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidelock/context.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/filter_contract.h"
#include "tidelock/filter_registry.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using namespace std::chrono_literals;

FilterHoldRequirement noneOn(std::string_view channel) {
  return NewFilterHoldRequirementNone(channel, {EventKind::kTextDelta}).value;
}

// A filter whose every answer a test may replace; counts the questions.
struct ScriptedFilter : Filter {
  // Without any hook set, the filter applies everywhere, asks for no hold on "ch", and returns a
  // default Result from Evaluate.
  explicit ScriptedFilter(std::string id) : id(std::move(id)) {}

  // Counts every call so tests can prove when Applies is or is not asked, then defers to the hook
  // if one is set.
  bool Applies(const FilterContext& fctx) const override {
    ++appliesCalls;
    return applies ? applies(fctx) : true;
  }
  // The hook receives the epoch-bound FilterContext, which lets tests read the epoch and
  // correlation that binding applied.
  Result<FilterDecision> Evaluate(const Context& ctx, const FilterContext& fctx, const EvidenceBatch& batch) override {
    if (evaluate) return evaluate(ctx, fctx, batch);
    return {};
  }
  // Counted separately from Applies; the resolution test relies on HoldRequirement never being
  // asked of a filter whose Applies returned false.
  FilterHoldRequirement HoldRequirement(const FilterContext& fctx) const override {
    ++holdCalls;
    return hold ? hold(fctx) : noneOn("ch");
  }
  // Throwing here exercises how registration and binding turn an exception from ID into an error
  // that names no exception text.
  std::string ID() const override {
    if (idThrows) throw std::runtime_error("id exploded");
    return id;
  }

  // Public and changeable after registration, so a test can make the filter report an id that
  // differs from its registration's.
  std::string id;
  bool idThrows = false;
  std::function<bool(const FilterContext&)> applies;
  std::function<FilterHoldRequirement(const FilterContext&)> hold;
  std::function<Result<FilterDecision>(const Context&, const FilterContext&, const EvidenceBatch&)> evaluate;
  // Mutable so the const overrides above can still count their calls.
  mutable std::atomic<int> appliesCalls{0};
  mutable std::atomic<int> holdCalls{0};
};

// Defaults match attemptTarget's capability "cap" and give a valid blocking registration; a
// refusal records a test failure but still returns whatever the constructor produced.
FilterRegistration registration(std::shared_ptr<Filter> f, std::string_view cap = "cap", bool enabled = true,
                                const FilterEnforcement& enforcement = FilterEnforcement::kBlocking,
                                Duration timeout = 1s, int64_t priority = 1) {
  auto [reg, err] = NewFilterRegistration(std::move(f), cap, enabled, enforcement, timeout, priority);
  EXPECT_FALSE(err) << "NewFilterRegistration: " << err.Message();
  return reg;
}

FilterPolicyLayer policyLayer(std::string_view filterID, const PolicySelectorType& type, std::string_view key,
                              bool enabled, const FilterEnforcement& enforcement, Duration timeout, int64_t priority) {
  auto [layer, err] = NewFilterPolicyLayer(filterID, type, key, enabled, enforcement, timeout, priority);
  EXPECT_FALSE(err) << "NewFilterPolicyLayer: " << err.Message();
  return layer;
}

// Uses the same generation string, "gen-1", as requestContext.
FilterRegistrySnapshot snapshot(std::vector<FilterRegistration> regs, std::vector<FilterPolicyLayer> layers = {}) {
  auto [snap, err] = NewFilterRegistrySnapshot("gen-1", std::move(regs), std::move(layers));
  EXPECT_FALSE(err) << "NewFilterRegistrySnapshot: " << err.Message();
  return snap;
}

// The correlation "corr-1" is what the correlation test expects to see in every question put to
// the filter.
RequestFilterContext requestContext(std::string_view environment = "staging") {
  return NewRequestFilterContext("gen-1", "attempt-1", environment, "ep", "fam", "stream-1",
                                 CommitState::kTransportUncommitted, false, false, "corr-1")
      .value;
}

// Each target gets the role "primary" and, by default, the single capability "cap" that
// registration requires.
AttemptTarget attemptTarget(std::string_view group, std::string_view model, std::string_view provider,
                            std::vector<std::string> caps = {"cap"}) {
  return NewAttemptTarget(group, model, provider, "primary", std::move(caps));
}

std::vector<std::string> idsOf(const std::vector<ResolvedFilter>& list) {
  std::vector<std::string> ids;
  for (const ResolvedFilter& f : list) ids.push_back(f.FilterID());
  return ids;
}

// ---- Constructor texts and check order ----

TEST(FilterRegistryTexts, FilterContextBuildAndWithEpoch) {
  // Both ids are empty, yet only the generation is named, so the generation is checked before the
  // attempt id.
  EXPECT_EQ(NewFilterContextBuilder("", "").Build().error.Message(),
            "tidelock: filter context config generation is required");
  EXPECT_EQ(NewFilterContextBuilder("g", "").Build().error.Message(),
            "tidelock: filter context attempt id is required");

  // A builder handed to two callers keeps its own fields.
  const FilterContextBuilder shared = NewFilterContextBuilder("g", "a").SetEnvironment("prod");
  // SetEnvironment on a const builder must return a new builder; if it changed the shared one,
  // prod would read "staging".
  const FilterContext staging = shared.SetEnvironment("staging").Build().value;
  const FilterContext prod = shared.Build().value;
  EXPECT_EQ(staging.Environment(), "staging");
  EXPECT_EQ(prod.Environment(), "prod");

  // A refused WithEpoch returns an empty context, shown by its empty config generation.
  auto [none, err] = prod.WithEpoch(0);
  EXPECT_EQ(err.Message(), "tidelock: filter context epoch must be strictly positive");
  EXPECT_EQ(none.ConfigGeneration(), "");
}

TEST(FilterRegistryTexts, RequestFilterContextRefusals) {
  // Each row fixes the field that failed in the row before, so the rows walk the checks in order:
  // generation, attempt id, then commit state.
  const struct {
    std::string generation, attempt, commitState, want;
  } cases[] = {
      {"", "", "stream_open", "tidelock: request filter context config generation is required"},
      {"g", "", "", "tidelock: request filter context attempt id is required"},
      {"g", "a", "", "tidelock: request filter context commit state: tidelock: unknown commit state: "},
      {"g", "a", "STREAM_OPEN",
       "tidelock: request filter context commit state: tidelock: unknown commit state: STREAM_OPEN"},
  };
  // The commit-state text is matched exactly: the upper-case spelling is refused, and an empty
  // state leaves nothing after the final colon.
  for (const auto& c : cases) {
    auto [rc, err] = NewRequestFilterContext(c.generation, c.attempt, "env", "ep", "fam", "s",
                                             CommitState(c.commitState), false, false, "corr");
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(rc.ConfigGeneration(), "") << "refused context must be empty";
  }
  // The commit-state refusal keeps the inner error reachable.
  Error err = NewRequestFilterContext("g", "a", "", "", "", "", CommitState("x"), false, false, "").error;
  // The outer message adds a prefix, while Unwrap yields the unknown-commit-state error unchanged.
  EXPECT_EQ(err.Unwrap().Message(), "tidelock: unknown commit state: x");
}

// Each row repairs the field that failed in the row before, so the order is filter id, selector
// type, enforcement, timeout, priority, then key against selector type; rows with kModel and an
// empty key fail earlier checks before the key rule is reached.
TEST(FilterRegistryTexts, PolicyLayerRefusalsInOrder) {
  const auto blocking = FilterEnforcement::kBlocking;
  const struct {
    std::string filterID;
    PolicySelectorType type;
    std::string key;
    FilterEnforcement enforcement;
    Duration timeout;
    int64_t priority;
    std::string want;
  } cases[] = {
      {"", PolicySelectorType("bogus"), "", FilterEnforcement("x"), 0s, -1,
       "tidelock: filterPolicy filterID stable token is required"},
      {"f", PolicySelectorType("bogus"), "", FilterEnforcement("x"), 0s, -1,
       "tidelock: unknown policy selector type: bogus"},
      {"f", PolicySelectorType::kModel, "", FilterEnforcement("x"), 0s, -1,
       "tidelock: filter policy enforcement: tidelock: unknown filter enforcement: x"},
      {"f", PolicySelectorType::kModel, "", blocking, 0s, -1, "tidelock: filter policy timeout must be positive"},
      {"f", PolicySelectorType::kModel, "", blocking, 1s, -1, "tidelock: filter policy priority must be non-negative"},
      {"f", PolicySelectorType::kDefault, "k", blocking, 1s, 0,
       "tidelock: default policy selector must have empty key"},
      {"f", PolicySelectorType::kProvider, "", blocking, 1s, 0,
       "tidelock: non-default policy selector must have non-empty key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        NewFilterPolicyLayer(c.filterID, c.type, c.key, true, c.enforcement, c.timeout, c.priority).error.Message(),
        c.want);
  }
}

// The order is filter present, id present, capability, enforcement, timeout, priority, and only
// last the id grammar: "Bad" passes the presence check but fails the grammar once every other
// field is valid.
TEST(FilterRegistryTexts, RegistrationRefusalsInOrder) {
  auto named = [](std::string id) { return std::make_shared<ScriptedFilter>(std::move(id)); };
  const struct {
    std::shared_ptr<Filter> filter;
    std::string cap;
    FilterEnforcement enforcement;
    Duration timeout;
    int64_t priority;
    std::string want;
  } cases[] = {
      {nullptr, "", FilterEnforcement("x"), 0s, -1, "tidelock: filter registration filter is required"},
      {named(""), "", FilterEnforcement("x"), 0s, -1, "tidelock: filter registration filter id is required"},
      {named("Bad"), "", FilterEnforcement("x"), 0s, -1,
       "tidelock: filter registration required capability id is required"},
      {named("Bad"), "cap", FilterEnforcement("x"), 0s, -1,
       "tidelock: filter registration enforcement: tidelock: unknown filter enforcement: x"},
      {named("Bad"), "cap", FilterEnforcement::kBlocking, 0s, -1,
       "tidelock: filter registration timeout must be positive"},
      {named("Bad"), "cap", FilterEnforcement::kBlocking, 1s, -1,
       "tidelock: filter registration priority must be non-negative"},
      {named("Bad"), "cap", FilterEnforcement::kBlocking, 1s, 0,
       "tidelock: filter registration id: tidelock: filterRegistration stable token must start with [a-z0-9]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewFilterRegistration(c.filter, c.cap, true, c.enforcement, c.timeout, c.priority).error.Message(),
              c.want);
  }
}

TEST(FilterRegistryTexts, SnapshotRefusals) {
  // The only valid registration; each refusal below adds one fault to it.
  const FilterRegistration r1 = registration(std::make_shared<ScriptedFilter>("f-1"));
  EXPECT_EQ(NewFilterRegistrySnapshot("", {r1}, {}).error.Message(),
            "tidelock: filter registry snapshot generation is required");
  // The default-constructed registration sits at index 1, so registrations are numbered from zero
  // in the message.
  EXPECT_EQ(NewFilterRegistrySnapshot("g", {r1, FilterRegistration{}}, {}).error.Message(),
            "tidelock: registry snapshot registration 1 filter id is required");

  // Passing the same registration twice is caught as a duplicate id, and Is finds the sentinel
  // through the wrapping.
  Error dup = NewFilterRegistrySnapshot("g", {r1, r1}, {}).error;
  EXPECT_EQ(dup.Message(), "tidelock: registry snapshot: tidelock: registry snapshot duplicate filter id (f-1)");
  EXPECT_TRUE(Is(dup, ErrDuplicateRegistration));

  // Layers the constructor would refuse, assembled field by field.
  auto forged = [](std::string_view type, std::string_view key, std::string_view enforcement, Duration timeout,
                   int64_t priority) {
    // Forge bypasses NewFilterPolicyLayer, so these rows test the snapshot's own re-check of each
    // layer rather than the layer constructor's.
    return TestPeer::Forge<FilterPolicyLayer>({.filterID = NewStableTokenRequired("t", "f-1").value,
                                               .selectorType = PolicySelectorType(std::string(type)),
                                               .selectorKey = std::string(key),
                                               .enabled = true,
                                               .enforcement = FilterEnforcement(std::string(enforcement)),
                                               .timeout = timeout,
                                               .priority = priority});
  };
  // Placed first, so every layer under test is policy 1 in the messages.
  const FilterPolicyLayer ok =
      policyLayer("f-1", PolicySelectorType::kModel, "m", true, FilterEnforcement::kBlocking, 1s, 0);
  // An unknown filter id is reported before any field of the layer is checked; after that the
  // field order matches the layer constructor.
  const struct {
    FilterPolicyLayer layer;
    std::string want;
  } cases[] = {
      {policyLayer("f-2", PolicySelectorType::kDefault, "", true, FilterEnforcement::kBlocking, 1s, 0),
       "tidelock: registry snapshot policy 1 references unknown filter id: f-2"},
      {forged("bogus", "", "x", 0s, -1),
       "tidelock: registry snapshot policy 1 selector type: tidelock: unknown policy selector type: bogus"},
      {forged("model", "", "x", 0s, -1),
       "tidelock: registry snapshot policy 1 enforcement: tidelock: unknown filter enforcement: x"},
      {forged("model", "", "blocking", 0s, -1), "tidelock: registry snapshot policy 1 timeout must be positive"},
      {forged("model", "", "blocking", 1s, -1), "tidelock: registry snapshot policy 1 priority must be non-negative"},
      {forged("default", "k", "blocking", 1s, 0),
       "tidelock: registry snapshot policy 1: default selector must have empty key"},
      {forged("model", "", "blocking", 1s, 0),
       "tidelock: registry snapshot policy 1: non-default selector must have non-empty key"},
      {policyLayer("f-1", PolicySelectorType::kModel, "m", false, FilterEnforcement::kObserveOnly, 2s, 3),
       "tidelock: registry snapshot duplicate policy selector model=\"m\" for filter f-1"},
  };
  // The last row differs from ok in every setting except filter, selector type and key, so
  // duplicates are detected by selector alone.
  for (const auto& c : cases) {
    EXPECT_EQ(NewFilterRegistrySnapshot("g", {r1}, {ok, c.layer}).error.Message(), c.want);
  }
}

// ---- Policy precedence ----

TEST(FilterRegistryPolicy, MostSpecificMatchingLayerSuppliesAllFourSettings) {
  // Registration: disabled, observe_only, 9s, priority 9. Each layer has its
  // own settings, so the winner shows in every field.
  const FilterPolicyLayer def =
      policyLayer("f-1", PolicySelectorType::kDefault, "", true, FilterEnforcement::kBlocking, 1s, 1);
  const FilterPolicyLayer env =
      policyLayer("f-1", PolicySelectorType::kEnvironment, "staging", true, FilterEnforcement::kObserveOnly, 2s, 2);
  const FilterPolicyLayer group =
      policyLayer("f-1", PolicySelectorType::kModelGroup, "mg", true, FilterEnforcement::kBlocking, 3s, 3);
  const FilterPolicyLayer model =
      policyLayer("f-1", PolicySelectorType::kModel, "model-a", true, FilterEnforcement::kObserveOnly, 4s, 4);
  const FilterPolicyLayer provider =
      policyLayer("f-1", PolicySelectorType::kProvider, "prov-x", true, FilterEnforcement::kBlocking, 5s, 5);
  const FilterPolicyLayer otherModel =
      policyLayer("f-1", PolicySelectorType::kModel, "model-z", true, FilterEnforcement::kBlocking, 8s, 8);

  // The request runs in "staging" and the attempt targets mg, model-a and prov-x, so every layer
  // except otherModel matches; the expected values give the precedence provider, then model, model
  // group, environment, default.
  const struct {
    const char* name;
    std::vector<FilterPolicyLayer> layers;
    FilterEnforcement enforcement;
    Duration timeout;
    int64_t priority;
  } cases[] = {
      {"provider wins, whatever the list order",
       {provider, model, group, env, def},
       FilterEnforcement::kBlocking,
       5s,
       5},
      {"model over model group", {def, env, group, model}, FilterEnforcement::kObserveOnly, 4s, 4},
      {"model group over environment", {group, env, def}, FilterEnforcement::kBlocking, 3s, 3},
      {"environment over default", {def, env}, FilterEnforcement::kObserveOnly, 2s, 2},
      {"a layer of another model does not match", {def, otherModel}, FilterEnforcement::kBlocking, 1s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<ScriptedFilter>("f-1");
    // The registration is disabled, yet each case expects an enabled filter, so the winning
    // layer's enabled flag replaces the registration's.
    const RequestFilterSnapshot rsnap =
        snapshot({registration(f, "cap", false, FilterEnforcement::kObserveOnly, 9s, 9)}, c.layers)
            .BeginRequest(requestContext())
            .value;
    // Model and provider selectors need the attempt's target, so the check goes through
    // ResolveAttempt rather than the request-level list.
    const std::vector<ResolvedFilter> list = rsnap.ResolveAttempt(attemptTarget("mg", "model-a", "prov-x")).value;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].Enabled());
    EXPECT_EQ(list[0].Enforcement(), c.enforcement);
    EXPECT_EQ(list[0].Timeout(), c.timeout);
    EXPECT_EQ(list[0].Priority(), c.priority);
  }
}

// The only layer selects "prod" while the request runs in "staging", so it does not match; its
// disabled flag would otherwise have dropped the filter.
TEST(FilterRegistryPolicy, NoMatchingLayerKeepsRegistrationDefaults) {
  auto f = std::make_shared<ScriptedFilter>("f-1");
  const FilterPolicyLayer prod =
      policyLayer("f-1", PolicySelectorType::kEnvironment, "prod", false, FilterEnforcement::kObserveOnly, 2s, 2);
  const std::vector<ResolvedFilter> list =
      snapshot({registration(f, "cap", true, FilterEnforcement::kBlocking, 7s, 7)}, {prod})
          .BeginRequest(requestContext("staging"))
          .value.ResolvedFilters();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Enforcement(), FilterEnforcement::kBlocking);
  EXPECT_EQ(list[0].Timeout(), 7s);
  EXPECT_EQ(list[0].Priority(), 7);
}

// ---- Resolution ----

TEST(FilterRegistryResolution, ResolvedFiltersSortedByIDAndAttemptLeavesRequestUntouched) {
  // The registrations are passed as b, c, a; the expected lists are ordered by id, not by input
  // order.
  auto b = std::make_shared<ScriptedFilter>("b-filter");
  auto a = std::make_shared<ScriptedFilter>("a-filter");
  auto c = std::make_shared<ScriptedFilter>("c-filter");
  // c applies only to model-b, so the attempt and the request differ.
  c->applies = [](const FilterContext& fctx) { return fctx.ActualModel() == "model-b"; };
  const RequestFilterSnapshot rsnap =
      snapshot({registration(b, "cap-b"), registration(c, "cap-c"), registration(a, "cap-a")})
          .BeginRequest(requestContext())
          .value;

  // Required capabilities come only from filters that apply to the request, so cap-c is absent and
  // the rest are sorted.
  EXPECT_EQ(idsOf(rsnap.ResolvedFilters()), (std::vector<std::string>{"a-filter", "b-filter"}));
  EXPECT_EQ(rsnap.RequiredCapabilities(), (std::vector<std::string>{"cap-a", "cap-b"}));
  EXPECT_EQ(c->holdCalls, 0) << "HoldRequirement asked of a filter that does not apply";

  // Resolving the attempt asks Applies again with the attempt's model, which now admits c.
  const std::vector<ResolvedFilter> attempt = rsnap.ResolveAttempt(attemptTarget("mg", "model-b", "p")).value;
  EXPECT_EQ(idsOf(attempt), (std::vector<std::string>{"a-filter", "b-filter", "c-filter"}));
  // ResolveAttempt is const on the snapshot, and the request-level list and capabilities stay as
  // they were.
  EXPECT_EQ(rsnap.RequiredCapabilities(), (std::vector<std::string>{"cap-a", "cap-b"}));
  EXPECT_EQ(idsOf(rsnap.ResolvedFilters()), (std::vector<std::string>{"a-filter", "b-filter"}));
}

// The default-constructed requirement has an empty channel, so only the model-b attempt gets an
// invalid requirement.
TEST(FilterRegistryResolution, InvalidRequirementForTheAttemptOnlyRefusesTheAttempt) {
  auto f = std::make_shared<ScriptedFilter>("f-1");
  f->hold = [](const FilterContext& fctx) {
    return fctx.ActualModel() == "model-b" ? FilterHoldRequirement{} : noneOn("ch");
  };
  const RequestFilterSnapshot rsnap = snapshot({registration(f)}).BeginRequest(requestContext()).value;
  ASSERT_EQ(rsnap.ResolvedFilters().size(), 1u);

  auto [list, err] = rsnap.ResolveAttempt(attemptTarget("mg", "model-b", "p"));
  EXPECT_EQ(err.Message(),
            "tidelock: resolve attempt hold requirement: tidelock: hold requirement channel is required");
  // A refused attempt yields no partial list, and the model-a attempt below still resolves, so one
  // refusal does not spoil the snapshot.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(rsnap.ResolveAttempt(attemptTarget("mg", "model-a", "p")).value.size(), 1u);
}

TEST(FilterRegistryResolution, EligibleCandidatesKeepInputOrder) {
  // The one enabled registration requires "cap".
  const RequestFilterSnapshot rsnap =
      snapshot({registration(std::make_shared<ScriptedFilter>("f-1"), "cap")}).BeginRequest(requestContext()).value;
  // A target must carry every required capability: m1 has only "x" and is dropped, and the other
  // two keep their input order, m3 before m2.
  const std::vector<AttemptTarget> got =
      rsnap
          .EligibleCandidates({attemptTarget("g", "m3", "p", {"x", "cap"}), attemptTarget("g", "m1", "p", {"x"}),
                               attemptTarget("g", "m2", "p", {"cap"})})
          .value;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Model(), "m3");
  EXPECT_EQ(got[1].Model(), "m2");

  // The sentinel itself, not a wrapping of it.
  EXPECT_EQ(rsnap.EligibleCandidates({}).error, ErrNoEligibleCandidate);

  // The registration is disabled, so nothing is required and even a target with no capabilities
  // qualifies.
  const RequestFilterSnapshot noCaps = snapshot({registration(std::make_shared<ScriptedFilter>("f-1"), "cap", false)})
                                           .BeginRequest(requestContext())
                                           .value;
  EXPECT_EQ(noCaps.EligibleCandidates({attemptTarget("g", "m", "p", {})}).value.size(), 1u);
}

// The host's stable correlation is how a filter ties its answers to the
// request: every question the registry puts to a filter carries it, for the
// request (Applies, HoldRequirement), for the attempt, and, once bound to an
// epoch, in Evaluate. It is copied into each of those contexts separately.
TEST(FilterRegistryResolution, StableCorrelationReachesEveryQuestion) {
  // Each hook records the phase, read by reference so that updating it between steps labels later
  // calls.
  auto f = std::make_shared<ScriptedFilter>("f-1");
  std::vector<std::string> seen;  // the question, its phase and the correlation it carried
  std::string phase = "request";
  f->applies = [&](const FilterContext& fctx) {
    seen.push_back(phase + " applies " + fctx.StableCorrelation());
    return true;
  };
  f->hold = [&](const FilterContext& fctx) {
    seen.push_back(phase + " hold " + fctx.StableCorrelation());
    return noneOn("ch");
  };
  f->evaluate = [&](const Context&, const FilterContext& fctx, const EvidenceBatch&) {
    seen.push_back(phase + " evaluate " + fctx.StableCorrelation() + " epoch " + std::to_string(fctx.EpochID()));
    // Evaluate's result is discarded below; only the recorded line matters.
    return Result<FilterDecision>{FilterDecision{}, Error::New("no decision")};
  };

  auto [rsnap, err] = snapshot({registration(f)}).BeginRequest(requestContext());
  ASSERT_FALSE(err) << err.Message();
  phase = "attempt";
  auto [resolved, resolveErr] = rsnap.ResolveAttempt(attemptTarget("mg", "model-a", "prov-x"));
  ASSERT_FALSE(resolveErr) << resolveErr.Message();
  ASSERT_EQ(resolved.size(), 1u);
  phase = "epoch";
  // The arguments after the epoch are the three flags read back in the binding test; epoch 3 must
  // appear in Evaluate's context.
  auto [ef, bindErr] = resolved[0].BindEpoch(3, true, true, true);
  ASSERT_FALSE(bindErr) << bindErr.Message();
  (void)ef.Evaluator()->Evaluate(Context::Background(), EvidenceBatch{});

  // The attempt phase asks Applies and HoldRequirement again instead of reusing the request's
  // answers, and each time the correlation is the same.
  EXPECT_EQ(seen, (std::vector<std::string>{"request applies corr-1", "request hold corr-1", "attempt applies corr-1",
                                            "attempt hold corr-1", "epoch evaluate corr-1 epoch 3"}));
}

// ---- Host filters that throw ----

TEST(FilterRegistryResolution, ThrowingFilterIsRefusedWithStableText) {
  auto appliesThrows = std::make_shared<ScriptedFilter>("f-1");
  // The message names only the filter id; the exception's own text never reaches the error.
  appliesThrows->applies = [](const FilterContext&) -> bool { throw std::runtime_error("secret detail"); };
  EXPECT_EQ(snapshot({registration(appliesThrows)}).BeginRequest(requestContext()).error.Message(),
            "tidelock: request filter snapshot applies: filter f-1 threw an exception");

  // Throws only for the attempt's model, so the request itself resolves.
  auto holdThrows = std::make_shared<ScriptedFilter>("f-2");
  holdThrows->hold = [](const FilterContext& fctx) {
    // A thrown int, which is not a std::exception, is caught and reported with the same wording.
    if (fctx.ActualModel() == "m") throw 42;
    return noneOn("ch");
  };
  auto [rsnap, err] = snapshot({registration(holdThrows)}).BeginRequest(requestContext());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rsnap.ResolveAttempt(attemptTarget("g", "m", "p")).error.Message(),
            "tidelock: resolve attempt hold requirement: filter f-2 threw an exception");

  auto idThrows = std::make_shared<ScriptedFilter>("f-3");
  idThrows->idThrows = true;
  // Registration calls ID itself, so the exception is caught there before any snapshot exists.
  EXPECT_EQ(NewFilterRegistration(idThrows, "cap", true, FilterEnforcement::kBlocking, 1s, 0).error.Message(),
            "tidelock: filter registration filter id threw an exception");
}

// ---- Binding to an epoch ----

TEST(FilterRegistryBind, BoundFilterCarriesResolvedSettingsAndEpoch) {
  auto f = std::make_shared<ScriptedFilter>("f-1");
  const Error filterErr = Error::New("filter said no");
  // Set by the hook, so the test can confirm that the bound evaluator passes the epoch through.
  uint64_t seenEpoch = 0;
  f->evaluate = [&](const Context&, const FilterContext& fctx, const EvidenceBatch&) {
    seenEpoch = fctx.EpochID();
    return Result<FilterDecision>{FilterDecision{}, filterErr};
  };
  const FilterPolicyLayer layer =
      policyLayer("f-1", PolicySelectorType::kDefault, "", true, FilterEnforcement::kObserveOnly, 250ms, 3);
  const ResolvedFilter resolved =
      snapshot({registration(f)}, {layer}).BeginRequest(requestContext()).value.ResolvedFilters().at(0);

  EXPECT_EQ(resolved.BindEpoch(0, true, true, true).error.Message(),
            "tidelock: resolved filter epoch must be strictly positive");

  // The three flags map in order to SubscribedEventPresent, TriggerReady and BlocksRelease, as the
  // checks below show.
  auto [ef, err] = resolved.BindEpoch(5, true, false, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ef.ID(), "f-1");
  EXPECT_EQ(ef.EnforcedAs(), FilterEnforcement::kObserveOnly);
  EXPECT_EQ(ef.EvaluationTimeout(), 250ms);
  EXPECT_TRUE(ef.SubscribedEventPresent());
  EXPECT_FALSE(ef.TriggerReady());
  EXPECT_TRUE(ef.BlocksRelease());

  // The filter's own error comes back unchanged, with the epoch applied.
  const Result<FilterDecision> got = ef.Evaluator()->Evaluate(Context::Background(), EvidenceBatch{});
  EXPECT_EQ(got.error, filterErr);
  EXPECT_EQ(seenEpoch, 5u);

  // An exception from Evaluate becomes an error.
  f->evaluate = [](const Context&, const FilterContext&, const EvidenceBatch&) -> Result<FilterDecision> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(ef.Evaluator()->Evaluate(Context::Background(), EvidenceBatch{}).error.Message(),
            "tidelock: resolved filter adapter evaluate: filter f-1 threw an exception");
}

TEST(FilterRegistryBind, MismatchAndThrowingIDAreRefused) {
  auto f = std::make_shared<ScriptedFilter>("f-1");
  const ResolvedFilter resolved =
      snapshot({registration(f)}).BeginRequest(requestContext()).value.ResolvedFilters().at(0);

  // Binding asks the filter for its id again and compares it with the id recorded at registration.
  f->id = "f-9";
  Error err = resolved.BindEpoch(1, true, true, true).error;
  EXPECT_EQ(
      err.Message(),
      "tidelock: resolved filter bind epoch: tidelock: registration filter id mismatch (registration=f-1, filter=f-9)");
  EXPECT_TRUE(Is(err, ErrRegistrationFilterIDMismatch));

  f->idThrows = true;
  // When ID throws, the message names the registration's id, since the filter's own id cannot be
  // read.
  EXPECT_EQ(resolved.BindEpoch(1, true, true, true).error.Message(),
            "tidelock: resolved filter bind epoch: filter f-1 threw an exception");
}

// The registration id's check is made once per resolved filter: a valid one
// binds every epoch, an id the token grammar refuses (forged here, since a
// registration checks it) is refused on every bind, not only the first.
TEST(FilterRegistryBind, TheIDsCheckHoldsForEveryEpoch) {
  auto f = std::make_shared<ScriptedFilter>("f-1");
  const ResolvedFilter resolved =
      snapshot({registration(f)}).BeginRequest(requestContext()).value.ResolvedFilters().at(0);
  // The same resolved filter can be bound again for each new epoch.
  for (uint64_t epoch = 1; epoch <= 3; ++epoch) {
    auto [ef, err] = resolved.BindEpoch(epoch, true, true, true);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ef.ID(), "f-1");
  }

  ResolvedFilter forged = resolved;
  // Rep reaches the registration inside the copy, setting an id with a space that the token
  // grammar refuses.
  TestPeer::Rep(TestPeer::Rep(forged).reg).registrationID = TestPeer::Forge<StableToken>({.value = "bad id"});
  // Matching the filter's id to the forged one gets past the mismatch check, so the grammar check
  // is what fails.
  f->id = "bad id";
  const std::string want = NewStableTokenRequired("filterID", "bad id").error.Message();
  // Makes sure the expected text is not empty, so the comparison below cannot pass vacuously.
  ASSERT_FALSE(want.empty());
  // Two binds give the same refusal: a failed check is not remembered as having passed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(forged.BindEpoch(4, true, true, true).error.Message(), "tidelock: epoch filter evaluator id: " + want);
  }
  // The forged copy took fields of its own; the original still binds.
  f->id = "f-1";
  EXPECT_FALSE(resolved.BindEpoch(5, true, true, true).error);
}

// The empty resolved filter has no filter to ask; binding it must fail, not crash.
TEST(FilterRegistryBind, EmptyResolvedFilterIsRefused) {
  // A default ResolvedFilter holds no filter, and BindEpoch reports that rather than calling into
  // a missing object.
  EXPECT_EQ(ResolvedFilter{}.BindEpoch(1, true, true, true).error.Message(),
            "tidelock: resolved filter bind epoch: filter is required");
}

}  // namespace
}  // namespace tidelock
