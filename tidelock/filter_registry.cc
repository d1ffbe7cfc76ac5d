/*
 * Builds the immutable filter registry and resolves which filters run, and with which settings.
 * Contexts, targets, policy layers and registrations are checked as they are made. A snapshot then
 * requires unique registration ids, and policy layers that name a registered filter with a
 * selector not used before. BeginRequest checks the generation, resolves filters against the
 * request's context and records their required capabilities. ResolveAttempt re-resolves with a
 * target's model fields, and EligibleCandidates keeps targets covering those capabilities.
 * BindEpoch wraps a resolved filter in an adapter that evaluates it under one epoch.
 */
#include "tidelock/filter_registry.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "tidelock/evaluation_contract_internal.h"
#include "tidelock/filter_registry_internal.h"
#include "tidelock/internal/host_call.h"
#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"

namespace tidelock {

namespace {

using internal::CallHost;
using internal::Quote;
using internal::StrCat;
using internal::ValueAccess;
// The Rep types are private to their classes.
using LayerRep = ValueAccess::RepOf<FilterPolicyLayer>;
using SnapshotRep = ValueAccess::RepOf<FilterRegistrySnapshot>;

}  // namespace

// ---- Filter contexts ----

Result<FilterContext> FilterContext::WithEpoch(uint64_t epochID) const {
  // Zero is refused, so a context produced here always carries a positive epoch.
  if (epochID == 0) {
    return {FilterContext{}, Error::New("tidelock: filter context epoch must be strictly positive")};
  }
  // Built in the result itself: one copy of the context's many strings per epoch.
  Result<FilterContext> out{*this, Error{}};
  out.value.rep_.epochID = epochID;
  return out;
}

// Nothing is checked here, so the builder may hold empty values until Build refuses them. The
// remaining fields are filled in by the setters.
FilterContextBuilder NewFilterContextBuilder(std::string_view configGeneration, std::string_view attemptID) {
  ValueAccess::RepOf<FilterContextBuilder> rep;
  rep.configGeneration = std::string(configGeneration);
  rep.attemptID = std::string(attemptID);
  return ValueAccess::Make<FilterContextBuilder>(std::move(rep));
}

Result<FilterContext> FilterContextBuilder::Build() const {
  if (rep_.configGeneration.empty()) {
    return {FilterContext{}, Error::New("tidelock: filter context config generation is required")};
  }
  if (rep_.attemptID.empty()) {
    return {FilterContext{}, Error::New("tidelock: filter context attempt id is required")};
  }
  // Make receives a copy of rep_ because Build is const, so the same builder can build again.
  return {ValueAccess::Make<FilterContext>(rep_), Error{}};
}

// Only the config generation, the attempt id and the commit state are checked. The other strings
// may be empty.
Result<RequestFilterContext> NewRequestFilterContext(std::string_view configGeneration, std::string_view attemptID,
                                                     std::string_view environment, std::string_view endpoint,
                                                     std::string_view family, std::string_view streamID,
                                                     const CommitState& commitState, bool hasToolSideEffect,
                                                     bool terminal, std::string_view stableCorrelation) {
  if (configGeneration.empty()) {
    return {RequestFilterContext{}, Error::New("tidelock: request filter context config generation is required")};
  }
  if (attemptID.empty()) {
    return {RequestFilterContext{}, Error::New("tidelock: request filter context attempt id is required")};
  }
  // The commit state's own error is kept as the cause of the wrapped error, with its message
  // prefixed.
  if (Error err = commitState.Validate()) {
    return {RequestFilterContext{},
            Error::Wrap(StrCat("tidelock: request filter context commit state: ", err.Message()), err)};
  }
  return {ValueAccess::Make<RequestFilterContext>({
              .configGeneration = std::string(configGeneration),
              .attemptID = std::string(attemptID),
              .environment = std::string(environment),
              .endpoint = std::string(endpoint),
              .family = std::string(family),
              .streamID = std::string(streamID),
              .commitState = commitState,
              .hasToolSideEffect = hasToolSideEffect,
              .terminal = terminal,
              .stableCorrelation = std::string(stableCorrelation),
          }),
          Error{}};
}

namespace {

// The request's own context: no target and no epoch yet.
Result<FilterContext> requestBaseContext(const RequestFilterContext& ctx) {
  // The context is rebuilt through the builder, so the required-field checks in Build apply to the
  // request's values too.
  const auto& r = ValueAccess::Rep(ctx);
  return NewFilterContextBuilder(r.configGeneration, r.attemptID)
      .SetEnvironment(r.environment)
      .SetEndpoint(r.endpoint)
      .SetFamily(r.family)
      .SetStream(r.streamID)
      .SetCommitState(r.commitState)
      .SetHasToolSideEffect(r.hasToolSideEffect)
      .SetTerminal(r.terminal)
      .SetStableCorrelation(r.stableCorrelation)
      .Build();
}

}  // namespace

AttemptTarget NewAttemptTarget(std::string_view modelGroup, std::string_view model, std::string_view provider,
                               std::string_view executionPath, std::vector<std::string> capabilities) {
  // The capabilities vector is taken by value and moved into the target, so the caller's vector is
  // not copied a second time.
  return ValueAccess::Make<AttemptTarget>({
      .modelGroup = std::string(modelGroup),
      .model = std::string(model),
      .provider = std::string(provider),
      .executionPath = std::string(executionPath),
      .capabilities = std::move(capabilities),
  });
}

bool AttemptTarget::HasCapability(std::string_view id) const {
  // This is a linear scan with exact, case-sensitive string equality against each stored
  // capability.
  return std::find(rep_.capabilities.begin(), rep_.capabilities.end(), id) != rep_.capabilities.end();
}

Result<FilterBase> NewFilterBase(std::string_view id) {
  // The token's own error is returned unchanged, without a prefix.
  auto [token, err] = NewStableTokenRequired("filterID", id);
  if (err) return {FilterBase{}, err};
  return {ValueAccess::Make<FilterBase>({.id = token}), Error{}};
}

// ---- Policy layers ----

namespace internal {

// A type's rank is its index in kMembers, so ranksBelow treats later members as more specific. A
// type that is not a member gets -1 and ranks below every member.
int64_t specificityOrder(const PolicySelectorType& type) {
  const auto& members = PolicySelectorType::kMembers;
  for (size_t rank = 0; rank < std::size(members); ++rank) {
    if (type == members[rank]) return static_cast<int64_t>(rank);
  }
  return -1;
}

}  // namespace internal

Error PolicySelectorType::Validate() const {
  if (internal::IsMember(*this)) return Error();
  return Error::New(StrCat("tidelock: unknown policy selector type: ", String()));
}

std::string FilterPolicyLayer::SelectorKeyWithDefault() const {
  // A default layer reports an empty key whatever is stored. This makes all default layers of one
  // filter share a single key in the snapshot's duplicate check.
  if (rep_.selectorType.String() == "default") return "";
  return rep_.selectorKey;
}

Result<FilterPolicyLayer> NewFilterPolicyLayer(std::string_view filterID, const PolicySelectorType& selectorType,
                                               std::string_view selectorKey, bool enabled,
                                               const FilterEnforcement& enforcement, Duration timeout,
                                               int64_t priority) {
  // The checks run in a fixed order: id token, selector type, enforcement, timeout, priority, then
  // key. Only the first failure is returned.
  auto [token, tokenErr] = NewStableTokenRequired("filterPolicy filterID", filterID);
  if (tokenErr) return {FilterPolicyLayer{}, tokenErr};
  if (Error err = selectorType.Validate()) return {FilterPolicyLayer{}, err};
  if (Error err = enforcement.Validate()) {
    return {FilterPolicyLayer{}, Error::Wrap(StrCat("tidelock: filter policy enforcement: ", err.Message()), err)};
  }
  // A zero timeout is refused along with negative ones.
  if (timeout <= Duration::zero()) {
    return {FilterPolicyLayer{}, Error::New("tidelock: filter policy timeout must be positive")};
  }
  if (priority < 0) {
    return {FilterPolicyLayer{}, Error::New("tidelock: filter policy priority must be non-negative")};
  }
  // Only a default selector may have an empty key. For example, a non-default type with key "" is
  // refused, and so is a default type with any key.
  const bool isDefault = selectorType.String() == "default";
  if (isDefault && !selectorKey.empty()) {
    return {FilterPolicyLayer{}, Error::New("tidelock: default policy selector must have empty key")};
  }
  if (!isDefault && selectorKey.empty()) {
    return {FilterPolicyLayer{}, Error::New("tidelock: non-default policy selector must have non-empty key")};
  }
  return {ValueAccess::Make<FilterPolicyLayer>({
              .filterID = token,
              .selectorType = selectorType,
              .selectorKey = std::string(selectorKey),
              .enabled = enabled,
              .enforcement = enforcement,
              .timeout = timeout,
              .priority = priority,
          }),
          Error{}};
}

// ---- Registrations and snapshots ----

Result<FilterRegistration> NewFilterRegistration(std::shared_ptr<Filter> f, std::string_view requiredCapID,
                                                 bool enabled, const FilterEnforcement& enforcement, Duration timeout,
                                                 int64_t priority) {
  // A null filter is refused before ID() is called on it.
  if (!f) return {FilterRegistration{}, Error::New("tidelock: filter registration filter is required")};
  // CallHost runs the filter's ID() and turns an exception into this error. The id is read once
  // here and stored as the registration id.
  auto [id, idErr] = CallHost([&] { return f->ID(); },
                              [] { return Error::New("tidelock: filter registration filter id threw an exception"); });
  if (idErr) return {FilterRegistration{}, idErr};
  if (id.empty()) return {FilterRegistration{}, Error::New("tidelock: filter registration filter id is required")};
  if (requiredCapID.empty()) {
    return {FilterRegistration{}, Error::New("tidelock: filter registration required capability id is required")};
  }
  if (Error err = enforcement.Validate()) {
    return {FilterRegistration{},
            Error::Wrap(StrCat("tidelock: filter registration enforcement: ", err.Message()), err)};
  }
  if (timeout <= Duration::zero()) {
    return {FilterRegistration{}, Error::New("tidelock: filter registration timeout must be positive")};
  }
  if (priority < 0) {
    return {FilterRegistration{}, Error::New("tidelock: filter registration priority must be non-negative")};
  }
  // The id is already known to be non-empty, so any failure here comes from the token rules
  // themselves. It is wrapped with the registration prefix.
  auto [token, tokenErr] = NewStableTokenRequired("filterRegistration", id);
  if (tokenErr) {
    return {FilterRegistration{},
            Error::Wrap(StrCat("tidelock: filter registration id: ", tokenErr.Message()), tokenErr)};
  }
  return {ValueAccess::Make<FilterRegistration>({
              .filter = std::move(f),
              .requiredCapID = std::string(requiredCapID),
              .enabled = enabled,
              .enforcement = enforcement,
              .timeout = timeout,
              .priority = priority,
              .registrationID = token,
          }),
          Error{}};
}

Result<FilterRegistrySnapshot> NewFilterRegistrySnapshot(std::string_view generation,
                                                         std::vector<FilterRegistration> registrations,
                                                         std::vector<FilterPolicyLayer> policies) {
  // An empty generation is refused, because BeginRequest later matches a request's generation
  // against this value.
  if (generation.empty()) return {{}, Error::New("tidelock: filter registry snapshot generation is required")};

  // Every id is collected before any policy is read. That lets a policy reference a registration
  // listed anywhere in the vector.
  std::set<std::string> ids;
  for (size_t i = 0; i < registrations.size(); ++i) {
    const std::string id = registrations[i].RegistrationID();
    if (id.empty()) {
      return {{}, Error::New(StrCat("tidelock: registry snapshot registration ", i, " filter id is required"))};
    }
    // A second insert of the same id fails. The error wraps ErrDuplicateRegistration so callers
    // can match on it, and names the id.
    if (!ids.insert(id).second) {
      return {{},
              Error::Wrap(StrCat("tidelock: registry snapshot: ", ErrDuplicateRegistration.Message(), " (", id, ")"),
                          ErrDuplicateRegistration)};
    }
  }

  // Selectors are unique per (filter id, type, key). The same type and key may appear once for
  // each filter, but twice for one filter is refused.
  std::set<std::tuple<std::string, std::string, std::string>> selectors;
  for (size_t i = 0; i < policies.size(); ++i) {
    const FilterPolicyLayer& layer = policies[i];
    const std::string filterID = layer.FilterID();
    const PolicySelectorType type = layer.SelectorType();
    // A policy for an id that has no registration is refused, with the policy's index i in the
    // message.
    if (ids.count(filterID) == 0) {
      return {
          {},
          Error::New(StrCat("tidelock: registry snapshot policy ", i, " references unknown filter id: ", filterID))};
    }
    // Each layer is checked again by the rules NewFilterPolicyLayer applies, this time with its
    // index in every message.
    if (Error err = type.Validate()) {
      return {{},
              Error::Wrap(StrCat("tidelock: registry snapshot policy ", i, " selector type: ", err.Message()), err)};
    }
    if (Error err = layer.Enforcement().Validate()) {
      return {{}, Error::Wrap(StrCat("tidelock: registry snapshot policy ", i, " enforcement: ", err.Message()), err)};
    }
    if (layer.Timeout() <= Duration::zero()) {
      return {{}, Error::New(StrCat("tidelock: registry snapshot policy ", i, " timeout must be positive"))};
    }
    if (layer.Priority() < 0) {
      return {{}, Error::New(StrCat("tidelock: registry snapshot policy ", i, " priority must be non-negative"))};
    }
    const bool isDefault = type.String() == "default";
    if (isDefault && !layer.SelectorKey().empty()) {
      return {{},
              Error::New(StrCat("tidelock: registry snapshot policy ", i, ": default selector must have empty key"))};
    }
    if (!isDefault && layer.SelectorKey().empty()) {
      return {{},
              Error::New(
                  StrCat("tidelock: registry snapshot policy ", i, ": non-default selector must have non-empty key"))};
    }
    // The key passes through SelectorKeyWithDefault, so default layers always use "" in the
    // uniqueness triple.
    const std::string key = layer.SelectorKeyWithDefault();
    if (!selectors.emplace(filterID, type.String(), key).second) {
      return {{},
              Error::New(StrCat("tidelock: registry snapshot duplicate policy selector ", type.String(), "=",
                                Quote(key), " for filter ", filterID))};
    }
  }

  // Both vectors are moved in unchanged. Order does not matter to resolution, because resolveFor
  // sorts its result.
  return {ValueAccess::Make<FilterRegistrySnapshot>({
              .generation = std::string(generation),
              .registrations = std::move(registrations),
              .policies = std::move(policies),
          }),
          Error{}};
}

namespace {

// Each type other than default is compared by exact string equality with one context field. A type
// not named here never matches.
bool selectorMatches(const LayerRep& layer, const FilterContext& ctx) {
  const std::string type = layer.selectorType.String();
  if (type == "default") return true;
  if (type == "environment") return layer.selectorKey == ctx.Environment();
  if (type == "model_group") return layer.selectorKey == ctx.ModelGroup();
  if (type == "model") return layer.selectorKey == ctx.ActualModel();
  if (type == "provider") return layer.selectorKey == ctx.ActualProvider();
  return false;
}

// These are the four settings a filter runs with. They come either from its winning policy layer
// or from its registration.
struct EffectivePolicy {
  bool enabled = false;
  FilterEnforcement enforcement;
  Duration timeout{};
  int64_t priority = 0;
};

// Whether a ranks below b: less specific, or as specific with a smaller key.
bool ranksBelow(const LayerRep& a, const LayerRep& b) {
  // Specificity decides first. Only when two types rank equally does the key decide, by plain
  // string comparison.
  const int64_t sa = internal::specificityOrder(a.selectorType);
  const int64_t sb = internal::specificityOrder(b.selectorType);
  if (sa != sb) return sa < sb;
  return a.selectorKey < b.selectorKey;
}

// The highest-ranked matching layer wins (the later one among equals, as a
// stable sort would leave it last) and supplies all four settings together.
EffectivePolicy effectivePolicyFor(const FilterRegistration& reg, const std::vector<FilterPolicyLayer>& policies,
                                   const FilterContext& ctx) {
  // The winner points into the caller's policies vector and is only read before this function
  // returns.
  const LayerRep* winner = nullptr;
  const std::string id = reg.RegistrationID();
  for (const FilterPolicyLayer& layer : policies) {
    const auto& l = ValueAccess::Rep(layer);
    if (l.filterID.String() != id || !selectorMatches(l, ctx)) continue;
    // A later matching layer replaces the winner unless it ranks strictly below it, so on an exact
    // tie the later layer wins.
    if (winner == nullptr || !ranksBelow(l, *winner)) winner = &l;
  }
  // With no matching layer, all four settings come from the registration itself.
  if (winner == nullptr) return {reg.Enabled(), reg.Enforcement(), reg.Timeout(), reg.Priority()};
  return {winner->enabled, winner->enforcement, winner->timeout, winner->priority};
}

// Resolves every registration of snap for ctx: applicable, enabled filters
// only, sorted by registration id. prefix names the operation in errors.
Result<std::vector<ResolvedFilter>> resolveFor(const SnapshotRep& snap, const FilterContext& ctx,
                                               std::string_view prefix, std::set<std::string>* requiredCaps) {
  // The first error from any filter aborts the whole resolution, so a caller never receives a
  // partial list.
  std::vector<ResolvedFilter> resolved;
  for (const FilterRegistration& reg : snap.registrations) {
    const auto& r = ValueAccess::Rep(reg);
    const std::string id = r.registrationID.String();
    // The registration id is a stable token, so it may stand in a text.
    auto [applies, appliesErr] =
        CallHost([&] { return r.filter->Applies(ctx); },
                 [&] { return Error::New(StrCat(prefix, " applies: filter ", id, " threw an exception")); });
    if (appliesErr) return {{}, appliesErr};
    if (!applies) continue;
    // The requirement is fetched and validated before the policy's enabled flag is known. An
    // invalid requirement therefore fails resolution even for a filter that a policy turns off.
    auto [requirement, requirementErr] =
        CallHost([&] { return r.filter->HoldRequirement(ctx); },
                 [&] { return Error::New(StrCat(prefix, " hold requirement: filter ", id, " threw an exception")); });
    if (requirementErr) return {{}, requirementErr};
    if (Error err = requirement.Validate()) {
      return {{}, Error::Wrap(StrCat(prefix, " hold requirement: ", err.Message()), err)};
    }
    EffectivePolicy policy = effectivePolicyFor(reg, snap.policies, ctx);
    // Disabled filters are dropped, so every resolved entry carries enabled = true.
    if (!policy.enabled) continue;
    resolved.push_back(ValueAccess::Make<ResolvedFilter>({
        .reg = reg,
        .baseCtx = ctx,
        .enabled = policy.enabled,
        .enforcement = policy.enforcement,
        .timeout = policy.timeout,
        .priority = policy.priority,
        .requirement = std::move(requirement),
    }));
    // Capabilities are recorded only for filters that are kept, and the set removes duplicates.
    // Attempt resolution passes null and records none.
    if (requiredCaps != nullptr) requiredCaps->insert(r.requiredCapID);
  }
  // Registration ids are unique within a snapshot, so this sort fixes the order completely,
  // whatever order the registrations came in.
  std::stable_sort(resolved.begin(), resolved.end(), [](const ResolvedFilter& a, const ResolvedFilter& b) {
    return ValueAccess::Rep(ValueAccess::Rep(a).reg).registrationID.String() <
           ValueAccess::Rep(ValueAccess::Rep(b).reg).registrationID.String();
  });
  return {std::move(resolved), Error{}};
}

}  // namespace

Result<RequestFilterSnapshot> FilterRegistrySnapshot::BeginRequest(const RequestFilterContext& ctx) const {
  return NewRequestFilterSnapshot(*this, ctx);
}

Result<RequestFilterSnapshot> NewRequestFilterSnapshot(const FilterRegistrySnapshot& snap,
                                                       const RequestFilterContext& ctx) {
  const auto& s = ValueAccess::Rep(snap);
  // The generations must be equal as strings. A request built for another configuration is refused
  // before any filter is called.
  if (ctx.ConfigGeneration() != s.generation) {
    return {RequestFilterSnapshot{},
            Error::New(StrCat("tidelock: request filter snapshot generation mismatch: request=", ctx.ConfigGeneration(),
                              ", snapshot=", s.generation))};
  }
  // An error from the base context is wrapped with the snapshot prefix. Its original error is kept
  // as the cause.
  auto [base, baseErr] = requestBaseContext(ctx);
  if (baseErr) {
    return {RequestFilterSnapshot{},
            Error::Wrap(StrCat("tidelock: request filter snapshot base context: ", baseErr.Message()), baseErr)};
  }
  std::set<std::string> requiredCaps;
  // Resolution at the start of the request is the only step that fills requiredCaps.
  auto [resolved, err] = resolveFor(s, base, "tidelock: request filter snapshot", &requiredCaps);
  if (err) return {RequestFilterSnapshot{}, err};
  // The registry snapshot is copied into shared const storage. ResolveAttempt resolves against
  // this copy, so the caller's snapshot need not outlive the request.
  return {ValueAccess::Make<RequestFilterSnapshot>({
              .generation = s.generation,
              .snap = std::make_shared<const FilterRegistrySnapshot>(snap),
              .baseCtx = std::move(base),
              .resolvedBase = std::move(resolved),
              .requiredCaps = std::move(requiredCaps),
          }),
          Error{}};
}

// The set is ordered, so the capabilities come back sorted and free of duplicates.
std::vector<std::string> RequestFilterSnapshot::RequiredCapabilities() const {
  return std::vector<std::string>(rep_.requiredCaps.begin(), rep_.requiredCaps.end());
}

// The request's base fields are combined with the target's model group, model, provider and
// execution path. Layers for those selector types can then match against this attempt.
Result<std::vector<ResolvedFilter>> RequestFilterSnapshot::ResolveAttempt(const AttemptTarget& target) const {
  const FilterContext& b = rep_.baseCtx;
  auto [ctx, ctxErr] = NewFilterContextBuilder(b.ConfigGeneration(), b.AttemptID())
                           .SetEnvironment(b.Environment())
                           .SetEndpoint(b.Endpoint())
                           .SetFamily(b.Family())
                           .SetModelGroup(target.ModelGroup())
                           .SetActualModel(target.Model())
                           .SetActualProvider(target.Provider())
                           .SetExecutionPath(target.ExecutionPath())
                           .SetStream(b.StreamID())
                           .SetCommitState(b.CommitState())
                           .SetHasToolSideEffect(b.HasToolSideEffect())
                           .SetTerminal(b.Terminal())
                           .SetStableCorrelation(b.StableCorrelation())
                           .Build();
  if (ctxErr) return {{}, Error::Wrap(StrCat("tidelock: resolve attempt context: ", ctxErr.Message()), ctxErr)};
  // Null is passed for the capability set, so the capabilities recorded at BeginRequest stay fixed
  // for every attempt.
  return resolveFor(ValueAccess::Rep(*rep_.snap), ctx, "tidelock: resolve attempt", nullptr);
}

// Candidates keep their input order. With no required capabilities, every candidate is eligible.
Result<std::vector<AttemptTarget>> RequestFilterSnapshot::EligibleCandidates(
    const std::vector<AttemptTarget>& candidates) const {
  std::vector<AttemptTarget> eligible;
  for (const AttemptTarget& candidate : candidates) {
    const bool coversAll = std::all_of(rep_.requiredCaps.begin(), rep_.requiredCaps.end(),
                                       [&](const std::string& cap) { return candidate.HasCapability(cap); });
    if (coversAll) eligible.push_back(candidate);
  }
  // An empty result is an error, including when the candidate list itself is empty.
  if (eligible.empty()) return {{}, ErrNoEligibleCandidate};
  return {std::move(eligible), Error{}};
}

// ---- Binding to an epoch ----

namespace internal {

// A resolved filter bound to one epoch, as the coordinator's evaluator.
class ResolvedFilterAdapter final : public FilterEvaluator {
 public:
  // This holds everything the adapter needs. Evaluate reads only the resolved filter and the
  // epoch.
  struct Rep {
    ResolvedFilter resolved;
    uint64_t epochID = 0;
    bool subscribed = false;
    bool triggerReady = false;
    bool blocksRelease = false;
  };

  explicit ResolvedFilterAdapter(Rep rep) : rep_(std::move(rep)) {}

  // Each call stamps the resolved filter's base context with this adapter's epoch. It then passes
  // both the coordinator's context and that epoch context to the filter.
  Result<FilterDecision> Evaluate(const Context& ctx, const EvidenceBatch& batch) override {
    const auto& r = ValueAccess::Rep(rep_.resolved);
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    Result<FilterContext> epoch = r.baseCtx.WithEpoch(rep_.epochID);
    if (const Error& err = epoch.error) {
      return {FilterDecision{},
              Error::Wrap(StrCat("tidelock: resolved filter adapter epoch context: ", err.Message()), err)};
    }
    const auto& reg = ValueAccess::Rep(r.reg);
    // An exception from the filter becomes an error that names the registration id.
    return CallHost([&] { return reg.filter->Evaluate(ctx, epoch.value, batch); },
                    [&] {
                      return Error::New(StrCat("tidelock: resolved filter adapter evaluate: filter ",
                                               reg.registrationID.String(), " threw an exception"));
                    });
  }

  // The adapter reports the resolved filter's id rather than calling the filter's own ID().
  std::string ID() const override { return rep_.resolved.FilterID(); }

 private:
  friend struct TestPeer;
  // Never written once made: every ready list that holds this epoch's filter
  // judges it on a thread of its own, at the same time.
  const Rep rep_;
};

}  // namespace internal

Result<EpochFilter> ResolvedFilter::BindEpoch(uint64_t epochID, bool subscribedEventPresent, bool triggerReady,
                                              bool blocksRelease) const {
  // Zero is refused here as well as in WithEpoch, so no adapter is ever built with epoch 0.
  if (epochID == 0) return {EpochFilter{}, Error::New("tidelock: resolved filter epoch must be strictly positive")};
  const auto& reg = ValueAccess::Rep(rep_->reg);
  const std::string registrationID = reg.registrationID.String();
  // A null filter is refused before ID() is called on it.
  if (!reg.filter) return {EpochFilter{}, Error::New("tidelock: resolved filter bind epoch: filter is required")};
  // The filter's id is read again on every bind. A filter whose ID() no longer equals its
  // registration id fails with ErrRegistrationFilterIDMismatch, and both ids are given in the
  // message.
  auto [current, currentErr] = CallHost([&] { return reg.filter->ID(); },
                                        [&] {
                                          return Error::New(StrCat("tidelock: resolved filter bind epoch: filter ",
                                                                   registrationID, " threw an exception"));
                                        });
  if (currentErr) return {EpochFilter{}, currentErr};
  if (current != registrationID) {
    return {EpochFilter{},
            Error::Wrap(StrCat("tidelock: resolved filter bind epoch: ", ErrRegistrationFilterIDMismatch.Message(),
                               " (registration=", registrationID, ", filter=", current, ")"),
                        ErrRegistrationFilterIDMismatch)};
  }
  // One per epoch, so from the per-thread free blocks.
  auto adapter = std::allocate_shared<internal::ResolvedFilterAdapter>(
      internal::RecyclingAllocator<internal::ResolvedFilterAdapter>(), internal::ResolvedFilterAdapter::Rep{
                                                                           .resolved = *this,
                                                                           .epochID = epochID,
                                                                           .subscribed = subscribedEventPresent,
                                                                           .triggerReady = triggerReady,
                                                                           .blocksRelease = blocksRelease,
                                                                       });
  // The adapter answers with the registration id, which the filter has just
  // confirmed; the id's check is made once per resolved filter, not per epoch.
  Error idErr = rep_.ValidateOnce([](const Rep& r) {
    return NewStableTokenRequired("filterID", ValueAccess::Rep(r.reg).registrationID.String()).error;
  });
  if (idErr) {
    // Only the message of the token error is kept here, not the error itself as a cause.
    return {EpochFilter{}, Error::New(StrCat("tidelock: epoch filter evaluator id: ", idErr.Message()))};
  }
  // The epoch filter takes its id from the registration token, and its enforcement and timeout
  // from the effective policy found at resolution.
  return internal::newEpochFilterWithID(reg.registrationID, std::move(adapter), subscribedEventPresent, triggerReady,
                                        blocksRelease, rep_->enforcement, rep_->timeout);
}

}  // namespace tidelock
