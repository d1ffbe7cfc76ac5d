// Epoch filters, their normalized outcomes and the ordered outcome set of one
// epoch: what the gate coordinator builds and the host's arbiter receives.
#ifndef TIDELOCK_EVALUATION_CONTRACT_H_
#define TIDELOCK_EVALUATION_CONTRACT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidelock/error.h"
#include "tidelock/filter_contract.h"
#include "tidelock/instant.h"
#include "tidelock/internal/test_peer_fwd.h"
#include "tidelock/terminal.h"

namespace tidelock {

class Context;

// How a filter's failure weighs: "blocking" or "observe_only".
class FilterEnforcement : public internal::ClosedText<FilterEnforcement> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {"blocking", "observe_only"};
  static const FilterEnforcement kBlocking;
  static const FilterEnforcement kObserveOnly;

  FilterEnforcement() = default;
  explicit FilterEnforcement(std::string value) : ClosedText(std::move(value)) {}

  [[nodiscard]] Error Validate() const;
};

inline const FilterEnforcement FilterEnforcement::kBlocking{"blocking"};
inline const FilterEnforcement FilterEnforcement::kObserveOnly{"observe_only"};

// What an outcome means for release: "none", "blocking_fatal" or
// "observe_error".
class EvaluationFailureDisposition : public internal::ClosedText<EvaluationFailureDisposition> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {"none", "blocking_fatal", "observe_error"};
  static const EvaluationFailureDisposition kNone;
  static const EvaluationFailureDisposition kBlockingFatal;
  static const EvaluationFailureDisposition kObserveError;

  EvaluationFailureDisposition() = default;
  explicit EvaluationFailureDisposition(std::string value) : ClosedText(std::move(value)) {}

  [[nodiscard]] Error Validate() const;
};

inline const EvaluationFailureDisposition EvaluationFailureDisposition::kNone{"none"};
inline const EvaluationFailureDisposition EvaluationFailureDisposition::kBlockingFatal{"blocking_fatal"};
inline const EvaluationFailureDisposition EvaluationFailureDisposition::kObserveError{"observe_error"};

// Implemented by the host. Evaluate is called on a task of its own (on the
// evaluating thread when no thread can be had: GateCoordinator::Evaluate)
// with a context that ends after the epoch filter's timeout, possibly on
// several threads at once. Whether it answered in time is read from the clock when
// it returns: an answer after the deadline, by however little, is an
// "evaluation_error" outcome with code "filter_evaluation_deadline",
// whatever it decided, and a loaded machine can hold a thread back for
// milliseconds. So give a filter a timeout of a few times its slowest
// answer, never one a few milliseconds above it; the code tells a late
// answer from a failing one ("filter_evaluation_error").
//
// An exception from Evaluate counts as a returned error: the filter's
// outcome is "evaluation_error" with code "filter_evaluation_error"
// ("filter_evaluation_deadline" once its context has ended), the
// exception's text is kept nowhere, and the evaluation goes on with the
// other filters. An exception from ID() makes NewEpochFilter
// refuse ("tidelock: epoch filter evaluator id: evaluator raised an
// exception").
class FilterEvaluator {
 public:
  virtual ~FilterEvaluator() = default;
  virtual Result<FilterDecision> Evaluate(const Context& ctx, const EvidenceBatch& batch) = 0;
  virtual std::string ID() const = 0;
};

// A filter evaluator bound to one epoch.
class EpochFilter {
 public:
  EpochFilter() = default;

  std::string ID() const;
  std::shared_ptr<FilterEvaluator> Evaluator() const { return rep_->evaluator; }
  bool SubscribedEventPresent() const { return rep_->subscribed; }
  bool TriggerReady() const { return rep_->triggerReady; }
  bool BlocksRelease() const { return rep_->blocksRelease; }
  FilterEnforcement EnforcedAs() const { return rep_->enforcement; }
  Duration EvaluationTimeout() const { return rep_->timeout; }
  // True when the filter is to be run for this epoch.
  bool EvaluatedForEpoch() const { return rep_->subscribed && rep_->triggerReady; }
  // The outcome of a filter that is not run, or the empty outcome for one
  // that is.
  FilterOutcome NormalizeOutcome() const;

 private:
  struct Rep {
    StableToken id;  // the evaluator's id when the epoch filter was made
    std::shared_ptr<FilterEvaluator> evaluator;
    bool subscribed = false;
    bool triggerReady = false;
    bool blocksRelease = false;
    FilterEnforcement enforcement;
    Duration timeout{};
  };

  friend struct internal::TestPeer;
  friend Result<EpochFilter> NewEpochFilter(std::shared_ptr<FilterEvaluator>, bool, bool, bool, FilterEnforcement,
                                            Duration);
  friend struct internal::ValueAccess;
  // The constructors check the id; the outcomes of every epoch then need not.
  internal::CheckedRep<Rep> rep_;
};

// Asks the evaluator for its id once, here, and keeps it. Refuses, first
// fault wins: a missing evaluator, an ID() that throws, an id that is not a
// stable token, an unknown enforcement and a timeout that is not positive.
// The empty filter on error.
Result<EpochFilter> NewEpochFilter(std::shared_ptr<FilterEvaluator> evaluator, bool subscribedEventPresent,
                                   bool triggerReady, bool blocksRelease, FilterEnforcement enforcement,
                                   Duration timeout);

// One filter's outcome for an epoch, with the disposition derived from the
// outcome and the enforcement.
class EpochFilterOutcome {
 public:
  EpochFilterOutcome() = default;

  std::string FilterID() const;
  FilterOutcome Outcome() const { return rep_.outcome; }
  FilterEnforcement Enforcement() const { return rep_.enforcement; }
  EvaluationFailureDisposition FailureDisposition() const { return rep_.failureDisposition; }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    StableToken filterID;
    FilterOutcome outcome;
    FilterEnforcement enforcement;
    EvaluationFailureDisposition failureDisposition;
  };

  friend struct internal::TestPeer;
  friend Result<EpochFilterOutcome> NewEpochFilterOutcome(std::string_view, const FilterOutcome&, FilterEnforcement);
  friend struct internal::ValueAccess;
  Rep rep_;
};

// Refuses, first fault wins: a filterID that is empty or not a stable token,
// an unknown enforcement, an outcome that fails its Validate (the empty one
// too) and an evaluated outcome whose decision names another filter. An
// evaluation error, or a fatal or violation decision, is "blocking_fatal"
// under blocking enforcement and "observe_error" otherwise; the rest is
// "none". Keeps a copy of the outcome; the empty value on error.
Result<EpochFilterOutcome> NewEpochFilterOutcome(std::string_view filterID, const FilterOutcome& outcome,
                                                 FilterEnforcement enforcement);

// The outcomes of one epoch: filter ids unique, ordered by id in byte order.
class EvaluationSet {
 public:
  EvaluationSet() = default;

  int64_t Len() const { return static_cast<int64_t>(rep_.outcomes.size()); }
  [[nodiscard]] Result<EpochFilterOutcome> At(int64_t i) const;
  [[nodiscard]] Result<EpochFilterOutcome> ByID(std::string_view filterID) const;
  // A copy of the outcomes; empty for the empty set.
  std::vector<EpochFilterOutcome> All() const { return rep_.outcomes; }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    std::vector<EpochFilterOutcome> outcomes;
  };

  friend struct internal::TestPeer;
  friend Result<EvaluationSet> NewEvaluationSet(const std::vector<EpochFilterOutcome>&);
  friend struct internal::ValueAccess;
  Rep rep_;
};

// A copy of the outcomes, sorted by filter id. Refuses, in input order, an
// entry that fails its Validate (its position in the text) and a filter id
// seen twice. No outcomes (or an error): the empty set.
Result<EvaluationSet> NewEvaluationSet(const std::vector<EpochFilterOutcome>& outcomes);

}  // namespace tidelock

#endif  // TIDELOCK_EVALUATION_CONTRACT_H_
