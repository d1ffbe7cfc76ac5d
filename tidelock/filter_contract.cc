/*
 * Builds and checks the value types of a filter contract: closed-set outcome kinds, sanitized
 * evidence, recovery directives and intents, filter decisions, filter outcomes and evidence
 * batches. Each factory checks its raw inputs, fills the type's rep_, then usually runs the type's
 * Validate, which checks the stored fields again against the same rules. Decisions nest evidence
 * and an optional intent, outcomes nest a decision, and each Validate calls down into the parts it
 * holds. Decisions, outcomes and batches run their checks through rep_.ValidateOnce. A batch can
 * keep one channel's pending list as a reference to its own events instead of a second copy, and
 * every reader goes through the helpers that restore it.
 */
#include "tidelock/filter_contract.h"

#include <algorithm>
#include <string_view>

#include "tidelock/filter_contract_internal.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"
#include "tidelock/terminal_internal.h"

namespace tidelock {

namespace {

using internal::StrCat;
using internal::ValueAccess;

using internal::IsMember;

// Inlined: batches check every event they hold.
[[gnu::always_inline]] inline bool isTerminalKind(const EventKind& kind) {
  // Provider errors count as terminal, so every batch rule about terminal events applies to both
  // kinds.
  return kind == EventKind::kTerminal || kind == EventKind::kProviderError;
}

// Reads the kind in place: Kind() copies it.
[[gnu::always_inline]] inline bool isTerminalEvent(const NormalizedEvent& event) {
  return isTerminalKind(ValueAccess::Rep(event).kind);
}

// The grammar of a token already known to be set.
Error tokenGrammar(std::string_view name, const StableToken& token) {
  // Checks grammar only and drops the parsed token; callers test for an empty token first so that
  // a missing value gets its own "required" message.
  return internal::validateStableToken(name, token.String()).error;
}

}  // namespace

// ---- Closed sets -----------------------------------------------------------

Error FilterOutcomeKind::Validate() const {
  // A value outside the closed set fails, and its text is quoted in the message.
  if (IsMember(*this)) return {};
  return Error::New(StrCat("tidelock: unknown filter outcome kind: ", String()));
}

// ---- Sanitized evidence ----------------------------------------------------

Error FixedFingerprint::Validate() const {
  // Passes at the first nonzero byte; it fails only when every byte is zero.
  for (uint8_t b : rep_.bytes) {
    if (b != 0) return {};
  }
  return Error::New("tidelock: sanitized evidence fingerprint must be non-zero");
}

// Checks presence before grammar or membership, so an empty kind, channel or token gets a
// "required" error rather than a grammar or unknown-kind one. The first failing check decides the
// returned error.
Result<SanitizedEvidence> NewSanitizedEvidence(EventKind kind, std::string_view channel, std::string_view filterRule,
                                               std::string_view descriptorCode, FixedFingerprint fingerprint,
                                               int64_t count, int64_t offset, FilterOutcomeKind outcome, Instant ts) {
  if (kind.String().empty()) return {{}, Error::New("tidelock: sanitized evidence event kind is required")};
  if (channel.empty()) return {{}, Error::New("tidelock: sanitized evidence channel is required")};
  // NewStableTokenRequired gives back both the token and an error; only the token is stored.
  auto [rule, ruleErr] = NewStableTokenRequired("filterRule", filterRule);
  if (ruleErr) return {{}, ruleErr};
  auto [code, codeErr] = NewStableTokenRequired("descriptorCode", descriptorCode);
  if (codeErr) return {{}, codeErr};
  if (Error err = kind.Validate()) return {{}, err};
  if (Error err = outcome.Validate()) return {{}, err};
  if (Error err = fingerprint.Validate()) return {{}, err};
  // Zero is a valid count and a valid offset; only negatives are refused.
  if (count < 0) return {{}, Error::New("tidelock: sanitized evidence count must be non-negative")};
  if (offset < 0) return {{}, Error::New("tidelock: sanitized evidence offset must be non-negative")};
  if (!IsSet(ts)) return {{}, Error::New("tidelock: sanitized evidence timestamp is required")};

  SanitizedEvidence evidence;
  // The channel is copied into an owned string because the argument is only a view.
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
  // Runs the same rules again on the stored fields, so a value built here passes the same checks
  // that any later reader applies.
  if (Error err = evidence.Validate()) return {{}, err};
  return {std::move(evidence), {}};
}

// Channel is only required to be non-empty and, unlike filterRule and descriptorCode, gets no
// token grammar check.
Error SanitizedEvidence::Validate() const {
  if (rep_.eventKind.String().empty()) return Error::New("tidelock: sanitized evidence event kind is required");
  if (Error err = rep_.eventKind.Validate()) return err;
  if (rep_.channel.empty()) return Error::New("tidelock: sanitized evidence channel is required");
  if (rep_.filterRule.String().empty()) return Error::New("tidelock: sanitized evidence filter rule is required");
  if (Error err = tokenGrammar("filterRule", rep_.filterRule)) return err;
  if (rep_.descriptorCode.String().empty()) {
    return Error::New("tidelock: sanitized evidence descriptor code is required");
  }
  if (Error err = tokenGrammar("descriptorCode", rep_.descriptorCode)) return err;
  if (Error err = rep_.fingerprint.Validate()) return err;
  if (rep_.count < 0) return Error::New("tidelock: sanitized evidence count must be non-negative");
  if (rep_.offset < 0) return Error::New("tidelock: sanitized evidence offset must be non-negative");
  if (Error err = rep_.outcome.Validate()) return err;
  if (!IsSet(rep_.timestamp)) return Error::New("tidelock: sanitized evidence timestamp is required");
  return {};
}

// ---- Recovery directives and intents ----------------------------------------

Result<RecoveryDirective> NewRecoveryDirectiveExact(std::string_view requestID) {
  // Only requestRef is set; cursor stays 0 and the other refs stay empty, which is what Validate
  // requires of an exact directive.
  auto [ref, err] = NewStableTokenRequired("requestRef", requestID);
  if (err) return {{}, err};
  RecoveryDirective directive;
  directive.rep_ = {.kind = RecoveryDirectiveKind::kExact, .requestRef = std::move(ref)};
  return internal::Validated(std::move(directive));
}

// A cursor of 0 is accepted here, though 0 also means "no cursor" for the other kinds.
Result<RecoveryDirective> NewRecoveryDirectiveContinuation(int64_t cursor, std::string_view snapshotRef) {
  if (cursor < 0) return {{}, Error::New("tidelock: continuation recovery directive cursor must be non-negative")};
  auto [ref, err] = NewStableTokenRequired("snapshotRef", snapshotRef);
  if (err) return {{}, err};
  RecoveryDirective directive;
  // requestRef, schemaRef and patchCode stay empty, as Validate requires for a continuation.
  directive.rep_ = {.kind = RecoveryDirectiveKind::kContinuation, .cursor = cursor, .snapshotRef = std::move(ref)};
  return internal::Validated(std::move(directive));
}

// Both tokens are required; cursor stays 0 and the other refs stay empty.
Result<RecoveryDirective> NewRecoveryDirectiveSchema(std::string_view schemaRef, std::string_view patchCode) {
  auto [schema, schemaErr] = NewStableTokenRequired("schemaRef", schemaRef);
  if (schemaErr) return {{}, schemaErr};
  auto [patch, patchErr] = NewStableTokenRequired("patchCode", patchCode);
  if (patchErr) return {{}, patchErr};
  RecoveryDirective directive;
  directive.rep_ = {
      .kind = RecoveryDirectiveKind::kSchema, .schemaRef = std::move(schema), .patchCode = std::move(patch)};
  return internal::Validated(std::move(directive));
}

// Maps each strategy to one directive kind. Example: kContinuationRepair with an exact directive
// gives false, and a strategy outside these three always gives false.
bool RecoveryDirective::MatchStrategy(const RecoveryStrategy& strategy) const {
  if (strategy == RecoveryStrategy::kExactReplay) return rep_.kind == RecoveryDirectiveKind::kExact;
  if (strategy == RecoveryStrategy::kContinuationRepair) return rep_.kind == RecoveryDirectiveKind::kContinuation;
  if (strategy == RecoveryStrategy::kSchemaRepair) return rep_.kind == RecoveryDirectiveKind::kSchema;
  return false;
}

// For each kind, its own field must be set and pass grammar, and every field of the other kinds
// must be unset. An unset token has empty text and an unset cursor is 0.
Error RecoveryDirective::Validate() const {
  if (rep_.kind.String().empty()) return Error::New("tidelock: recovery directive kind is required");
  if (!IsMember(rep_.kind)) return Error::New("tidelock: recovery directive unknown kind");
  const bool hasRequest = !rep_.requestRef.String().empty();
  const bool hasSnapshot = !rep_.snapshotRef.String().empty();
  const bool hasSchema = !rep_.schemaRef.String().empty();
  const bool hasPatch = !rep_.patchCode.String().empty();
  if (rep_.kind == RecoveryDirectiveKind::kExact) {
    if (!hasRequest) return Error::New("tidelock: exact recovery directive request ref is required");
    if (Error err = tokenGrammar("requestRef", rep_.requestRef)) return err;
    if (rep_.cursor != 0) return Error::New("tidelock: exact recovery directive must not have a cursor");
    if (hasSnapshot) return Error::New("tidelock: exact recovery directive must not have a snapshot ref");
    if (hasSchema) return Error::New("tidelock: exact recovery directive must not have a schema ref");
    if (hasPatch) return Error::New("tidelock: exact recovery directive must not have a patch code");
    return {};
  }
  if (rep_.kind == RecoveryDirectiveKind::kContinuation) {
    if (rep_.cursor < 0) return Error::New("tidelock: continuation recovery directive cursor must be non-negative");
    if (!hasSnapshot) return Error::New("tidelock: continuation recovery directive snapshot ref is required");
    if (Error err = tokenGrammar("snapshotRef", rep_.snapshotRef)) return err;
    if (hasRequest) return Error::New("tidelock: continuation recovery directive must not have a request ref");
    if (hasSchema) return Error::New("tidelock: continuation recovery directive must not have a schema ref");
    if (hasPatch) return Error::New("tidelock: continuation recovery directive must not have a patch code");
    return {};
  }
  // Reached for any member kind other than exact or continuation, which is then held to the schema
  // rules.
  if (!hasSchema) return Error::New("tidelock: schema recovery directive schema ref is required");
  if (Error err = tokenGrammar("schemaRef", rep_.schemaRef)) return err;
  if (!hasPatch) return Error::New("tidelock: schema recovery directive patch code is required");
  if (Error err = tokenGrammar("patchCode", rep_.patchCode)) return err;
  if (hasRequest) return Error::New("tidelock: schema recovery directive must not have a request ref");
  if (rep_.cursor != 0) return Error::New("tidelock: schema recovery directive must not have a cursor");
  if (hasSnapshot) return Error::New("tidelock: schema recovery directive must not have a snapshot ref");
  return {};
}

// The directive is validated on its own first, then matched. Example: kSchemaRepair with a
// directive from NewRecoveryDirectiveExact is refused with the mismatch error.
Result<RecoveryIntent> NewRecoveryIntent(RecoveryStrategy strategy, RecoveryDirective directive,
                                         std::string_view reason, int64_t priority) {
  if (!IsMember(strategy)) return {{}, Error::New("tidelock: recovery intent unknown strategy")};
  if (reason.empty()) return {{}, Error::New("tidelock: recovery intent reason is required")};
  // validateStableToken returns the parsed token with its error; the token becomes the stored
  // reason.
  auto [reasonToken, reasonErr] = internal::validateStableToken("reason", reason);
  if (reasonErr) return {{}, reasonErr};
  if (priority < 0) return {{}, Error::New("tidelock: recovery intent priority must be non-negative")};
  if (Error err = directive.Validate()) return {{}, err};
  if (!directive.MatchStrategy(strategy)) {
    return {{}, Error::New("tidelock: recovery directive kind does not match strategy")};
  }

  RecoveryIntent intent;
  intent.rep_ = {.strategy = std::move(strategy),
                 .directive = std::move(directive),
                 .reason = std::move(reasonToken),
                 .priority = priority};
  // Repeats every rule on the stored rep, including the directive's own Validate and the strategy
  // match.
  if (Error err = intent.Validate()) return {{}, err};
  return {std::move(intent), {}};
}

Error RecoveryIntent::Validate() const {
  if (rep_.strategy.String().empty()) return Error::New("tidelock: recovery intent strategy is required");
  if (!IsMember(rep_.strategy)) return Error::New("tidelock: recovery intent unknown strategy");
  if (rep_.reason.String().empty()) return Error::New("tidelock: recovery intent reason is required");
  if (Error err = tokenGrammar("reason", rep_.reason)) return err;
  if (rep_.priority < 0) return Error::New("tidelock: recovery intent priority must be non-negative");
  if (Error err = rep_.directive.Validate()) return err;
  if (!rep_.directive.MatchStrategy(rep_.strategy)) {
    return Error::New("tidelock: recovery directive kind does not match strategy");
  }
  return {};
}

// ---- Decisions ---------------------------------------------------------------

Result<FilterDecision> NewFilterDecision(FilterDecisionKind kind, std::string_view consumerID,
                                         std::string_view filterID, std::string_view ruleID,
                                         const SanitizedEvidence& evidence,
                                         const std::optional<RecoveryIntent>& intent) {
  // Evidence is validated here, but the optional intent is first checked by the decision's
  // Validate below, which also enforces the kind rule for it.
  if (!IsMember(kind)) return {{}, Error::New("tidelock: filter decision unknown kind")};
  auto [consumer, consumerErr] = NewStableTokenRequired("consumerID", consumerID);
  if (consumerErr) return {{}, consumerErr};
  auto [filter, filterErr] = NewStableTokenRequired("filterID", filterID);
  if (filterErr) return {{}, filterErr};
  auto [rule, ruleErr] = NewStableTokenRequired("ruleID", ruleID);
  if (ruleErr) return {{}, ruleErr};
  if (Error err = evidence.Validate()) return {{}, err};

  FilterDecision decision;
  decision.rep_ = FilterDecision::Rep{.kind = std::move(kind),
                                      .consumerID = std::move(consumer),
                                      .filterID = std::move(filter),
                                      .ruleID = std::move(rule),
                                      .evidence = evidence,
                                      .intent = intent};  // the decision's own copy
  if (Error err = decision.Validate()) return {{}, err};
  return {std::move(decision), {}};
}

Error FilterDecision::Validate() const {
  // A decision is checked again by every outcome and set it joins.
  return rep_.ValidateOnce([](const Rep& rep) -> Error {
    if (rep.kind.String().empty()) return Error::New("tidelock: filter decision kind is required");
    if (!IsMember(rep.kind)) return Error::New("tidelock: filter decision unknown kind");
    // Each call checks presence and grammar together.
    if (Error err = internal::validateStableTokenRequired("consumerID", rep.consumerID.String())) return err;
    if (Error err = internal::validateStableTokenRequired("filterID", rep.filterID.String())) return err;
    if (Error err = internal::validateStableTokenRequired("ruleID", rep.ruleID.String())) return err;
    if (Error err = rep.evidence.Validate()) return err;
    // A missing intent is fine for every kind.
    if (rep.intent) {
      // Example: a decision of any kind other than kViolation that carries an intent is refused,
      // even if the intent itself is valid.
      if (rep.kind != FilterDecisionKind::kViolation) {
        return Error::New("tidelock: only violation decision may carry a recovery intent");
      }
      return rep.intent->Validate();
    }
    return {};
  });
}

// ---- Outcomes ----------------------------------------------------------------

Result<FilterOutcome> NewFilterOutcomeEvaluated(const FilterDecision& decision) {
  // The decision is stored in the outcome, and rep_ is then read through ->, so checks run on the
  // stored decision rather than on the argument.
  FilterOutcome outcome;
  outcome.rep_ =
      FilterOutcome::Rep{.kind = FilterOutcomeKind::kEvaluated, .decision = decision};  // the outcome's own copy
  // The decision's own error is returned unwrapped before the outcome's rules run.
  if (Error err = outcome.rep_->decision->Validate()) return {{}, err};
  if (Error err = outcome.Validate()) return {{}, err};
  return {std::move(outcome), {}};
}

Result<FilterOutcome> NewFilterOutcomeEvaluationError(std::string_view errorCode) {
  // An empty code gets the "required" message before the grammar check.
  if (errorCode.empty()) return {{}, Error::New("tidelock: filter outcome error code is required")};
  auto [code, err] = internal::validateStableToken("errorCode", errorCode);
  if (err) return {{}, err};
  FilterOutcome outcome;
  outcome.rep_ = FilterOutcome::Rep{.kind = FilterOutcomeKind::kEvaluationError, .errorCode = std::move(code)};
  if (Error verr = outcome.Validate()) return {{}, verr};
  return {std::move(outcome), {}};
}

// Every epoch has outcomes of these two kinds, so each is made once and shared.
FilterOutcome NewFilterOutcomeNotApplicableForEpoch() {
  // Built on first call and never freed, so it stays usable during static destruction. Its rep has
  // no decision or error code, as Validate requires for this kind. Each call returns a copy of
  // that one instance.
  static const FilterOutcome* outcome = [] {
    auto* made = new FilterOutcome;
    made->rep_ = FilterOutcome::Rep{.kind = FilterOutcomeKind::kNotApplicableForEpoch};
    return made;
  }();
  return *outcome;
}

FilterOutcome NewFilterOutcomeDeferredByRequirement() {
  // Same pattern as above for the deferred kind. Its fields are left empty, which the deferred
  // rules in Validate accept.
  static const FilterOutcome* outcome = [] {
    auto* made = new FilterOutcome;
    made->rep_ = FilterOutcome::Rep{.kind = FilterOutcomeKind::kDeferredByRequirement};
    return made;
  }();
  return *outcome;
}

// Rules by kind: evaluated needs a decision and no code, evaluation error needs a code with valid
// grammar and no decision, and deferred or not-applicable need neither.
Error FilterOutcome::Validate() const {
  return rep_.ValidateOnce([](const Rep& rep) -> Error {
    if (rep.kind.String().empty()) return Error::New("tidelock: filter outcome kind is required");
    // kind.Validate's own message is replaced by a generic one.
    if (rep.kind.Validate()) return Error::New("tidelock: filter outcome unknown kind");
    const bool hasCode = !rep.errorCode.String().empty();
    if (rep.kind == FilterOutcomeKind::kEvaluated) {
      if (!rep.decision) return Error::New("tidelock: evaluated filter outcome requires a decision");
      if (hasCode) return Error::New("tidelock: evaluated filter outcome must not have an error code");
      return rep.decision->Validate();
    }
    if (rep.kind == FilterOutcomeKind::kEvaluationError) {
      if (rep.decision) return Error::New("tidelock: evaluation error filter outcome must not have a decision");
      if (!hasCode) return Error::New("tidelock: evaluation error filter outcome requires an error code");
      return tokenGrammar("errorCode", rep.errorCode);
    }
    if (rep.kind == FilterOutcomeKind::kDeferredByRequirement) {
      if (rep.decision) return Error::New("tidelock: deferred filter outcome must not have a decision");
      if (hasCode) return Error::New("tidelock: deferred filter outcome must not have an error code");
      return {};
    }
    // Any member kind not handled above is held to the not-applicable rules.
    if (rep.decision) return Error::New("tidelock: not-applicable filter outcome must not have a decision");
    if (hasCode) return Error::New("tidelock: not-applicable filter outcome must not have an error code");
    return {};
  });
}

// ---- Evidence batches ----------------------------------------------------------

namespace internal {

// Batches store and hand out the staged start only through this by-value copy.
ResponseStart cloneResponseStart(const ResponseStart& start) { return start; }

// Refuses a batch formed after a terminal commit. A terminal batch needs exactly one terminal
// event, and a non-terminal batch needs none. A staged start must be valid and needs
// transport_uncommitted. Example: terminalFlag with [data, terminal, provider error] counts 2 and
// is refused.
Error validateEvidenceBatchLifecycle(const std::vector<NormalizedEvent>& events,
                                     const std::optional<ResponseStart>& stagedStart, bool terminalFlag,
                                     const CommitState& commitState) {
  if (commitState == CommitState::kTerminalCommitted) {
    return Error::New("tidelock: evidence batch must not be formed in terminal_committed state");
  }
  if (terminalFlag) {
    const auto terminals =
        std::count_if(events.begin(), events.end(), [](const NormalizedEvent& e) { return isTerminalEvent(e); });
    if (terminals != 1) return Error::New("tidelock: terminal batch must contain exactly one terminal event");
  } else if (std::any_of(events.begin(), events.end(), [](const NormalizedEvent& e) { return isTerminalEvent(e); })) {
    return Error::New("tidelock: non-terminal batch must not contain terminal events");
  }
  if (stagedStart) {
    if (Error err = stagedStart->Validate()) {
      return Error::New(StrCat("tidelock: evidence batch staged response start: ", err.Message()));
    }
    // The start is validated before the state is checked, so an invalid start is reported even in
    // the wrong state.
    if (commitState != CommitState::kTransportUncommitted) {
      return Error::New("tidelock: staged response start requires transport_uncommitted state");
    }
  }
  return {};
}

// A tail is one channel's list: every event must be valid, carry that channel, and be
// non-terminal. The first failure is returned with a label such as "tidelock: evidence tail event
// a[2] channel mismatch".
Error validateEvidenceTail(std::string_view channel, const std::vector<NormalizedEvent>& events) {
  if (channel.empty()) return Error::New("tidelock: evidence tail channel key must not be empty");
  for (size_t i = 0; i < events.size(); ++i) {
    const NormalizedEvent& event = events[i];
    // The label is built only for a refusal; this loop runs on every batch.
    auto where = [&](std::string_view what) {
      return Error::New(StrCat("tidelock: evidence tail event ", channel, "[", i, "]", what));
    };
    if (Error err = event.Validate()) return where(StrCat(": ", err.Message()));
    const auto& rep = ValueAccess::Rep(event);
    // Runs only after event.Validate has passed, so the rep's channel field is already checked.
    if (!internal::SameText(rep.channel, channel)) return where(" channel mismatch");
    // Terminal events belong only in a batch's own event list, never in a pending or look-behind
    // tail.
    if (isTerminalKind(rep.kind)) return where(" must not be terminal");
  }
  return {};
}

}  // namespace internal

// A batch's lists and maps are its own copies; the events in them share
// their fields with the caller's (see cloneNormalizedEvent).

namespace {

Error eventAt(size_t i, const Error& inner) {
  return Error::New(StrCat("tidelock: evidence batch event ", i, ": ", inner.Message()));
}

// Stops at the first channel whose tail fails.
Error validateChannels(const ChannelEvents& channels) {
  for (const auto& [channel, events] : channels) {
    if (Error err = internal::validateEvidenceTail(channel, events)) return err;
  }
  return {};
}

// A channel's pending list as the batch stands for it.
const std::vector<NormalizedEvent>& pendingList(const ValueAccess::RepOf<EvidenceBatch>& rep,
                                                const std::string& channel,
                                                const std::vector<NormalizedEvent>& stored) {
  // An empty pendingIsEvents means nothing is shared. Otherwise the named channel's stored list is
  // an empty placeholder, and the batch's events stand in for it.
  return !rep.pendingIsEvents.empty() && channel == rep.pendingIsEvents ? rep.events : stored;
}

// Checks each tail as readers see it, so a shared channel is checked against the batch's events
// and not its empty placeholder.
Error validatePending(const ValueAccess::RepOf<EvidenceBatch>& rep) {
  for (const auto& [channel, events] : rep.channelPending) {
    if (Error err = internal::validateEvidenceTail(channel, pendingList(rep, channel, events))) return err;
  }
  return {};
}

// The channel whose pending list holds exactly the events, copy for copy, or
// null when none does.
const std::string* pendingSameAsEvents(const std::vector<NormalizedEvent>& events, const ChannelEvents& pending) {
  // Compares rep addresses, not values. Separately built events with equal fields do not match,
  // and neither do lists of a different length or channel.
  if (events.empty()) return nullptr;
  auto it = pending.find(ValueAccess::Rep(events.front()).channel);
  if (it == pending.end() || it->second.size() != events.size()) return nullptr;
  for (size_t i = 0; i < events.size(); ++i) {
    if (&ValueAccess::Rep(it->second[i]) != &ValueAccess::Rep(events[i])) return nullptr;
  }
  // The pointer refers to the key inside the caller's map and is valid only while that map lives.
  return &it->first;
}

}  // namespace

// Runs the same checks as Validate, in a different order: lifecycle and events come before the
// channel maps, and the caller's pending map is checked directly, which is equivalent because a
// shared list holds the very same events.
Result<EvidenceBatch> NewEvidenceBatch(const std::vector<NormalizedEvent>& events, const ChannelEvents& channelPending,
                                       const ChannelEvents& committedLookBehind,
                                       const std::optional<ResponseStart>& stagedStart, bool terminalFlag,
                                       CommitState commitState, Instant capturedAt) {
  if (!IsSet(capturedAt)) return {{}, Error::New("tidelock: evidence batch captured timestamp is required")};
  if (Error err = commitState.Validate()) return {{}, err};
  if (Error err = internal::validateEvidenceBatchLifecycle(events, stagedStart, terminalFlag, commitState)) {
    return {{}, err};
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (Error err = events[i].Validate()) return {{}, eventAt(i, err)};
  }
  if (Error err = validateChannels(channelPending)) return {{}, err};
  if (Error err = validateChannels(committedLookBehind)) return {{}, err};

  EvidenceBatch batch;
  // The checks above are all of Validate's.
  batch.rep_ = internal::SharedRep<EvidenceBatch::Rep>::Build([&](EvidenceBatch::Rep& rep) {
    rep.events = events;
    // When one pending channel is the batch's own events, that channel is stored as an empty
    // vector and its name is recorded, so the list is not held twice.
    if (const std::string* same = pendingSameAsEvents(events, channelPending)) {
      for (const auto& [channel, list] : channelPending) {
        // Matches the entry by key address, so only the one entry found above gets the empty
        // placeholder.
        rep.channelPending.emplace(channel, &channel == same ? std::vector<NormalizedEvent>() : list);
      }
      rep.pendingIsEvents = *same;
    } else {
      rep.channelPending = channelPending;
    }
    rep.committedLookBehind = committedLookBehind;
    if (stagedStart) rep.stagedStart = internal::cloneResponseStart(*stagedStart);
    rep.terminalFlag = terminalFlag;
    rep.commitState = std::move(commitState);
    rep.capturedAt = capturedAt;
  });
  // Skips a second full check because the checks above pass or fail in the same cases as Validate.
  // A rule added to Validate but not above would let a batch be marked valid that Validate
  // refuses.
  batch.rep_.MarkValid();
  return {std::move(batch), {}};
}

Error EvidenceBatch::Validate() const {
  // A batch is checked by every evaluation it reaches; a pass holds for its copies.
  return rep_.ValidateOnce([](const Rep& rep) -> Error {
    if (!IsSet(rep.capturedAt)) return Error::New("tidelock: evidence batch captured timestamp is required");
    if (Error err = rep.commitState.Validate()) return err;
    for (size_t i = 0; i < rep.events.size(); ++i) {
      if (Error err = rep.events[i].Validate()) return eventAt(i, err);
    }
    // Uses validatePending rather than validateChannels so that a shared channel is checked with
    // its real list.
    if (Error err = validatePending(rep)) return err;
    if (Error err = validateChannels(rep.committedLookBehind)) return err;
    return internal::validateEvidenceBatchLifecycle(rep.events, rep.stagedStart, rep.terminalFlag, rep.commitState);
  });
}

// Returns a copy of the vector.
std::vector<NormalizedEvent> EvidenceBatch::Events() const { return rep_->events; }

// Restores the shared channel's list from the batch's events. Example: with pendingIsEvents "a",
// out["a"] becomes a copy of the events, as the caller first passed them.
ChannelEvents EvidenceBatch::ChannelPending() const {
  ChannelEvents out = rep_->channelPending;
  if (!rep_->pendingIsEvents.empty()) {
    if (auto it = out.find(rep_->pendingIsEvents); it != out.end()) it->second = rep_->events;
  }
  return out;
}

// Returns a copy of the stored map; look-behind lists are never shared with events.
ChannelEvents EvidenceBatch::CommittedLookBehind() const { return rep_->committedLookBehind; }

// Hands out a fresh copy through cloneResponseStart, or nullopt when no start was staged.
std::optional<ResponseStart> EvidenceBatch::StagedResponseStart() const {
  if (!rep_->stagedStart) return std::nullopt;
  return internal::cloneResponseStart(*rep_->stagedStart);
}

}  // namespace tidelock
