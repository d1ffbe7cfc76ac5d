// Evidence batches own deep copies of what they are given and hand out deep
// copies; outcome kinds are distinct and carry only their own payload.
#include "tidelock/filter_contract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tidelock/contract_fixtures_test.h"
#include "tidelock/event.h"
#include "tidelock/harness_test.h"
#include "tidelock/internal/strings.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

namespace {

using internal::Quote;
using internal::StrCat;
using internal::TestPeer;
using testing_internal::Subcase;

// A fixed timestamp built from one calendar day, so every event and every piece of evidence in
// these tests carries the same instant.
Instant Jan2025() { return Instant{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}}; }

// The header's value, or "" when the map or the name is absent.
std::string HeaderValue(const ResponseStart& start, const std::string& name) {
  // The optional is kept in a local so that the iterator returned by find below still points into
  // a live map when it is read.
  const std::optional<HeaderMap> headers = start.Headers();
  if (!headers) return "";
  auto it = headers->find(name);
  return it == headers->end() ? "" : it->second;
}

// This tells an absent header apart from a header whose value is empty, which HeaderValue cannot
// do because it returns "" in both cases.
bool HasHeader(const ResponseStart& start, const std::string& name) {
  const std::optional<HeaderMap> headers = start.Headers();
  return headers && headers->count(name) > 0;
}

}  // namespace

// Each subcase builds its own batch from fresh inputs. It then changes either the caller's inputs
// or a value returned by an accessor, and reads the batch again. The stored content must still be
// the original "hello" text or the original start, with status 200 and "x-custom" = "val".
void TestEvidenceBatchDefensivelyCopiesInputsAndAccessors() {
  const Instant ts = Jan2025();
  // Plain results, not bindings: the subcases' lambdas capture them.
  const Result<NormalizedEvent> text = NewTextDeltaEvent("ch", "hello", ts);
  // A fatal assertion returns from this test function, so none of the subcases below run if the
  // fixtures cannot be built.
  ASSERT_FALSE(text.error) << "NewTextDeltaEvent: " << text.error.Message();
  const Result<NormalizedEvent> other = NewTextDeltaEvent("ch", "world", ts);
  ASSERT_FALSE(other.error) << "NewTextDeltaEvent: " << other.error.Message();
  const Result<NormalizedEvent> rs = NewResponseStartEvent("ch", 200, HeaderMap{{"x-custom", "val"}}, ts);
  ASSERT_FALSE(rs.error) << "NewResponseStartEvent: " << rs.error.Message();
  // These are references into the Results above, which live until the function ends. That keeps
  // them valid for every subcase lambda that captures them by reference.
  const NormalizedEvent& textEv = text.value;
  const NormalizedEvent& otherEv = other.value;
  const NormalizedEvent& rsEvent = rs.value;

  // These are the four collections NewEvidenceBatch receives. They are empty by default, so each
  // subcase fills in only the one it probes.
  struct Inputs {
    std::vector<NormalizedEvent> events{};
    ChannelEvents pending{};
    ChannelEvents lookBehind{};
    std::optional<ResponseStart> staged{};
  };
  // A refusal ends the calling subcase.
  auto makeBatch = [&](const Inputs& in) {
    // The terminal flag and the commit state are held fixed here, so the collections are the only
    // thing that differs between subcases.
    const Result<EvidenceBatch> made = NewEvidenceBatch(in.events, in.pending, in.lookBehind, in.staged, false,
                                                        CommitState::kTransportUncommitted, ts);
    // FAIL() expands to a bare return. That would not compile inside a lambda that returns a
    // batch, so it is wrapped in an immediately invoked lambda that returns void.
    if (made.error) [&] { FAIL() << "NewEvidenceBatch: " << made.error.Message(); }();
    return made.value;
  };
  // The start is forged from its fields instead of being taken from an event. This gives it a
  // header map of its own that TestPeer::Rep can reach and rewrite.
  auto fieldByFieldStart = [&] {
    return TestPeer::Forge<ResponseStart>(
        {.channel = "ch", .status = 200, .headers = HeaderMap{{"x-custom", "val"}}, .timestamp = ts});
  };
  // The one text of a stored list, checked against "hello"; fatal when the
  // list has not exactly one element or is not a text delta.
  auto expectHello = [](const std::vector<NormalizedEvent>& events, const std::string& lengthReport,
                        const std::string& what, const std::string& leak) {
    // A fatal assertion here returns only from this lambda, so events[0] is never read from an
    // empty list.
    ASSERT_EQ(events.size(), 1u) << StrCat(lengthReport, " = ", static_cast<int64_t>(events.size()), ", want 1");
    auto [text, err] = events[0].AsTextDelta();
    ASSERT_FALSE(err) << "AsTextDelta: " << err.Message();
    EXPECT_EQ(text, "hello") << StrCat(what, " text = ", Quote(text), ", want ", Quote("hello"), " (", leak, ")");
  };

  // Overwrites the stored header and injects another one.
  auto writeHeaders = [](HeaderMap& headers, const std::string& value) {
    // The write reuses the original key and adds a new one. An unchanged "val" then shows the
    // overwrite did not reach the store, and a missing "x-injected" shows the insert did not reach
    // it either.
    headers["x-custom"] = value;
    headers["x-injected"] = "yes";
  };
  // The start as first stored: status 200, "x-custom" = "val", no "x-injected".
  auto expectStoredStart = [](const ResponseStart& got, const std::string& statusLeak, const std::string& headerLeak,
                              const std::string& injectionLeak) {
    // Status 999 is what the mutating subcases write, so any leak turns this 200 into 999.
    EXPECT_EQ(got.Status(), 200) << StrCat("Status() = ", got.Status(), ", want 200 (", statusLeak, ")");
    EXPECT_EQ(HeaderValue(got, "x-custom"), "val")
        << StrCat("x-custom = ", Quote(HeaderValue(got, "x-custom")), ", want ", Quote("val"), " (", headerLeak, ")");
    EXPECT_FALSE(HasHeader(got, "x-injected")) << StrCat("x-injected should not be present (", injectionLeak, ")");
  };

  // If the batch kept a reference to the caller's vector, replacing element 0 with "world" would
  // show up in Events().
  Subcase("events_input_element_replacement_does_not_affect_stored", [&] {
    Inputs in{.events = {textEv}};
    const EvidenceBatch batch = makeBatch(in);
    in.events[0] = otherEv;
    expectHello(batch.Events(), "Events() length", "Events()[0]", "input element replacement leaked");
  });

  // Subcases 2 and 3, and 6 and 7, differ only in which map they go through.
  struct MapSide {
    std::string accessor;
    ChannelEvents Inputs::*input;
    ChannelEvents (EvidenceBatch::*read)() const;
  };
  // Index s selects the same map in sides, inputNames and accessorNames, so the three arrays must
  // stay in the same order.
  const MapSide sides[] = {
      {"ChannelPending()", &Inputs::pending, &EvidenceBatch::ChannelPending},
      {"CommittedLookBehind()", &Inputs::lookBehind, &EvidenceBatch::CommittedLookBehind},
  };
  const char* inputNames[] = {"channel_pending_input_element_replacement_does_not_affect_stored",
                              "committed_lookbehind_input_element_replacement_does_not_affect_stored"};
  const char* accessorNames[] = {"channel_pending_accessor_element_replacement_does_not_affect_stored",
                                 "committed_lookbehind_accessor_element_replacement_does_not_affect_stored"};

  for (int s = 0; s < 2; ++s) {
    const MapSide& side = sides[s];
    Subcase(inputNames[s], [&] {
      Inputs in;
      // The member pointer is applied with .* to fill only the map this side covers, with one
      // channel "ch" holding the text event.
      in.*side.input = {{"ch", {textEv}}};
      const EvidenceBatch batch = makeBatch(in);
      (in.*side.input)["ch"][0] = otherEv;
      (in.*side.input)["other"] = {otherEv};
      // The batch is read after two changes to the input: an element was replaced and a key
      // "other" was added. A single entry "ch" holding "hello" shows that neither change leaked
      // in.
      const ChannelEvents got = (batch.*side.read)();
      ASSERT_EQ(got.size(), 1u) << StrCat(side.accessor, " length = ", static_cast<int64_t>(got.size()), ", want 1");
      auto it = got.find("ch");
      ASSERT_NE(it, got.end()) << side.accessor << " missing key 'ch'";
      expectHello(it->second, side.accessor + "['ch'] length", side.accessor + "['ch'][0]",
                  "input element replacement leaked");
      EXPECT_EQ(got.count("other"), 0u) << side.accessor << " should not contain 'other' (input injection leaked)";
    });
  }

  Subcase("staged_start_input_mutation_does_not_affect_stored", [&] {
    Inputs in{.staged = fieldByFieldStart()};
    const EvidenceBatch batch = makeBatch(in);
    // Rep gives writable access to the start's fields, which its public interface does not allow.
    // That is the only way this test can alter the caller's copy after the batch is built.
    TestPeer::RepOf<ResponseStart>& own = TestPeer::Rep(*in.staged);
    own.status = 999;
    // fieldByFieldStart always supplies a header map, so dereferencing it without a check is sound
    // here.
    writeHeaders(*own.headers, "mutated");
    const std::optional<ResponseStart> got = batch.StagedResponseStart();
    ASSERT_TRUE(got.has_value()) << "StagedResponseStart() returned nil";
    expectStoredStart(*got, "input mutation leaked", "input header mutation leaked", "input header injection leaked");
  });

  Subcase("events_accessor_element_replacement_does_not_affect_stored", [&] {
    const EvidenceBatch batch = makeBatch(Inputs{.events = {textEv}});
    // This is a non-const copy of what the accessor returned. Assigning to its first element must
    // leave the batch's own list unchanged.
    std::vector<NormalizedEvent> first = batch.Events();
    ASSERT_FALSE(first.empty()) << "Events() length = 0, want 1";
    first[0] = otherEv;
    expectHello(batch.Events(), "Events() length after mutation", "Events()[0]", "accessor element replacement leaked");
  });

  for (int s = 0; s < 2; ++s) {
    const MapSide& side = sides[s];
    Subcase(accessorNames[s], [&] {
      Inputs in;
      in.*side.input = {{"ch", {textEv}}};
      const EvidenceBatch batch = makeBatch(in);
      ChannelEvents first = (batch.*side.read)();
      // operator[] inserts an empty list when "ch" is missing, and the assertion then reports that
      // case as empty rather than reading past the end.
      ASSERT_FALSE(first["ch"].empty()) << side.accessor << "['ch'] is empty";
      first["ch"][0] = otherEv;
      // A key added to the returned copy must not appear when the accessor is called again.
      first["injected"] = {otherEv};
      const ChannelEvents got = (batch.*side.read)();
      ASSERT_EQ(got.size(), 1u) << StrCat(side.accessor, " length after mutation = ", static_cast<int64_t>(got.size()),
                                          ", want 1");
      auto it = got.find("ch");
      ASSERT_NE(it, got.end()) << side.accessor << " missing key 'ch'";
      expectHello(it->second, side.accessor + "['ch'] length after mutation", side.accessor + "['ch'][0]",
                  "accessor element replacement leaked");
      EXPECT_EQ(got.count("injected"), 0u) << "injected key should not be present (accessor mutation leaked)";
    });
  }

  Subcase("staged_start_accessor_mutation_does_not_affect_stored", [&] {
    const EvidenceBatch batch = makeBatch(Inputs{.staged = fieldByFieldStart()});
    std::optional<ResponseStart> first = batch.StagedResponseStart();
    ASSERT_TRUE(first.has_value()) << "StagedResponseStart() returned nil";
    // The copy handed out by StagedResponseStart is rewritten here through Rep, in the same way
    // the input was rewritten in the earlier subcase.
    TestPeer::RepOf<ResponseStart>& own = TestPeer::Rep(*first);
    own.status = 999;
    // This check is needed because the returned copy carries its own header map, which stays
    // absent only if the stored one was absent.
    ASSERT_TRUE(own.headers.has_value()) << "StagedResponseStart() has no header map";
    writeHeaders(*own.headers, "mutated");
    const std::optional<ResponseStart> got = batch.StagedResponseStart();
    ASSERT_TRUE(got.has_value()) << "StagedResponseStart() returned nil";
    expectStoredStart(*got, "accessor mutation leaked", "accessor header mutation leaked",
                      "accessor header injection leaked");
  });

  // The headers here sit inside a response-start event rather than a staged start. They are
  // rewritten twice, once through the caller's input vector and once through a copy returned by
  // Events().
  Subcase("response_start_event_constructor_input_and_accessor_direct_mutation", [&] {
    Inputs in{.events = {rsEvent}};
    const EvidenceBatch batch = makeBatch(in);
    TestPeer::RepOf<NormalizedEvent>& inputRep = TestPeer::Rep(in.events[0]);
    ASSERT_TRUE(inputRep.headers.has_value()) << "response start event has no header map";
    writeHeaders(*inputRep.headers, "input-mutated");
    std::vector<NormalizedEvent> first = batch.Events();
    ASSERT_FALSE(first.empty()) << "Events() length = 0, want 1";
    TestPeer::RepOf<NormalizedEvent>& firstRep = TestPeer::Rep(first[0]);
    ASSERT_TRUE(firstRep.headers.has_value()) << "Events()[0] has no header map";
    writeHeaders(*firstRep.headers, "accessor-mutated");

    // The read comes after both writes, so a leak from either path would show in the start taken
    // from this third read.
    const std::vector<NormalizedEvent> again = batch.Events();
    ASSERT_FALSE(again.empty()) << "Events() length = 0, want 1";
    auto [start, startErr] = again[0].AsResponseStart();
    ASSERT_FALSE(startErr) << "AsResponseStart: " << startErr.Message();
    expectStoredStart(start, "constructor input mutation leaked", "input+accessor mutation leaked",
                      "input+accessor injection leaked");
  });
}

void TestFilterOutcomeSeparatesNotApplicableAndDeferred() {
  // This is valid evidence from the shared fixtures, used as the payload of every decision this
  // test builds.
  const SanitizedEvidence evidence = buildValidEvidence(Jan2025());

  // Neither the not-applicable outcome nor the deferred outcome carries a decision or an error
  // code, and both must pass Validate.
  const FilterOutcome notApplicable = NewFilterOutcomeNotApplicableForEpoch();
  EXPECT_EQ(notApplicable.Kind(), FilterOutcomeKind::kNotApplicableForEpoch)
      << StrCat("NotApplicable Kind() = ", Quote(notApplicable.Kind().String()), ", want ",
                Quote(FilterOutcomeKind::kNotApplicableForEpoch.String()));
  EXPECT_FALSE(notApplicable.Decision().has_value()) << "NotApplicable should not have a decision";
  EXPECT_EQ(notApplicable.ErrorCode(), "")
      << StrCat("NotApplicable ErrorCode() = ", Quote(notApplicable.ErrorCode()), ", want empty");
  // A non-empty Error converts to true, so the failure is recorded, without ending the test, only
  // when Validate reports a problem.
  if (Error err = notApplicable.Validate())
    ADD_FAILURE() << "NotApplicable Validate() = " << err.Message() << ", want nil";

  const FilterOutcome deferred = NewFilterOutcomeDeferredByRequirement();
  EXPECT_EQ(deferred.Kind(), FilterOutcomeKind::kDeferredByRequirement)
      << StrCat("Deferred Kind() = ", Quote(deferred.Kind().String()), ", want ",
                Quote(FilterOutcomeKind::kDeferredByRequirement.String()));
  EXPECT_FALSE(deferred.Decision().has_value()) << "Deferred should not have a decision";
  EXPECT_EQ(deferred.ErrorCode(), "") << StrCat("Deferred ErrorCode() = ", Quote(deferred.ErrorCode()), ", want empty");
  if (Error err = deferred.Validate()) ADD_FAILURE() << "Deferred Validate() = " << err.Message() << ", want nil";

  EXPECT_NE(notApplicable.Kind(), deferred.Kind()) << "NotApplicable and Deferred should have different kinds";

  // A pass decision with no recovery intent, wrapped below as the payload of an evaluated outcome.
  auto [pass, passErr] =
      NewFilterDecision(FilterDecisionKind::kPass, "consumer.id", "filter.id", "rule.id", evidence, std::nullopt);
  ASSERT_FALSE(passErr) << "NewFilterDecision: " << passErr.Message();
  auto [evaluated, evaluatedErr] = NewFilterOutcomeEvaluated(pass);
  ASSERT_FALSE(evaluatedErr) << "NewFilterOutcomeEvaluated: " << evaluatedErr.Message();
  EXPECT_EQ(evaluated.Kind(), FilterOutcomeKind::kEvaluated)
      << StrCat("Evaluated Kind() = ", Quote(evaluated.Kind().String()), ", want ",
                Quote(FilterOutcomeKind::kEvaluated.String()));
  EXPECT_TRUE(evaluated.Decision().has_value()) << "Evaluated should have a decision";
  EXPECT_EQ(evaluated.ErrorCode(), "") << StrCat("Evaluated ErrorCode() = ", Quote(evaluated.ErrorCode()),
                                                 ", want empty");

  // The error outcome carries only its code and no decision.
  auto [failed, failedErr] = NewFilterOutcomeEvaluationError("err.code");
  ASSERT_FALSE(failedErr) << "NewFilterOutcomeEvaluationError: " << failedErr.Message();
  EXPECT_EQ(failed.Kind(), FilterOutcomeKind::kEvaluationError)
      << StrCat("EvaluationError Kind() = ", Quote(failed.Kind().String()), ", want ",
                Quote(FilterOutcomeKind::kEvaluationError.String()));
  EXPECT_FALSE(failed.Decision().has_value()) << "EvaluationError should not have a decision";
  EXPECT_EQ(failed.ErrorCode(), "err.code")
      << StrCat("EvaluationError ErrorCode() = ", Quote(failed.ErrorCode()), ", want ", Quote("err.code"));

  // The set holds four entries only if all four kinds differ from each other. This relies on
  // FilterOutcomeKind being ordered with operator<.
  const std::set<FilterOutcomeKind> kinds = {notApplicable.Kind(), deferred.Kind(), evaluated.Kind(), failed.Kind()};
  EXPECT_EQ(kinds.size(), 4u) << StrCat("expected 4 distinct outcome kinds, got ", static_cast<int64_t>(kinds.size()));

  auto [directive, directiveErr] = NewRecoveryDirectiveExact("req.ref");
  ASSERT_FALSE(directiveErr) << "NewRecoveryDirectiveExact: " << directiveErr.Message();
  // The intent is built once and reused for the violation decision below and for every
  // non-violation subcase.
  const Result<RecoveryIntent> made = NewRecoveryIntent(RecoveryStrategy::kExactReplay, directive, "reason", 0);
  ASSERT_FALSE(made.error) << "NewRecoveryIntent: " << made.error.Message();
  const RecoveryIntent& intent = made.value;

  // A violation decision accepts this intent and keeps it.
  auto [violation, violationErr] =
      NewFilterDecision(FilterDecisionKind::kViolation, "consumer.id", "filter.id", "rule.id", evidence, intent);
  ASSERT_FALSE(violationErr) << "NewFilterDecision violation+intent: " << violationErr.Message();
  EXPECT_TRUE(violation.Intent().has_value()) << "violation decision should have an intent";

  // Every kind listed here must refuse a recovery intent. The same kinds, given no intent, must
  // succeed and report none.
  const FilterDecisionKind nonViolations[] = {FilterDecisionKind::kPass, FilterDecisionKind::kObserve,
                                              FilterDecisionKind::kFatal, FilterDecisionKind::kReplacement};
  for (const FilterDecisionKind& kind : nonViolations) {
    // The subcase name includes the kind's String(), so a failure names the kind that accepted the
    // intent.
    Subcase("non_violation_" + kind.String(), [&] {
      auto [decision, err] = NewFilterDecision(kind, "consumer.id", "filter.id", "rule.id", evidence, intent);
      if (!err) ADD_FAILURE() << "NewFilterDecision " << kind.String() << " with intent should return error";
    });
  }
  for (const FilterDecisionKind& kind : nonViolations) {
    Subcase("non_violation_nil_intent_" + kind.String(), [&] {
      auto [decision, err] = NewFilterDecision(kind, "consumer.id", "filter.id", "rule.id", evidence, std::nullopt);
      if (err) ADD_FAILURE() << "NewFilterDecision " << kind.String() << " with nil intent: " << err.Message();
      EXPECT_FALSE(decision.Intent().has_value()) << "NewFilterDecision " << kind.String() << " Intent() should be nil";
    });
  }
}

}  // namespace tidelock
