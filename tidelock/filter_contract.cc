#include "tidelock/filter_contract.h"

#include <algorithm>
#include <string_view>

#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"

namespace tidelock {

namespace {

using internal::StrCat;
using internal::ValueAccess;

// The known sets are constant data, safe from any static initializer.
constexpr std::string_view kKnownFilterDecisionKinds[] = {"pass", "observe", "violation", "fatal", "replacement"};
constexpr std::string_view kKnownRecoveryStrategies[] = {"exact_replay", "continuation_repair", "schema_repair"};
constexpr std::string_view kKnownRecoveryDirectiveKinds[] = {"exact", "continuation", "schema"};

template <size_t N>
bool InSet(const std::string_view (&set)[N], std::string_view value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

template <class T>
Result<T> Fail(Error err) {
  return {T{}, std::move(err)};
}

Error Err(std::string_view text) { return Error::New(StrCat("tidelock: ", text)); }

// Inlined: batches check every event they hold.
[[gnu::always_inline]] inline bool IsTerminalKind(const EventKind& kind) {
  return kind == EventKind::kTerminal || kind == EventKind::kProviderError;
}

// Reads the kind in place: Kind() copies it.
[[gnu::always_inline]] inline bool IsTerminalEvent(const NormalizedEvent& event) {
  return IsTerminalKind(ValueAccess::Rep(event).kind);
}

// The grammar of a token already known to be set.
Error TokenGrammar(std::string_view name, const StableToken& token) {
  return internal::validateStableToken(name, token.String()).error;
}

}  // namespace

// ---- Closed sets -----------------------------------------------------------

Error FilterOutcomeKind::Validate() const {
  if (*this == kEvaluated || *this == kEvaluationError || *this == kNotApplicableForEpoch ||
      *this == kDeferredByRequirement) {
    return {};
  }
  return Err(StrCat("unknown filter outcome kind: ", String()));
}

// ---- Sanitized evidence ----------------------------------------------------

Error FixedFingerprint::Validate() const {
  for (uint8_t b : rep_.bytes) {
    if (b != 0) return {};
  }
  return Err("sanitized evidence fingerprint must be non-zero");
}

Result<SanitizedEvidence> NewSanitizedEvidence(EventKind kind, std::string_view channel, std::string_view filterRule,
                                               std::string_view descriptorCode, FixedFingerprint fingerprint,
                                               int64_t count, int64_t offset, FilterOutcomeKind outcome, Instant ts) {
  using R = SanitizedEvidence;
  if (kind.String().empty()) return Fail<R>(Err("sanitized evidence event kind is required"));
  if (channel.empty()) return Fail<R>(Err("sanitized evidence channel is required"));
  auto [rule, ruleErr] = NewStableTokenRequired("filterRule", filterRule);
  if (ruleErr) return Fail<R>(ruleErr);
  auto [code, codeErr] = NewStableTokenRequired("descriptorCode", descriptorCode);
  if (codeErr) return Fail<R>(codeErr);
  if (Error err = kind.Validate()) return Fail<R>(err);
  if (Error err = outcome.Validate()) return Fail<R>(err);
  if (Error err = fingerprint.Validate()) return Fail<R>(err);
  if (count < 0) return Fail<R>(Err("sanitized evidence count must be non-negative"));
  if (offset < 0) return Fail<R>(Err("sanitized evidence offset must be non-negative"));
  if (!IsSet(ts)) return Fail<R>(Err("sanitized evidence timestamp is required"));

  SanitizedEvidence evidence;
  evidence.rep_ = {
      .eventKind = std::move(kind),
      .channel = std::string(channel),
      .filterRule = std::move(rule),
      .outcome = std::move(outcome),
      .descriptorCode = std::move(code),
      .fingerprint = fingerprint,
      .count = count,
      .offset = offset,
      .timestamp = ts,
  };
  if (Error err = evidence.Validate()) return Fail<R>(err);
  return {std::move(evidence), {}};
}

Error SanitizedEvidence::Validate() const {
  if (rep_.eventKind.String().empty()) return Err("sanitized evidence event kind is required");
  if (Error err = rep_.eventKind.Validate()) return err;
  if (rep_.channel.empty()) return Err("sanitized evidence channel is required");
  if (rep_.filterRule.String().empty()) return Err("sanitized evidence filter rule is required");
  if (Error err = TokenGrammar("filterRule", rep_.filterRule)) return err;
  if (rep_.descriptorCode.String().empty()) return Err("sanitized evidence descriptor code is required");
  if (Error err = TokenGrammar("descriptorCode", rep_.descriptorCode)) return err;
  if (Error err = rep_.fingerprint.Validate()) return err;
  if (rep_.count < 0) return Err("sanitized evidence count must be non-negative");
  if (rep_.offset < 0) return Err("sanitized evidence offset must be non-negative");
  if (Error err = rep_.outcome.Validate()) return err;
  if (!IsSet(rep_.timestamp)) return Err("sanitized evidence timestamp is required");
  return {};
}

// ---- Recovery directives and intents ----------------------------------------

namespace {

Result<RecoveryDirective> Finish(RecoveryDirective directive) {
  if (Error err = directive.Validate()) return Fail<RecoveryDirective>(err);
  return {std::move(directive), {}};
}

}  // namespace

Result<RecoveryDirective> NewRecoveryDirectiveExact(std::string_view requestID) {
  auto [ref, err] = NewStableTokenRequired("requestRef", requestID);
  if (err) return Fail<RecoveryDirective>(err);
  RecoveryDirective directive;
  directive.rep_ = {.kind = RecoveryDirectiveKind::kExact, .requestRef = std::move(ref)};
  return Finish(std::move(directive));
}

Result<RecoveryDirective> NewRecoveryDirectiveContinuation(int64_t cursor, std::string_view snapshotRef) {
  if (cursor < 0) return Fail<RecoveryDirective>(Err("continuation recovery directive cursor must be non-negative"));
  auto [ref, err] = NewStableTokenRequired("snapshotRef", snapshotRef);
  if (err) return Fail<RecoveryDirective>(err);
  RecoveryDirective directive;
  directive.rep_ = {.kind = RecoveryDirectiveKind::kContinuation, .cursor = cursor, .snapshotRef = std::move(ref)};
  return Finish(std::move(directive));
}

Result<RecoveryDirective> NewRecoveryDirectiveSchema(std::string_view schemaRef, std::string_view patchCode) {
  auto [schema, schemaErr] = NewStableTokenRequired("schemaRef", schemaRef);
  if (schemaErr) return Fail<RecoveryDirective>(schemaErr);
  auto [patch, patchErr] = NewStableTokenRequired("patchCode", patchCode);
  if (patchErr) return Fail<RecoveryDirective>(patchErr);
  RecoveryDirective directive;
  directive.rep_ = {
      .kind = RecoveryDirectiveKind::kSchema, .schemaRef = std::move(schema), .patchCode = std::move(patch)};
  return Finish(std::move(directive));
}

bool RecoveryDirective::MatchStrategy(const RecoveryStrategy& strategy) const {
  if (strategy == RecoveryStrategy::kExactReplay) return rep_.kind == RecoveryDirectiveKind::kExact;
  if (strategy == RecoveryStrategy::kContinuationRepair) return rep_.kind == RecoveryDirectiveKind::kContinuation;
  if (strategy == RecoveryStrategy::kSchemaRepair) return rep_.kind == RecoveryDirectiveKind::kSchema;
  return false;
}

Error RecoveryDirective::Validate() const {
  if (rep_.kind.String().empty()) return Err("recovery directive kind is required");
  if (!InSet(kKnownRecoveryDirectiveKinds, rep_.kind.String())) return Err("recovery directive unknown kind");
  const bool hasRequest = !rep_.requestRef.String().empty();
  const bool hasSnapshot = !rep_.snapshotRef.String().empty();
  const bool hasSchema = !rep_.schemaRef.String().empty();
  const bool hasPatch = !rep_.patchCode.String().empty();
  if (rep_.kind == RecoveryDirectiveKind::kExact) {
    if (!hasRequest) return Err("exact recovery directive request ref is required");
    if (Error err = TokenGrammar("requestRef", rep_.requestRef)) return err;
    if (rep_.cursor != 0) return Err("exact recovery directive must not have a cursor");
    if (hasSnapshot) return Err("exact recovery directive must not have a snapshot ref");
    if (hasSchema) return Err("exact recovery directive must not have a schema ref");
    if (hasPatch) return Err("exact recovery directive must not have a patch code");
    return {};
  }
  if (rep_.kind == RecoveryDirectiveKind::kContinuation) {
    if (rep_.cursor < 0) return Err("continuation recovery directive cursor must be non-negative");
    if (!hasSnapshot) return Err("continuation recovery directive snapshot ref is required");
    if (Error err = TokenGrammar("snapshotRef", rep_.snapshotRef)) return err;
    if (hasRequest) return Err("continuation recovery directive must not have a request ref");
    if (hasSchema) return Err("continuation recovery directive must not have a schema ref");
    if (hasPatch) return Err("continuation recovery directive must not have a patch code");
    return {};
  }
  if (!hasSchema) return Err("schema recovery directive schema ref is required");
  if (Error err = TokenGrammar("schemaRef", rep_.schemaRef)) return err;
  if (!hasPatch) return Err("schema recovery directive patch code is required");
  if (Error err = TokenGrammar("patchCode", rep_.patchCode)) return err;
  if (hasRequest) return Err("schema recovery directive must not have a request ref");
  if (rep_.cursor != 0) return Err("schema recovery directive must not have a cursor");
  if (hasSnapshot) return Err("schema recovery directive must not have a snapshot ref");
  return {};
}

Result<RecoveryIntent> NewRecoveryIntent(RecoveryStrategy strategy, RecoveryDirective directive,
                                         std::string_view reason, int64_t priority) {
  using R = RecoveryIntent;
  if (!InSet(kKnownRecoveryStrategies, strategy.String())) return Fail<R>(Err("recovery intent unknown strategy"));
  if (reason.empty()) return Fail<R>(Err("recovery intent reason is required"));
  auto [reasonToken, reasonErr] = internal::validateStableToken("reason", reason);
  if (reasonErr) return Fail<R>(reasonErr);
  if (priority < 0) return Fail<R>(Err("recovery intent priority must be non-negative"));
  if (Error err = directive.Validate()) return Fail<R>(err);
  if (!directive.MatchStrategy(strategy)) return Fail<R>(Err("recovery directive kind does not match strategy"));

  RecoveryIntent intent;
  intent.rep_ = {.strategy = std::move(strategy),
                 .directive = std::move(directive),
                 .reason = std::move(reasonToken),
                 .priority = priority};
  if (Error err = intent.Validate()) return Fail<R>(err);
  return {std::move(intent), {}};
}

Error RecoveryIntent::Validate() const {
  if (rep_.strategy.String().empty()) return Err("recovery intent strategy is required");
  if (!InSet(kKnownRecoveryStrategies, rep_.strategy.String())) return Err("recovery intent unknown strategy");
  if (rep_.reason.String().empty()) return Err("recovery intent reason is required");
  if (Error err = TokenGrammar("reason", rep_.reason)) return err;
  if (rep_.priority < 0) return Err("recovery intent priority must be non-negative");
  if (Error err = rep_.directive.Validate()) return err;
  if (!rep_.directive.MatchStrategy(rep_.strategy)) return Err("recovery directive kind does not match strategy");
  return {};
}

// ---- Decisions ---------------------------------------------------------------

Result<FilterDecision> NewFilterDecision(FilterDecisionKind kind, std::string_view consumerID,
                                         std::string_view filterID, std::string_view ruleID,
                                         const SanitizedEvidence& evidence,
                                         const std::optional<RecoveryIntent>& intent) {
  using R = FilterDecision;
  if (!InSet(kKnownFilterDecisionKinds, kind.String())) return Fail<R>(Err("filter decision unknown kind"));
  auto [consumer, consumerErr] = NewStableTokenRequired("consumerID", consumerID);
  if (consumerErr) return Fail<R>(consumerErr);
  auto [filter, filterErr] = NewStableTokenRequired("filterID", filterID);
  if (filterErr) return Fail<R>(filterErr);
  auto [rule, ruleErr] = NewStableTokenRequired("ruleID", ruleID);
  if (ruleErr) return Fail<R>(ruleErr);
  if (Error err = evidence.Validate()) return Fail<R>(err);

  FilterDecision decision;
  decision.rep_ = FilterDecision::Rep{.kind = std::move(kind),
                   .consumerID = std::move(consumer),
                   .filterID = std::move(filter),
                   .ruleID = std::move(rule),
                   .evidence = evidence,
                   .intent = intent};  // the decision's own copy
  if (Error err = decision.Validate()) return Fail<R>(err);
  return {std::move(decision), {}};
}

Error FilterDecision::Validate() const {
  // A decision is checked again by every outcome and set it joins.
  return rep_.ValidateOnce([](const Rep& rep) -> Error {
    if (rep.kind.String().empty()) return Err("filter decision kind is required");
    if (!InSet(kKnownFilterDecisionKinds, rep.kind.String())) return Err("filter decision unknown kind");
    if (Error err = internal::validateStableTokenRequired("consumerID", rep.consumerID.String())) return err;
    if (Error err = internal::validateStableTokenRequired("filterID", rep.filterID.String())) return err;
    if (Error err = internal::validateStableTokenRequired("ruleID", rep.ruleID.String())) return err;
    if (Error err = rep.evidence.Validate()) return err;
    if (rep.intent) {
      if (rep.kind != FilterDecisionKind::kViolation) return Err("only violation decision may carry a recovery intent");
      return rep.intent->Validate();
    }
    return {};
  });
}

// ---- Outcomes ----------------------------------------------------------------

Result<FilterOutcome> NewFilterOutcomeEvaluated(const FilterDecision& decision) {
  FilterOutcome outcome;
  outcome.rep_ = FilterOutcome::Rep{.kind = FilterOutcomeKind::kEvaluated, .decision = decision};  // the outcome's own copy
  if (Error err = outcome.rep_->decision->Validate()) return Fail<FilterOutcome>(err);
  if (Error err = outcome.Validate()) return Fail<FilterOutcome>(err);
  return {std::move(outcome), {}};
}

Result<FilterOutcome> NewFilterOutcomeEvaluationError(std::string_view errorCode) {
  if (errorCode.empty()) return Fail<FilterOutcome>(Err("filter outcome error code is required"));
  auto [code, err] = internal::validateStableToken("errorCode", errorCode);
  if (err) return Fail<FilterOutcome>(err);
  FilterOutcome outcome;
  outcome.rep_ = FilterOutcome::Rep{.kind = FilterOutcomeKind::kEvaluationError, .errorCode = std::move(code)};
  if (Error verr = outcome.Validate()) return Fail<FilterOutcome>(verr);
  return {std::move(outcome), {}};
}

// Every epoch has outcomes of these two kinds, so each is made once and shared.
FilterOutcome NewFilterOutcomeNotApplicableForEpoch() {
  static const FilterOutcome* outcome = [] {
    auto* made = new FilterOutcome;
    made->rep_ = FilterOutcome::Rep{.kind = FilterOutcomeKind::kNotApplicableForEpoch};
    return made;
  }();
  return *outcome;
}

FilterOutcome NewFilterOutcomeDeferredByRequirement() {
  static const FilterOutcome* outcome = [] {
    auto* made = new FilterOutcome;
    made->rep_ = FilterOutcome::Rep{.kind = FilterOutcomeKind::kDeferredByRequirement};
    return made;
  }();
  return *outcome;
}

Error FilterOutcome::Validate() const {
  return rep_.ValidateOnce([](const Rep& rep) -> Error {
    if (rep.kind.String().empty()) return Err("filter outcome kind is required");
    if (rep.kind.Validate()) return Err("filter outcome unknown kind");
    const bool hasCode = !rep.errorCode.String().empty();
    if (rep.kind == FilterOutcomeKind::kEvaluated) {
      if (!rep.decision) return Err("evaluated filter outcome requires a decision");
      if (hasCode) return Err("evaluated filter outcome must not have an error code");
      return rep.decision->Validate();
    }
    if (rep.kind == FilterOutcomeKind::kEvaluationError) {
      if (rep.decision) return Err("evaluation error filter outcome must not have a decision");
      if (!hasCode) return Err("evaluation error filter outcome requires an error code");
      return TokenGrammar("errorCode", rep.errorCode);
    }
    if (rep.kind == FilterOutcomeKind::kDeferredByRequirement) {
      if (rep.decision) return Err("deferred filter outcome must not have a decision");
      if (hasCode) return Err("deferred filter outcome must not have an error code");
      return {};
    }
    if (rep.decision) return Err("not-applicable filter outcome must not have a decision");
    if (hasCode) return Err("not-applicable filter outcome must not have an error code");
    return {};
  });
}

// ---- Evidence batches ----------------------------------------------------------

namespace internal {

ResponseStart cloneResponseStart(const ResponseStart& start) { return start; }

Error validateEvidenceBatchLifecycle(const std::vector<NormalizedEvent>& events,
                                     const std::optional<ResponseStart>& stagedStart, bool terminalFlag,
                                     const CommitState& commitState) {
  if (commitState == CommitState::kTerminalCommitted) {
    return Err("evidence batch must not be formed in terminal_committed state");
  }
  if (terminalFlag) {
    const auto terminals = std::count_if(events.begin(), events.end(), [](const NormalizedEvent& e) { return IsTerminalEvent(e); });
    if (terminals != 1) return Err("terminal batch must contain exactly one terminal event");
  } else if (std::any_of(events.begin(), events.end(), [](const NormalizedEvent& e) { return IsTerminalEvent(e); })) {
    return Err("non-terminal batch must not contain terminal events");
  }
  if (stagedStart) {
    if (Error err = stagedStart->Validate()) {
      return Err(StrCat("evidence batch staged response start: ", err.Message()));
    }
    if (commitState != CommitState::kTransportUncommitted) {
      return Err("staged response start requires transport_uncommitted state");
    }
  }
  return {};
}

Error validateEvidenceTail(std::string_view channel, const std::vector<NormalizedEvent>& events) {
  if (channel.empty()) return Err("evidence tail channel key must not be empty");
  for (size_t i = 0; i < events.size(); ++i) {
    const NormalizedEvent& event = events[i];
    // The label is built only for a refusal; this loop runs on every batch.
    auto where = [&](std::string_view what) { return Err(StrCat("evidence tail event ", channel, "[", i, "]", what)); };
    if (Error err = event.Validate()) return where(StrCat(": ", err.Message()));
    const NormalizedEvent::Rep& rep = ValueAccess::Rep(event);
    if (!internal::SameText(rep.channel, channel)) return where(" channel mismatch");
    if (IsTerminalKind(rep.kind)) return where(" must not be terminal");
  }
  return {};
}

}  // namespace internal

namespace {

// A copy of each event is cloneNormalizedEvent's copy.
std::vector<NormalizedEvent> CloneEvents(const std::vector<NormalizedEvent>& events) { return events; }

ChannelEvents CloneChannels(const ChannelEvents& channels) {
  ChannelEvents out;
  for (const auto& [channel, events] : channels) out.emplace(channel, CloneEvents(events));
  return out;
}

Error EventAt(size_t i, const Error& inner) {
  return Err(StrCat("evidence batch event ", i, ": ", inner.Message()));
}

Error ValidateChannels(const ChannelEvents& channels) {
  for (const auto& [channel, events] : channels) {
    if (Error err = internal::validateEvidenceTail(channel, events)) return err;
  }
  return {};
}

// A channel's pending list as the batch stands for it.
const std::vector<NormalizedEvent>& PendingList(const EvidenceBatch::Rep& rep, const std::string& channel,
                                                const std::vector<NormalizedEvent>& stored) {
  return !rep.pendingIsEvents.empty() && channel == rep.pendingIsEvents ? rep.events : stored;
}

Error ValidatePending(const EvidenceBatch::Rep& rep) {
  for (const auto& [channel, events] : rep.channelPending) {
    if (Error err = internal::validateEvidenceTail(channel, PendingList(rep, channel, events))) return err;
  }
  return {};
}

// The channel whose pending list holds exactly the events, copy for copy, or
// null when none does.
const std::string* PendingSameAsEvents(const std::vector<NormalizedEvent>& events, const ChannelEvents& pending) {
  if (events.empty()) return nullptr;
  auto it = pending.find(ValueAccess::Rep(events.front()).channel);
  if (it == pending.end() || it->second.size() != events.size()) return nullptr;
  for (size_t i = 0; i < events.size(); ++i) {
    if (&ValueAccess::Rep(it->second[i]) != &ValueAccess::Rep(events[i])) return nullptr;
  }
  return &it->first;
}

}  // namespace

Result<EvidenceBatch> NewEvidenceBatch(const std::vector<NormalizedEvent>& events,
                                       const ChannelEvents& channelPending,
                                       const ChannelEvents& committedLookBehind,
                                       const std::optional<ResponseStart>& stagedStart, bool terminalFlag,
                                       CommitState commitState, Instant capturedAt) {
  using R = EvidenceBatch;
  if (!IsSet(capturedAt)) return Fail<R>(Err("evidence batch captured timestamp is required"));
  if (Error err = commitState.Validate()) return Fail<R>(err);
  if (Error err = internal::validateEvidenceBatchLifecycle(events, stagedStart, terminalFlag, commitState)) {
    return Fail<R>(err);
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (Error err = events[i].Validate()) return Fail<R>(EventAt(i, err));
  }
  if (Error err = ValidateChannels(channelPending)) return Fail<R>(err);
  if (Error err = ValidateChannels(committedLookBehind)) return Fail<R>(err);

  EvidenceBatch batch;
  // The checks above are all of Validate's.
  batch.rep_ = internal::SharedRep<EvidenceBatch::Rep>::Build([&](EvidenceBatch::Rep& rep) {
    rep.events = CloneEvents(events);
    if (const std::string* same = PendingSameAsEvents(events, channelPending)) {
      for (const auto& [channel, list] : channelPending) {
        rep.channelPending.emplace(channel, &channel == same ? std::vector<NormalizedEvent>() : CloneEvents(list));
      }
      rep.pendingIsEvents = *same;
    } else {
      rep.channelPending = CloneChannels(channelPending);
    }
    rep.committedLookBehind = CloneChannels(committedLookBehind);
    if (stagedStart) rep.stagedStart = internal::cloneResponseStart(*stagedStart);
    rep.terminalFlag = terminalFlag;
    rep.commitState = std::move(commitState);
    rep.capturedAt = capturedAt;
  });
  batch.rep_.MarkValid();
  return {std::move(batch), {}};
}

Error EvidenceBatch::Validate() const {
  // A batch is checked by every evaluation it reaches; a pass holds for its copies.
  return rep_.ValidateOnce([](const Rep& rep) -> Error {
    if (!IsSet(rep.capturedAt)) return Err("evidence batch captured timestamp is required");
    if (Error err = rep.commitState.Validate()) return err;
    for (size_t i = 0; i < rep.events.size(); ++i) {
      if (Error err = rep.events[i].Validate()) return EventAt(i, err);
    }
    if (Error err = ValidatePending(rep)) return err;
    if (Error err = ValidateChannels(rep.committedLookBehind)) return err;
    return internal::validateEvidenceBatchLifecycle(rep.events, rep.stagedStart, rep.terminalFlag, rep.commitState);
  });
}

std::vector<NormalizedEvent> EvidenceBatch::Events() const { return CloneEvents(rep_->events); }

ChannelEvents EvidenceBatch::ChannelPending() const {
  ChannelEvents out = CloneChannels(rep_->channelPending);
  if (!rep_->pendingIsEvents.empty()) {
    if (auto it = out.find(rep_->pendingIsEvents); it != out.end()) it->second = CloneEvents(rep_->events);
  }
  return out;
}

ChannelEvents EvidenceBatch::CommittedLookBehind() const { return CloneChannels(rep_->committedLookBehind); }

std::optional<ResponseStart> EvidenceBatch::StagedResponseStart() const {
  if (!rep_->stagedStart) return std::nullopt;
  return internal::cloneResponseStart(*rep_->stagedStart);
}

}  // namespace tidelock
