// Filter contexts, the filter registry and policy resolution: which filters
// take part in a request and an attempt, and with which settings.
#ifndef TIDELOCK_FILTER_REGISTRY_H_
#define TIDELOCK_FILTER_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidelock/context.h"
#include "tidelock/error.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/filter_contract.h"
#include "tidelock/instant.h"
#include "tidelock/internal/shared_rep.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

namespace internal {
struct ValueAccess;
}  // namespace internal

class RequestFilterSnapshot;

// What a filter is told about the request, the attempt and (while an epoch is
// judged) the epoch. Immutable once built.
class FilterContext {
 public:
  FilterContext() = default;

  std::string ConfigGeneration() const { return rep_.configGeneration; }
  std::string AttemptID() const { return rep_.attemptID; }
  // 0 when the context carries no epoch.
  uint64_t EpochID() const { return rep_.epochID.value_or(0); }
  bool HasEpoch() const { return rep_.epochID.has_value(); }
  std::string Environment() const { return rep_.environment; }
  std::string Endpoint() const { return rep_.endpoint; }
  std::string Family() const { return rep_.family; }
  std::string ModelGroup() const { return rep_.modelGroup; }
  std::string ActualModel() const { return rep_.actualModel; }
  std::string ActualProvider() const { return rep_.actualProvider; }
  std::string ExecutionPath() const { return rep_.executionPath; }
  std::string StreamID() const { return rep_.streamID; }
  ::tidelock::CommitState CommitState() const { return rep_.commitState; }
  bool HasToolSideEffect() const { return rep_.hasToolSideEffect; }
  bool Terminal() const { return rep_.terminal; }
  std::string StableCorrelation() const { return rep_.stableCorrelation; }

  // A copy carrying epochID; the receiver keeps its own epoch (or none).
  // Refuses epoch 0. A context is immutable: any thread may read it.
  [[nodiscard]] Result<FilterContext> WithEpoch(uint64_t epochID) const;

 private:
  struct Rep {
    std::string configGeneration;
    std::string attemptID;
    std::optional<uint64_t> epochID;
    std::string environment;
    std::string endpoint;
    std::string family;
    std::string modelGroup;
    std::string actualModel;
    std::string actualProvider;
    std::string executionPath;
    std::string streamID;
    ::tidelock::CommitState commitState;
    bool hasToolSideEffect = false;
    bool terminal = false;
    std::string stableCorrelation;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  friend class FilterContextBuilder;  // whose fields are the context's
  Rep rep_;
};

// Builds a FilterContext. Every setter returns a new builder and leaves the
// receiver unchanged, so a partly set builder can be shared.
class FilterContextBuilder {
 public:
  FilterContextBuilder() = default;

  [[nodiscard]] FilterContextBuilder SetEnvironment(std::string_view v) const { return With(&Rep::environment, v); }
  [[nodiscard]] FilterContextBuilder SetEndpoint(std::string_view v) const { return With(&Rep::endpoint, v); }
  [[nodiscard]] FilterContextBuilder SetFamily(std::string_view v) const { return With(&Rep::family, v); }
  [[nodiscard]] FilterContextBuilder SetModelGroup(std::string_view v) const { return With(&Rep::modelGroup, v); }
  [[nodiscard]] FilterContextBuilder SetActualModel(std::string_view v) const { return With(&Rep::actualModel, v); }
  [[nodiscard]] FilterContextBuilder SetActualProvider(std::string_view v) const {
    return With(&Rep::actualProvider, v);
  }
  [[nodiscard]] FilterContextBuilder SetExecutionPath(std::string_view v) const { return With(&Rep::executionPath, v); }
  [[nodiscard]] FilterContextBuilder SetStream(std::string_view v) const { return With(&Rep::streamID, v); }
  [[nodiscard]] FilterContextBuilder SetCommitState(const CommitState& v) const { return With(&Rep::commitState, v); }
  [[nodiscard]] FilterContextBuilder SetHasToolSideEffect(bool v) const { return With(&Rep::hasToolSideEffect, v); }
  [[nodiscard]] FilterContextBuilder SetTerminal(bool v) const { return With(&Rep::terminal, v); }
  [[nodiscard]] FilterContextBuilder SetStableCorrelation(std::string_view v) const {
    return With(&Rep::stableCorrelation, v);
  }

  // The context. Refuses an empty configuration generation or attempt id;
  // the other attributes may be empty.
  [[nodiscard]] Result<FilterContext> Build() const;

 private:
  using Rep = FilterContext::Rep;

  // A copy of this builder with one field set.
  template <class T, class V>
  FilterContextBuilder With(T Rep::*field, const V& value) const {
    FilterContextBuilder next = *this;
    next.rep_.*field = T(value);
    return next;
  }

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  Rep rep_;
};

// Checks nothing: Build refuses the empty generation or attempt id. A
// context built here reaches only the host's own calls with it (its own
// HoldRequirement question, say); the registry builds the ones it gives
// filters.
[[nodiscard]] FilterContextBuilder NewFilterContextBuilder(std::string_view configGeneration,
                                                           std::string_view attemptID);

// What the host knows of a client request before any target is chosen: the
// attributes of every FilterContext its filters are asked with.
class RequestFilterContext {
 public:
  RequestFilterContext() = default;

  std::string ConfigGeneration() const { return rep_.configGeneration; }

 private:
  struct Rep {
    std::string configGeneration;
    std::string attemptID;
    std::string environment;
    std::string endpoint;
    std::string family;
    std::string streamID;
    ::tidelock::CommitState commitState;
    bool hasToolSideEffect = false;
    bool terminal = false;
    std::string stableCorrelation;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  Rep rep_;
};

// Each argument becomes the attribute of the same name, copied as given, in
// every FilterContext that the request's filters are asked with: Applies
// and HoldRequirement at BeginRequest and ResolveAttempt, and Evaluate of
// each epoch a resolved filter is bound to.
// - configGeneration: the registry snapshot's generation, or BeginRequest
//   refuses the request.
// - attemptID: the attempt every filter of the request is told, for every
//   target it is resolved for; the attempt ids of the boundary and the
//   releaser never reach a filter, so a replay under a new attempt id takes
//   a new request context.
// - environment: what "environment" policy layers match.
// - endpoint, family: the client endpoint and its family; streamID: the
//   stream. For filters only: no layer selects on them.
// - commitState: the stream's state as the host reports it now; it is never
//   updated, so a filter reads the live state from its batch.
// - hasToolSideEffect, terminal: whether the request has a tool side effect
//   and whether it is at its terminal, for filters only; the library acts
//   on neither.
// - stableCorrelation: the host's correlation id, which lets a filter tie
//   its answers to the request.
// Refuses an empty configuration generation or attempt id and a commit
// state other than the three (the empty one too).
[[nodiscard]] Result<RequestFilterContext> NewRequestFilterContext(
    std::string_view configGeneration, std::string_view attemptID, std::string_view environment,
    std::string_view endpoint, std::string_view family, std::string_view streamID, const CommitState& commitState,
    bool hasToolSideEffect, bool terminal, std::string_view stableCorrelation);

// One candidate target of an attempt.
class AttemptTarget {
 public:
  AttemptTarget() = default;

  std::string ModelGroup() const { return rep_.modelGroup; }
  std::string Model() const { return rep_.model; }
  std::string Provider() const { return rep_.provider; }
  std::string ExecutionPath() const { return rep_.executionPath; }
  // Byte-exact match against the target's capability ids.
  bool HasCapability(std::string_view id) const;

 private:
  struct Rep {
    std::string modelGroup;
    std::string model;
    std::string provider;
    std::string executionPath;
    std::vector<std::string> capabilities;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  Rep rep_;
};

// Checks nothing and never fails: any attribute may be empty. The target
// keeps copies; capability ids are matched as given.
[[nodiscard]] AttemptTarget NewAttemptTarget(std::string_view modelGroup, std::string_view model,
                                             std::string_view provider, std::string_view executionPath,
                                             std::vector<std::string> capabilities);

// A filter's identity and nothing else: enforcement, timeout and priority
// come from its registration and the policy layers.
class FilterBase {
 public:
  FilterBase() = default;

  std::string ID() const { return rep_.id.String(); }
  std::string StableTokenValue() const { return rep_.id.String(); }

 private:
  struct Rep {
    StableToken id;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  Rep rep_;
};

// Refuses an id that is not a stable token (the token check's error, naming
// "filterID"); the empty base on error.
[[nodiscard]] Result<FilterBase> NewFilterBase(std::string_view id);

// Implemented by the host's filters. HoldRequirement is asked only after
// Applies answered true for the same context; Evaluate may run on several
// threads at once.
//
// An exception from any of them fails only the library call that asked,
// and its text is dropped (it may hold content): ID() makes
// NewFilterRegistration refuse ("tidelock: filter registration filter id
// threw an exception") and BindEpoch refuse ("tidelock: resolved filter bind
// epoch: filter <id> threw an exception"); Applies and HoldRequirement make
// BeginRequest refuse ("tidelock: request filter snapshot applies: filter
// <id> threw an exception", or "hold requirement" in place of "applies")
// and ResolveAttempt too ("tidelock: resolve attempt" in place of
// "tidelock: request filter snapshot"), resolving nothing; Evaluate gives
// the epoch an "evaluation_error" outcome, as a returned error does (see
// FilterEvaluator). Registrations and snapshots are immutable, so nothing is
// left half done.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Applies(const FilterContext& fctx) const = 0;
  virtual Result<FilterDecision> Evaluate(const Context& ctx, const FilterContext& fctx,
                                          const EvidenceBatch& batch) = 0;
  virtual FilterHoldRequirement HoldRequirement(const FilterContext& fctx) const = 0;
  virtual std::string ID() const = 0;
};

// What a policy layer selects on.
class PolicySelectorType : public internal::ClosedText<PolicySelectorType> {
 public:
  // Every member, from the least specific to the most.
  static constexpr std::string_view kMembers[] = {"default", "environment", "model_group", "model", "provider"};
  static const PolicySelectorType kDefault;
  static const PolicySelectorType kEnvironment;
  static const PolicySelectorType kModelGroup;
  static const PolicySelectorType kModel;
  static const PolicySelectorType kProvider;

  PolicySelectorType() = default;
  explicit PolicySelectorType(std::string value) : ClosedText(std::move(value)) {}

  [[nodiscard]] Error Validate() const;
};

inline const PolicySelectorType PolicySelectorType::kDefault{"default"};
inline const PolicySelectorType PolicySelectorType::kEnvironment{"environment"};
inline const PolicySelectorType PolicySelectorType::kModelGroup{"model_group"};
inline const PolicySelectorType PolicySelectorType::kModel{"model"};
inline const PolicySelectorType PolicySelectorType::kProvider{"provider"};

// Overrides a registration's settings wherever its selector matches.
class FilterPolicyLayer {
 public:
  FilterPolicyLayer() = default;

  std::string FilterID() const { return rep_.filterID.String(); }
  PolicySelectorType SelectorType() const { return rep_.selectorType; }
  std::string SelectorKey() const { return rep_.selectorKey; }
  bool Enabled() const { return rep_.enabled; }
  FilterEnforcement Enforcement() const { return rep_.enforcement; }
  Duration Timeout() const { return rep_.timeout; }
  int64_t Priority() const { return rep_.priority; }
  // "" for a default layer, the key otherwise.
  std::string SelectorKeyWithDefault() const;

 private:
  struct Rep {
    StableToken filterID;
    PolicySelectorType selectorType;
    std::string selectorKey;
    bool enabled = false;
    FilterEnforcement enforcement;
    Duration timeout{};
    int64_t priority = 0;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  Rep rep_;
};

// Refuses a filter id that is not a stable token, an unknown selector type or
// enforcement, a timeout that is not positive, a negative priority, and a
// key on a default layer or none on another.
[[nodiscard]] Result<FilterPolicyLayer> NewFilterPolicyLayer(std::string_view filterID,
                                                             const PolicySelectorType& selectorType,
                                                             std::string_view selectorKey, bool enabled,
                                                             const FilterEnforcement& enforcement, Duration timeout,
                                                             int64_t priority);

// One filter with its default settings. The filter's id is taken once, here.
class FilterRegistration {
 public:
  FilterRegistration() = default;

  std::string FilterID() const { return rep_.registrationID.String(); }
  std::string RegistrationID() const { return rep_.registrationID.String(); }
  std::string RequiredCapabilityID() const { return rep_.requiredCapID; }
  bool Enabled() const { return rep_.enabled; }
  FilterEnforcement Enforcement() const { return rep_.enforcement; }
  Duration Timeout() const { return rep_.timeout; }
  int64_t Priority() const { return rep_.priority; }

 private:
  struct Rep {
    std::shared_ptr<Filter> filter;
    std::string requiredCapID;
    bool enabled = false;
    FilterEnforcement enforcement;
    Duration timeout{};
    int64_t priority = 0;
    StableToken registrationID;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  Rep rep_;
};

// Takes the filter's id once, here. requiredCapID is what a target must
// offer for the filter; only a filter that the request itself resolves
// requires it (see RequestFilterSnapshot::RequiredCapabilities). Refuses a
// missing filter, an id that is empty, not a stable token or thrown, an
// empty capability id, an unknown enforcement, a timeout that is not
// positive and a negative priority.
[[nodiscard]] Result<FilterRegistration> NewFilterRegistration(std::shared_ptr<Filter> f,
                                                               std::string_view requiredCapID, bool enabled,
                                                               const FilterEnforcement& enforcement, Duration timeout,
                                                               int64_t priority);

// A filter resolved for one request or attempt, with its effective settings.
class ResolvedFilter {
 public:
  ResolvedFilter() = default;

  std::string FilterID() const { return rep_->reg.RegistrationID(); }
  bool Enabled() const { return rep_->enabled; }
  FilterEnforcement Enforcement() const { return rep_->enforcement; }
  Duration Timeout() const { return rep_->timeout; }
  // Carried for the host; it orders nothing.
  int64_t Priority() const { return rep_->priority; }

  // The filter as an epoch filter of epochID, whose evaluator calls the
  // filter's Evaluate with the base context carrying epochID. The host sets
  // the flags from the hold requirement the filter reported for this
  // attempt and from its enforcement:
  // - subscribedEventPresent: the epoch is on the requirement's Channel()
  //   and holds an event of a kind in its SubscribedKinds();
  // - triggerReady: the requirement's mode is ready at this epoch: a rolling
  //   window (or mode "none") at every ready epoch of its channel, a
  //   fragment gate at a CompleteFragment "trigger", a terminal gate only at
  //   its trigger's epoch, the stream's end;
  // - blocksRelease: Enforcement() is "blocking", as in its hold binding.
  // Only a filter with the first two is run; the others answer
  // "not_applicable_for_epoch", or "deferred_by_requirement" when one that
  // blocks is subscribed but not ready. Refuses epoch 0, and a filter whose
  // live id no longer matches the id it was registered under (wrapping
  // ErrRegistrationFilterIDMismatch). Safe from any thread: the resolved
  // filter is immutable, and the filter's ID is asked on the caller's
  // thread.
  [[nodiscard]] Result<EpochFilter> BindEpoch(uint64_t epochID, bool subscribedEventPresent, bool triggerReady,
                                              bool blocksRelease) const;

 private:
  struct Rep {
    FilterRegistration reg;
    FilterContext baseCtx;
    bool enabled = false;
    FilterEnforcement enforcement;
    Duration timeout{};
    int64_t priority = 0;
    FilterHoldRequirement requirement;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  // Shared by copies: every epoch's binding keeps one.
  internal::SharedRep<Rep> rep_;
};

// Registrations and policy layers frozen under one configuration generation.
class FilterRegistrySnapshot {
 public:
  FilterRegistrySnapshot() = default;

  // Resolves the applicable, enabled filters of one client request, as
  // NewRequestFilterSnapshot(*this, ctx) does. Refuses a request of another
  // configuration generation. The snapshot is immutable and may be used
  // from any number of threads at once; it calls each filter's Applies and
  // HoldRequirement on the caller's thread.
  [[nodiscard]] Result<RequestFilterSnapshot> BeginRequest(const RequestFilterContext& ctx) const;

 private:
  struct Rep {
    std::string generation;
    std::vector<FilterRegistration> registrations;
    std::vector<FilterPolicyLayer> policies;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  Rep rep_;
};

// Freezes registrations and policy layers under generation. Refuses an empty
// generation, a filter id registered twice (wrapping
// ErrDuplicateRegistration), and a layer that names an unknown filter, is
// invalid, or repeats another's selector for the same filter.
[[nodiscard]] Result<FilterRegistrySnapshot> NewFilterRegistrySnapshot(std::string_view generation,
                                                                       std::vector<FilterRegistration> registrations,
                                                                       std::vector<FilterPolicyLayer> policies);

// The filters of one client request, and the capabilities they need.
class RequestFilterSnapshot {
 public:
  RequestFilterSnapshot() = default;

  std::string Generation() const { return rep_.generation; }
  std::vector<ResolvedFilter> ResolvedFilters() const { return rep_.resolvedBase; }
  // The capability ids of the filters BeginRequest resolved (applicable and
  // enabled, whatever their enforcement), sorted ascending. That is before
  // any target, where no model-group, model or provider layer matches: a
  // filter that such a layer switches on adds no capability here, and one
  // that such a layer switches off still adds its own.
  std::vector<std::string> RequiredCapabilities() const;

  // Resolves every registration again for the chosen target's model group,
  // model, provider and execution path: the applicable, enabled filters,
  // sorted by id, each with its hold requirement and effective settings.
  // The target's capabilities play no part (see EligibleCandidates). The
  // filters are asked, and once bound evaluated, with one context: the
  // request's generation, attempt id, environment, endpoint, family,
  // stream, commit state, flags and correlation, and the target's model
  // group, model (ActualModel), provider (ActualProvider) and execution
  // path. A host that asks its filters' HoldRequirement itself sets the
  // same. The attempt id is the request's every time, so resolving again
  // for a replay tells the replay's filters the first attempt's id; a
  // replay under a new attempt id makes a new RequestFilterContext with
  // that id and resolves from its BeginRequest.
  // Refuses (and resolves nothing) when a filter throws or reports an
  // invalid hold requirement. Filters are asked on the caller's thread.
  [[nodiscard]] Result<std::vector<ResolvedFilter>> ResolveAttempt(const AttemptTarget& target) const;
  // The candidates, in input order, that offer every required capability;
  // ErrNoEligibleCandidate, unwrapped, when none does. A kept target may
  // lack the capability of a filter that a layer switches on for it, and
  // ResolveAttempt still resolves that filter there. A host that enables
  // filters per model group, model or provider checks the chosen target
  // itself: for each resolved filter, HasCapability of its registration's
  // RequiredCapabilityID (kept by filter id, since a resolved filter
  // carries none), and another target or a refusal when one is missing.
  [[nodiscard]] Result<std::vector<AttemptTarget>> EligibleCandidates(
      const std::vector<AttemptTarget>& candidates) const;

 private:
  struct Rep {
    std::string generation;
    std::shared_ptr<const FilterRegistrySnapshot> snap;
    FilterContext baseCtx;
    std::vector<ResolvedFilter> resolvedBase;
    std::set<std::string> requiredCaps;
  };

  friend struct internal::ValueAccess;
  friend struct internal::TestPeer;
  Rep rep_;
};

// As snap.BeginRequest(ctx).
[[nodiscard]] Result<RequestFilterSnapshot> NewRequestFilterSnapshot(const FilterRegistrySnapshot& snap,
                                                                     const RequestFilterContext& ctx);

inline const Error& ErrNoEligibleCandidate =
    Error::NewSentinel("tidelock: no eligible candidate covers all required capabilities");
inline const Error& ErrRegistrationFilterIDMismatch = Error::NewSentinel("tidelock: registration filter id mismatch");
inline const Error& ErrDuplicateRegistration = Error::NewSentinel("tidelock: registry snapshot duplicate filter id");

}  // namespace tidelock

#endif  // TIDELOCK_FILTER_REGISTRY_H_
