// The evidence-tail suite: hold requirements, the evidence plan, and the
// tail's thresholds, gates, prepared releases, look-behind and recovery.
#include "tidelock/evidence_tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tidelock/event.h"
#include "tidelock/harness_test.h"
#include "tidelock/internal/strings.h"
#include "tidelock/internal/utf8.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

namespace {

using internal::TestPeer;
using testing_internal::Subcase;

// 2026-07-24 12:00:00 UTC; every event of the suite carries it.
constexpr Instant now = std::chrono::sys_days{std::chrono::year{2026} / 7 / 24} + std::chrono::hours{12};

// Subscription lists shared by the cases. toolKinds is the list every fragment-gate requirement
// here subscribes. The plan cases count merged kinds from these lists, e.g. textReasoningKinds
// plus toolKinds gives three blocking kinds.
const std::vector<EventKind> textKinds{EventKind::kTextDelta};
const std::vector<EventKind> textReasoningKinds{EventKind::kTextDelta, EventKind::kReasoningDelta};
const std::vector<EventKind> toolKinds{EventKind::kToolCallFragment};
const std::vector<EventKind> allKinds{EventKind::kTextDelta, EventKind::kReasoningDelta, EventKind::kToolCallFragment};

// FAIL() may only appear in a function returning void, so this wrapper lets the value-returning
// helpers below record a fatal gtest failure. The failure returns from Fatal itself.
void Fatal(const std::string& text) { FAIL() << text; }

// n copies of the code point r, encoded as UTF-8.
std::string repeatRune(char32_t r, int64_t n) {
  // Encodes r once by the UTF-8 byte layout for its range, then repeats those bytes. Example: r =
  // 0xE9 is below 0x800, so it takes two bytes, 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
  // An n of zero or less gives an empty string.
  std::string one;
  if (r < 0x80) {
    one.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    one.push_back(static_cast<char>(0xC0 | (r >> 6)));
    one.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    one.push_back(static_cast<char>(0xE0 | (r >> 12)));
    one.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    one.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    one.push_back(static_cast<char>(0xF0 | (r >> 18)));
    one.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    one.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    one.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
  // The result is always n runes, and its byte length is n times the encoded width. That is why
  // cases can predict rune counts apart from bytes: repeatRune(0xD55C, 8) takes the three-byte
  // branch, giving 8 runes in 24 bytes.
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += one;
  return out;
}

// The value of a set-up step; a refusal ends the calling case or subcase
// with `what` followed by the error.
template <class T>
T Must(Result<T> result, std::string_view what, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  // The file and line default arguments are evaluated at the call site, so the trace names the
  // case that called Must rather than this helper. The value is moved out of the by-value Result.
  TIDELOCK_FIXTURE_TRACE(file, line);
  // A set Error converts to true, and its Message() follows the step's text, so a failure reads as
  // the step prefix followed by the tail's own message.
  if (result.error) Fatal(std::string(what) + result.error.Message());
  return std::move(result.value);
}

// Builds a requirement straight from its fields through TestPeer, bypassing the New...
// constructors. A case can then make combinations those constructors refuse and check that
// Validate() still refuses them. TestEvidenceTailOverflowSignalsNoRelease also uses it to get a
// rolling requirement whose maximum buffer is 10.
FilterHoldRequirement Forged(std::string channel, FilterHoldMode mode, std::vector<EventKind> kinds,
                             int64_t evidenceRunes, EventKind trigger, int64_t maxBufferRunes) {
  return TestPeer::Forge<FilterHoldRequirement>({.channel = std::move(channel),
                                                 .mode = std::move(mode),
                                                 .subscribedKinds = std::move(kinds),
                                                 .evidenceRunes = evidenceRunes,
                                                 .triggerKind = std::move(trigger),
                                                 .maxBufferRunes = maxBufferRunes});
}

// Texts of the set-up chain's steps; the defaults are the first half's.
struct ChainTexts {
  // Prefixes for the three Must steps of chainTail. Cases that build a second tail pass their own
  // prefixes, so a failure names which chain broke.
  const char* bind = "build binding: ";
  const char* plan = "build plan: ";
  const char* tail = "build tail: ";
  // filterID names the binding. blocks becomes NewFilterHoldBinding's third argument, and false
  // makes the binding observe-only, as TestEvidencePlanComposesOnlyBlockingRequirements shows.
  const char* filterID = "f";
  bool blocks = true;
};

// Chains requirement, binding, one-binding plan and tail, each step through Must. The tail comes
// back as a shared_ptr, so Subcase lambdas can capture and share it.
std::shared_ptr<EvidenceTail> chainTail(const FilterHoldRequirement& req, ChainTexts texts = {},
                                        const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  FilterHoldBinding binding = Must(NewFilterHoldBinding(texts.filterID, req, texts.blocks), texts.bind);
  EvidencePlan plan = Must(NewEvidencePlan({binding}), texts.plan);
  return Must(NewEvidenceTail(plan), texts.tail);
}

// Reaches the tail's private representation through TestPeer. The helpers below read channelState
// and epochs from it to check counts the public methods do not expose.
TestPeer::RepOf<EvidenceTail>& state(EvidenceTail& tail) { return TestPeer::State(tail); }

// Returns nullptr rather than inserting when the channel has no state. Several cases rely on this
// to show that an event left no channel state behind.
internal::ChannelState* channelOf(EvidenceTail& tail, std::string_view channel) {
  auto& map = state(tail).channelState;
  auto it = map.find(channel);
  return it == map.end() ? nullptr : &it->second;
}

// Like channelOf, but a missing state is fatal. The returned reference points into the tail's map,
// and cases keep it across later Append and ConfirmRelease calls to read the updated counts.
internal::ChannelState& mustChannel(EvidenceTail& tail, std::string_view channel,
                                    const char* what = "channel state missing", const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  internal::ChannelState* st = channelOf(tail, channel);
  if (st == nullptr) Fatal(what);
  return *st;
}

// Event counts of the unconfirmed pending list and of the committed look-behind. They are signed
// so they compare directly with the int64_t expectations.
int64_t pendingCount(const internal::ChannelState& st) { return static_cast<int64_t>(st.pendingEntries.size()); }
int64_t lookBehindCount(const internal::ChannelState& st) {
  return static_cast<int64_t>(st.committedLookBehind.size());
}

// The largest epoch id among the records (of one channel when given); 0 when none.
uint64_t newestEpoch(EvidenceTail& tail, std::string_view channel = {}) {
  // Takes the maximum epochID over every record. An empty channel argument means any channel; this
  // cannot clash with a real channel because the requirement constructors refuse an empty name. A
  // result of 0 means no record matched, and findLatestEpoch and the recovery fixture treat it as
  // failure.
  uint64_t newest = 0;
  for (const auto& [id, rec] : state(tail).epochs) {
    if (!channel.empty() && rec.channel != channel) continue;
    newest = std::max(newest, rec.epochID);
  }
  return newest;
}

NormalizedEvent textEvent(std::string_view channel, std::string_view text,
                          const char* what = "build event: ", const char* file = __builtin_FILE(),
                          int line = __builtin_LINE()) {
  // A constructor refusal is fatal here. The invalid-UTF-8 cases therefore use textEvent only for
  // byte strings the constructor accepts, and leave the refusal to Append.
  TIDELOCK_FIXTURE_TRACE(file, line);
  return Must(NewTextDeltaEvent(channel, text, now), what);
}

AppendResult mustAppend(EvidenceTail& tail, const NormalizedEvent& event,
                        std::string_view what = "append: ", const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  // Overflow and threshold are signals, not errors, so they pass through and the caller checks
  // r.signal. Only an Append error fails the case.
  AppendResult r = tail.Append(event);
  if (r.error) Fatal(std::string(what) + r.error.Message());
  return r;
}

// Appends a text delta without looking at any result.
AppendResult appendText(EvidenceTail& tail, std::string_view channel, std::string_view text) {
  // Reads .value without looking at the event's build error, so callers pass only valid UTF-8
  // here. Callers that care about the outcome inspect the returned AppendResult themselves.
  return tail.Append(NewTextDeltaEvent(channel, text, now).value);
}

AppendResult appendFragment(EvidenceTail& tail, std::string_view channel, std::string_view id, std::string_view name,
                            std::string_view args) {
  // The fragment's id keys its tool call; name and args become the call's fields. As with
  // appendText, the build error is not looked at.
  return tail.Append(NewToolCallFragmentEvent(channel, id, name, args, now).value);
}

PreparedRelease mustPrepare(EvidenceTail& tail, uint64_t epochID,
                            std::string_view what = "prepare: ", const char* file = __builtin_FILE(),
                            int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  // Each prepared release carries a token, and ConfirmRelease checks it later. Preparing leaves
  // the pending events in place.
  return Must(tail.PrepareRelease(epochID), what);
}

Error confirm(EvidenceTail& tail, const PreparedRelease& prepared, int64_t n) {
  // Confirms the first n events of a prepared release through its token. The returned Error is
  // true when the tail refuses, and the misuse cases use that as their pass condition.
  return tail.ConfirmRelease(prepared.Token(), ReleaseConfirmation{.ReleasedEvents = n});
}

void mustConfirm(EvidenceTail& tail, const PreparedRelease& prepared, int64_t n, std::string_view what,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  if (Error err = confirm(tail, prepared, n)) Fatal(std::string(what) + err.Message());
}

int64_t releaseCount(const PreparedRelease& prepared) { return static_cast<int64_t>(prepared.ReleaseEvents().size()); }

// Sums internal::runeCountForEvent, so look-behind bounds are checked in runes as the tail counts
// them, not in events or bytes.
int64_t lookBehindRunes(const std::vector<NormalizedEvent>& events) {
  int64_t total = 0;
  for (const NormalizedEvent& e : events) total += internal::runeCountForEvent(e);
  return total;
}

// ---- fixtures of the second half ----

ExternalDescriptor mustDesc(std::string_view errorType, std::string_view code, std::string_view message,
                            std::string_view param, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  // Ingredients for a provider-error event: a descriptor and a one-cause chain. Both are built
  // through their validating constructors.
  TIDELOCK_FIXTURE_TRACE(file, line);
  return Must(NewExternalDescriptor(errorType, code, message, param), "external descriptor: ");
}

FailureCauseChain mustCauses(std::string_view stage, std::string_view code, std::string_view consumer,
                             std::string_view filter, std::string_view ruleID, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  FailureCause cause = Must(NewFailureCause(stage, code, consumer, filter, ruleID), "failure cause: ");
  return Must(NewFailureCauseChain({cause}), "failure cause chain: ");
}

FilterHoldBinding mustBind(const FilterHoldRequirement& req, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  // Every second-half binding uses filter id f and blocks, the same as the ChainTexts defaults.
  return Must(NewFilterHoldBinding("f", req, true), "bind: ");
}

// The second half's set-up chain from a requirement built by the case.
std::shared_ptr<EvidenceTail> tailOf(const FilterHoldBinding& binding, const char* file = __builtin_FILE(),
                                     int line = __builtin_LINE()) {
  // Same chain as chainTail without the binding step, for cases that bind the requirement
  // themselves.
  TIDELOCK_FIXTURE_TRACE(file, line);
  EvidencePlan plan = Must(NewEvidencePlan({binding}), "plan: ");
  return Must(NewEvidenceTail(plan), "tail: ");
}

// Builds a rolling requirement on channel ch with buffer 4096 and feeds it three text deltas of
// threshold/3+1 runes. For threshold 5 each delta is 2 runes: 2 and 4 stay below 5, and the third
// append reaches 6. The newest epoch therefore covers exactly 3 pending events; the lifecycle
// cases rely on this when they confirm 3 or over-confirm 99. Append results are not checked.
std::shared_ptr<EvidenceTail> buildThresholdTail(const std::vector<EventKind>& kinds, int64_t threshold,
                                                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  FilterHoldRequirement req =
      Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", kinds, threshold, 4096), "build req: ");
  std::shared_ptr<EvidenceTail> tail = tailOf(mustBind(req));
  for (int i = 0; i < 3; ++i) (void)appendText(*tail, "ch", repeatRune('a', threshold / 3 + 1));
  return tail;
}

uint64_t findLatestEpoch(EvidenceTail& tail, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  // Fails the case when the tail has no epoch at all; otherwise returns the newest epoch over all
  // channels.
  TIDELOCK_FIXTURE_TRACE(file, line);
  uint64_t newest = newestEpoch(tail);
  if (newest == 0) Fatal("no epoch found");
  return newest;
}

// One row of the Korean suffix table. bound is both the rolling evidence threshold and the
// expected look-behind length in runes; runes is the length of the single appended text.
struct koreanCase {
  std::string name;
  int64_t bound;
  int64_t runes;
};

}  // namespace

// ---------------------------------------------------------------------------
// First half: hold requirements, plan, thresholds, subscriptions, fragment
// gates, confirmation and recovery, in the order of the case table

void TestFilterHoldRequirementValidatesModeMatrix() {
  // ASSERT_* inside a Subcase lambda returns from the lambda, so a failed construction ends only
  // that subcase. none mode carries no evidence, trigger or buffer. Its constructor refuses an
  // empty channel or an empty kind list.
  Subcase("none", [&] {
    auto [req, err] = NewFilterHoldRequirementNone("ch-none", textReasoningKinds);
    ASSERT_FALSE(err) << "unexpected error: " << err.Message();
    Error verr = req.Validate();
    ASSERT_FALSE(verr) << "validate failed: " << verr.Message();
    if (req.EvidenceRunes() != 0) ADD_FAILURE() << "evidenceRunes want 0, got " << req.EvidenceRunes();
    if (!req.TriggerKind().String().empty()) {
      ADD_FAILURE() << "trigger want empty, got " << internal::Quote(req.TriggerKind().String());
    }
    if (req.MaxBufferRunes() != 0) ADD_FAILURE() << "maxBuffer want 0, got " << req.MaxBufferRunes();
    if (req.IsBlocking()) ADD_FAILURE() << "none must not be blocking";
    if (!NewFilterHoldRequirementNone("", textReasoningKinds).error)
      ADD_FAILURE() << "empty channel should be rejected";
    if (!NewFilterHoldRequirementNone("ch", {}).error) ADD_FAILURE() << "nil kinds should be rejected";
  });
  // Evidence must lie in 1..65536; 65536 itself is accepted in the public-bound matrix. A rolling
  // requirement always carries a positive buffer bound.
  Subcase("rolling_window", [&] {
    auto [req, err] = NewFilterHoldRequirementRolling("ch-roll", textReasoningKinds, 500);
    ASSERT_FALSE(err) << "unexpected error: " << err.Message();
    Error verr = req.Validate();
    ASSERT_FALSE(verr) << "validate failed: " << verr.Message();
    if (req.EvidenceRunes() != 500) ADD_FAILURE() << "evidenceRunes want 500, got " << req.EvidenceRunes();
    if (!req.TriggerKind().String().empty()) {
      ADD_FAILURE() << "trigger must be empty for rolling, got " << internal::Quote(req.TriggerKind().String());
    }
    if (req.MaxBufferRunes() == 0) ADD_FAILURE() << "rolling must have a positive max_buffer_runes";
    if (!req.IsBlocking()) ADD_FAILURE() << "rolling must be blocking";
    if (!NewFilterHoldRequirementRolling("ch", textReasoningKinds, 0).error) {
      ADD_FAILURE() << "evidenceRunes=0 should be rejected";
    }
    if (!NewFilterHoldRequirementRolling("ch", textReasoningKinds, 65537).error) {
      ADD_FAILURE() << "evidenceRunes>max should be rejected";
    }
    // Forged fields reach states the constructor cannot produce. A rolling requirement with any
    // trigger must fail Validate(), and so must one with a buffer of 9, below the 10 accepted as
    // minBoundary later.
    if (!Forged("ch", "rolling_window", textReasoningKinds, 100, EventKind::kTerminal, 4096).Validate()) {
      ADD_FAILURE() << "rolling with trigger should be rejected";
    }
    if (!Forged("ch", "rolling_window", textReasoningKinds, 100, EventKind(), 9).Validate()) {
      ADD_FAILURE() << "maxBuffer below minimum should be rejected";
    }
  });
  // The terminal gate accepts both kTerminal and kProviderError as triggers and refuses a data
  // kind such as kTextDelta. It carries no evidence threshold.
  Subcase("terminal_gate", [&] {
    auto [req, err] = NewFilterHoldRequirementTerminalGate("ch-term", allKinds, EventKind::kTerminal);
    ASSERT_FALSE(err) << "unexpected error: " << err.Message();
    Error verr = req.Validate();
    ASSERT_FALSE(verr) << "validate failed: " << verr.Message();
    if (!(req.TriggerKind() == EventKind::kTerminal)) {
      ADD_FAILURE() << "trigger want terminal, got " << internal::Quote(req.TriggerKind().String());
    }
    if (req.EvidenceRunes() != 0) ADD_FAILURE() << "terminal_gate must not have evidenceRunes";
    if (!req.IsBlocking()) ADD_FAILURE() << "terminal_gate must be blocking";
    auto [pe, perr] = NewFilterHoldRequirementTerminalGate("ch", allKinds, EventKind::kProviderError);
    ASSERT_FALSE(perr) << "provider_error trigger should be accepted: " << perr.Message();
    Error pverr = pe.Validate();
    ASSERT_FALSE(pverr) << "validate: " << pverr.Message();
    if (!NewFilterHoldRequirementTerminalGate("ch", allKinds, EventKind::kTextDelta).error) {
      ADD_FAILURE() << "text_delta trigger should be rejected for terminal_gate";
    }
    if (!Forged("ch", "terminal_gate", allKinds, 100, EventKind::kTerminal, 4096).Validate()) {
      ADD_FAILURE() << "terminal_gate with evidenceRunes should be rejected";
    }
  });
  // The fragment gate triggers on kToolCallFragment. Forging evidenceRunes 10 onto it must fail
  // Validate().
  Subcase("fragment_gate", [&] {
    auto [req, err] = NewFilterHoldRequirementFragmentGate("ch-frag", toolKinds, EventKind::kToolCallFragment);
    ASSERT_FALSE(err) << "unexpected error: " << err.Message();
    Error verr = req.Validate();
    ASSERT_FALSE(verr) << "validate failed: " << verr.Message();
    if (!(req.TriggerKind() == EventKind::kToolCallFragment)) {
      ADD_FAILURE() << "trigger want tool_call_fragment, got " << internal::Quote(req.TriggerKind().String());
    }
    if (req.EvidenceRunes() != 0) ADD_FAILURE() << "fragment_gate must not have evidenceRunes";
    if (!req.IsBlocking()) ADD_FAILURE() << "fragment_gate must be blocking";
    if (!NewFilterHoldRequirementFragmentGate("ch", toolKinds, EventKind::kTextDelta).error) {
      ADD_FAILURE() << "text_delta trigger should be rejected for fragment_gate";
    }
    if (!Forged("ch", "fragment_gate", toolKinds, 10, EventKind::kToolCallFragment, 4096).Validate()) {
      ADD_FAILURE() << "fragment_gate with evidenceRunes should be rejected";
    }
  });
  // The kind list must not repeat a kind; this is checked here through the rolling constructor.
  Subcase("duplicateKinds", [&] {
    if (!NewFilterHoldRequirementRolling("ch", {EventKind::kTextDelta, EventKind::kTextDelta}, 100).error) {
      ADD_FAILURE() << "duplicate kinds should be rejected";
    }
  });
  // A mode string outside the known modes must fail Validate(). Evidence, trigger and buffer are
  // left empty so that only the mode is wrong.
  Subcase("unknownMode", [&] {
    if (!Forged("ch", "not_a_mode", textReasoningKinds, 0, EventKind(), 0).Validate()) {
      ADD_FAILURE() << "unknown mode should be rejected";
    }
  });
}

void TestEvidencePlanComposesOnlyBlockingRequirements() {
  // A binding built with blocks=false still adds its kinds to the channel's subscriptions. It does
  // not give the channel a blocking requirement.
  Subcase("observeOnlyDoesNotBlock", [&] {
    auto req = Must(NewFilterHoldRequirementRolling("ch", textReasoningKinds, 500), "build rolling: ");
    auto binding = Must(NewFilterHoldBinding("f-obs", req, false), "build observe binding: ");
    auto plan = Must(NewEvidencePlan({binding}), "NewEvidencePlan: ");
    if (plan.HasBlockingRequirement("ch")) ADD_FAILURE() << "observe-only must not create blocking requirement";
    if (plan.SubscribeKinds("ch").empty()) ADD_FAILURE() << "subscribe kinds should still include observe kinds";
  });
  // none mode gives the channel no blocking requirement, even when its binding asks to block.
  Subcase("noneModeDoesNotBlock", [&] {
    auto req = Must(NewFilterHoldRequirementNone("ch", textReasoningKinds), "build none: ");
    auto binding = Must(NewFilterHoldBinding("f-none", req, true), "build binding: ");
    auto plan = Must(NewEvidencePlan({binding}), "NewEvidencePlan: ");
    if (plan.HasBlockingRequirement("ch")) ADD_FAILURE() << "none mode must not create blocking requirement";
  });
  // Rolling and fragment_gate on one channel merge into fragment_gate. The blocking kinds are the
  // union of both lists, 2 + 1 = 3.
  Subcase("strongestWins", [&] {
    auto rolling = Must(NewFilterHoldRequirementRolling("ch", textReasoningKinds, 500), "build rolling: ");
    auto fragment =
        Must(NewFilterHoldRequirementFragmentGate("ch", toolKinds, EventKind::kToolCallFragment), "build fragment: ");
    auto b1 = Must(NewFilterHoldBinding("f1", rolling, true), "build binding 1: ");
    auto b2 = Must(NewFilterHoldBinding("f2", fragment, true), "build binding 2: ");
    auto plan = Must(NewEvidencePlan({b1, b2}), "NewEvidencePlan: ");
    ASSERT_TRUE(plan.HasBlockingRequirement("ch")) << "expected blocking requirement";
    auto req = Must(plan.BlockingRequirement("ch"), "blocking requirement: ");
    if (!(req.Mode() == "fragment_gate")) {
      ADD_FAILURE() << "strongest mode want fragment_gate, got " << req.Mode().String();
    }
    if (plan.BlockingKinds("ch").size() != 3) {
      ADD_FAILURE() << "blocking kinds want 3 (textDelta, reasoningDelta, toolCallFragment), got "
                    << plan.BlockingKinds("ch").size();
    }
    if (plan.ObserveKinds("ch").size() != 2) {
      ADD_FAILURE() << "observe kinds want 2 (textDelta, reasoningDelta), got " << plan.ObserveKinds("ch").size();
    }
  });
  // A fragment gate triggered by kToolCallFragment and a terminal gate triggered by kTerminal
  // cannot merge, so the plan itself is refused.
  Subcase("incompatibleTriggersRejected", [&] {
    auto fragment =
        Must(NewFilterHoldRequirementFragmentGate("ch", toolKinds, EventKind::kToolCallFragment), "build fragment: ");
    auto terminal =
        Must(NewFilterHoldRequirementTerminalGate("ch", textReasoningKinds, EventKind::kTerminal), "build terminal: ");
    auto b1 = Must(NewFilterHoldBinding("f1", fragment, true), "build binding 1: ");
    auto b2 = Must(NewFilterHoldBinding("f2", terminal, true), "build binding 2: ");
    if (!NewEvidencePlan({b1, b2}).error) ADD_FAILURE() << "incompatible terminal triggers should be rejected";
  });
  // An empty binding list is a valid plan in which no channel blocks.
  Subcase("emptyBindings", [&] {
    auto plan = Must(NewEvidencePlan({}), "empty bindings: ");
    if (plan.HasBlockingRequirement("anything")) ADD_FAILURE() << "empty plan must not have blocking requirements";
  });
}

void TestEvidenceTailRollingRuneThresholdAndLookBehind() {
  const std::vector<EventKind> kinds{EventKind::kTextDelta};
  // The threshold fires when pendingRunes reaches evidenceRunes, not only when it passes it. 499
  // runes signal none; the 500th rune signals threshold.
  Subcase("default500RuneThreshold", [&] {
    auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", kinds, 500), "build requirement: "));
    AppendResult r = mustAppend(*tail, textEvent("ch", repeatRune('a', 499)));
    if (!(r.signal == "none")) ADD_FAILURE() << "signal want none before threshold, got " << r.signal.String();
    if (r.epoch.Triggered()) ADD_FAILURE() << "epoch must not be triggered below threshold";
    auto& st = mustChannel(*tail, "ch", "channel state should exist");
    if (st.pendingRunes != 499) ADD_FAILURE() << "pendingRunes want 499, got " << st.pendingRunes;
    r = mustAppend(*tail, textEvent("ch", "a"), "append 500th: ");
    if (!(r.signal == "threshold")) ADD_FAILURE() << "signal want threshold at 500, got " << r.signal.String();
  });
  // Each append is 8 runes of a three-byte code point, so 25 appends reach exactly 200 runes. The
  // loop stops at the first threshold signal, and the check after it fails if none came within the
  // 25.
  Subcase("policy200RuneThreshold", [&] {
    auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", kinds, 200), "build requirement: "));
    EvidenceTailSignal last;
    for (int i = 0; i < 25; ++i) {
      last = mustAppend(*tail, textEvent("ch", repeatRune(0xD55C, 8))).signal;
      if (last == "threshold") break;
    }
    if (!(last == "threshold")) ADD_FAILURE() << "signal want threshold, got " << last.String();
  });
  // Five 2-rune events reach the threshold of 10. All five stay pending with 10 runes, because a
  // triggered epoch holds them until a release is confirmed.
  Subcase("boundedLookBehind", [&] {
    auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", kinds, 10), "build requirement: "));
    for (int i = 0; i < 5; ++i) (void)mustAppend(*tail, textEvent("ch", repeatRune('b', 2)));
    auto& st = mustChannel(*tail, "ch");
    if (pendingCount(st) != 5) ADD_FAILURE() << "pending want 5, got " << pendingCount(st);
    if (st.pendingRunes != 10) ADD_FAILURE() << "pendingRunes want 10, got " << st.pendingRunes;
  });
}

void TestEvidenceTailPreservesKoreanRuneChunks() {
  // Threshold 3 over text and reasoning kinds. The first subcase uses this tail; later subcases
  // take fresh tails from the same plan, so the 3 runes it leaves pending do not carry over.
  auto req = Must(NewFilterHoldRequirementRolling("ch", textReasoningKinds, 3), "build requirement: ");
  auto binding = Must(NewFilterHoldBinding("f", req, true), "build binding: ");
  auto plan = Must(NewEvidencePlan({binding}), "build plan: ");
  auto tail = Must(NewEvidenceTail(plan), "build tail: ");
  Subcase("koreanChunksCountedAsRunes", [&] {
    (void)mustAppend(*tail, textEvent("ch", "한글"));
    // Two syllables count as two runes whatever their byte length. One more syllable reaches the
    // threshold of 3.
    auto& st = mustChannel(*tail, "ch");
    if (st.pendingRunes != 2) ADD_FAILURE() << "pendingRunes want 2 for '한글', got " << st.pendingRunes;
    AppendResult r = mustAppend(*tail, textEvent("ch", "한"));
    if (!(r.signal == "threshold")) ADD_FAILURE() << "signal want threshold at 3 runes, got " << r.signal.String();
  });
  Subcase("koreanSplitAcrossChunks", [&] {
    auto fresh = Must(NewEvidenceTail(plan), "build tail: ");
    (void)mustAppend(*fresh, textEvent("ch", "가"), "append valid: ");
    // The event constructor accepts these bytes; textEvent would otherwise fail the case. Append
    // must refuse them and leave untouched the one pending rune from the valid append.
    NormalizedEvent invalid = textEvent("ch", "\xE1\x8A", "build invalid event: ");
    if (!fresh->Append(invalid).error) ADD_FAILURE() << "invalid UTF-8 must be rejected with error";
    auto& st = mustChannel(*fresh, "ch");
    if (st.pendingRunes != 1) ADD_FAILURE() << "pendingRunes must stay 1 after invalid append, got " << st.pendingRunes;
  });
  // Reasoning deltas count toward the same rune total because the plan subscribes both kinds.
  Subcase("reasoningDeltaAlsoCounted", [&] {
    auto fresh = Must(NewEvidenceTail(plan), "build tail: ");
    (void)mustAppend(*fresh, Must(NewReasoningDeltaEvent("ch", "한글", now), "build event: "));
    auto& st = mustChannel(*fresh, "ch");
    if (st.pendingRunes != 2) ADD_FAILURE() << "reasoning rune count want 2, got " << st.pendingRunes;
  });
}

void TestEvidenceTailKeysFragmentsByToolCall() {
  // One fragment-gate tail serves both subcases. The second relies only on its id never having
  // been appended.
  auto tail = chainTail(
      Must(NewFilterHoldRequirementFragmentGate("ch", toolKinds, EventKind::kToolCallFragment), "build requirement: "));
  Subcase("interleavedToolIDsIndependent", [&] {
    auto a1 = Must(NewToolCallFragmentEvent("ch", "call-A", "funcA", "{\"x\":1}", now), "build event A1: ");
    (void)mustAppend(*tail, a1, "append A1: ");
    auto b1 = Must(NewToolCallFragmentEvent("ch", "call-B", "funcB", "{\"y\":2}", now), "build event B1: ");
    (void)mustAppend(*tail, b1, "append B1: ");
    // Each tool-call id completes on its own even though their fragments interleave. Each
    // completion yields a trigger signal and a nonzero epoch. Completing an id a second time
    // returns completed=false without an error.
    struct Step {
      const char* id;
      const char* label;
    };
    for (const Step& s : {Step{"call-A", "A"}, Step{"call-B", "B"}}) {
      CompleteFragmentResult r = tail->CompleteFragment("ch", s.id);
      ASSERT_FALSE(r.error) << "complete " << s.label << ": " << r.error.Message();
      if (!r.completed) ADD_FAILURE() << "complete " << s.label << " should return true";
      if (r.signal == "none") ADD_FAILURE() << "complete " << s.label << " should produce a trigger signal";
      if (r.epoch.ID() == 0) ADD_FAILURE() << "complete " << s.label << " should return an epoch";
    }
    CompleteFragmentResult again = tail->CompleteFragment("ch", "call-A");
    ASSERT_FALSE(again.error) << "complete A again: " << again.error.Message();
    if (again.completed) ADD_FAILURE() << "re-completing completed fragment should return false";
  });
  Subcase("unknownToolIdNoCompletion", [&] {
    CompleteFragmentResult r = tail->CompleteFragment("ch", "nonexistent");
    ASSERT_FALSE(r.error) << "complete unknown: " << r.error.Message();
    if (r.completed) ADD_FAILURE() << "unknown tool id must not complete";
  });
}

void TestEvidenceTailConfirmsOnlyReleasedPrefix() {
  // Threshold 2 with one-rune events keeps event counts and rune counts equal. That is why
  // pendingRunes can be compared with the noted pending count.
  auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", textKinds, 2), "build requirement: "));
  uint64_t epoch = 0;
  // Keeps the id of the most recent triggered epoch. Over three appends the second and third both
  // reach the threshold, so epoch ends as the one covering all 3 events.
  const auto appendRemember = [&](std::string_view text) {
    AppendResult r = mustAppend(*tail, textEvent("ch", text));
    if (r.epoch.Triggered()) epoch = r.epoch.ID();
  };
  for (int i = 0; i < 3; ++i) appendRemember("x");
  const int64_t noted = pendingCount(mustChannel(*tail, "ch"));
  ASSERT_NE(epoch, 0u) << "expected at least one threshold-triggering epoch";
  // Preparing only snapshots the release; pending events and runes stay unchanged until a
  // confirmation.
  PreparedRelease prepared = mustPrepare(*tail, epoch, "prepare release: ");
  {
    auto& st = mustChannel(*tail, "ch");
    if (pendingCount(st) != noted) ADD_FAILURE() << "PrepareRelease must not change pending count";
    if (st.pendingRunes != noted) ADD_FAILURE() << "PrepareRelease must not change pendingRunes";
    if (releaseCount(prepared) != 3) ADD_FAILURE() << "releaseEvents want 3, got " << releaseCount(prepared);
  }
  // Confirming 2 of the 3 moves the first two events into look-behind and leaves the third pending
  // with its single rune.
  Subcase("partialConfirm", [&] {
    mustConfirm(*tail, prepared, 2, "partial confirm: ");
    auto& st = mustChannel(*tail, "ch");
    if (pendingCount(st) != 1) ADD_FAILURE() << "pending after partial confirm want 1, got " << pendingCount(st);
    if (st.pendingRunes != 1) ADD_FAILURE() << "pendingRunes after partial confirm want 1, got " << st.pendingRunes;
    if (lookBehindCount(st) != 2) ADD_FAILURE() << "lookBehind want 2, got " << lookBehindCount(st);
  });
  // The steps below share the tail with the subcase above and work on whatever pending events it
  // left. count comes from the second release, so the full confirmation matches its size however
  // many events it covers.
  epoch = 0;
  appendRemember("y");
  ASSERT_NE(epoch, 0u) << "expected threshold-triggering epoch for second prepare";
  PreparedRelease second = mustPrepare(*tail, epoch, "prepare: ");
  const int64_t count = releaseCount(second);
  Subcase("fullConfirm", [&] {
    mustConfirm(*tail, second, count, "full confirm: ");
    auto& st = mustChannel(*tail, "ch");
    if (pendingCount(st) != 0) ADD_FAILURE() << "pending after full confirm want 0, got " << pendingCount(st);
  });
  // The first three appends are not remembered; only the last three set epoch, so the prepared
  // epoch is the newest. Confirming zero events is accepted and must leave look-behind as it was.
  Subcase("zeroConfirmNoMutation", [&] {
    for (int i = 0; i < 3; ++i) (void)mustAppend(*tail, textEvent("ch", "z"));
    epoch = 0;
    for (int i = 0; i < 3; ++i) appendRemember("z");
    ASSERT_NE(epoch, 0u) << "expected threshold-triggering epoch for zero-confirm";
    PreparedRelease p = mustPrepare(*tail, epoch, "prepare for zero-confirm: ");
    const int64_t before = lookBehindCount(mustChannel(*tail, "ch"));
    mustConfirm(*tail, p, 0, "zero confirm: ");
    if (lookBehindCount(mustChannel(*tail, "ch")) != before)
      ADD_FAILURE() << "zero confirm must not change look-behind";
  });
}

void TestEvidenceTailOverflowSignalsNoRelease() {
  // The public constructor's result is discarded. The tail is built from a forged rolling
  // requirement with buffer 10, which Validate() accepts.
  Must(NewFilterHoldRequirementRolling("ch", textKinds, 2), "build requirement: ");
  FilterHoldRequirement custom = Forged("ch", "rolling_window", textKinds, 2, EventKind(), 10);
  Error verr = custom.Validate();
  ASSERT_FALSE(verr) << "validate custom req: " << verr.Message();
  auto tail = chainTail(custom);
  // Ten one-rune events fill the buffer to exactly 10. The bound is inclusive, so none of these
  // appends overflows.
  for (int i = 0; i < 10; ++i) (void)mustAppend(*tail, textEvent("ch", "x"));
  auto& st = mustChannel(*tail, "ch");
  if (st.pendingRunes != 10) ADD_FAILURE() << "pendingRunes want 10, got " << st.pendingRunes;
  // The eleventh rune would make 11 > 10, so it is turned away with an overflow signal. Both the
  // rune total and the event count stay at 10, read through the reference taken earlier.
  AppendResult r = mustAppend(*tail, textEvent("ch", "x"), "append overflow: ");
  if (!(r.signal == "overflow")) ADD_FAILURE() << "signal want bufferOverflow, got " << r.signal.String();
  if (st.pendingRunes != 10) ADD_FAILURE() << "overflow must not change pendingRunes, want 10 got " << st.pendingRunes;
  if (pendingCount(st) != 10) {
    ADD_FAILURE() << "overflow must not change pending count, want 10 got " << pendingCount(st);
  }
}

void TestEvidenceTailRecoveryTransitionsInvalidatePreparedRelease() {
  auto req = Must(NewFilterHoldRequirementRolling("ch", textKinds, 2), "build requirement: ");
  auto binding = Must(NewFilterHoldBinding("f", req, true), "build binding: ");
  auto plan = Must(NewEvidencePlan({binding}), "build plan: ");
  // Each subcase takes a fresh tail from the shared plan through start. It appends that many
  // one-rune events under threshold 2 and prepares the newest epoch: 2 appends give an epoch of 2
  // events, 3 appends one of 3.
  struct Start {
    std::shared_ptr<EvidenceTail> tail;
    PreparedRelease prepared;
  };
  const auto start = [&](int appends, const std::string& name) -> Start {
    auto tail = Must(NewEvidenceTail(plan), "build tail: ");
    for (int i = 0; i < appends; ++i) (void)mustAppend(*tail, textEvent("ch", "a", "build: "));
    const uint64_t epoch = newestEpoch(*tail);
    if (epoch == 0) Fatal("expected at least one epoch for " + name);
    return {tail, mustPrepare(*tail, epoch)};
  };
  // ResetForReplace drops the channel's state entirely and voids the outstanding token.
  Subcase("ResetForReplace", [&] {
    auto [tail, prepared] = start(3, "ResetForReplace");
    tail->ResetForReplace();
    if (channelOf(*tail, "ch") != nullptr) ADD_FAILURE() << "ResetForReplace must clear channel state";
    if (!confirm(*tail, prepared, 1)) ADD_FAILURE() << "confirm with invalidated token must fail";
  });
  // Confirming 1 of 2 puts one event into look-behind. After a further append, PrepareContinuation
  // empties pending but keeps that one look-behind event.
  Subcase("PrepareContinuationPreservesLookBehind", [&] {
    auto [tail, prepared] = start(2, "PrepareContinuation");
    mustConfirm(*tail, prepared, 1, "confirm: ");
    (void)mustAppend(*tail, textEvent("ch", "b", "build: "));
    tail->PrepareContinuation();
    auto& st = mustChannel(*tail, "ch");
    if (pendingCount(st) != 0) ADD_FAILURE() << "pending must be cleared, got " << pendingCount(st);
    if (st.pendingRunes != 0) ADD_FAILURE() << "pendingRunes must be 0, got " << st.pendingRunes;
    if (lookBehindCount(st) != 1) ADD_FAILURE() << "lookBehind want 1 preserved, got " << lookBehindCount(st);
  });
  // Confirms 2 of 3 before appending. DiscardPendingForTerminal clears pending and keeps both
  // look-behind events. It also voids the token, so confirming the remaining event is refused.
  Subcase("DiscardPendingForTerminalPreservesLookBehind", [&] {
    auto [tail, prepared] = start(3, "DiscardPendingForTerminal");
    mustConfirm(*tail, prepared, 2, "confirm: ");
    (void)mustAppend(*tail, textEvent("ch", "c", "build: "));
    tail->DiscardPendingForTerminal();
    auto& st = mustChannel(*tail, "ch");
    if (pendingCount(st) != 0) ADD_FAILURE() << "pending must be cleared, got " << pendingCount(st);
    if (lookBehindCount(st) != 2) ADD_FAILURE() << "lookBehind want 2, got " << lookBehindCount(st);
    if (!confirm(*tail, prepared, 1)) ADD_FAILURE() << "confirm with invalidated token must fail";
  });
  Subcase("staleTokenRejected", [&] {
    auto [tail, prepared] = start(3, "staleTokenRejected");
    tail->ResetForReplace();
    if (!confirm(*tail, prepared, 1)) ADD_FAILURE() << "stale token confirm must fail";
  });
  // After a full confirmation the token is spent; even a confirmation of zero events is refused.
  Subcase("duplicateConfirmRejected", [&] {
    auto [tail, prepared] = start(3, "duplicateConfirmRejected");
    mustConfirm(*tail, prepared, 3, "first confirm: ");
    if (!confirm(*tail, prepared, 0)) ADD_FAILURE() << "duplicate confirm must fail";
  });
}

void TestFilterHoldRequirementValidatesPublicBoundMatrix() {
  // Accepted and refused (evidence, buffer) pairs for the public constructors. The bounds are
  // inclusive: evidence 1 with buffer 10, evidence 65536 with buffer 1048576, and a buffer equal
  // to the threshold are all accepted. A buffer below the threshold is refused.
  Subcase("defaultRolling", [&] {
    auto [req, err] = NewFilterHoldRequirementRolling("ch", textReasoningKinds, 500);
    ASSERT_FALSE(err) << "default rolling: " << err.Message();
  });
  Subcase("overrideWithMaxBuffer", [&] {
    auto [req, err] = NewFilterHoldRequirementRollingWithMaxBuffer("ch", textReasoningKinds, 200, 2048);
    ASSERT_FALSE(err) << "override rolling: " << err.Message();
    if (req.MaxBufferRunes() != 2048) ADD_FAILURE() << "buffer want 2048, got " << req.MaxBufferRunes();
    if (req.EvidenceRunes() != 200) ADD_FAILURE() << "evidence want 200, got " << req.EvidenceRunes();
  });
  struct Accepted {
    const char* name;
    int64_t evidence;
    int64_t buffer;
    const char* text;
  };
  // Runs one Subcase per row; c names the subcase and supplies its numbers.
  for (const Accepted& c :
       {Accepted{"minBoundary", 1, 10, "min boundary: "}, Accepted{"maxBoundary", 65536, 1048576, "max boundary: "},
        Accepted{"thresholdEqualToBuffer", 100, 100, "threshold==buffer: "}}) {
    Subcase(c.name, [&] {
      auto [req, err] = NewFilterHoldRequirementRollingWithMaxBuffer("ch", textReasoningKinds, c.evidence, c.buffer);
      ASSERT_FALSE(err) << c.text << err.Message();
    });
  }
  Subcase("bufferLessThanThresholdRejected", [&] {
    if (!NewFilterHoldRequirementRollingWithMaxBuffer("ch", textReasoningKinds, 200, 100).error) {
      ADD_FAILURE() << "buffer < threshold should be rejected";
    }
  });
  // The gate modes take an explicit buffer through their WithMaxBuffer constructors.
  Subcase("terminalGateOverride", [&] {
    auto [req, err] =
        NewFilterHoldRequirementTerminalGateWithMaxBuffer("ch", textReasoningKinds, EventKind::kTerminal, 8192);
    ASSERT_FALSE(err) << "terminal gate override: " << err.Message();
  });
  Subcase("fragmentGateOverride", [&] {
    auto [req, err] =
        NewFilterHoldRequirementFragmentGateWithMaxBuffer("ch", toolKinds, EventKind::kToolCallFragment, 4096);
    ASSERT_FALSE(err) << "fragment gate override: " << err.Message();
  });
}

void TestEvidencePlanComposesDeterministicallyAndDefensively() {
  // Merged bounds must not depend on binding order. With (300, 5000) and (400, 3000), both orders
  // must give the same evidence and buffer; under the max/min rule of
  // TestEvidencePlanComposesMixedRequirementsDeterministically that is 400 and 3000.
  Subcase("bindingOrderReversal", [&] {
    auto a = Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textReasoningKinds, 300, 5000), "build rollA: ");
    auto b = Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textReasoningKinds, 400, 3000), "build rollB: ");
    auto b1 = Must(NewFilterHoldBinding("f1", a, true), "build binding 1: ");
    auto b2 = Must(NewFilterHoldBinding("f2", b, true), "build binding 2: ");
    auto forward = Must(NewEvidencePlan({b1, b2}), "forward plan: ");
    auto reverse = Must(NewEvidencePlan({b2, b1}), "reverse plan: ");
    auto fwd = forward.BlockingRequirement("ch").value;
    auto rev = reverse.BlockingRequirement("ch").value;
    if (fwd.EvidenceRunes() != rev.EvidenceRunes()) {
      ADD_FAILURE() << "evidenceRunes mismatch: forward=" << fwd.EvidenceRunes() << " reverse=" << rev.EvidenceRunes();
    }
    if (fwd.MaxBufferRunes() != rev.MaxBufferRunes()) {
      ADD_FAILURE() << "maxBufferRunes mismatch: forward=" << fwd.MaxBufferRunes()
                    << " reverse=" << rev.MaxBufferRunes();
    }
  });
  // The kinds returned by SubscribeKinds are held as a copy. Overwriting the first one with a
  // default EventKind must not change what a second call returns.
  Subcase("returnedSliceMutationIsolation", [&] {
    auto req = Must(NewFilterHoldRequirementRolling("ch", textReasoningKinds, 500), "build: ");
    auto binding = Must(NewFilterHoldBinding("f", req, true), "build binding: ");
    auto plan = Must(NewEvidencePlan({binding}), "plan: ");
    std::vector<EventKind> first = plan.SubscribeKinds("ch");
    ASSERT_FALSE(first.empty()) << "subscribe kinds are empty";
    const EventKind remembered = first[0];
    first[0] = EventKind();
    std::vector<EventKind> again = plan.SubscribeKinds("ch");
    if (again.size() != first.size()) ADD_FAILURE() << "returned slice length changed";
    ASSERT_FALSE(again.empty()) << "subscribe kinds are empty on requery";
    if (!(again[0] == remembered)) {
      ADD_FAILURE() << "returned slice was mutated, got " << internal::Quote(again[0].String()) << " want "
                    << internal::Quote(remembered.String());
    }
  });
  // Each requirement is valid alone. Only the merged pair breaks buffer >= threshold, so the check
  // must run on the merged result and not per binding.
  Subcase("incompatibleBoundsRejected", [&] {
    auto r1 = Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textReasoningKinds, 500, 600), "build r1: ");
    auto r2 = Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textReasoningKinds, 700, 800), "build r2: ");
    auto b1 = Must(NewFilterHoldBinding("f1", r1, true), "build b1: ");
    auto b2 = Must(NewFilterHoldBinding("f2", r2, true), "build b2: ");
    if (!NewEvidencePlan({b1, b2}).error) {
      ADD_FAILURE() << "merged buffer (600) < merged threshold (700) should be rejected";
    }
  });
}

void TestEvidenceTailAppliesSubscriptionsAfterFailClosedValidation() {
  auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", textKinds, 10), "build requirement: "));
  // The tail subscribes only text deltas, with threshold 10. This reasoning delta is 14 runes,
  // enough to pass 10 if it were counted. Instead it is appended without error, signals none and
  // creates no channel state.
  Subcase("unsubscribedEventNoStateMutation", [&] {
    NormalizedEvent ev = Must(NewReasoningDeltaEvent("ch", "hello world!!!", now), "build event: ");
    AppendResult r = mustAppend(*tail, ev, "append unsubscribed: ");
    if (!(r.signal == "none")) ADD_FAILURE() << "signal want none, got " << r.signal.String();
    if (channelOf(*tail, "ch") != nullptr) ADD_FAILURE() << "unsubscribed event must not create channel state";
  });
  // Invalid bytes are refused on a tail over text and reasoning kinds. A channel state may exist
  // afterwards, but only with zero pending runes.
  Subcase("observeOnlyInvalidUTF8Rejected", [&] {
    auto req2 = Must(NewFilterHoldRequirementRolling("ch2", textReasoningKinds, 10), "build req2: ");
    auto tail2 = chainTail(
        req2,
        {.bind = "build bind2: ", .plan = "build plan2: ", .tail = "build tail2: ", .filterID = "f2", .blocks = true});
    NormalizedEvent invalid = textEvent("ch2", "\xFF\xFE", "build invalid event: ");
    if (!tail2->Append(invalid).error) ADD_FAILURE() << "invalid UTF-8 must be rejected";
    if (auto* st = channelOf(*tail2, "ch2"); st != nullptr && st->pendingRunes != 0) {
      ADD_FAILURE() << "state must not be mutated, pendingRunes=" << st->pendingRunes;
    }
  });
  // A none-mode requirement gives the channel no blocking requirement, yet Append still checks
  // UTF-8 and refuses the bytes.
  Subcase("noHoldInvalidUTF8Rejected", [&] {
    auto req3 = Must(NewFilterHoldRequirementNone("ch3", textKinds), "build none: ");
    auto tail3 = chainTail(req3, {.bind = "build none bind: ",
                                  .plan = "build none plan: ",
                                  .tail = "build none tail: ",
                                  .filterID = "f3",
                                  .blocks = true});
    NormalizedEvent invalid = textEvent("ch3", "\xFF\xFE", "build invalid event: ");
    if (!tail3->Append(invalid).error) ADD_FAILURE() << "invalid UTF-8 must be rejected even in no-blocking path";
  });
}

void TestEvidenceTailBindsPreparedReleaseToEpochSnapshot() {
  // Three 10-rune events reach threshold 30, so the newest epoch covers 3 events. A fourth event
  // appended after PrepareRelease stays out of the release. Confirming the 3 prepared events
  // leaves exactly that fourth one pending and moves the 3 into look-behind.
  auto tail =
      chainTail(Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textKinds, 30, 4096), "build requirement: "));
  for (int i = 0; i < 3; ++i) {
    auto [ev, err] = NewTextDeltaEvent("ch", repeatRune('a', 10), now);
    ASSERT_FALSE(err) << "build event " << i << ": " << err.Message();
    AppendResult r = tail->Append(ev);
    ASSERT_FALSE(r.error) << "append " << i << ": " << r.error.Message();
  }
  auto& st = mustChannel(*tail, "ch");
  ASSERT_EQ(st.pendingRunes, 30) << "pendingRunes want 30, got " << st.pendingRunes;
  PreparedRelease prepared = mustPrepare(*tail, newestEpoch(*tail), "prepare: ");
  if (releaseCount(prepared) != 3) ADD_FAILURE() << "releaseEvents want 3, got " << releaseCount(prepared);
  (void)tail->Append(textEvent("ch", repeatRune('z', 10), "build extra: "));
  ASSERT_EQ(pendingCount(st), 4) << "pendingEntries want 4 after extra append, got " << pendingCount(st);
  mustConfirm(*tail, prepared, 3, "confirm snapshot: ");
  if (pendingCount(st) != 1) ADD_FAILURE() << "pending want 1 (extra only), got " << pendingCount(st);
  if (lookBehindCount(st) != 3) ADD_FAILURE() << "lookBehind want 3, got " << lookBehindCount(st);
}

void TestEvidenceTailRejectsOverlappingAndOversizedConfirmation() {
  // Three one-rune events under threshold 2; the newest epoch's release covers all 3, so
  // confirming 5 asks for more than was prepared.
  auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", textKinds, 2), "build requirement: "));
  for (int i = 0; i < 3; ++i) (void)mustAppend(*tail, textEvent("ch", "x", "build: "));
  PreparedRelease prepared = mustPrepare(*tail, newestEpoch(*tail), "prepare: ");
  Subcase("overConfirmationRejected", [&] {
    if (!confirm(*tail, prepared, 5)) ADD_FAILURE() << "over-confirmation must be rejected";
  });
  // Uses the same tail and token as the subcase above, and the full confirmation of 3 is expected
  // to succeed. A fresh epoch is then prepared, and preparing it again while that release is
  // outstanding is refused.
  Subcase("duplicatePrepareRejected", [&] {
    mustConfirm(*tail, prepared, 3, "confirm outer prepare: ");
    for (int i = 0; i < 3; ++i) (void)mustAppend(*tail, textEvent("ch", "y", "build: "));
    const uint64_t epoch = newestEpoch(*tail);
    (void)mustPrepare(*tail, epoch, "prepare 2: ");
    if (!tail->PrepareRelease(epoch).error) ADD_FAILURE() << "duplicate prepare with same epoch must be rejected";
  });
}

void TestEvidenceTailPreservesCursorAndExactRuneLookBehind() {
  const std::vector<EventKind> kinds{EventKind::kTextDelta};
  // Threshold 5 with 2-rune events. The third append reaches 6 runes and triggers, and the fourth
  // triggers again, so the newest epoch holds 4 events.
  auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", kinds, 5), "build requirement: "));
  // CommittedCursor counts the channel's confirmed events: 0 before any confirmation, 2 after
  // confirming 2.
  Subcase("partialConfirmIncrementsCursor", [&] {
    for (int i = 0; i < 4; ++i) (void)mustAppend(*tail, textEvent("ch", repeatRune('a', 2), "build: "));
    PreparedRelease p = mustPrepare(*tail, newestEpoch(*tail));
    if (tail->CommittedCursor("ch") != 0) ADD_FAILURE() << "initial cursor want 0, got " << tail->CommittedCursor("ch");
    mustConfirm(*tail, p, 2, "partial confirm: ");
    if (tail->CommittedCursor("ch") != 2) {
      ADD_FAILURE() << "cursor after partial want 2, got " << tail->CommittedCursor("ch");
    }
  });
  // After the subcase above, two events (4 runes) are still pending. The first b append reaches 6
  // runes, and each later one triggers again, so the newest epoch holds 5 events. Confirming 3 of
  // them moves the cursor from 2 to 5: the cursor adds up across epochs.
  Subcase("fullConfirmConsumesEpoch", [&] {
    for (int i = 0; i < 3; ++i) (void)mustAppend(*tail, textEvent("ch", repeatRune('b', 2), "build: "));
    PreparedRelease p = mustPrepare(*tail, newestEpoch(*tail));
    mustConfirm(*tail, p, 3, "full confirm: ");
    if (tail->CommittedCursor("ch") != 5)
      ADD_FAILURE() << "cursor after full want 5, got " << tail->CommittedCursor("ch");
  });
  // Threshold 2 and buffer 15. Five 2-rune events and one 1-rune event make 11 runes in 6 events,
  // and all are confirmed. The committed look-behind, measured in runes, must stay within the
  // buffer bound of 15.
  Subcase("exactRuneSuffixFromOversizedEvent", [&] {
    auto req2 = Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch2", kinds, 2, 15), "build req2: ");
    auto tail2 = chainTail(
        req2,
        {.bind = "build bind2: ", .plan = "build plan2: ", .tail = "build tail2: ", .filterID = "f2", .blocks = true});
    for (int i = 0; i < 5; ++i) (void)mustAppend(*tail2, textEvent("ch2", repeatRune('c', 2), "build: "));
    (void)mustAppend(*tail2, textEvent("ch2", "d", "build: "), "append threshold: ");
    PreparedRelease p = mustPrepare(*tail2, newestEpoch(*tail2));
    mustConfirm(*tail2, p, releaseCount(p), "confirm: ");
    auto& st = mustChannel(*tail2, "ch2");
    const int64_t runes = lookBehindRunes({st.committedLookBehind.begin(), st.committedLookBehind.end()});
    if (runes > 15) ADD_FAILURE() << "lookBehind runes " << runes << " exceeds maxBufferRunes 15";
  });
  // Three 2-rune events reach threshold 5 on the third append. Confirming 2 of them sets the
  // cursor to 2, and ResetForReplace returns it to 0.
  Subcase("replaceClearsCursor", [&] {
    auto req2 = Must(NewFilterHoldRequirementRolling("ch_r", kinds, 5), "build req2: ");
    auto tail2 = chainTail(
        req2,
        {.bind = "build bind2: ", .plan = "build plan2: ", .tail = "build tail2: ", .filterID = "f2", .blocks = true});
    for (int i = 0; i < 3; ++i) (void)mustAppend(*tail2, textEvent("ch_r", "ee", "build: "));
    PreparedRelease p = mustPrepare(*tail2, newestEpoch(*tail2));
    (void)confirm(*tail2, p, 2);
    ASSERT_EQ(tail2->CommittedCursor("ch_r"), 2)
        << "cursor before replace want 2, got " << tail2->CommittedCursor("ch_r");
    tail2->ResetForReplace();
    if (tail2->CommittedCursor("ch_r") != 0) {
      ADD_FAILURE() << "cursor after replace want 0, got " << tail2->CommittedCursor("ch_r");
    }
  });
  // Confirming 1 sets the cursor to 1. PrepareContinuation keeps that cursor but empties pending.
  Subcase("continuationPreservesCursor", [&] {
    auto req3 = Must(NewFilterHoldRequirementRolling("ch_c", kinds, 5), "build req3: ");
    auto tail3 = chainTail(
        req3,
        {.bind = "build bind3: ", .plan = "build plan3: ", .tail = "build tail3: ", .filterID = "f3", .blocks = true});
    for (int i = 0; i < 3; ++i) (void)mustAppend(*tail3, textEvent("ch_c", "ff", "build: "));
    PreparedRelease p = mustPrepare(*tail3, newestEpoch(*tail3));
    (void)confirm(*tail3, p, 1);
    ASSERT_EQ(tail3->CommittedCursor("ch_c"), 1)
        << "cursor before continuation want 1, got " << tail3->CommittedCursor("ch_c");
    tail3->PrepareContinuation();
    if (tail3->CommittedCursor("ch_c") != 1) {
      ADD_FAILURE() << "cursor after continuation want 1, got " << tail3->CommittedCursor("ch_c");
    }
    auto& st = mustChannel(*tail3, "ch_c");
    if (pendingCount(st) != 0) ADD_FAILURE() << "pending after continuation want 0, got " << pendingCount(st);
  });
}

void TestEvidenceTailFragmentsReleaseOnlyCompletedSafePrefix() {
  // Four fragments interleave two tool calls as A1 B1 A2 B2. After completing A, the releasable
  // prefix stops at B1 because call-B is still open, so only A1 is prepared. Once B completes,
  // every pending fragment belongs to a finished call and the prefix is all 4. That prefix
  // includes A1 again because the first release was never confirmed. A's older epoch is then
  // refused.
  auto tail = chainTail(
      Must(NewFilterHoldRequirementFragmentGate("ch", toolKinds, EventKind::kToolCallFragment), "build requirement: "));
  (void)appendFragment(*tail, "ch", "call-A", "funcA", "{\"a\":1}");
  (void)appendFragment(*tail, "ch", "call-B", "funcB", "{\"b\":2}");
  (void)appendFragment(*tail, "ch", "call-A", "funcA", "{\"a\":3}");
  (void)appendFragment(*tail, "ch", "call-B", "funcB", "{\"b\":4}");
  auto& st = mustChannel(*tail, "ch");
  ASSERT_EQ(pendingCount(st), 4) << "pending want 4, got " << pendingCount(st);

  CompleteFragmentResult a = tail->CompleteFragment("ch", "call-A");
  ASSERT_FALSE(a.error) << "complete A: " << a.error.Message();
  if (!a.completed) ADD_FAILURE() << "complete A should return true";
  if (!(a.signal == "trigger")) ADD_FAILURE() << "complete A signal want trigger, got " << a.signal.String();
  ASSERT_NE(a.epoch.ID(), 0u) << "complete A should produce an epoch";
  PreparedRelease first = mustPrepare(*tail, a.epoch.ID(), "prepare after A complete: ");
  if (releaseCount(first) != 1) {
    ADD_FAILURE() << "safe prefix with only A complete want 1 event (A1), got " << releaseCount(first);
  }

  CompleteFragmentResult b = tail->CompleteFragment("ch", "call-B");
  ASSERT_FALSE(b.error) << "complete B: " << b.error.Message();
  if (!b.completed) ADD_FAILURE() << "complete B should return true";
  if (!(b.signal == "trigger")) ADD_FAILURE() << "complete B signal want trigger, got " << b.signal.String();
  ASSERT_NE(b.epoch.ID(), 0u) << "complete B should produce an epoch";
  PreparedRelease both = mustPrepare(*tail, b.epoch.ID(), "prepare after both complete: ");
  if (releaseCount(both) != 4) ADD_FAILURE() << "all complete want 4 events, got " << releaseCount(both);

  if (!tail->PrepareRelease(a.epoch.ID()).error) ADD_FAILURE() << "prepareRelease for consumed epoch should fail";
}

void TestEvidenceTailAccumulatesAndBoundsFragmentByToolCall() {
  const std::vector<EventKind> tool = toolKinds;
  // Fragment gate with a per-call buffer of 50 runes, shared by the first subcase.
  auto tail =
      chainTail(Must(NewFilterHoldRequirementFragmentGateWithMaxBuffer("ch", tool, EventKind::kToolCallFragment, 50),
                     "build requirement: "));
  // Three fragments of one call accumulate under the same id and are released together once it
  // completes.
  Subcase("sameIdMultipleFragmentsAccumulate", [&] {
    for (int n = 0; n < 3; ++n) {
      const std::string args = internal::StrCat("{\"n\":", n, "}");
      auto [ev, err] = NewToolCallFragmentEvent("ch", "call-same", "func", args, now);
      ASSERT_FALSE(err) << "build fragment " << n << ": " << err.Message();
      AppendResult r = tail->Append(ev);
      ASSERT_FALSE(r.error) << "append fragment " << n << ": " << r.error.Message();
    }
    CompleteFragmentResult c = tail->CompleteFragment("ch", "call-same");
    ASSERT_FALSE(c.error) << "complete: " << c.error.Message();
    if (!c.completed) ADD_FAILURE() << "complete should return true";
    ASSERT_NE(c.epoch.ID(), 0u) << "complete should produce an epoch";
    PreparedRelease p = mustPrepare(*tail, c.epoch.ID(), "prepare: ");
    if (releaseCount(p) != 3) ADD_FAILURE() << "releaseEvents want 3, got " << releaseCount(p);
  });
  // Buffer 10 with 4-rune fragments. The third fragment would make 12 runes, so from then on
  // appends signal overflow; mustAppend still passes because overflow is not an Append error. The
  // call's counted runes must never pass 10.
  Subcase("perIdOverflowNoRelease", [&] {
    auto req2 = Must(NewFilterHoldRequirementFragmentGateWithMaxBuffer("ch2", tool, EventKind::kToolCallFragment, 10),
                     "build req2: ");
    auto tail2 = chainTail(
        req2,
        {.bind = "build bind2: ", .plan = "build plan2: ", .tail = "build tail2: ", .filterID = "f2", .blocks = true});
    AppendResult last;
    for (int i = 0; i < 6; ++i) {
      auto ev = Must(NewToolCallFragmentEvent("ch2", "call-big", "func", "abcd", now), "build fragment: ");
      last = mustAppend(*tail2, ev, "append fragment: ");
    }
    if (!(last.signal == "overflow"))
      ADD_FAILURE() << "sixth fragment signal want overflow, got " << last.signal.String();
    if (auto* st = channelOf(*tail2, "ch2")) {
      if (auto it = st->fragmentState.find("call-big"); it != st->fragmentState.end() && it->second.runes > 10) {
        ADD_FAILURE() << "fragment runes " << it->second.runes << " exceeds per-ID bound 10";
      }
    }
  });
}

void TestEvidencePlanComposesMixedRequirementsDeterministically() {
  // Factories for the requirements merged below. Each goes through Must, so a construction failure
  // names its step.
  const auto rolling = [](int64_t evidence, int64_t buffer, const char* text) {
    return Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textReasoningKinds, evidence, buffer), text);
  };
  const auto fragment = [] {
    return Must(NewFilterHoldRequirementFragmentGate("ch", toolKinds, EventKind::kToolCallFragment),
                "build fragment: ");
  };
  const auto terminal = [](const EventKind& trigger, const char* text) {
    return Must(NewFilterHoldRequirementTerminalGate("ch", textReasoningKinds, trigger), text);
  };
  const auto plan2 = [](const FilterHoldRequirement& a, const FilterHoldRequirement& b) {
    auto b1 = Must(NewFilterHoldBinding("f1", a, true), "build binding 1: ");
    auto b2 = Must(NewFilterHoldBinding("f2", b, true), "build binding 2: ");
    return NewEvidencePlan({b1, b2});
  };
  // Checks that fragment_gate wins the merge and that the buffer is the smaller bound. The rolling
  // requirement asks for 5000, so the expected 4096 is the fragment gate's own default. The kinds
  // flag lets a caller skip the blocking-kinds count.
  const auto checkFragmentWins = [&](const FilterHoldRequirement& a, const FilterHoldRequirement& b, bool kinds) {
    auto plan = Must(plan2(a, b), "NewEvidencePlan: ");
    auto req = plan.BlockingRequirement("ch").value;
    if (!(req.Mode() == "fragment_gate")) {
      ADD_FAILURE() << "strongest mode want fragment_gate, got " << req.Mode().String();
    }
    if (req.MaxBufferRunes() != 4096) ADD_FAILURE() << "min hard bound want 4096, got " << req.MaxBufferRunes();
    if (kinds && plan.BlockingKinds("ch").size() != 3) {
      ADD_FAILURE() << "blocking kinds want 3, got " << plan.BlockingKinds("ch").size();
    }
  };
  // Both orders must give the same merged mode and buffer. The kinds count is checked only in the
  // first order.
  Subcase("rollingThenFragment", [&] { checkFragmentWins(rolling(300, 5000, "build rolling: "), fragment(), true); });
  Subcase("fragmentThenRolling", [&] { checkFragmentWins(fragment(), rolling(300, 5000, "build rolling: "), false); });
  // A fragment gate triggered by kToolCallFragment and a terminal gate triggered by kTerminal are
  // refused as a pair on one channel.
  Subcase("terminalWithFragmentTriggerConflict", [&] {
    if (!plan2(fragment(), terminal(EventKind::kTerminal, "build terminal: ")).error) {
      ADD_FAILURE() << "incompatible same-mode triggers should be rejected for cross-mode merge";
    }
  });
  Subcase("twoTerminalTriggersIncompatible", [&] {
    if (!plan2(terminal(EventKind::kTerminal, "build terminal 1: "),
               terminal(EventKind::kProviderError, "build terminal 2: "))
             .error) {
      ADD_FAILURE() << "different terminal triggers must be rejected";
    }
  });
  // Equal triggers merge. The default terminal-gate bound and 8192 give 4096, the smaller of the
  // two.
  Subcase("sameTerminalTriggerAccepted", [&] {
    auto wide =
        Must(NewFilterHoldRequirementTerminalGateWithMaxBuffer("ch", textReasoningKinds, EventKind::kTerminal, 8192),
             "build terminal 2: ");
    auto plan = Must(plan2(terminal(EventKind::kTerminal, "build terminal 1: "), wide), "NewEvidencePlan: ");
    auto req = plan.BlockingRequirement("ch").value;
    if (req.MaxBufferRunes() != 4096) ADD_FAILURE() << "min hard bound want 4096, got " << req.MaxBufferRunes();
  });
  // The threshold takes the larger value and the buffer the smaller. The result, 400 and 2000,
  // still keeps buffer >= threshold, unlike incompatibleBoundsRejected.
  Subcase("rollingMixedMinMaxBound", [&] {
    auto plan = Must(plan2(rolling(200, 3000, "build rolling 1: "), rolling(400, 2000, "build rolling 2: ")),
                     "NewEvidencePlan: ");
    auto req = plan.BlockingRequirement("ch").value;
    if (req.EvidenceRunes() != 400) {
      ADD_FAILURE() << "evidenceRunes want max(200,400)=400, got " << req.EvidenceRunes();
    }
    if (req.MaxBufferRunes() != 2000) {
      ADD_FAILURE() << "maxBufferRunes want min(3000,2000)=2000, got " << req.MaxBufferRunes();
    }
  });
}

void TestEvidenceTailSeparatesBlockingAndObserveSubscriptions() {
  const std::vector<EventKind> text = textReasoningKinds;
  const std::vector<EventKind> tool = toolKinds;
  // Combines an observe-only rolling binding over text and reasoning with a blocking fragment gate
  // over tool calls. A reasoning delta is subscribed only for observation, so it signals none and
  // creates no channel state. Only blocking kinds enter pending.
  Subcase("observeOnlyEventDoesNotCreatePending", [&] {
    auto rolling = Must(NewFilterHoldRequirementRolling("ch", text, 5), "build rolling: ");
    auto fragment =
        Must(NewFilterHoldRequirementFragmentGateWithMaxBuffer("ch", tool, EventKind::kToolCallFragment, 4096),
             "build fragment: ");
    auto b1 = Must(NewFilterHoldBinding("f1", rolling, false), "build binding 1: ");
    auto b2 = Must(NewFilterHoldBinding("f2", fragment, true), "build binding 2: ");
    auto plan = Must(NewEvidencePlan({b1, b2}), "NewEvidencePlan: ");
    auto tail = Must(NewEvidenceTail(plan), "NewEvidenceTail: ");
    NormalizedEvent ev = Must(NewReasoningDeltaEvent("ch", "hello", now), "build event: ");
    AppendResult r = mustAppend(*tail, ev, "append observe: ");
    if (!(r.signal == "none")) ADD_FAILURE() << "observe-only signal want none, got " << r.signal.String();
    if (channelOf(*tail, "ch") != nullptr) ADD_FAILURE() << "observe-only event must not create channel state";
  });
  // With the rolling binding blocking, the 5-rune text delta does enter pending.
  Subcase("blockingEventContributesToPending", [&] {
    auto rolling = Must(NewFilterHoldRequirementRolling("ch", text, 5), "build rolling: ");
    auto tail =
        chainTail(rolling, {.bind = "build binding: ", .plan = "NewEvidencePlan: ", .tail = "NewEvidenceTail: "});
    (void)mustAppend(*tail, textEvent("ch", "hello"), "append blocking: ");
    auto& st = mustChannel(*tail, "ch", "blocking event must create channel state");
    if (st.pendingRunes != 5) ADD_FAILURE() << "pendingRunes want 5, got " << st.pendingRunes;
  });
}

void TestEvidenceTailBindsOnlyReadyEpochSnapshots() {
  const std::vector<EventKind> kinds{EventKind::kTextDelta};
  // Shared prefixes for the chains of all four subcases; filterID and blocks keep their defaults.
  const ChainTexts texts{.bind = "build bind: ", .plan = "plan: ", .tail = "tail: "};
  // 10 runes against a threshold of 100 must leave no epoch record at all.
  Subcase("subThresholdEpochNoRelease", [&] {
    auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", kinds, 100), "build req: "), texts);
    (void)appendText(*tail, "ch", repeatRune('a', 10));
    for (const auto& [id, rec] : state(*tail).epochs)
      ADD_FAILURE() << "unexpected epoch " << rec.epochID << " for sub-threshold";
  });
  // A 5-rune reasoning delta would pass the threshold of 3, but only text is subscribed, so no
  // state appears.
  Subcase("unsubscribedEpochNoRelease", [&] {
    auto tail = chainTail(Must(NewFilterHoldRequirementRolling("ch", kinds, 3), "build req: "), texts);
    AppendResult r = tail->Append(NewReasoningDeltaEvent("ch", "unsub", now).value);
    if (!(r.signal == "none")) ADD_FAILURE() << "unsubscribed signal want none, got " << r.signal.String();
    if (auto* st = channelOf(*tail, "ch")) {
      ADD_FAILURE() << "unsubscribed event must not create channel state, got pendingRunes=" << st->pendingRunes;
    }
  });
  // A zero confirmation leaves the epoch preparable again. Re-preparing returns the same 3 events
  // even though a fourth was appended in between.
  Subcase("postSnapshotAppendExcluded", [&] {
    auto tail =
        chainTail(Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", kinds, 30, 4096), "build req: "), texts);
    for (int i = 0; i < 3; ++i) (void)appendText(*tail, "ch", repeatRune('a', 10));
    const uint64_t epoch = newestEpoch(*tail);
    PreparedRelease first = mustPrepare(*tail, epoch, "prepare: ");
    ASSERT_EQ(releaseCount(first), 3) << "snapshot want 3 events, got " << releaseCount(first);
    (void)confirm(*tail, first, 0);
    (void)appendText(*tail, "ch", repeatRune('z', 10));
    PreparedRelease again = mustPrepare(*tail, epoch, "re-prepare: ");
    if (releaseCount(again) != 3) ADD_FAILURE() << "re-prepared snapshot want 3, got " << releaseCount(again);
  });
  // Threshold 3, buffer 10. The ten appends that fit create epochs from the third one on. The
  // eleventh overflows and must not add a record.
  Subcase("overflowEpochCannotPrepare", [&] {
    auto tail = chainTail(Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", kinds, 3, 10), "build req: "), texts);
    for (int i = 0; i < 10; ++i) (void)appendText(*tail, "ch", "x");
    const size_t before = state(*tail).epochs.size();
    AppendResult r = appendText(*tail, "ch", "x");
    if (!(r.signal == "overflow")) ADD_FAILURE() << "signal want overflow, got " << r.signal.String();
    const size_t after = state(*tail).epochs.size();
    if (before != after) {
      ADD_FAILURE() << "overflow must not create epoch record, before=" << before << " after=" << after;
    }
  });
}

// ---------------------------------------------------------------------------
// Second half: snapshots, fragments, look-behind, lifecycle, gates

void TestEvidenceTailRepreparesOnlyUnconfirmedSnapshotSuffix() {
  // Builds a threshold-30 tail whose events are "ev-<i>-pad-" followed by 8 pad runes, 17 runes
  // each for a one-digit i. The second append reaches 34 and triggers, and each later one triggers
  // again, so the newest epoch holds every event appended. 4096 is never reached here, so only
  // none or threshold are expected.
  const auto setup = [](char32_t pad, int events) {
    auto req = Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textKinds, 30, 4096), "build req: ");
    auto tail = tailOf(Must(NewFilterHoldBinding("f", req, true), "build bind: "));
    for (int i = 0; i < events; ++i) {
      auto [ev, err] = NewTextDeltaEvent("ch", internal::StrCat("ev-", i, "-pad-", repeatRune(pad, 8)), now);
      if (err) Fatal(internal::StrCat("new text delta event ", i, ": ", err.Message()));
      AppendResult r = tail->Append(ev);
      if (r.error) Fatal(internal::StrCat("append text event ", i, ": ", r.error.Message()));
      if (!(r.signal == "none") && !(r.signal == "threshold")) {
        ADD_FAILURE() << "append text event " << i << " signal want none or threshold, got " << r.signal.String();
      }
    }
    return tail;
  };
  // Checks that release event i carries the text of appended event i+offset. A suffix taken after
  // k confirmed events must therefore begin with ev-k.
  const auto expectTexts = [](const PreparedRelease& p, int offset, char32_t pad, const char* report) {
    std::vector<ReleaseEvent> events = p.ReleaseEvents();
    for (size_t i = 0; i < events.size(); ++i) {
      auto text = Must(events[i].AsTextDelta(), internal::StrCat("as text delta ", i, ": "));
      const std::string want = internal::StrCat("ev-", static_cast<int64_t>(i) + offset, "-pad-", repeatRune(pad, 8));
      if (text != want) {
        ADD_FAILURE() << "re-prepared[" << i << "] " << report << internal::Quote(want) << ", got "
                      << internal::Quote(text);
      }
    }
  };
  // After a zero confirmation, re-preparing returns the full 3-event snapshot in its original
  // order.
  Subcase("zeroConfirmReprepareReturnsFull", [&] {
    auto tail = setup('b', 3);
    const uint64_t epoch = newestEpoch(*tail);
    PreparedRelease first = mustPrepare(*tail, epoch, "prepare release: ");
    mustConfirm(*tail, first, 0, "zero confirm: ");
    PreparedRelease again = mustPrepare(*tail, epoch, "re-prepare after zero confirm: ");
    if (releaseCount(again) != 3) ADD_FAILURE() << "re-prepared want 3 events, got " << releaseCount(again);
    expectTexts(again, 0, 'b', "text want ");
  });
  // Confirming 2 of 4 and re-preparing yields the suffix ev-2, ev-3. Confirming those 2 finishes
  // the epoch: its record reads consumed with confirmedCount 2 + 2 = 4, and the cursor is 4.
  Subcase("partialConfirmReprepareReturnsSuffix", [&] {
    auto tail = setup('x', 4);
    const uint64_t epoch = newestEpoch(*tail);
    PreparedRelease first = mustPrepare(*tail, epoch, "prepare release: ");
    ASSERT_EQ(releaseCount(first), 4) << "initial snapshot want 4, got " << releaseCount(first);
    mustConfirm(*tail, first, 2, "partial confirm 2: ");
    PreparedRelease again = mustPrepare(*tail, epoch, "re-prepare after partial: ");
    if (releaseCount(again) != 2) ADD_FAILURE() << "re-prepared suffix want 2, got " << releaseCount(again);
    expectTexts(again, 2, 'x', "text want ");
    mustConfirm(*tail, again, 2, "second full confirm on re-prepared suffix: ");
    auto& epochs = state(*tail).epochs;
    auto it = epochs.find(epoch);
    ASSERT_NE(it, epochs.end()) << "epoch must exist after second confirm";
    if (!it->second.consumed) ADD_FAILURE() << "epoch must be consumed after full second confirm";
    if (it->second.confirmedCount != 4) ADD_FAILURE() << "confirmedCount want 4, got " << it->second.confirmedCount;
    if (tail->CommittedCursor("ch") != 4)
      ADD_FAILURE() << "committedCursor want 4, got " << tail->CommittedCursor("ch");
    // "extra-99" is 8 runes, under the threshold of 30. It signals none and is the only pending
    // event once the epoch is fully confirmed.
    NormalizedEvent extra =
        Must(NewTextDeltaEvent("ch", internal::StrCat("extra-", 99), now), "new extra text delta: ");
    AppendResult r = mustAppend(*tail, extra, "append extra: ");
    if (!(r.signal == "none")) ADD_FAILURE() << "append extra signal want none, got " << r.signal.String();
    auto& st = mustChannel(*tail, "ch");
    if (pendingCount(st) != 1) ADD_FAILURE() << "post-append pending want 1, got " << pendingCount(st);
    if (!st.pendingEntries.empty() && !(st.pendingEntries.front().event.Kind() == EventKind::kTextDelta)) {
      ADD_FAILURE() << "post-append entry must be text delta";
    }
  });
  // The extra event is 13 + 8 = 21 runes, bringing pending to 51 + 21 = 72, so it may trigger a
  // new epoch. Re-preparing the old epoch still returns only its 3 snapshot events.
  Subcase("postPrepareAppendExcludedFromReprepare", [&] {
    auto tail = setup('c', 3);
    const uint64_t epoch = newestEpoch(*tail);
    PreparedRelease first = mustPrepare(*tail, epoch, "prepare release: ");
    mustConfirm(*tail, first, 0, "zero confirm: ");
    NormalizedEvent extra =
        Must(NewTextDeltaEvent("ch", internal::StrCat("extra-", 99, "-pad-", repeatRune('d', 8)), now),
             "new extra text delta: ");
    AppendResult r = mustAppend(*tail, extra, "append extra: ");
    if (!(r.signal == "none") && !(r.signal == "threshold")) {
      ADD_FAILURE() << "append extra signal want none or threshold, got " << r.signal.String();
    }
    PreparedRelease again = mustPrepare(*tail, epoch, "re-prepare: ");
    if (releaseCount(again) != 3) {
      ADD_FAILURE() << "re-prepared want 3 (post-append excluded), got " << releaseCount(again);
    }
    expectTexts(again, 0, 'c', "want ");
    for (const ReleaseEvent& e : again.ReleaseEvents()) {
      auto text = Must(e.AsTextDelta(), "as text delta extra check: ");
      if (text.find("extra-") != std::string::npos) {
        ADD_FAILURE() << "extra payload must not appear in re-prepared result, got " << internal::Quote(text);
      }
    }
  });
}

void TestEvidenceTailFragmentCompletionCreatesSafePrefixEpoch() {
  // One fragment-gate tail serves all three subcases; each fragment appended here has its own
  // tool-call id.
  auto req = Must(NewFilterHoldRequirementFragmentGate("ch", toolKinds, EventKind::kToolCallFragment), "build req: ");
  auto tail = tailOf(Must(NewFilterHoldBinding("f", req, true), "build bind: "));
  // a1, b1 and a2 are three separate calls. Completing a1 releases [a1]. Completing b1 releases
  // [a1, b1], because the unconfirmed a1 is still at the front and a2 is open. Completing a2
  // releases all 3. The first epoch is refused afterwards.
  Subcase("interleavedABCompletion", [&] {
    struct Frag {
      const char* id;
      const char* args;
      const char* label;
    };
    for (const Frag& f :
         {Frag{"a1", "{\"x\":1}", "A1"}, Frag{"b1", "{\"y\":2}", "B1"}, Frag{"a2", "{\"x\":3}", "A2"}}) {
      auto ev = Must(NewToolCallFragmentEvent("ch", f.id, "fn", f.args, now),
                     internal::StrCat("new ", f.label, " fragment: "));
      (void)mustAppend(*tail, ev, internal::StrCat("append ", f.label, ": "));
    }
    CompleteFragmentResult a = tail->CompleteFragment("ch", "a1");
    ASSERT_FALSE(a.error) << "complete A: " << a.error.Message();
    if (!a.completed) ADD_FAILURE() << "complete A should return true";
    if (!(a.signal == "trigger")) ADD_FAILURE() << "signal want trigger, got " << a.signal.String();
    ASSERT_NE(a.epoch.ID(), 0u) << "complete A should produce an epoch";
    PreparedRelease pa = mustPrepare(*tail, a.epoch.ID(), "prepare A release: ");
    if (releaseCount(pa) != 1) ADD_FAILURE() << "A safe prefix want 1 event, got " << releaseCount(pa);

    CompleteFragmentResult b = tail->CompleteFragment("ch", "b1");
    ASSERT_FALSE(b.error) << "complete B: " << b.error.Message();
    if (!b.completed) ADD_FAILURE() << "complete B should return true";
    if (!(b.signal == "trigger")) ADD_FAILURE() << "signal want trigger, got " << b.signal.String();
    PreparedRelease pb = mustPrepare(*tail, b.epoch.ID(), "prepare B release: ");
    if (releaseCount(pb) != 2) {
      ADD_FAILURE() << "AB safe prefix (a2 incomplete) want 2 events, got " << releaseCount(pb);
    }

    CompleteFragmentResult a2 = tail->CompleteFragment("ch", "a2");
    ASSERT_FALSE(a2.error) << "complete A2: " << a2.error.Message();
    if (!a2.completed) ADD_FAILURE() << "complete A2 should return true";
    PreparedRelease p3 = mustPrepare(*tail, a2.epoch.ID(), "prepare A2 release: ");
    if (releaseCount(p3) != 3) ADD_FAILURE() << "all complete want 3 events, got " << releaseCount(p3);

    if (!tail->PrepareRelease(a.epoch.ID()).error) ADD_FAILURE() << "re-prepare invalidated epoch should fail";
  });
  // Appended behind the unconfirmed fragments above. The second completion of dup returns false, a
  // zero epoch and signal none.
  Subcase("duplicateCompletionReturnsZero", [&] {
    auto ev = Must(NewToolCallFragmentEvent("ch", "dup", "fn", "{}", now), "new dup fragment: ");
    (void)mustAppend(*tail, ev, "append dup: ");
    CompleteFragmentResult first = tail->CompleteFragment("ch", "dup");
    ASSERT_FALSE(first.error) << "complete dup: " << first.error.Message();
    ASSERT_TRUE(first.completed && first.epoch.ID() != 0) << "first complete should succeed";
    CompleteFragmentResult again = tail->CompleteFragment("ch", "dup");
    ASSERT_FALSE(again.error) << "duplicate complete: " << again.error.Message();
    if (again.completed) ADD_FAILURE() << "duplicate complete should return false";
    if (again.epoch.ID() != 0) ADD_FAILURE() << "duplicate complete should return zero epoch";
    if (!(again.signal == "none"))
      ADD_FAILURE() << "duplicate complete signal want none, got " << again.signal.String();
  });
  // An id never appended behaves like a repeated completion: no error, false, a zero epoch and
  // none.
  Subcase("unknownToolIdReturnsZero", [&] {
    CompleteFragmentResult r = tail->CompleteFragment("ch", "nonexistent");
    ASSERT_FALSE(r.error) << "complete nonexistent: " << r.error.Message();
    if (r.completed) ADD_FAILURE() << "unknown ID should return false";
    if (r.epoch.ID() != 0) ADD_FAILURE() << "unknown ID should return zero epoch";
    if (!(r.signal == "none")) ADD_FAILURE() << "unknown ID signal want none, got " << r.signal.String();
  });
}

void TestEvidenceTailFragmentBoundNeverCreatesReleaseEpoch() {
  // Fragment gate with a per-call buffer of 10 runes; each subcase builds its own tail.
  const auto setup = [] {
    auto req =
        Must(NewFilterHoldRequirementFragmentGateWithMaxBuffer("ch", toolKinds, EventKind::kToolCallFragment, 10),
             "build req: ");
    return tailOf(Must(NewFilterHoldBinding("f", req, true), "build bind: "));
  };
  // Two 5-rune fragments fill the call to exactly 10, which is still allowed, and completion
  // releases both.
  Subcase("exactBoundNoRelease", [&] {
    auto tail = setup();
    for (int i = 0; i < 2; ++i) (void)appendFragment(*tail, "ch", "id", "fn", "aaaaa");
    CompleteFragmentResult c = tail->CompleteFragment("ch", "id");
    ASSERT_TRUE(c.completed) << "complete at exact bound should return true";
    PreparedRelease p = mustPrepare(*tail, c.epoch.ID(), "prepare at exact bound: ");
    if (releaseCount(p) != 2) ADD_FAILURE() << "release want 2 events, got " << releaseCount(p);
  });
  // Two 4-rune fragments give 8; the third would give 12, so it signals overflow and is not added.
  // No completion happens, so any epoch record present must be invalidated; an empty record map
  // also passes.
  Subcase("limitPlusOneNeverCreatesEpoch", [&] {
    auto tail = setup();
    for (int i = 0; i < 2; ++i) (void)appendFragment(*tail, "ch", "id", "fn", "abcd");
    AppendResult r = appendFragment(*tail, "ch", "id", "fn", "abcd");
    if (!(r.signal == "overflow")) ADD_FAILURE() << "signal want overflow, got " << r.signal.String();
    auto& st = mustChannel(*tail, "ch", "channel state missing");
    if (pendingCount(st) != 2) ADD_FAILURE() << "pendingEntries want 2 (overflow rejected), got " << pendingCount(st);
    auto it = st.fragmentState.find("id");
    ASSERT_NE(it, st.fragmentState.end()) << "fragment state missing";
    if (it->second.runes != 8) ADD_FAILURE() << "fragment runes want 8, got " << it->second.runes;
    for (const auto& [id, rec] : state(*tail).epochs) {
      if (!rec.invalidated) ADD_FAILURE() << "overflow must not create non-invalidated epoch, got ID=" << rec.epochID;
    }
  });
}

void TestEvidenceTailBoundsAndCopiesEffectiveLookBehind() {
  // Builds a rolling tail with buffer 4096, appends, prepares the newest epoch and confirms
  // `confirmed` events, without checking any of these results.
  const auto setup = [](int64_t evidence, const std::string& text, int appends, int64_t confirmed) {
    auto req = Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textKinds, evidence, 4096), "build req: ");
    auto tail = tailOf(Must(NewFilterHoldBinding("f", req, true), "build bind: "));
    for (int i = 0; i < appends; ++i) (void)appendText(*tail, "ch", text);
    auto p = tail->PrepareRelease(newestEpoch(*tail));
    (void)confirm(*tail, p.value, confirmed);
    return tail;
  };
  // Threshold 10 with 5-rune events: the third append leaves an epoch of 3 events, 15 runes. After
  // all are confirmed, EffectiveLookBehind returns at most 10 runes, so it is cut to the evidence
  // threshold rather than the buffer.
  Subcase("effectiveEvidenceRuneBound", [&] {
    auto tail = setup(10, repeatRune('a', 5), 3, 3);
    std::vector<NormalizedEvent> lb = tail->EffectiveLookBehind("ch");
    const int64_t total = lookBehindRunes(lb);
    if (total > 10) ADD_FAILURE() << "lookBehind runes " << total << " exceeds effectiveEvidenceRunes 10";
    if (lb.empty()) ADD_FAILURE() << "lookBehind must not be empty";
  });
  // Look-behind is returned as a copy. Overwriting its first event with a default NormalizedEvent
  // must not change the next query.
  Subcase("callerMutationIsolation", [&] {
    auto tail = setup(5, "x", 5, 5);
    std::vector<NormalizedEvent> lb = tail->EffectiveLookBehind("ch");
    ASSERT_FALSE(lb.empty()) << "lookBehind is empty";
    const std::vector<NormalizedEvent> copy = lb;
    lb[0] = NormalizedEvent();
    std::vector<NormalizedEvent> again = tail->EffectiveLookBehind("ch");
    if (again.size() != copy.size()) {
      ADD_FAILURE() << "lookBehind length changed: got " << again.size() << ", want " << copy.size();
    }
    for (size_t i = 0; i < std::min(again.size(), copy.size()); ++i) {
      if (!(again[i].Kind() == copy[i].Kind())) {
        ADD_FAILURE() << "lookBehind[" << i << "] mutated: got " << internal::Quote(again[i].Kind().String())
                      << ", want " << internal::Quote(copy[i].Kind().String());
      }
    }
  });
  // Threshold 5 with one-rune events. After five appends and a confirmation of 2, cursor and
  // look-behind are both 2 before the reset and gone afterwards.
  Subcase("replaceClearsLookBehindAndCursor", [&] {
    auto tail = setup(5, "x", 5, 2);
    ASSERT_EQ(tail->CommittedCursor("ch"), 2) << "cursor before replace want 2, got " << tail->CommittedCursor("ch");
    ASSERT_EQ(tail->EffectiveLookBehind("ch").size(), 2u)
        << "lookBehind before replace want 2, got " << tail->EffectiveLookBehind("ch").size();
    tail->ResetForReplace();
    if (tail->CommittedCursor("ch") != 0)
      ADD_FAILURE() << "cursor after replace want 0, got " << tail->CommittedCursor("ch");
    if (channelOf(*tail, "ch") != nullptr || !tail->EffectiveLookBehind("ch").empty()) {
      ADD_FAILURE() << "lookBehind after replace want nil, got " << tail->EffectiveLookBehind("ch").size() << " events";
    }
  });
  // Confirming 1 and then continuing keeps cursor 1 and that one look-behind event.
  Subcase("continuationPreservesCursorAndLookBehind", [&] {
    auto tail = setup(5, "x", 5, 1);
    tail->PrepareContinuation();
    if (tail->CommittedCursor("ch") != 1) {
      ADD_FAILURE() << "cursor after continuation want 1, got " << tail->CommittedCursor("ch");
    }
    if (tail->EffectiveLookBehind("ch").size() != 1) {
      ADD_FAILURE() << "lookBehind after continuation want 1, got " << tail->EffectiveLookBehind("ch").size();
    }
  });
}

void TestEvidenceTailRejectsInvalidReleaseLifecycle() {
  // An epoch id that was never issued is refused.
  Subcase("unknownEpochRejected", [&] {
    auto req = Must(NewFilterHoldRequirementRolling("ch", textKinds, 5), "build req: ");
    auto tail = tailOf(mustBind(req));
    if (!tail->PrepareRelease(99999).error) ADD_FAILURE() << "unknown epoch must be rejected";
  });
  // One row per misuse. setup puts the tail into the state under test after the prepare, and
  // refused returns true when the tail turns down the call that follows.
  struct Misuse {
    const char* name;
    const char* prepareText;
    std::function<void(EvidenceTail&, const PreparedRelease&)> setup;
    std::function<bool(EvidenceTail&, uint64_t, const PreparedRelease&)> refused;
    const char* report;
  };
  // True when re-preparing the same epoch is refused.
  const auto reprepare = [](EvidenceTail& t, uint64_t epoch, const PreparedRelease&) {
    return static_cast<bool>(t.PrepareRelease(epoch).error);
  };
  // Builds a predicate that confirms n events with the prepared token and reports whether the tail
  // refused.
  const auto confirmN = [](int64_t n) {
    return [n](EvidenceTail& t, uint64_t, const PreparedRelease& p) { return static_cast<bool>(confirm(t, p, n)); };
  };
  const auto nothing = [](EvidenceTail&, const PreparedRelease&) {};
  // buildThresholdTail leaves an epoch of 3 events, so confirming 3 consumes it and 99
  // over-confirms. The invalidated and continuation rows run identical steps.
  const std::vector<Misuse> misuses = {
      {"consumedEpochRejected",
       "prepare: ", [](EvidenceTail& t, const PreparedRelease& p) { mustConfirm(t, p, 3, "confirm: "); }, reprepare,
       "consumed epoch must be rejected on re-prepare"},
      {"invalidatedEpochRejected",
       "prepare: ", [](EvidenceTail& t, const PreparedRelease&) { t.PrepareContinuation(); }, confirmN(1),
       "invalidated token must be rejected"},
      {"duplicatePrepareRejected", "prepare 1: ", nothing, reprepare, "duplicate prepare must be rejected"},
      {"overConfirmationRejected", "prepare: ", nothing, confirmN(99), "over-confirmation must be rejected"},
      {"staleTokenAfterResetRejected",
       "prepare: ", [](EvidenceTail& t, const PreparedRelease&) { t.ResetForReplace(); }, confirmN(1),
       "stale token after reset must be rejected"},
      {"staleTokenAfterTerminalDiscardRejected",
       "prepare: ", [](EvidenceTail& t, const PreparedRelease&) { t.DiscardPendingForTerminal(); }, confirmN(1),
       "stale token after terminal discard must be rejected"},
      {"staleTokenAfterContinuationRejected",
       "prepare: ", [](EvidenceTail& t, const PreparedRelease&) { t.PrepareContinuation(); }, confirmN(1),
       "stale token after continuation must be rejected"},
  };
  // Each row gets a fresh threshold-5 tail and its newest epoch.
  for (const Misuse& m : misuses) {
    Subcase(m.name, [&] {
      auto tail = buildThresholdTail(textKinds, 5);
      const uint64_t epoch = findLatestEpoch(*tail);
      PreparedRelease p = mustPrepare(*tail, epoch, m.prepareText);
      m.setup(*tail, p);
      if (!m.refused(*tail, epoch, p)) ADD_FAILURE() << m.report;
    });
  }
  // Re-preparing after a zero confirmation issues a new token. The first token is then stale and
  // refused, even for zero events.
  Subcase("snapshotMismatchRejectsConfirm", [&] {
    auto req = Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch", textKinds, 30, 4096), "build req: ");
    auto tail = tailOf(mustBind(req));
    for (int i = 0; i < 3; ++i) (void)appendText(*tail, "ch", repeatRune('a', 10));
    const uint64_t epoch = findLatestEpoch(*tail);
    PreparedRelease first = mustPrepare(*tail, epoch, "prepare: ");
    (void)confirm(*tail, first, 0);
    (void)appendText(*tail, "ch", repeatRune('z', 10));
    (void)mustPrepare(*tail, epoch, "re-prepare: ");
    if (!confirm(*tail, first, 0)) ADD_FAILURE() << "confirm with stale token after re-prepare must fail";
  });
}

void TestEvidenceTailRecoveryTransitions() {
  // After the reset the old token is refused, yet the channel works again. Five one-rune appends
  // reach threshold 5 and give an epoch of 5 events, of which 3 are confirmed.
  Subcase("ResetForReplaceInvalidatesAllTokens", [&] {
    auto tail = buildThresholdTail(textKinds, 5);
    PreparedRelease p = mustPrepare(*tail, findLatestEpoch(*tail));
    tail->ResetForReplace();
    if (!confirm(*tail, p, 1)) ADD_FAILURE() << "reset must invalidate token";
    for (int i = 0; i < 5; ++i) (void)appendText(*tail, "ch", "x");
    PreparedRelease again = mustPrepare(*tail, findLatestEpoch(*tail), "new prepare after reset: ");
    mustConfirm(*tail, again, 3, "new confirm after reset: ");
  });
  // Rows for the two transitions that keep look-behind, called through a member-function pointer.
  // The cursor is checked only for the continuation row.
  struct Keeps {
    const char* name;
    const char* text;
    void (EvidenceTail::*transition)();
    const char* tokenReport;
    const char* lookBehindReport;
    bool checkCursor;
  };
  for (const Keeps& k :
       {Keeps{"PrepareContinuationInvalidatesTokensPreservesLookBehind", "y", &EvidenceTail::PrepareContinuation,
              "continuation must invalidate token", "lookBehind want 1 after continuation, got ", true},
        Keeps{"DiscardPendingForTerminalInvalidatesTokensPreservesLookBehind", "z",
              &EvidenceTail::DiscardPendingForTerminal, "terminal discard must invalidate token",
              "lookBehind want 1, got ", false}}) {
    // Three 2-rune events are prepared, one is confirmed into look-behind, and one more is
    // appended. The transition then voids the token, keeps that single look-behind event and
    // clears pending.
    Subcase(k.name, [&] {
      auto tail = buildThresholdTail(textKinds, 5);
      PreparedRelease p = mustPrepare(*tail, findLatestEpoch(*tail));
      (void)confirm(*tail, p, 1);
      (void)appendText(*tail, "ch", k.text);
      ((*tail).*k.transition)();
      if (!confirm(*tail, p, 1)) ADD_FAILURE() << k.tokenReport;
      const size_t lb = tail->EffectiveLookBehind("ch").size();
      if (lb != 1) ADD_FAILURE() << k.lookBehindReport << lb;
      if (k.checkCursor && tail->CommittedCursor("ch") != 1) {
        ADD_FAILURE() << "cursor want 1 after continuation, got " << tail->CommittedCursor("ch");
      }
      auto& st = mustChannel(*tail, "ch");
      if (pendingCount(st) != 0) ADD_FAILURE() << "pending must be cleared, got " << pendingCount(st);
    });
  }
  // Every recovery transition voids an unconfirmed prepared token; the later confirmation returns
  // an error instead of acting on it.
  Subcase("recoveryTransitionsNoPanicOnConfirm", [&] {
    const std::vector<void (EvidenceTail::*)()> transitions = {
        &EvidenceTail::ResetForReplace, &EvidenceTail::PrepareContinuation, &EvidenceTail::DiscardPendingForTerminal};
    for (auto transition : transitions) {
      auto tail = buildThresholdTail(textKinds, 5);
      PreparedRelease p = mustPrepare(*tail, findLatestEpoch(*tail));
      ((*tail).*transition)();
      if (!confirm(*tail, p, 1)) ADD_FAILURE() << "transition must invalidate token";
    }
  });
  // Invalidation clears the record's prepare fields: prepared false, an empty token and
  // snapshotSize 0.
  Subcase("invalidatedEpochHasClearedRecordFields", [&] {
    auto tail = buildThresholdTail(textKinds, 5);
    const uint64_t epoch = findLatestEpoch(*tail);
    (void)mustPrepare(*tail, epoch);
    tail->PrepareContinuation();
    // Records are matched by their epochID field, not by the map key.
    for (const auto& [id, rec] : state(*tail).epochs) {
      if (rec.epochID != epoch) continue;
      if (!rec.invalidated) ADD_FAILURE() << "epoch must be invalidated";
      if (rec.prepared) ADD_FAILURE() << "prepared must be false after invalidation";
      if (!rec.token.empty()) ADD_FAILURE() << "token must be empty after invalidation";
      if (rec.snapshotSize != 0) ADD_FAILURE() << "snapshotSize must be 0 after invalidation, got " << rec.snapshotSize;
    }
  });
}

void TestEvidenceTailFragmentCompletionPreservesOtherChannels() {
  // Puts four blocking channels in one plan and one tail shared by all subcases. Each subcase uses
  // its own channel so the others' events do not mix in.
  auto text = Must(NewFilterHoldRequirementRollingWithMaxBuffer("text", textKinds, 15, 4096), "build text req: ");
  auto tool =
      Must(NewFilterHoldRequirementFragmentGate("tool", toolKinds, EventKind::kToolCallFragment), "build tool req: ");
  auto tool2 =
      Must(NewFilterHoldRequirementFragmentGate("tool2", toolKinds, EventKind::kToolCallFragment), "build tool2 req: ");
  auto interleave = Must(NewFilterHoldRequirementFragmentGate("interleave", toolKinds, EventKind::kToolCallFragment),
                         "build interleave req: ");
  auto plan = Must(NewEvidencePlan({mustBind(text), mustBind(tool), mustBind(tool2), mustBind(interleave)}), "plan: ");
  auto tail = Must(NewEvidenceTail(plan), "tail: ");
  const auto fragment = [&](std::string_view channel, std::string_view id, std::string_view args,
                            std::string_view newText, std::string_view appendTextLabel) {
    auto ev = Must(NewToolCallFragmentEvent(channel, id, "fn", args, now), newText);
    return mustAppend(*tail, ev, appendTextLabel);
  };

  // Threshold 15: "text-0" to "text-2" are 6 runes each, so the third append reaches 18 and
  // triggers. Completing a call on the tool channel between prepare and confirm must not void the
  // text channel's token.
  Subcase("fragmentCompletionDoesNotBreakRollingTokenConfirm", [&] {
    for (int i = 0; i < 3; ++i) {
      auto [ev, err] = NewTextDeltaEvent("text", internal::StrCat("text-", i), now);
      ASSERT_FALSE(err) << "new text delta event " << i << ": " << err.Message();
      AppendResult r = tail->Append(ev);
      ASSERT_FALSE(r.error) << "append text event " << i << ": " << r.error.Message();
    }
    // Filtered to "text" because other channels of the shared tail can hold newer epochs.
    PreparedRelease p = mustPrepare(*tail, newestEpoch(*tail, "text"), "prepare text release: ");
    ASSERT_EQ(releaseCount(p), 3) << "text snapshot want 3 events, got " << releaseCount(p);
    (void)fragment("tool", "a1", "{\"x\":1}", "new tool fragment A1: ", "append tool A1: ");
    (void)fragment("tool", "a1", "{\"x\":2}", "new tool fragment A2: ", "append tool A2: ");
    CompleteFragmentResult c = tail->CompleteFragment("tool", "a1");
    ASSERT_FALSE(c.error) << "complete fragment tool: " << c.error.Message();
    ASSERT_TRUE(c.completed) << "fragment completion should return true";
    mustConfirm(*tail, p, 3, "confirm text release after tool fragment completion: ");
    if (tail->CommittedCursor("text") != 3)
      ADD_FAILURE() << "text cursor want 3, got " << tail->CommittedCursor("text");
    bool toolEpoch = false;
    for (const auto& [id, rec] : state(*tail).epochs) toolEpoch |= rec.channel == "tool" && rec.epochID != 0;
    if (!toolEpoch) ADD_FAILURE() << "tool fragment completion should create an epoch";
  });
  // Completing a second call on the same channel supersedes the earlier epoch. The token prepared
  // before it is refused, even for the 2 events it covered.
  Subcase("sameChannelOldTokenRejected", [&] {
    (void)fragment("tool2", "t1", "\"a\"", "new tool fragment T1: ", "append tool2 T1: ");
    (void)fragment("tool2", "t1", "\"b\"", "new tool fragment T2: ", "append tool2 T2: ");
    CompleteFragmentResult c = tail->CompleteFragment("tool2", "t1");
    ASSERT_FALSE(c.error) << "complete tool2 t1: " << c.error.Message();
    ASSERT_TRUE(c.completed) << "first complete should succeed";
    PreparedRelease old = mustPrepare(*tail, newestEpoch(*tail, "tool2"), "prepare tool2 release: ");
    ASSERT_FALSE(old.Token().empty()) << "prepared token must not be empty";
    (void)fragment("tool2", "t2", "\"c\"", "new tool call fragment: ", "append tool2 fragment: ");
    CompleteFragmentResult c2 = tail->CompleteFragment("tool2", "t2");
    ASSERT_FALSE(c2.error) << "complete fragment tool2 t2: " << c2.error.Message();
    if (!confirm(*tail, old, 2)) ADD_FAILURE() << "old tool token after superseding completion must be rejected";
  });
  // Calls a, b, a are appended as A1 B1 A2. Completing a marks both of its fragments, but B1 still
  // blocks A2, so [A1] is released. After that is confirmed, completing b releases [B1, A2].
  // Confirming 1 and re-preparing the same epoch gives the suffix [A2]. Three single confirmations
  // give cursor 3, and each call's fragment state is dropped once all its fragments are confirmed.
  Subcase("interleavedFragmentABExpandsSafePrefixAfterConfirm", [&] {
    // A lone fragment never triggers; only completion does.
    AppendResult r = fragment("interleave", "a", "\"a1\"", "new A1 fragment: ", "append A1: ");
    if (!(r.signal == "none")) ADD_FAILURE() << "append A1 signal want none, got " << r.signal.String();
    (void)fragment("interleave", "b", "\"b1\"", "new B1 fragment: ", "append B1: ");
    (void)fragment("interleave", "a", "\"a2\"", "new A2 fragment: ", "append A2: ");
    CompleteFragmentResult ca = tail->CompleteFragment("interleave", "a");
    ASSERT_FALSE(ca.error) << "complete A: " << ca.error.Message();
    ASSERT_TRUE(ca.completed) << "complete A should succeed";
    PreparedRelease pa = mustPrepare(*tail, ca.epoch.ID(), "prepare A release: ");
    ASSERT_EQ(releaseCount(pa), 1) << "A safe prefix want 1 event, got " << releaseCount(pa);
    ToolCall a1 = Must(pa.ReleaseEvents()[0].AsToolCallFragment(), "as tool call fragment [0]: ");
    if (a1.ID != "a" || a1.Name != "fn" || a1.Arguments != "\"a1\"") {
      ADD_FAILURE() << "A1 fragment want id=a name=fn args=\"a1\", got id=" << internal::Quote(a1.ID)
                    << " name=" << internal::Quote(a1.Name) << " args=" << internal::Quote(a1.Arguments);
    }
    mustConfirm(*tail, pa, 1, "partial confirm A: ");

    CompleteFragmentResult cb = tail->CompleteFragment("interleave", "b");
    ASSERT_FALSE(cb.error) << "complete B: " << cb.error.Message();
    ASSERT_TRUE(cb.completed) << "complete B should succeed";
    PreparedRelease pb = mustPrepare(*tail, cb.epoch.ID(), "prepare B release: ");
    ASSERT_EQ(releaseCount(pb), 2) << "remaining safe prefix want 2 events [B1,A2], got " << releaseCount(pb);
    const char* wantIDs[] = {"b", "a"};
    const char* wantArgs[] = {"\"b1\"", "\"a2\""};
    std::vector<ReleaseEvent> events = pb.ReleaseEvents();
    for (size_t i = 0; i < 2; ++i) {
      ToolCall call = Must(events[i].AsToolCallFragment(), internal::StrCat("as tool call fragment[", i, "]: "));
      if (call.ID != wantIDs[i]) {
        ADD_FAILURE() << "release[" << i << "] ID want " << internal::Quote(wantIDs[i]) << ", got "
                      << internal::Quote(call.ID);
      }
      if (call.Arguments != wantArgs[i]) {
        ADD_FAILURE() << "release[" << i << "] arguments want " << internal::Quote(wantArgs[i]) << ", got "
                      << internal::Quote(call.Arguments);
      }
    }
    mustConfirm(*tail, pb, 1, "partial confirm 1 of 2: ");
    PreparedRelease suffix = mustPrepare(*tail, cb.epoch.ID(), "re-prepare after partial: ");
    ASSERT_EQ(releaseCount(suffix), 1) << "re-prepared suffix want 1 event [A2], got " << releaseCount(suffix);
    ToolCall a2 = Must(suffix.ReleaseEvents()[0].AsToolCallFragment(), "as tool call fragment suffix: ");
    if (a2.ID != "a" || a2.Arguments != "\"a2\"") {
      ADD_FAILURE() << "suffix event want ID=a args=\"a2\", got ID=" << internal::Quote(a2.ID)
                    << " args=" << internal::Quote(a2.Arguments);
    }
    mustConfirm(*tail, suffix, 1, "confirm remaining suffix: ");

    if (tail->CommittedCursor("interleave") != 3) {
      ADD_FAILURE() << "cursor want 3 (1+1+1), got " << tail->CommittedCursor("interleave");
    }
    auto& st = mustChannel(*tail, "interleave");
    if (st.fragmentState.count("a") != 0) ADD_FAILURE() << "fragmentState[\"a\"] must be removed after A2 confirmed";
    if (st.fragmentState.count("b") != 0) ADD_FAILURE() << "fragmentState[\"b\"] must be removed after B1 confirmed";
    if (pendingCount(st) != 0) ADD_FAILURE() << "pendingEntries want 0, got " << pendingCount(st);
    if (!tail->PrepareRelease(ca.epoch.ID()).error) ADD_FAILURE() << "re-prepare consumed epoch must fail";
  });
}

void TestEvidenceTailTerminalGateConfiguredTrigger() {
  const std::vector<EventKind> gateKinds{EventKind::kTextDelta, EventKind::kReasoningDelta};
  // Terminal gate over text and reasoning data, with the trigger chosen per subcase.
  const auto setup = [&](const EventKind& trigger) {
    return tailOf(mustBind(Must(NewFilterHoldRequirementTerminalGate("ch", gateKinds, trigger), "build req: ")));
  };
  // Three data events, then the terminal event. It signals trigger with a triggered epoch whose
  // snapshot holds only the 3 data events, not the terminal event.
  Subcase("configuredTerminalTriggerExcludesControlEvent", [&] {
    auto tail = setup(EventKind::kTerminal);
    for (int i = 0; i < 3; ++i) (void)appendText(*tail, "ch", internal::StrCat("data-", i));
    AppendResult r = mustAppend(*tail, NewTerminalEvent("ch", now).value, "append terminal: ");
    if (!(r.signal == "trigger")) ADD_FAILURE() << "signal want trigger, got " << r.signal.String();
    ASSERT_NE(r.epoch.ID(), 0u) << "terminal trigger must produce an epoch";
    if (!r.epoch.Triggered()) ADD_FAILURE() << "epoch must be marked triggered";
    PreparedRelease p = mustPrepare(*tail, r.epoch.ID());
    if (releaseCount(p) != 3) ADD_FAILURE() << "snapshot want 3 data events, got " << releaseCount(p);
    mustConfirm(*tail, p, 3, "confirm: ");
    auto& st = mustChannel(*tail, "ch");
    if (pendingCount(st) != 0) ADD_FAILURE() << "pending must be 0 after terminal release, got " << pendingCount(st);
  });
  // Same with kProviderError as the trigger. The event built from the descriptor and cause chain
  // triggers, and no release event has its kind.
  Subcase("configuredProviderErrorTriggerExcludesControlEvent", [&] {
    auto tail = setup(EventKind::kProviderError);
    for (int i = 0; i < 2; ++i) (void)appendText(*tail, "ch", internal::StrCat("data-", i));
    ExternalDescriptor desc = mustDesc("provider_error", "err", "provider_failure", "");
    FailureCauseChain causes = mustCauses("stage", "err", "consumer", "filter", "rule");
    AppendResult r = mustAppend(*tail, NewProviderErrorEvent("ch", desc, causes, now).value, "append provider-error: ");
    if (!(r.signal == "trigger")) ADD_FAILURE() << "signal want trigger, got " << r.signal.String();
    ASSERT_NE(r.epoch.ID(), 0u) << "provider-error trigger must produce an epoch";
    PreparedRelease p = mustPrepare(*tail, r.epoch.ID());
    if (releaseCount(p) != 2) ADD_FAILURE() << "snapshot want 2 data events, got " << releaseCount(p);
    for (const ReleaseEvent& e : p.ReleaseEvents()) {
      if (e.Kind() == EventKind::kProviderError) ADD_FAILURE() << "control event must not appear in release snapshot";
    }
  });
  // A trigger with nothing pending still yields an epoch, but preparing its empty snapshot is
  // refused.
  Subcase("terminalTriggerWithNoPendingData", [&] {
    auto tail = setup(EventKind::kTerminal);
    AppendResult r = mustAppend(*tail, NewTerminalEvent("ch", now).value, "append terminal: ");
    if (!(r.signal == "trigger")) ADD_FAILURE() << "signal want trigger, got " << r.signal.String();
    ASSERT_NE(r.epoch.ID(), 0u) << "terminal trigger must produce epoch even with no data";
    if (!tail->PrepareRelease(r.epoch.ID()).error) ADD_FAILURE() << "empty snapshot should be rejected on prepare";
  });
  // The first batch is released with 2 events confirmed. A second terminal then triggers a new
  // epoch whose snapshot holds only the 2 later events.
  Subcase("subsequentAppendAfterTerminal", [&] {
    auto tail = setup(EventKind::kTerminal);
    for (int i = 0; i < 2; ++i) (void)appendText(*tail, "ch", "data");
    AppendResult first = tail->Append(NewTerminalEvent("ch", now).value);
    auto p1 = tail->PrepareRelease(first.epoch.ID());
    (void)confirm(*tail, p1.value, 2);
    for (int i = 0; i < 2; ++i) (void)appendText(*tail, "ch", internal::StrCat("more-", i));
    AppendResult r = mustAppend(*tail, NewTerminalEvent("ch", now).value, "append second terminal: ");
    if (!(r.signal == "trigger")) ADD_FAILURE() << "second signal want trigger, got " << r.signal.String();
    PreparedRelease p2 = mustPrepare(*tail, r.epoch.ID(), "prepare second: ");
    if (releaseCount(p2) != 2) ADD_FAILURE() << "second snapshot want 2 data events, got " << releaseCount(p2);
  });
}

void TestEvidenceTailPreservesExactKoreanSuffixContent() {
  // Code points `from` to `to` (exclusive) of the generator's walk, so that
  // the expected suffix comes from them and not from the tail's own cut.
  const auto hangulRange = [](int64_t from, int64_t to) {
    // Uses code point 0xAC00 plus i modulo 11172, so indices below 11172 never repeat. The largest
    // row uses 1500, so every rune of a test text differs, and a suffix can only match at its
    // exact offset.
    std::string out;
    for (int64_t i = from; i < to; ++i) out += repeatRune(static_cast<char32_t>(0xAC00 + i % 11172), 1);
    return out;
  };
  // Text of n distinct runes, starting from index 0.
  const std::function<std::string(int64_t)> distinctHangul = [&](int64_t n) { return hangulRange(0, n); };
  // The buffer is set to 2 × runes, so the single event fits and the buffer stays at or above the
  // threshold.
  const std::vector<koreanCase> cases = {
      {"twoRuneBound", 2, 50}, {"twoHundredRuneBound", 200, 500}, {"fiveHundredRuneBound", 500, 1500}};
  for (const koreanCase& c : cases) {
    // One event of `runes` runes reaches the threshold at once. Its release keeps the whole text,
    // while after confirmation the look-behind holds one event cut to the last `bound` runes. For
    // example, the 50-rune row with bound 2 keeps indices 48 and 49.
    Subcase(c.name, [&] {
      auto req =
          Must(NewFilterHoldRequirementRollingWithMaxBuffer("ch-kr", textKinds, c.bound, 2 * c.runes), "build req: ");
      auto tail = tailOf(mustBind(req));
      const std::string text = distinctHangul(c.runes);
      NormalizedEvent ev = Must(NewTextDeltaEvent("ch-kr", text, now), "new Korean text delta: ");
      AppendResult r = mustAppend(*tail, ev, "append Korean event: ");
      if (!(r.signal == "none") && !(r.signal == "threshold")) {
        ADD_FAILURE() << "append Korean signal want none or threshold, got " << r.signal.String();
      }
      PreparedRelease p = mustPrepare(*tail, newestEpoch(*tail), "prepare release: ");
      ASSERT_EQ(releaseCount(p), 1) << "release want 1 event, got " << releaseCount(p);
      const std::string released = Must(p.ReleaseEvents()[0].AsTextDelta(), "as text delta (release): ");
      if (internal::RuneCount(released) != c.runes) {
        ADD_FAILURE() << "release text want " << c.runes << " runes, got " << internal::RuneCount(released);
      }
      mustConfirm(*tail, p, 1, "confirm: ");
      std::vector<NormalizedEvent> lb = tail->EffectiveLookBehind("ch-kr");
      ASSERT_EQ(lb.size(), 1u) << "lookBehind want 1 event, got " << lb.size();
      const std::string kept = Must(lb[0].AsTextDelta(), "as text delta (lookBehind): ");
      if (internal::RuneCount(kept) != c.bound) {
        ADD_FAILURE() << "lookBehind trailing want " << c.bound << " runes, got " << internal::RuneCount(kept);
      }
      if (kept != hangulRange(c.runes - c.bound, c.runes)) {
        ADD_FAILURE() << "lookBehind text want exact suffix of " << c.bound << " chars, got " << internal::Quote(kept);
      }
      if (released != text) {
        ADD_FAILURE() << "release text want exact " << internal::Quote(text) << ", got " << internal::Quote(released);
      }
      // Mutating the returned copy must not reach the tail's look-behind; the requery must still
      // read the kept suffix.
      lb[0] = NormalizedEvent();
      std::vector<NormalizedEvent> again = tail->EffectiveLookBehind("ch-kr");
      ASSERT_EQ(again.size(), 1u) << "requery lookBehind want 1 event, got " << again.size();
      const std::string requery = Must(again[0].AsTextDelta(), "as text delta (requery): ");
      if (requery != kept) {
        ADD_FAILURE() << "defensive copy requery want exact " << internal::Quote(kept) << " after mutation, got "
                      << internal::Quote(requery);
      }
      if (tail->CommittedCursor("ch-kr") != 1) ADD_FAILURE() << "cursor want 1, got " << tail->CommittedCursor("ch-kr");
    });
  }
}

}  // namespace tidelock
