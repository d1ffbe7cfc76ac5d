// What a filter says about an epoch, and what it is shown: decisions with
// their content-free evidence and recovery intents, outcomes, and the
// immutable evidence batch that every filter of an epoch reads at once.
#ifndef TIDELOCK_FILTER_CONTRACT_H_
#define TIDELOCK_FILTER_CONTRACT_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidelock/error.h"
#include "tidelock/event.h"
#include "tidelock/instant.h"
#include "tidelock/internal/closed_text.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

// ---- Closed sets -----------------------------------------------------------

// A filter's verdict on an epoch.
class FilterDecisionKind : public internal::ClosedText<FilterDecisionKind> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {"pass", "observe", "violation", "fatal", "replacement"};
  static const FilterDecisionKind kPass;
  static const FilterDecisionKind kObserve;
  static const FilterDecisionKind kViolation;
  static const FilterDecisionKind kFatal;
  static const FilterDecisionKind kReplacement;

  FilterDecisionKind() = default;
  explicit FilterDecisionKind(std::string value) : ClosedText(std::move(value)) {}
};

inline const FilterDecisionKind FilterDecisionKind::kPass{"pass"};
inline const FilterDecisionKind FilterDecisionKind::kObserve{"observe"};
inline const FilterDecisionKind FilterDecisionKind::kViolation{"violation"};
inline const FilterDecisionKind FilterDecisionKind::kFatal{"fatal"};
inline const FilterDecisionKind FilterDecisionKind::kReplacement{"replacement"};

// Whether a filter ran and decided, failed, or was not run for the epoch.
class FilterOutcomeKind : public internal::ClosedText<FilterOutcomeKind> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {
      "evaluated",
      "evaluation_error",
      "not_applicable_for_epoch",
      "deferred_by_requirement",
  };
  static const FilterOutcomeKind kEvaluated;
  static const FilterOutcomeKind kEvaluationError;
  static const FilterOutcomeKind kNotApplicableForEpoch;
  static const FilterOutcomeKind kDeferredByRequirement;

  FilterOutcomeKind() = default;
  explicit FilterOutcomeKind(std::string value) : ClosedText(std::move(value)) {}

  // None for the four kinds, else "unknown filter outcome kind: " and the value.
  [[nodiscard]] Error Validate() const;
};

inline const FilterOutcomeKind FilterOutcomeKind::kEvaluated{"evaluated"};
inline const FilterOutcomeKind FilterOutcomeKind::kEvaluationError{"evaluation_error"};
inline const FilterOutcomeKind FilterOutcomeKind::kNotApplicableForEpoch{"not_applicable_for_epoch"};
inline const FilterOutcomeKind FilterOutcomeKind::kDeferredByRequirement{"deferred_by_requirement"};

// How a violation asks the host to recover.
class RecoveryStrategy : public internal::ClosedText<RecoveryStrategy> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {"exact_replay", "continuation_repair", "schema_repair"};
  static const RecoveryStrategy kExactReplay;
  static const RecoveryStrategy kContinuationRepair;
  static const RecoveryStrategy kSchemaRepair;

  RecoveryStrategy() = default;
  explicit RecoveryStrategy(std::string value) : ClosedText(std::move(value)) {}
};

inline const RecoveryStrategy RecoveryStrategy::kExactReplay{"exact_replay"};
inline const RecoveryStrategy RecoveryStrategy::kContinuationRepair{"continuation_repair"};
inline const RecoveryStrategy RecoveryStrategy::kSchemaRepair{"schema_repair"};

// Each strategy takes the directive kind of its own name.
class RecoveryDirectiveKind : public internal::ClosedText<RecoveryDirectiveKind> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {"exact", "continuation", "schema"};
  static const RecoveryDirectiveKind kExact;
  static const RecoveryDirectiveKind kContinuation;
  static const RecoveryDirectiveKind kSchema;

  RecoveryDirectiveKind() = default;
  explicit RecoveryDirectiveKind(std::string value) : ClosedText(std::move(value)) {}
};

inline const RecoveryDirectiveKind RecoveryDirectiveKind::kExact{"exact"};
inline const RecoveryDirectiveKind RecoveryDirectiveKind::kContinuation{"continuation"};
inline const RecoveryDirectiveKind RecoveryDirectiveKind::kSchema{"schema"};

// ---- Sanitized evidence ----------------------------------------------------

// Stands for the content the evidence concerns without revealing it.
class FixedFingerprint {
 public:
  static constexpr size_t kSize = 32;
  FixedFingerprint() = default;  // all zero, which is invalid
  explicit FixedFingerprint(const std::array<uint8_t, kSize>& bytes) : rep_{bytes} {}

  // A copy of the 32 bytes.
  std::vector<uint8_t> Bytes() const { return {rep_.bytes.begin(), rep_.bytes.end()}; }
  [[nodiscard]] Error Validate() const;

  friend bool operator==(const FixedFingerprint& a, const FixedFingerprint& b) { return a.rep_.bytes == b.rep_.bytes; }

 private:
  struct Rep {
    std::array<uint8_t, kSize> bytes{};
  };

  friend struct internal::TestPeer;
  Rep rep_;
};

class SanitizedEvidence {
 public:
  SanitizedEvidence() = default;

  ::tidelock::EventKind EventKind() const { return rep_.eventKind; }
  std::string Channel() const { return rep_.channel; }
  std::string FilterRule() const { return rep_.filterRule.String(); }
  FilterOutcomeKind Outcome() const { return rep_.outcome; }
  std::string DescriptorCode() const { return rep_.descriptorCode.String(); }
  FixedFingerprint Fingerprint() const { return rep_.fingerprint; }
  int64_t Count() const { return rep_.count; }
  int64_t Offset() const { return rep_.offset; }
  Instant Timestamp() const { return rep_.timestamp; }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    ::tidelock::EventKind eventKind{};
    std::string channel{};
    StableToken filterRule{};
    FilterOutcomeKind outcome{};
    StableToken descriptorCode{};
    FixedFingerprint fingerprint{};
    int64_t count = 0;
    int64_t offset = 0;
    Instant timestamp{};
  };

  friend struct internal::TestPeer;
  friend Result<SanitizedEvidence> NewSanitizedEvidence(::tidelock::EventKind, std::string_view, std::string_view,
                                                        std::string_view, FixedFingerprint, int64_t, int64_t,
                                                        FilterOutcomeKind, Instant);
  Rep rep_;
};

// What a decision says it judged, without the content; every decision
// carries one, a pass too. The library checks it and carries it to the
// outcome set, and reads none of it to decide:
// - kind, channel: the kind and channel of the events judged;
// - filterRule: the rule that decided, a stable token ("banned-words.v1");
// - descriptorCode: a stable token for what the filter found, also for a
//   pass ("clean"), which the host may map to a client descriptor;
// - fingerprint: 32 bytes that stand for the judged content without
//   revealing it, so that whoever reads the decision (a log, an audit) can
//   tell decisions on the same content from others without keeping it: a
//   keyed hash of the judged text, say, never a copy of it. All zeros is
//   refused;
// - count, offset: the filter's own numbers, 0 or more (how many events it
//   judged and where its finding starts, say);
// - outcome: FilterOutcomeKind::kEvaluated for a filter's own decision;
// - ts: when it was judged, the batch's CapturedAt() say.
// Refuses, first fault wins: an empty kind or channel, a filterRule or
// descriptorCode that is not a stable token, an unknown kind or outcome
// kind, an all-zero fingerprint, a negative count or offset, an unset
// timestamp. Holds copies and never content; the empty evidence on error.
[[nodiscard]] Result<SanitizedEvidence> NewSanitizedEvidence(EventKind kind, std::string_view channel,
                                                             std::string_view filterRule,
                                                             std::string_view descriptorCode,
                                                             FixedFingerprint fingerprint, int64_t count,
                                                             int64_t offset, FilterOutcomeKind outcome, Instant ts);

// ---- Recovery directives and intents ----------------------------------------

// The references one recovery needs; only the kind's own fields are set.
class RecoveryDirective {
 public:
  RecoveryDirective() = default;

  RecoveryDirectiveKind Kind() const { return rep_.kind; }
  std::string RequestRef() const { return rep_.requestRef.String(); }
  int64_t Cursor() const { return rep_.cursor; }
  std::string SnapshotRef() const { return rep_.snapshotRef.String(); }
  std::string SchemaRef() const { return rep_.schemaRef.String(); }
  std::string PatchCode() const { return rep_.patchCode.String(); }
  // Whether this kind is the one the strategy requires (false for an unknown strategy).
  bool MatchStrategy(const RecoveryStrategy& strategy) const;
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    RecoveryDirectiveKind kind{};
    StableToken requestRef{};
    int64_t cursor = 0;
    StableToken snapshotRef{};
    StableToken schemaRef{};
    StableToken patchCode{};
  };

  friend struct internal::TestPeer;
  friend Result<RecoveryDirective> NewRecoveryDirectiveExact(std::string_view);
  friend Result<RecoveryDirective> NewRecoveryDirectiveContinuation(int64_t, std::string_view);
  friend Result<RecoveryDirective> NewRecoveryDirectiveSchema(std::string_view, std::string_view);
  Rep rep_;
};

// One constructor per directive kind, setting only that kind's fields. Each
// refuses a reference that is not a stable token, the error naming it as
// the accessor does (an exact directive's requestID is "requestRef"); a
// continuation refuses a negative cursor first. The empty directive on error.
[[nodiscard]] Result<RecoveryDirective> NewRecoveryDirectiveExact(std::string_view requestID);
[[nodiscard]] Result<RecoveryDirective> NewRecoveryDirectiveContinuation(int64_t cursor, std::string_view snapshotRef);
[[nodiscard]] Result<RecoveryDirective> NewRecoveryDirectiveSchema(std::string_view schemaRef,
                                                                   std::string_view patchCode);

class RecoveryIntent {
 public:
  RecoveryIntent() = default;

  RecoveryStrategy Strategy() const { return rep_.strategy; }
  RecoveryDirective Directive() const { return rep_.directive; }
  std::string Reason() const { return rep_.reason.String(); }
  int64_t Priority() const { return rep_.priority; }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    RecoveryStrategy strategy{};
    RecoveryDirective directive{};
    StableToken reason{};
    int64_t priority = 0;
  };

  friend struct internal::TestPeer;
  friend Result<RecoveryIntent> NewRecoveryIntent(RecoveryStrategy, RecoveryDirective, std::string_view, int64_t);
  Rep rep_;
};

// Refuses, first fault wins: an unknown strategy, a reason that is empty or
// not a stable token, a negative priority, a directive that fails its
// Validate (the empty one too) and one of another kind than the strategy
// needs. Keeps a copy of the directive; the empty intent on error.
[[nodiscard]] Result<RecoveryIntent> NewRecoveryIntent(RecoveryStrategy strategy, RecoveryDirective directive,
                                                       std::string_view reason, int64_t priority);

// ---- Decisions ---------------------------------------------------------------

class FilterDecision {
 public:
  FilterDecision() = default;

  FilterDecisionKind Kind() const { return rep_->kind; }
  std::string ConsumerID() const { return rep_->consumerID.String(); }
  std::string FilterID() const { return rep_->filterID.String(); }
  std::string RuleID() const { return rep_->ruleID.String(); }
  SanitizedEvidence Evidence() const { return rep_->evidence; }
  // A fresh copy of the intent, or absent.
  std::optional<RecoveryIntent> Intent() const { return rep_->intent; }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    FilterDecisionKind kind{};
    StableToken consumerID{};
    StableToken filterID{};
    StableToken ruleID{};
    SanitizedEvidence evidence{};
    std::optional<RecoveryIntent> intent{};  // the decision's own copy; violations only
  };

  friend struct internal::TestPeer;
  friend Result<FilterDecision> NewFilterDecision(FilterDecisionKind, std::string_view, std::string_view,
                                                  std::string_view, const SanitizedEvidence&,
                                                  const std::optional<RecoveryIntent>&);
  friend struct internal::ValueAccess;
  // Shared by copies: a decision travels from the filter into outcomes and sets.
  internal::SharedRep<Rep> rep_;
};

// consumerID names the host service the filter decides for (one token per
// gateway, say), filterID the filter (its registration id, or the epoch
// filter's ID: the outcome refuses another) and ruleID the rule. Refuses,
// first fault wins: an unknown kind, a consumerID, filterID or ruleID that
// is not a stable token, evidence that fails its Validate, and
// an intent on anything but a violation or one that fails its Validate.
// `intent` may be absent. The decision's copies share one block holding
// copies of evidence and intent; the empty decision on error.
[[nodiscard]] Result<FilterDecision> NewFilterDecision(FilterDecisionKind kind, std::string_view consumerID,
                                                       std::string_view filterID, std::string_view ruleID,
                                                       const SanitizedEvidence& evidence,
                                                       const std::optional<RecoveryIntent>& intent);

// ---- Outcomes ----------------------------------------------------------------

// Ran and decided, failed, did not concern the epoch, or waits for its
// requirement. The empty outcome is invalid; epoch filters use it to mean
// "evaluate now".
class FilterOutcome {
 public:
  FilterOutcome() = default;

  FilterOutcomeKind Kind() const { return rep_->kind; }
  std::string ErrorCode() const { return rep_->errorCode.String(); }
  // A fresh copy of the decision, or absent.
  std::optional<FilterDecision> Decision() const { return rep_->decision; }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    FilterOutcomeKind kind{};
    std::optional<FilterDecision> decision{};  // "evaluated" only
    StableToken errorCode{};                   // "evaluation_error" only
  };

  friend struct internal::TestPeer;
  friend Result<FilterOutcome> NewFilterOutcomeEvaluated(const FilterDecision&);
  friend Result<FilterOutcome> NewFilterOutcomeEvaluationError(std::string_view);
  friend FilterOutcome NewFilterOutcomeNotApplicableForEpoch();
  friend FilterOutcome NewFilterOutcomeDeferredByRequirement();
  friend struct internal::ValueAccess;
  // Shared by copies, for the same reason.
  internal::SharedRep<Rep> rep_;
};

// The evaluated outcome holds a copy of a decision that passes its Validate
// (the empty one does not); the error outcome a code that is a stable token.
// The empty outcome on error. The other two cannot fail: each hands out a
// copy of one shared outcome.
[[nodiscard]] Result<FilterOutcome> NewFilterOutcomeEvaluated(const FilterDecision& decision);
[[nodiscard]] Result<FilterOutcome> NewFilterOutcomeEvaluationError(std::string_view errorCode);
[[nodiscard]] FilterOutcome NewFilterOutcomeNotApplicableForEpoch();
[[nodiscard]] FilterOutcome NewFilterOutcomeDeferredByRequirement();

// ---- Evidence batches ----------------------------------------------------------

// Channel name to that channel's events, in order.
using ChannelEvents = std::map<std::string, std::vector<NormalizedEvent>>;

// The snapshot the filters of one epoch judge. Immutable and sharing nothing
// mutable with its caller or with what it hands out, so every filter of the
// epoch may read it at once on its own thread.
class EvidenceBatch {
 public:
  EvidenceBatch() = default;

  std::vector<NormalizedEvent> Events() const;
  ChannelEvents ChannelPending() const;
  ChannelEvents CommittedLookBehind() const;
  // A fresh copy with its own header map, or absent.
  std::optional<ResponseStart> StagedResponseStart() const;
  bool TerminalFlag() const { return rep_->terminalFlag; }
  ::tidelock::CommitState CommitState() const { return rep_->commitState; }
  Instant CapturedAt() const { return rep_->capturedAt; }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    std::vector<NormalizedEvent> events{};
    ChannelEvents channelPending{};
    ChannelEvents committedLookBehind{};
    std::optional<ResponseStart> stagedStart{};
    bool terminalFlag = false;
    ::tidelock::CommitState commitState{};
    Instant capturedAt{};
    // The channel whose pending list is `events` itself, copy for copy, as
    // hosts usually hand it; its entry in channelPending stays empty, so
    // that the batch holds the events, and counts references to them, once.
    // Empty when no channel's is.
    std::string pendingIsEvents{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  friend Result<EvidenceBatch> NewEvidenceBatch(const std::vector<NormalizedEvent>&, const ChannelEvents&,
                                                const ChannelEvents&, const std::optional<ResponseStart>&, bool,
                                                ::tidelock::CommitState, Instant);
  // Shared by copies: the coordinator hands one to every filter task.
  internal::SharedRep<Rep> rep_;
};

// Refuses, first fault wins: an unset capturedAt, an unknown commit state,
// the state "terminal_committed", a terminal batch without exactly one
// terminal or provider-error event or another batch with any, a staged start
// that fails its Validate or comes in a state other than
// "transport_uncommitted", an event that fails its Validate, and in either
// map an empty channel or an event that fails its Validate, names another
// channel or is terminal. Either map may be empty and the staged start
// absent. The batch keeps its own copies of lists, maps and start, whose
// events share their immutable blocks with the caller's; the empty batch on
// error.
[[nodiscard]] Result<EvidenceBatch> NewEvidenceBatch(const std::vector<NormalizedEvent>& events,
                                                     const ChannelEvents& channelPending,
                                                     const ChannelEvents& committedLookBehind,
                                                     const std::optional<ResponseStart>& stagedStart, bool terminalFlag,
                                                     CommitState commitState, Instant capturedAt);

}  // namespace tidelock

#endif  // TIDELOCK_FILTER_CONTRACT_H_
