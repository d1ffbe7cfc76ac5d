#include "tidelock/filter_registry.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "tidelock/internal/recycling_allocator.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"

namespace tidelock {

namespace {

using internal::Quote;
using internal::ValueAccess;
using internal::StrCat;

// Wraps inner under "<prefix>: <inner text>", keeping it matchable.
Error WrapWith(std::string_view prefix, const Error& inner) {
  return Error::Wrap(StrCat(prefix, ": ", inner.Message()), inner);
}

// The registration id is a stable token, so it is safe to put in a message;
// the exception's own text is not kept.
Error ThrewError(std::string_view prefix, std::string_view what, std::string_view registrationID) {
  return Error::New(StrCat(prefix, " ", what, ": filter ", registrationID, " threw an exception"));
}

}  // namespace

// ---- Filter contexts ----

Result<FilterContext> FilterContext::WithEpoch(uint64_t epochID) const {
  if (epochID == 0) {
    return {FilterContext{}, Error::New("tidelock: filter context epoch must be strictly positive")};
  }
  // Built in the result itself: one copy of the context's many strings per epoch.
  Result<FilterContext> out{*this, Error{}};
  out.value.rep_.epochID = epochID;
  return out;
}

FilterContextBuilder NewFilterContextBuilder(std::string_view configGeneration, std::string_view attemptID) {
  FilterContextBuilder::Rep rep;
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
  return {ValueAccess::Make<FilterContext>(rep_), Error{}};
}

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
  if (Error err = commitState.Validate()) {
    return {RequestFilterContext{}, WrapWith("tidelock: request filter context commit state", err)};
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
Result<FilterContext> RequestBaseContext(const RequestFilterContext& ctx) {
  const RequestFilterContext::Rep& r = ValueAccess::Rep(ctx);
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
  return ValueAccess::Make<AttemptTarget>({
      .modelGroup = std::string(modelGroup),
      .model = std::string(model),
      .provider = std::string(provider),
      .executionPath = std::string(executionPath),
      .capabilities = std::move(capabilities),
  });
}

bool AttemptTarget::HasCapability(std::string_view id) const {
  return std::find(rep_.capabilities.begin(), rep_.capabilities.end(), id) != rep_.capabilities.end();
}

Result<FilterBase> NewFilterBase(std::string_view id) {
  auto [token, err] = NewStableTokenRequired("filterID", id);
  if (err) return {FilterBase{}, err};
  return {ValueAccess::Make<FilterBase>({.id = token}), Error{}};
}

// ---- Policy layers ----

namespace internal {

int64_t SpecificityOrder(const PolicySelectorType& type) {
  // Constant data, so it is safe from static initializers of other files.
  static constexpr std::pair<std::string_view, int64_t> kSpecificityOrder[] = {
      {"default", 0}, {"environment", 1}, {"model_group", 2}, {"model", 3}, {"provider", 4},
  };
  for (const auto& [name, rank] : kSpecificityOrder) {
    if (type.String() == name) return rank;
  }
  return -1;
}

}  // namespace internal

Error PolicySelectorType::Validate() const {
  if (internal::SpecificityOrder(*this) < 0) {
    return Error::New(StrCat("tidelock: unknown policy selector type: ", String()));
  }
  return Error{};
}

std::string FilterPolicyLayer::SelectorKeyWithDefault() const {
  if (rep_.selectorType.String() == "default") return "";
  return rep_.selectorKey;
}

Result<FilterPolicyLayer> NewFilterPolicyLayer(std::string_view filterID, const PolicySelectorType& selectorType,
                                               std::string_view selectorKey, bool enabled,
                                               const FilterEnforcement& enforcement, Duration timeout,
                                               int64_t priority) {
  auto [token, tokenErr] = NewStableTokenRequired("filterPolicy filterID", filterID);
  if (tokenErr) return {FilterPolicyLayer{}, tokenErr};
  if (Error err = selectorType.Validate()) return {FilterPolicyLayer{}, err};
  if (Error err = enforcement.Validate()) {
    return {FilterPolicyLayer{}, WrapWith("tidelock: filter policy enforcement", err)};
  }
  if (timeout <= Duration::zero()) {
    return {FilterPolicyLayer{}, Error::New("tidelock: filter policy timeout must be positive")};
  }
  if (priority < 0) {
    return {FilterPolicyLayer{}, Error::New("tidelock: filter policy priority must be non-negative")};
  }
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
                                                 bool enabled, const FilterEnforcement& enforcement,
                                                 Duration timeout, int64_t priority) {
  if (!f) return {FilterRegistration{}, Error::New("tidelock: filter registration filter is required")};
  std::string id;
  try {
    id = f->ID();
  } catch (...) {
    return {FilterRegistration{}, Error::New("tidelock: filter registration filter id threw an exception")};
  }
  if (id.empty()) return {FilterRegistration{}, Error::New("tidelock: filter registration filter id is required")};
  if (requiredCapID.empty()) {
    return {FilterRegistration{}, Error::New("tidelock: filter registration required capability id is required")};
  }
  if (Error err = enforcement.Validate()) {
    return {FilterRegistration{}, WrapWith("tidelock: filter registration enforcement", err)};
  }
  if (timeout <= Duration::zero()) {
    return {FilterRegistration{}, Error::New("tidelock: filter registration timeout must be positive")};
  }
  if (priority < 0) {
    return {FilterRegistration{}, Error::New("tidelock: filter registration priority must be non-negative")};
  }
  auto [token, tokenErr] = NewStableTokenRequired("filterRegistration", id);
  if (tokenErr) return {FilterRegistration{}, WrapWith("tidelock: filter registration id", tokenErr)};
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
  auto refuse = [](std::string text) { return Result<FilterRegistrySnapshot>{FilterRegistrySnapshot{}, Error::New(std::move(text))}; };
  auto refuseWrapped = [](std::string text, const Error& inner) {
    return Result<FilterRegistrySnapshot>{FilterRegistrySnapshot{}, Error::Wrap(std::move(text), inner)};
  };
  if (generation.empty()) return refuse("tidelock: filter registry snapshot generation is required");

  std::set<std::string> ids;
  for (size_t i = 0; i < registrations.size(); ++i) {
    const std::string id = registrations[i].RegistrationID();
    if (id.empty()) return refuse(StrCat("tidelock: registry snapshot registration ", i, " filter id is required"));
    if (!ids.insert(id).second) {
      return refuseWrapped(StrCat("tidelock: registry snapshot: ", ErrDuplicateRegistration.Message(), " (", id, ")"),
                           ErrDuplicateRegistration);
    }
  }

  std::set<std::tuple<std::string, std::string, std::string>> selectors;
  for (size_t i = 0; i < policies.size(); ++i) {
    const FilterPolicyLayer& layer = policies[i];
    const std::string filterID = layer.FilterID();
    const PolicySelectorType type = layer.SelectorType();
    if (ids.count(filterID) == 0) {
      return refuse(StrCat("tidelock: registry snapshot policy ", i, " references unknown filter id: ", filterID));
    }
    if (Error err = type.Validate()) {
      return refuseWrapped(StrCat("tidelock: registry snapshot policy ", i, " selector type: ", err.Message()), err);
    }
    if (Error err = layer.Enforcement().Validate()) {
      return refuseWrapped(StrCat("tidelock: registry snapshot policy ", i, " enforcement: ", err.Message()), err);
    }
    if (layer.Timeout() <= Duration::zero()) {
      return refuse(StrCat("tidelock: registry snapshot policy ", i, " timeout must be positive"));
    }
    if (layer.Priority() < 0) {
      return refuse(StrCat("tidelock: registry snapshot policy ", i, " priority must be non-negative"));
    }
    const bool isDefault = type.String() == "default";
    if (isDefault && !layer.SelectorKey().empty()) {
      return refuse(StrCat("tidelock: registry snapshot policy ", i, ": default selector must have empty key"));
    }
    if (!isDefault && layer.SelectorKey().empty()) {
      return refuse(StrCat("tidelock: registry snapshot policy ", i, ": non-default selector must have non-empty key"));
    }
    const std::string key = layer.SelectorKeyWithDefault();
    if (!selectors.emplace(filterID, type.String(), key).second) {
      return refuse(StrCat("tidelock: registry snapshot duplicate policy selector ", type.String(), "=", Quote(key),
                           " for filter ", filterID));
    }
  }

  return {ValueAccess::Make<FilterRegistrySnapshot>({
              .generation = std::string(generation),
              .registrations = std::move(registrations),
              .policies = std::move(policies),
          }),
          Error{}};
}

namespace {

bool SelectorMatches(const FilterPolicyLayer::Rep& layer, const FilterContext& ctx) {
  const std::string type = layer.selectorType.String();
  if (type == "default") return true;
  if (type == "environment") return layer.selectorKey == ctx.Environment();
  if (type == "model_group") return layer.selectorKey == ctx.ModelGroup();
  if (type == "model") return layer.selectorKey == ctx.ActualModel();
  if (type == "provider") return layer.selectorKey == ctx.ActualProvider();
  return false;
}

struct EffectivePolicy {
  bool enabled = false;
  FilterEnforcement enforcement;
  Duration timeout{};
  int64_t priority = 0;
};

// Whether a ranks below b: less specific, or as specific with a smaller key.
bool RanksBelow(const FilterPolicyLayer::Rep& a, const FilterPolicyLayer::Rep& b) {
  const int64_t sa = internal::SpecificityOrder(a.selectorType);
  const int64_t sb = internal::SpecificityOrder(b.selectorType);
  if (sa != sb) return sa < sb;
  return a.selectorKey < b.selectorKey;
}

// The highest-ranked matching layer wins (the later one among equals, as a
// stable sort would leave it last) and supplies all four settings together.
EffectivePolicy EffectivePolicyFor(const FilterRegistration& reg, const std::vector<FilterPolicyLayer>& policies,
                                   const FilterContext& ctx) {
  const FilterPolicyLayer::Rep* winner = nullptr;
  const std::string id = reg.RegistrationID();
  for (const FilterPolicyLayer& layer : policies) {
    const FilterPolicyLayer::Rep& l = ValueAccess::Rep(layer);
    if (l.filterID.String() != id || !SelectorMatches(l, ctx)) continue;
    if (winner == nullptr || !RanksBelow(l, *winner)) winner = &l;
  }
  if (winner == nullptr) return {reg.Enabled(), reg.Enforcement(), reg.Timeout(), reg.Priority()};
  return {winner->enabled, winner->enforcement, winner->timeout, winner->priority};
}

// Resolves every registration of snap for ctx: applicable, enabled filters
// only, sorted by registration id. prefix names the operation in errors.
Result<std::vector<ResolvedFilter>> ResolveFor(const FilterRegistrySnapshot::Rep& snap, const FilterContext& ctx,
                                               std::string_view prefix, std::set<std::string>* requiredCaps) {
  std::vector<ResolvedFilter> resolved;
  for (const FilterRegistration& reg : snap.registrations) {
    const FilterRegistration::Rep& r = ValueAccess::Rep(reg);
    const std::string id = r.registrationID.String();
    bool applies = false;
    try {
      applies = r.filter->Applies(ctx);
    } catch (...) {
      return {{}, ThrewError(prefix, "applies", id)};
    }
    if (!applies) continue;
    FilterHoldRequirement requirement;
    try {
      requirement = r.filter->HoldRequirement(ctx);
    } catch (...) {
      return {{}, ThrewError(prefix, "hold requirement", id)};
    }
    if (Error err = requirement.Validate()) return {{}, WrapWith(StrCat(prefix, " hold requirement"), err)};
    EffectivePolicy policy = EffectivePolicyFor(reg, snap.policies, ctx);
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
    if (requiredCaps != nullptr) requiredCaps->insert(r.requiredCapID);
  }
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
  const FilterRegistrySnapshot::Rep& s = ValueAccess::Rep(snap);
  if (ctx.ConfigGeneration() != s.generation) {
    return {RequestFilterSnapshot{},
            Error::New(StrCat("tidelock: request filter snapshot generation mismatch: request=",
                              ctx.ConfigGeneration(), ", snapshot=", s.generation))};
  }
  auto [base, baseErr] = RequestBaseContext(ctx);
  if (baseErr) return {RequestFilterSnapshot{}, WrapWith("tidelock: request filter snapshot base context", baseErr)};
  std::set<std::string> requiredCaps;
  auto [resolved, err] = ResolveFor(s, base, "tidelock: request filter snapshot", &requiredCaps);
  if (err) return {RequestFilterSnapshot{}, err};
  return {ValueAccess::Make<RequestFilterSnapshot>({
              .generation = s.generation,
              .snap = std::make_shared<const FilterRegistrySnapshot>(snap),
              .baseCtx = std::move(base),
              .resolvedBase = std::move(resolved),
              .requiredCaps = std::move(requiredCaps),
          }),
          Error{}};
}

std::vector<std::string> RequestFilterSnapshot::RequiredCapabilities() const {
  return std::vector<std::string>(rep_.requiredCaps.begin(), rep_.requiredCaps.end());
}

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
  if (ctxErr) return {{}, WrapWith("tidelock: resolve attempt context", ctxErr)};
  return ResolveFor(ValueAccess::Rep(*rep_.snap), ctx, "tidelock: resolve attempt", nullptr);
}

Result<std::vector<AttemptTarget>> RequestFilterSnapshot::EligibleCandidates(
    const std::vector<AttemptTarget>& candidates) const {
  std::vector<AttemptTarget> eligible;
  for (const AttemptTarget& candidate : candidates) {
    const bool coversAll = std::all_of(rep_.requiredCaps.begin(), rep_.requiredCaps.end(),
                                       [&](const std::string& cap) { return candidate.HasCapability(cap); });
    if (coversAll) eligible.push_back(candidate);
  }
  if (eligible.empty()) return {{}, ErrNoEligibleCandidate};
  return {std::move(eligible), Error{}};
}

// ---- Binding to an epoch ----

namespace internal {

// A resolved filter bound to one epoch, as the coordinator's evaluator.
class ResolvedFilterAdapter final : public FilterEvaluator {
 public:
  struct Rep {
    ResolvedFilter resolved;
    uint64_t epochID = 0;
    bool subscribed = false;
    bool triggerReady = false;
    bool blocksRelease = false;
  };

  explicit ResolvedFilterAdapter(Rep rep) : rep_(std::move(rep)) {}

  Result<FilterDecision> Evaluate(const Context& ctx, const EvidenceBatch& batch) override {
    const ResolvedFilter::Rep& r = ValueAccess::Rep(rep_.resolved);
    auto [epochCtx, err] = r.baseCtx.WithEpoch(rep_.epochID);
    if (err) return {FilterDecision{}, WrapWith("tidelock: resolved filter adapter epoch context", err)};
    const FilterRegistration::Rep& reg = ValueAccess::Rep(r.reg);
    try {
      return reg.filter->Evaluate(ctx, epochCtx, batch);
    } catch (...) {
      return {FilterDecision{},
              ThrewError("tidelock: resolved filter adapter", "evaluate", reg.registrationID.String())};
    }
  }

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
  if (epochID == 0) return {EpochFilter{}, Error::New("tidelock: resolved filter epoch must be strictly positive")};
  const FilterRegistration::Rep& reg = ValueAccess::Rep(rep_->reg);
  const std::string registrationID = reg.registrationID.String();
  if (!reg.filter) return {EpochFilter{}, Error::New("tidelock: resolved filter bind epoch: filter is required")};
  std::string current;
  try {
    current = reg.filter->ID();
  } catch (...) {
    return {EpochFilter{}, ThrewError("tidelock: resolved filter", "bind epoch", registrationID)};
  }
  if (current != registrationID) {
    return {EpochFilter{}, Error::Wrap(StrCat("tidelock: resolved filter bind epoch: ",
                                              ErrRegistrationFilterIDMismatch.Message(), " (registration=",
                                              registrationID, ", filter=", current, ")"),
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
    return {EpochFilter{}, Error::New(StrCat("tidelock: epoch filter evaluator id: ", idErr.Message()))};
  }
  return internal::newEpochFilterWithID(reg.registrationID, std::move(adapter), subscribedEventPresent, triggerReady,
                                        blocksRelease, rep_->enforcement, rep_->timeout);
}

}  // namespace tidelock
