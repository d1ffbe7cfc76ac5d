// A host in miniature: canned provider streams go through two rolling-window
// filters, one blocking and one observe-only, and a client prints what it
// receives. The clean stream reaches the client whole, also the text in which
// the observe-only filter finds its word: the arbiter notes that hit and lets
// it through. In the second stream the blocking filter catches a banned word
// while its window is still held, so the client gets the text before it and
// an error body, never the word.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidelock/tidelock.h"

namespace {

using namespace tidelock;

constexpr std::string_view kGeneration = "gen-1";
constexpr std::string_view kChannel = "assistant";
constexpr std::string_view kBannedFilterID = "banned-words";
constexpr std::string_view kBannedWord = "forbidden";
constexpr std::string_view kWatchedFilterID = "watched-words";
constexpr std::string_view kWatchedWord = "tides";
constexpr int64_t kWindowRunes = 16;

// Provider events carry the provider's own times; nothing here reads a clock.
const Instant kStreamStart = Instant{std::chrono::sys_days{std::chrono::year{2026} / 7 / 23} + std::chrono::hours{12}};

[[noreturn]] void Die(std::string_view step, const Error& err) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(step.size()), step.data(), err.Message().c_str());
  std::exit(1);
}

template <class T>
T Must(std::string_view step, Result<T> r) {
  if (r.error) Die(step, r.error);
  return std::move(r.value);
}

// ---- The client's side -----------------------------------------------------

// The client's end of one chat event stream. The library writes nothing to
// the client: this sink writes the error body itself, from the terminal's
// ExternalDesc(), its Type() and Message() and nothing else (both are stable
// tokens, which JSON never escapes), then the end marker as an event of its
// own, "data: [DONE]", since an event-stream client drops a bare "[DONE]"
// line. A real sink sends that marker after a success terminal too; this one
// prints the success end as words, as it prints the text events.
class PrintingSink : public ReleaseSink {
 public:
  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart& start) override {
    std::printf("client <- HTTP %lld", static_cast<long long>(start.Status()));
    for (const auto& [name, value] : start.Headers().value_or(HeaderMap{})) {
      std::printf(", %s: %s", name.c_str(), value.c_str());
    }
    std::printf("\n");
    return {CommitState::kStreamOpen, Error{}};
  }

  Result<CommitState> Release(const Context&, const ReleaseEvent& event) override {
    auto [text, err] = event.AsTextDelta();
    if (err) return {CommitState::kStreamOpen, err};
    std::printf("client <- text \"%s\"\n", text.c_str());
    return {CommitState::kStreamOpen, Error{}};
  }

  Result<CommitState> CommitTerminal(const Context&, const TerminalResult& result) override {
    std::optional<ExternalDescriptor> desc = result.ExternalDesc();
    if (result.Error() && desc) {
      std::printf("client <- data: {\"error\":{\"type\":\"%s\",\"message\":\"%s\"}}\n", desc->Type().c_str(),
                  desc->Message().c_str());
      std::printf("client <- data: [DONE]\n");
    } else {
      std::printf("client <- end of stream\n");
    }
    return {CommitState::kTerminalCommitted, Error{}};
  }
};

// ---- The filter --------------------------------------------------------------

// A 32-byte fingerprint of the judged text, so that a decision can be traced
// without carrying the content itself.
FixedFingerprint Fingerprint(std::string_view text) {
  std::array<uint8_t, FixedFingerprint::kSize> bytes{};
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    h = (h ^ i) * 1099511628211ull;
    bytes[i] = static_cast<uint8_t>(h >> 56);
  }
  bytes[0] |= 1;  // never all zero
  return FixedFingerprint(bytes);
}

// Finds a word in a window, also when the word straddles the edge of what
// was already released, and answers a violation for it. Whether that blocks
// the window is its registration's enforcement: the banned word's filter is
// "blocking", the watched word's "observe_only".
class WordFilter : public Filter {
 public:
  WordFilter(std::string_view id, std::string_view word) : id_(id), word_(word) {}

  bool Applies(const FilterContext&) const override { return true; }

  FilterHoldRequirement HoldRequirement(const FilterContext&) const override {
    return Must("NewFilterHoldRequirementRolling",
                NewFilterHoldRequirementRolling(kChannel, {EventKind::kTextDelta}, kWindowRunes));
  }

  std::string ID() const override { return id_; }

  Result<FilterDecision> Evaluate(const Context&, const FilterContext&, const EvidenceBatch& batch) override {
    std::string text;
    ChannelEvents released_events = batch.CommittedLookBehind();
    for (const NormalizedEvent& ev : released_events[std::string(kChannel)]) text += ev.AsTextDelta().value;
    const size_t released = text.size();
    for (const NormalizedEvent& ev : batch.Events()) text += ev.AsTextDelta().value;
    // Only a hit that reaches into the held part is this window's business.
    const size_t hit = text.find(word_, released >= word_.size() ? released - word_.size() + 1 : 0);
    const bool found = hit != std::string::npos;

    const std::string rule = id_ + ".v1";
    auto [evidence, err] = NewSanitizedEvidence(EventKind::kTextDelta, kChannel, rule, found ? "word_found" : "clean",
                                                Fingerprint(text), static_cast<int64_t>(batch.Events().size()), 0,
                                                FilterOutcomeKind::kEvaluated, batch.CapturedAt());
    if (err) return {FilterDecision{}, err};
    return NewFilterDecision(found ? FilterDecisionKind::kViolation : FilterDecisionKind::kPass, "example-host", id_,
                             rule, evidence, std::nullopt);
  }

 private:
  const std::string id_;
  const std::string word_;
};

// Lets an epoch through unless an outcome calls for blocking: only
// "blocking_fatal" (a blocking filter's violation or fatal decision, or its
// evaluation error: it failed or answered late) blocks. "observe_error" (the
// same from an observe-only filter) is noted and let through, and "none"
// passes. Each stream has a coordinator and an arbiter of its own, so the
// verdict can wait in a member for judge to read; a coordinator shared by
// streams runs its arbiter for all of them at once, and a stream then decides
// from the set Evaluate returns.
class ReleaseArbiter : public EpochArbiter {
 public:
  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet& set) override {
    release_ = true;
    for (const EpochFilterOutcome& outcome : set.All()) {
      const EvaluationFailureDisposition disposition = outcome.FailureDisposition();
      if (disposition == EvaluationFailureDisposition::kBlockingFatal) {
        release_ = false;
      } else if (disposition == EvaluationFailureDisposition::kObserveError) {
        std::printf("arbiter: %s from %s, let through\n", disposition.String().c_str(), outcome.FilterID().c_str());
      }
    }
    return Error{};
  }
  bool Release() const { return release_; }

 private:
  bool release_ = false;
};

// ---- The host ----------------------------------------------------------------

// One streamed response from the provider to the client.
void Serve(std::string_view title, const std::vector<std::string_view>& chunks) {
  std::printf("== %.*s ==\n", static_cast<int>(title.size()), title.data());
  const Context ctx = Context::Background();
  const std::string attempt = "attempt-1";

  // Configuration: two filters, each enabled with a timeout of 500 ms and
  // priority 0, frozen under a generation. The host keeps its filters by id,
  // since a resolved filter hands out neither the filter nor its hold
  // requirement.
  std::map<std::string, std::shared_ptr<Filter>, std::less<>> filtersByID = {
      {std::string(kBannedFilterID), std::make_shared<WordFilter>(kBannedFilterID, kBannedWord)},
      {std::string(kWatchedFilterID), std::make_shared<WordFilter>(kWatchedFilterID, kWatchedWord)},
  };
  const auto registration = [&](std::string_view id, const FilterEnforcement& enforcement) {
    return Must("NewFilterRegistration", NewFilterRegistration(filtersByID.find(id)->second, "text-inspection", true,
                                                               enforcement, std::chrono::milliseconds(500), 0));
  };
  FilterRegistrySnapshot registry =
      Must("NewFilterRegistrySnapshot",
           NewFilterRegistrySnapshot(kGeneration,
                                     {registration(kBannedFilterID, FilterEnforcement::kBlocking),
                                      registration(kWatchedFilterID, FilterEnforcement::kObserveOnly)},
                                     {}));

  // Request and attempt: which filters apply, and a target that serves them.
  RequestFilterContext request =
      Must("NewRequestFilterContext",
           NewRequestFilterContext(kGeneration, attempt, "production", "/v1/chat/completions", "chat", "stream-1",
                                   CommitState::kTransportUncommitted, false, false, "corr-1"));
  RequestFilterSnapshot filters = Must("BeginRequest", registry.BeginRequest(request));
  std::vector<AttemptTarget> targets =
      Must("EligibleCandidates", filters.EligibleCandidates({NewAttemptTarget("general", "model-a", "provider-x",
                                                                              "primary", {"text-inspection"})}));
  std::vector<ResolvedFilter> resolved = Must("ResolveAttempt", filters.ResolveAttempt(targets.front()));

  // What each filter needs held, compiled into the response's tail.
  FilterContext attemptCtx = Must("Build", NewFilterContextBuilder(kGeneration, attempt)
                                               .SetModelGroup(targets.front().ModelGroup())
                                               .SetActualModel(targets.front().Model())
                                               .SetActualProvider(targets.front().Provider())
                                               .SetStream("stream-1")
                                               .Build());
  std::vector<FilterHoldBinding> bindings;
  for (const ResolvedFilter& rf : resolved) {
    const std::shared_ptr<Filter>& filter = filtersByID.at(rf.FilterID());
    bindings.push_back(
        Must("NewFilterHoldBinding", NewFilterHoldBinding(rf.FilterID(), filter->HoldRequirement(attemptCtx),
                                                          rf.Enforcement() == FilterEnforcement::kBlocking)));
  }
  EvidencePlan plan = Must("NewEvidencePlan", NewEvidencePlan(bindings));
  std::shared_ptr<EvidenceTail> tail = Must("NewEvidenceTail", NewEvidenceTail(plan));
  std::shared_ptr<CommitBoundary> boundary = NewCommitBoundary(std::make_shared<PrintingSink>());
  std::shared_ptr<StreamReleaser> releaser = Must("NewStreamReleaser", NewStreamReleaser(tail, boundary, nullptr));
  auto arbiter = std::make_shared<ReleaseArbiter>();
  std::shared_ptr<GateCoordinator> coordinator =
      Must("NewGateCoordinator", NewGateCoordinator(ctx, GateCoordinatorOptions{}, arbiter));

  // The provider's head is held back until the first judged text goes out.
  if (Error err = boundary->BeginAttempt(attempt)) Die("BeginAttempt", err);
  Instant at = kStreamStart;
  NormalizedEvent head =
      Must("NewResponseStartEvent",
           NewResponseStartEvent(kChannel, 200, HeaderMap{{"content-type", "text/event-stream"}}, at));
  if (Error err = boundary->StageResponseStart(attempt, Must("AsResponseStart", head.AsResponseStart()))) {
    Die("StageResponseStart", err);
  }

  std::vector<NormalizedEvent> held;  // what the tail holds on the channel
  // Every filter judges a ready epoch in parallel; false when it is blocked.
  // Both filters hold text by rolling windows on this one channel, so each
  // is bound as subscribed and ready at every epoch, and with whether it
  // blocks release. The batch stages the head until the client has it: this
  // sink refuses nothing, so until the stream opens.
  auto judge = [&](uint64_t epoch) {
    std::optional<ResponseStart> staged;
    if (boundary->State() == CommitState::kTransportUncommitted) staged = head.AsResponseStart().value;
    EvidenceBatch batch =
        Must("NewEvidenceBatch", NewEvidenceBatch(held, {{std::string(kChannel), held}},
                                                  {{std::string(kChannel), tail->EffectiveLookBehind(kChannel)}},
                                                  staged, false, boundary->State(), at));
    std::vector<EpochFilter> epochFilters;
    for (const ResolvedFilter& rf : resolved) {
      const bool blocks = rf.Enforcement() == FilterEnforcement::kBlocking;
      epochFilters.push_back(Must("BindEpoch", rf.BindEpoch(epoch, true, true, blocks)));
    }
    (void)Must("Evaluate", coordinator->Evaluate(ctx, batch, epochFilters));
    return arbiter->Release();
  };
  // Blocked: the held window is dropped and the client gets an error end.
  auto block = [&] {
    ExternalDescriptor desc =
        Must("NewExternalDescriptor", NewExternalDescriptor("content_filtered", "banned_word", "response_blocked", ""));
    FailureCause cause = Must("NewFailureCause", NewFailureCause("filter", "banned_word", "example-host",
                                                                 kBannedFilterID, "banned-words.v1"));
    FailureCauseChain causes = Must("NewFailureCauseChain", NewFailureCauseChain({cause}));
    TerminalResult blocked = Must("NewErrorTerminalResult", NewErrorTerminalResult(kChannel, desc, causes, at));
    (void)Must("FailPending", releaser->FailPending(ctx, attempt, blocked));
    (void)coordinator->Close();
  };

  for (std::string_view chunk : chunks) {
    at += std::chrono::milliseconds(20);
    NormalizedEvent event = Must("NewTextDeltaEvent", NewTextDeltaEvent(kChannel, chunk, at));
    AppendResult appended = tail->Append(event);
    if (appended.error) Die("Append", appended.error);
    // Not stored: going on would send the client a text with a hole. These
    // chunks never fill the window's 4,096-rune buffer; a host whose chunks
    // can ends the stream here with an error terminal.
    if (appended.signal == EvidenceTailSignal::kOverflow) Die("Append", Error::New("evidence buffer full"));
    held.push_back(event);
    if (appended.signal != EvidenceTailSignal::kThreshold) continue;  // below the window: keep holding
    if (!judge(appended.epoch.ID())) return block();
    (void)Must("ReleaseEpoch", releaser->ReleaseEpoch(ctx, attempt, appended.epoch.ID()));
    held.clear();
  }

  // The provider's end: what the window still holds is judged as one last
  // epoch, released, and the success terminal committed after it.
  at += std::chrono::milliseconds(20);
  NormalizedEvent end = Must("NewTerminalEvent", NewTerminalEvent(kChannel, at));
  AppendResult last = tail->Append(end);
  if (last.error) Die("Append", last.error);
  if (last.signal == EvidenceTailSignal::kTrigger && !held.empty() && !judge(last.epoch.ID())) return block();
  TerminalResult done = Must("AsTerminal", end.AsTerminal());
  (void)Must("ReleaseTerminalEpoch", releaser->ReleaseTerminalEpoch(ctx, attempt, last.epoch.ID(), done));
  (void)coordinator->Close();
}

}  // namespace

int main() {
  // Windows of 16 code points; the clean stream's last words stay below one
  // and go out when the provider ends. Its fourth chunk holds the watched
  // word, which the observe-only filter reports and the arbiter lets through.
  Serve("clean stream", {"The tide comes ", "in ", "slowly, and then ", "all at once, as tides do.", " The end."});
  Serve("blocked stream", {"The tide comes ", "in ", "with a forbidden ", "word in it."});
  return 0;
}
