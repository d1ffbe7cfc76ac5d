/*
 * Builds and checks the evaluation contract's values: epoch filters around a host evaluator, one
 * outcome per filter with a failure disposition, and sets of those outcomes ordered by filter id
 * with no id twice. The public constructors validate every input; the internal ones skip what
 * their callers have already proved, such as a filter made with MakeChecked or outcomes already
 * made. Each Validate re-runs the construction checks on the stored fields, and the outcome's
 * disposition is always derived by deriveEvaluationFailureDisposition, never taken from a caller,
 * so a stored one that differs is refused.
 */
#include "tidelock/evaluation_contract.h"

#include <algorithm>
#include <set>
#include <utility>

#include "tidelock/evaluation_contract_internal.h"
#include "tidelock/internal/host_call.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"
#include "tidelock/terminal_internal.h"

namespace tidelock {

using internal::StrCat;
using internal::ValueAccess;

// IsMember accepts only the declared members; any other value is reported by its String() form.
Error FilterEnforcement::Validate() const {
  if (internal::IsMember(*this)) return Error();
  return Error::New(StrCat("tidelock: unknown filter enforcement: ", String()));
}

Error EvaluationFailureDisposition::Validate() const {
  if (internal::IsMember(*this)) return Error();
  return Error::New(StrCat("tidelock: unknown evaluation failure disposition: ", String()));
}

// The evaluator's ID is asked through CallHost, so an exception from host code becomes an error
// instead of leaving this call; the id must then pass token validation under the field name
// "filterID".
Result<EpochFilter> NewEpochFilter(std::shared_ptr<FilterEvaluator> evaluator, bool subscribedEventPresent,
                                   bool triggerReady, bool blocksRelease, FilterEnforcement enforcement,
                                   Duration timeout) {
  // Checked before ID() is called on the evaluator.
  if (!evaluator) return {{}, Error::New("tidelock: epoch filter evaluator is required")};
  auto [rawID, askErr] = internal::CallHost(
      [&] { return evaluator->ID(); },
      [] { return Error::New("tidelock: epoch filter evaluator id: evaluator raised an exception"); });
  if (askErr) return {{}, askErr};
  auto [id, idErr] = NewStableTokenRequired("filterID", rawID);
  if (idErr) return {{}, Error::New(StrCat("tidelock: epoch filter evaluator id: ", idErr.Message()))};
  return internal::newEpochFilterWithID(id, std::move(evaluator), subscribedEventPresent, triggerReady, blocksRelease,
                                        std::move(enforcement), timeout);
}

Result<EpochFilter> internal::newEpochFilterWithID(const StableToken& id, std::shared_ptr<FilterEvaluator> evaluator,
                                                   bool subscribedEventPresent, bool triggerReady, bool blocksRelease,
                                                   FilterEnforcement enforcement, Duration timeout) {
  // Checked again because this path is also called directly, without NewEpochFilter's check.
  if (!evaluator) return {{}, Error::New("tidelock: epoch filter evaluator is required")};
  if (Error err = enforcement.Validate()) {
    return {{}, Error::New(StrCat("tidelock: epoch filter enforcement: ", err.Message()))};
  }
  // Zero counts as not positive: a timeout of Duration::zero() is refused.
  if (timeout <= Duration::zero()) {
    return {{}, Error::New("tidelock: epoch filter evaluation timeout must be positive")};
  }
  // MakeChecked marks the filter, so newEpochFilterOutcomeOf later uses its id and enforcement
  // without re-validating them.
  return {ValueAccess::MakeChecked<EpochFilter>({
              .id = id,
              .evaluator = std::move(evaluator),
              .subscribed = subscribedEventPresent,
              .triggerReady = triggerReady,
              .blocksRelease = blocksRelease,
              .enforcement = std::move(enforcement),
              .timeout = timeout,
          }),
          Error()};
}

std::string EpochFilter::ID() const { return rep_->id.String(); }

FilterEvaluator* internal::evaluatorOf(const EpochFilter& filter) { return ValueAccess::Rep(filter).evaluator.get(); }

// The order of the tests decides: unsubscribed is not applicable whatever else holds; subscribed
// and ready gives the default FilterOutcome; subscribed, not ready and blocking release is
// deferred; subscribed, not ready and not blocking is not applicable.
FilterOutcome EpochFilter::NormalizeOutcome() const {
  if (!rep_->subscribed) return NewFilterOutcomeNotApplicableForEpoch();
  if (rep_->triggerReady) return FilterOutcome();
  if (rep_->blocksRelease) return NewFilterOutcomeDeferredByRequirement();
  return NewFilterOutcomeNotApplicableForEpoch();
}

namespace internal {

// Evaluation errors and fatal or violation decisions take the failed disposition, kBlockingFatal
// under blocking enforcement and kObserveError otherwise; everything else is kNone. For example,
// an evaluated pass under blocking gives kNone, and an evaluation error under any other
// enforcement gives kObserveError.
EvaluationFailureDisposition deriveEvaluationFailureDisposition(const FilterOutcome& outcome,
                                                                const FilterEnforcement& enforcement) {
  const EvaluationFailureDisposition& failed = enforcement == FilterEnforcement::kBlocking
                                                   ? EvaluationFailureDisposition::kBlockingFatal
                                                   : EvaluationFailureDisposition::kObserveError;
  if (outcome.Kind() == FilterOutcomeKind::kEvaluationError) return failed;
  if (outcome.Kind() == FilterOutcomeKind::kEvaluated) {
    // An evaluated outcome may still carry no decision, and then falls through to kNone.
    auto decision = outcome.Decision();
    if (decision &&
        (decision->Kind() == FilterDecisionKind::kFatal || decision->Kind() == FilterDecisionKind::kViolation)) {
      return failed;
    }
  }
  return EvaluationFailureDisposition::kNone;
}

}  // namespace internal

namespace {

// An evaluated outcome must name the filter it is filed under. Read in
// place: the accessors copy the decision and its id.
bool decisionNamesOtherFilter(const FilterOutcome& outcome, std::string_view filterID) {
  const auto& rep = ValueAccess::Rep(outcome);
  // Outcomes that are not evaluated, or have no decision, have no filter id to compare and never
  // mismatch.
  if (!(rep.kind == FilterOutcomeKind::kEvaluated) || !rep.decision) return false;
  return internal::ValueAccess::Rep(*rep.decision).filterID != filterID;
}

// NewEpochFilterOutcome once the id is known to be a token.
Result<EpochFilterOutcome> epochFilterOutcomeWithID(StableToken id, const FilterOutcome& outcome,
                                                    FilterEnforcement enforcement) {
  // filterID refers into id, so it must not be read after id is moved into the outcome below.
  const std::string& filterID = internal::ValueAccess::Rep(id).value;
  if (Error err = enforcement.Validate()) {
    return {{}, Error::New(StrCat("tidelock: epoch filter outcome enforcement: ", err.Message()))};
  }
  if (Error err = outcome.Validate()) {
    return {{}, Error::New(StrCat("tidelock: epoch filter outcome: ", err.Message()))};
  }
  if (decisionNamesOtherFilter(outcome, filterID)) {
    return {{}, Error::New("tidelock: evaluated outcome filter id mismatch")};
  }
  // Derived here, not passed in, so an outcome made by this path always passes Validate's
  // disposition check.
  const EvaluationFailureDisposition disposition = internal::deriveEvaluationFailureDisposition(outcome, enforcement);
  return {internal::ValueAccess::Make<EpochFilterOutcome>({
              .filterID = std::move(id),
              .outcome = outcome,
              .enforcement = std::move(enforcement),
              .failureDisposition = disposition,
          }),
          Error()};
}

}  // namespace

Result<EpochFilterOutcome> NewEpochFilterOutcome(std::string_view filterID, const FilterOutcome& outcome,
                                                 FilterEnforcement enforcement) {
  // The empty id is refused with its own message before token validation.
  if (filterID.empty()) return {{}, Error::New("tidelock: epoch filter outcome filter id is required")};
  auto [id, idErr] = NewStableTokenRequired("filterID", filterID);
  if (idErr) return {{}, Error::New(StrCat("tidelock: epoch filter outcome filter id: ", idErr.Message()))};
  return epochFilterOutcomeWithID(std::move(id), outcome, std::move(enforcement));
}

Result<EpochFilterOutcome> internal::newEpochFilterOutcomeOf(const EpochFilter& filter, const FilterOutcome& outcome) {
  // An unchecked filter goes the public way, re-validating its id from its string form and its
  // enforcement.
  if (!ValueAccess::Checked(filter)) return NewEpochFilterOutcome(filter.ID(), outcome, filter.EnforcedAs());
  const auto& rep = ValueAccess::Rep(filter);
  return epochFilterOutcomeWithID(rep.id, outcome, rep.enforcement);
}

std::string EpochFilterOutcome::FilterID() const { return rep_.filterID.String(); }

// Re-runs every construction check on the stored fields, and also requires the stored disposition
// to equal the one derived from the outcome and enforcement.
Error EpochFilterOutcome::Validate() const {
  const std::string id = rep_.filterID.String();
  if (id.empty()) return Error::New("tidelock: epoch filter outcome filter id is required");
  if (Error err = internal::validateStableToken("filterID", id).error) return err;
  if (Error err = rep_.outcome.Validate()) return err;
  if (Error err = rep_.enforcement.Validate()) return err;
  if (Error err = rep_.failureDisposition.Validate()) return err;
  if (decisionNamesOtherFilter(rep_.outcome, id)) {
    return Error::New("tidelock: evaluated outcome filter id mismatch");
  }
  if (!(rep_.failureDisposition == internal::deriveEvaluationFailureDisposition(rep_.outcome, rep_.enforcement))) {
    return Error::New("tidelock: epoch filter outcome failure disposition mismatch");
  }
  return Error();
}

namespace {

// Every entry valid, no filter id twice; the checks a set's entries must pass
// both when the set is made and when it is re-validated.
Error checkEntries(const std::vector<EpochFilterOutcome>& outcomes) {
  // The error's index is the entry's position in the given vector; ids "a", "b", "a" fail at entry
  // 2 as a duplicate of "a".
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (Error err = outcomes[i].Validate()) {
      return Error::New(StrCat("tidelock: evaluation set entry ", static_cast<int64_t>(i), ": ", err.Message()));
    }
    std::string id = outcomes[i].FilterID();
    if (seen.count(id) != 0) return Error::New(StrCat("tidelock: evaluation set duplicate filter id: ", id));
    seen.insert(std::move(id));
  }
  return Error();
}

}  // namespace

Result<EvaluationSet> NewEvaluationSet(const std::vector<EpochFilterOutcome>& outcomes) {
  // An empty input gives the default Result: an empty set and no error.
  if (outcomes.empty()) return {};
  if (Error err = checkEntries(outcomes)) return {{}, err};
  EvaluationSet set;
  set.rep_.outcomes = outcomes;
  // Sorts a copy by filter id; the caller's vector keeps its order.
  std::stable_sort(
      set.rep_.outcomes.begin(), set.rep_.outcomes.end(),
      [](const EpochFilterOutcome& a, const EpochFilterOutcome& b) { return a.FilterID() < b.FilterID(); });
  return {std::move(set), Error()};
}

namespace internal {

// Takes outcomes that are already made, so entries are not re-validated; only duplicate ids are
// looked for. Indexes are sorted instead of outcomes so each FilterID string is built once.
Result<EvaluationSet> newEvaluationSetOfMadeOutcomes(std::vector<EpochFilterOutcome> outcomes) {
  EvaluationSet set;
  std::vector<EpochFilterOutcome>& made = ValueAccess::Rep(set).outcomes;
  const size_t n = outcomes.size();
  // Zero or one entry cannot repeat an id and needs no sort.
  if (n <= 1) {
    made = std::move(outcomes);
    return {std::move(set), Error()};
  }
  std::vector<std::string> ids;
  ids.reserve(n);
  for (const EpochFilterOutcome& o : outcomes) ids.push_back(o.FilterID());
  // By id, and by position among equal ids: the sorted order, and the first
  // repeat in input order is the least position that follows an equal id.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&ids](size_t a, size_t b) { return ids[a] < ids[b] || (ids[a] == ids[b] && a < b); });
  // For ids "b", "a", "b", "a" the order is 1, 3, 0, 2; the pairs (1, 3) and (0, 2) match, giving
  // min(3, 2) = 2, so the error names "b", the first id repeated in input order.
  size_t firstRepeat = n;
  for (size_t k = 1; k < n; ++k) {
    if (ids[order[k]] == ids[order[k - 1]]) firstRepeat = std::min(firstRepeat, order[k]);
  }
  if (firstRepeat < n) {
    return {{}, Error::New(StrCat("tidelock: evaluation set duplicate filter id: ", ids[firstRepeat]))};
  }
  made.reserve(n);
  // Moves each outcome out of the input in sorted order.
  for (size_t i : order) made.push_back(std::move(outcomes[i]));
  return {std::move(set), Error()};
}

}  // namespace internal

Result<EpochFilterOutcome> EvaluationSet::At(int64_t i) const {
  // A negative index is refused before the cast to size_t.
  if (i < 0 || i >= Len()) return {{}, Error::New("tidelock: evaluation set index out of range")};
  return {rep_.outcomes[static_cast<size_t>(i)], Error()};
}

Result<EpochFilterOutcome> EvaluationSet::ByID(std::string_view filterID) const {
  // A linear scan that returns a copy; it does not use the sorted order.
  for (const EpochFilterOutcome& outcome : rep_.outcomes) {
    if (outcome.FilterID() == filterID) return {outcome, Error()};
  }
  return {{}, Error::New(StrCat("tidelock: evaluation set filter id not found: ", filterID))};
}

// Duplicates are refused by checkEntries first, so the order check finds only strictly ascending
// ids acceptable: "a", "c", "b" fails at entry 2.
Error EvaluationSet::Validate() const {
  if (Error err = checkEntries(rep_.outcomes)) return err;
  for (size_t i = 1; i < rep_.outcomes.size(); ++i) {
    if (rep_.outcomes[i].FilterID() < rep_.outcomes[i - 1].FilterID()) {
      return Error::New(StrCat("tidelock: evaluation set entry ", static_cast<int64_t>(i), " out of filter id order"));
    }
  }
  return Error();
}

}  // namespace tidelock
