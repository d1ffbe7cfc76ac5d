// One guarded stream as a host runs it, against the same stream handed
// straight to the sink. Each iteration streams N chunks through one request
// snapshot and attempt, a blocking 200-rune rolling window that passes
// everything, the tail, a commit boundary over a counting sink, a releaser
// and a gate coordinator, evaluating and releasing every ready epoch and
// ending with a success terminal.
//
// Figures per row (all per event unless named otherwise):
//   guarded_ns, baseline_ns, ratio       the whole guarded path against the baseline
//   dispatch_share, release_share,       shares of the guarded time spent in the
//   batch_share                          coordinator's Evaluate, the releaser's
//                                        ReleaseEpoch and building batches and epoch filters
//   coordinator_own_ns                   per evaluation: what Evaluate costs with no
//                                        filter task to hand over to
//   ratio_excl_dispatch                  the ratio without the time inside Evaluate
//                                        beyond the coordinator's own work
//   ratio_no_handover                    the ratio of the same stream with every
//                                        filter bound not ready: no filter work
//                                        and no thread hand-over at all
//   no_handover_ns                       that stream's own time per event
//   tail_bytes, boundary_bytes           what the tail and the commit boundary hold at
//                                        the end of the stream
//   vs_1k_time, vs_1k_tail_bytes         the 100,000-event row against the 1,000-event
//                                        row of the same chunk (when both ran)
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/heap.h"
#include "tidelock/tidelock.h"

namespace tidelock {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kGeneration = "gen-1";
constexpr std::string_view kChannel = "assistant";
constexpr std::string_view kAttempt = "attempt-1";
constexpr std::string_view kFilterID = "pass-window";
constexpr std::string_view kCapability = "text-inspection";
constexpr int64_t kWindowRunes = 200;

const Instant kAt = Instant{std::chrono::sys_days{std::chrono::year{2026} / 7 / 24} + std::chrono::hours{12}};

std::string Chunk(bool hangul) {
  if (!hangul) return "0123456789abcdef";  // 16 bytes, 16 runes
  std::string out;
  for (int i = 0; i < 8; ++i) out += "\xED\x95\x9C";  // U+D55C, 8 syllables
  return out;
}

int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

using bench::DestroyOnOwnThread;
using bench::HeapInUse;

// The client's end: only counts, and answers as a live stream would.
class CountingSink : public ReleaseSink {
 public:
  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart&) override {
    ++starts;
    return {CommitState::kStreamOpen, {}};
  }
  Result<CommitState> Release(const Context&, const ReleaseEvent&) override {
    ++events;
    return {CommitState::kStreamOpen, {}};
  }
  Result<CommitState> CommitTerminal(const Context&, const TerminalResult&) override {
    ++terminals;
    return {CommitState::kTerminalCommitted, {}};
  }

  int64_t starts = 0;
  int64_t events = 0;
  int64_t terminals = 0;
};

// A rolling window of 200 runes that lets everything through. Its decision
// is built once, so the filter's own work is one copy.
class PassWindowFilter : public Filter {
 public:
  PassWindowFilter() {
    std::array<uint8_t, FixedFingerprint::kSize> bytes{};
    bytes[0] = 1;
    auto [evidence, err] = NewSanitizedEvidence(EventKind::kTextDelta, kChannel, "pass-window.v1", "clean",
                                                FixedFingerprint(bytes), 1, 0, FilterOutcomeKind::kEvaluated, kAt);
    auto [decision, derr] =
        NewFilterDecision(FilterDecisionKind::kPass, "bench-host", kFilterID, "pass-window.v1", evidence, std::nullopt);
    failed_ = err || derr;
    decision_ = std::move(decision);
  }

  bool Applies(const FilterContext&) const override { return true; }
  FilterHoldRequirement HoldRequirement(const FilterContext&) const override {
    return NewFilterHoldRequirementRolling(kChannel, {EventKind::kTextDelta}, kWindowRunes).value;
  }
  std::string ID() const override { return std::string(kFilterID); }
  Result<FilterDecision> Evaluate(const Context&, const FilterContext&, const EvidenceBatch&) override {
    if (failed_) return {{}, Error::New("bench filter: decision could not be built")};
    return {decision_, {}};
  }

 private:
  FilterDecision decision_;
  bool failed_ = false;
};

// Counts the epochs it sees and any that would not be released.
class CountingArbiter : public EpochArbiter {
 public:
  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet& set) override {
    epochs.fetch_add(1, std::memory_order_relaxed);
    for (int64_t i = 0; i < set.Len(); ++i) {
      if (!(set.At(i).value.FailureDisposition() == EvaluationFailureDisposition::kNone)) {
        blocked.fetch_add(1, std::memory_order_relaxed);
      }
    }
    return {};
  }

  std::atomic<int64_t> epochs{0};
  std::atomic<int64_t> blocked{0};
};

// What a host keeps across requests: the registry snapshot of its
// configuration generation and one gate coordinator.
struct Host {
  std::shared_ptr<PassWindowFilter> filter = std::make_shared<PassWindowFilter>();
  std::shared_ptr<CountingArbiter> arbiter = std::make_shared<CountingArbiter>();
  FilterRegistrySnapshot registry;
  std::shared_ptr<GateCoordinator> coordinator;
  Error err;

  Host() {
    auto [reg, rerr] =
        NewFilterRegistration(filter, kCapability, true, FilterEnforcement::kBlocking, std::chrono::seconds(5), 0);
    auto [snap, serr] = NewFilterRegistrySnapshot(kGeneration, {reg}, {});
    auto [coord, cerr] = NewGateCoordinator(Context::Background(), GateCoordinatorOptions{}, arbiter);
    err = rerr ? rerr : serr ? serr : cerr;
    registry = std::move(snap);
    coordinator = std::move(coord);
  }
};

Host& SharedHost() {
  static Host* host = new Host;  // never destroyed: the coordinator's worker outlives main
  return *host;
}

struct StreamFigures {
  int64_t totalNs = 0;         // the whole guarded stream, set-up of the request included
  int64_t dispatchNs = 0;      // inside the coordinator's Evaluate
  int64_t releaseNs = 0;       // inside the releaser's ReleaseEpoch
  int64_t batchNs = 0;         // building batches and binding epoch filters
  int64_t epochs = 0;          // evaluations
  int64_t released = 0;        // events the sink received
  int64_t tailBytes = -1;      // what the tail held once the stream had ended
  int64_t boundaryBytes = -1;  // and what the commit boundary held
  EvidenceBatch lastBatch;
  std::vector<ResolvedFilter> resolved;
  Error err;
};

StreamFigures& Fail(StreamFigures& out, std::string_view step, const Error& err) {
  out.err = Error::New(std::string(step) + ": " + err.Message());
  return out;
}

// One streamed response from the provider to the client, through the tail.
// Without `handOver` every epoch's filter is bound as not ready, so the
// coordinator does all its own work but runs no filter task: the stream
// without the filters' work and without any thread hand-over. That run is
// timed only as a whole; the clock reads for the shares would add five per
// epoch to what it measures.
StreamFigures& RunGuarded(Host& host, const std::string& chunk, int64_t events, bool handOver, StreamFigures& out) {
  const Context ctx = Context::Background();
  auto sink = std::make_shared<CountingSink>();
  const Clock::time_point start = Clock::now();

  auto [request, qerr] =
      NewRequestFilterContext(kGeneration, kAttempt, "production", "/v1/chat/completions", "chat", "stream-1",
                              CommitState::kTransportUncommitted, false, false, "corr-1");
  if (qerr) return Fail(out, "NewRequestFilterContext", qerr);
  auto [filters, berr] = host.registry.BeginRequest(request);
  if (berr) return Fail(out, "BeginRequest", berr);
  auto [targets, terr] = filters.EligibleCandidates(
      {NewAttemptTarget("general", "model-a", "provider-x", "primary", {std::string(kCapability)})});
  if (terr) return Fail(out, "EligibleCandidates", terr);
  auto resolvedR = filters.ResolveAttempt(targets.front());
  if (resolvedR.error) return Fail(out, "ResolveAttempt", resolvedR.error);
  std::vector<ResolvedFilter> resolved = std::move(resolvedR.value);
  auto [attemptCtx, cerr] = NewFilterContextBuilder(kGeneration, kAttempt)
                                .SetModelGroup(targets.front().ModelGroup())
                                .SetActualModel(targets.front().Model())
                                .SetActualProvider(targets.front().Provider())
                                .SetStream("stream-1")
                                .Build();
  if (cerr) return Fail(out, "Build", cerr);
  std::vector<FilterHoldBinding> bindings;
  for (const ResolvedFilter& rf : resolved) {
    auto [binding, err] = NewFilterHoldBinding(rf.FilterID(), host.filter->HoldRequirement(attemptCtx),
                                               rf.Enforcement() == FilterEnforcement::kBlocking);
    if (err) return Fail(out, "NewFilterHoldBinding", err);
    bindings.push_back(std::move(binding));
  }
  auto [plan, perr] = NewEvidencePlan(bindings);
  if (perr) return Fail(out, "NewEvidencePlan", perr);
  auto tailR = NewEvidenceTail(plan);
  if (tailR.error) return Fail(out, "NewEvidenceTail", tailR.error);
  std::shared_ptr<EvidenceTail> tail = std::move(tailR.value);
  std::shared_ptr<CommitBoundary> boundary = NewCommitBoundary(sink);
  auto [releaser, rerr] = NewStreamReleaser(tail, boundary, nullptr);
  if (rerr) return Fail(out, "NewStreamReleaser", rerr);
  if (Error err = boundary->BeginAttempt(kAttempt)) return Fail(out, "BeginAttempt", err);
  auto headR = NewResponseStart(kChannel, 200, HeaderMap{{"content-type", "text/event-stream"}}, kAt);
  if (headR.error) return Fail(out, "NewResponseStart", headR.error);
  const ResponseStart head = std::move(headR.value);
  if (Error err = boundary->StageResponseStart(kAttempt, head)) return Fail(out, "StageResponseStart", err);

  // Clock reads for the shares of the stream's time, in the run they are reported from.
  const auto stamp = [handOver] { return handOver ? Clock::now() : Clock::time_point{}; };
  const std::string channel(kChannel);
  // What the tail holds on the channel, kept where the batch wants it.
  ChannelEvents pending{{channel, {}}};
  std::vector<NormalizedEvent>& held = pending[channel];
  ChannelEvents lookBehind;
  // Judges one ready epoch: the batch, one epoch filter per resolved filter,
  // the parallel evaluation.
  auto judge = [&](uint64_t epoch, const std::vector<NormalizedEvent>& batchEvents, bool terminal) -> Error {
    const Clock::time_point begin = stamp();
    const CommitState state = boundary->State();
    std::optional<ResponseStart> staged;
    if (state == CommitState::kTransportUncommitted) staged = head;
    lookBehind[channel] = tail->EffectiveLookBehind(channel);
    auto [batch, err] = NewEvidenceBatch(batchEvents, pending, lookBehind, staged, terminal, state, kAt);
    if (err) return Error::New("NewEvidenceBatch: " + err.Message());
    std::vector<EpochFilter> epochFilters;
    epochFilters.reserve(resolved.size());
    for (const ResolvedFilter& rf : resolved) {
      auto [ef, ferr] = rf.BindEpoch(epoch, true, handOver, true);
      if (ferr) return Error::New("BindEpoch: " + ferr.Message());
      epochFilters.push_back(std::move(ef));
    }
    const Clock::time_point before = stamp();
    out.batchNs += Nanos(before - begin);
    auto evaluated = host.coordinator->Evaluate(ctx, batch, epochFilters);
    out.dispatchNs += Nanos(stamp() - before);
    ++out.epochs;
    if (evaluated.error) return Error::New("Evaluate: " + evaluated.error.Message());
    out.lastBatch = std::move(batch);
    return {};
  };

  for (int64_t i = 0; i < events; ++i) {
    auto [event, err] = NewTextDeltaEvent(kChannel, chunk, kAt);
    if (err) return Fail(out, "NewTextDeltaEvent", err);
    AppendResult appended = tail->Append(event);
    if (appended.error) return Fail(out, "Append", appended.error);
    if (appended.signal == EvidenceTailSignal::kOverflow) return Fail(out, "Append", Error::New("overflow"));
    held.push_back(std::move(event));
    if (!(appended.signal == EvidenceTailSignal::kThreshold)) continue;
    const uint64_t epoch = appended.epoch.ID();
    if (Error jerr = judge(epoch, held, false)) return Fail(out, "judge", jerr);
    const Clock::time_point before = stamp();
    auto [progress, relErr] = releaser->ReleaseEpoch(ctx, kAttempt, epoch);
    out.releaseNs += Nanos(stamp() - before);
    if (relErr) return Fail(out, "ReleaseEpoch", relErr);
    held.clear();
  }

  // The provider's end: what the window still holds is judged with it.
  auto [end, eerr] = NewTerminalEvent(kChannel, kAt);
  if (eerr) return Fail(out, "NewTerminalEvent", eerr);
  AppendResult last = tail->Append(end);
  if (last.error) return Fail(out, "Append terminal", last.error);
  if (!held.empty()) {
    std::vector<NormalizedEvent> withEnd = held;
    withEnd.push_back(end);
    if (Error jerr = judge(last.epoch.ID(), withEnd, true)) return Fail(out, "judge terminal", jerr);
  }
  auto [done, derr] = end.AsTerminal();
  if (derr) return Fail(out, "AsTerminal", derr);
  auto [progress, relErr] = releaser->ReleaseTerminalEpoch(ctx, kAttempt, last.epoch.ID(), done);
  if (relErr) return Fail(out, "ReleaseTerminalEpoch", relErr);
  out.totalNs = Nanos(Clock::now() - start);
  out.released = sink->events;
  out.resolved = std::move(resolved);
  if (sink->events != events || sink->starts != 1 || sink->terminals != 1) {
    return Fail(out, "sink", Error::New("the client did not receive the whole stream"));
  }

  // The tail's share of the heap: what its destruction gives back. Filter
  // threads release their last references just after answering, so they get
  // a moment first. Only the run with hand-over reports it.
  if (!handOver) return out;
  releaser.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const int64_t heldBefore = HeapInUse();
  DestroyOnOwnThread(tail);
  const int64_t heldAfter = HeapInUse();
  DestroyOnOwnThread(boundary);
  if (heldBefore >= 0) {
    out.tailBytes = heldBefore - heldAfter;
    out.boundaryBytes = heldAfter - HeapInUse();
  }
  return out;
}

// The same stream without guarding: each chunk built and handed to the sink.
int64_t RunBaseline(const std::string& chunk, int64_t events) {
  const Context ctx = Context::Background();
  CountingSink sink;
  const Clock::time_point start = Clock::now();
  auto [head, herr] = NewResponseStart(kChannel, 200, HeaderMap{{"content-type", "text/event-stream"}}, kAt);
  (void)sink.CommitResponseStart(ctx, head);
  for (int64_t i = 0; i < events; ++i) {
    auto [event, err] = NewReleaseTextDeltaEvent(kChannel, chunk, kAt);
    benchmark::DoNotOptimize(sink.Release(ctx, event));
  }
  auto [done, derr] = NewSuccessTerminalResult(kChannel, kAt);
  (void)sink.CommitTerminal(ctx, done);
  const int64_t ns = Nanos(Clock::now() - start);
  return herr || derr || sink.events != events ? -1 : ns;
}

// The coordinator's own work for one evaluation, without any filter task:
// the same batch with its filter not ready, so no thread is involved.
int64_t CoordinatorOwnNs(Host& host, const StreamFigures& figures) {
  constexpr int kRounds = 64;
  if (figures.resolved.empty()) return 0;
  auto [ef, err] = figures.resolved.front().BindEpoch(1, false, true, true);
  if (err) return 0;
  const std::vector<EpochFilter> filters{ef};
  const Context ctx = Context::Background();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    benchmark::DoNotOptimize(host.coordinator->Evaluate(ctx, figures.lastBatch, filters));
  return Nanos(Clock::now() - start) / kRounds;
}

// Per-event time and tail bytes of each finished row, so that the long
// stream can be held against the short one in the same run.
struct RowFigures {
  double guardedNs = 0;
  double tailBytes = 0;
};
std::map<std::pair<bool, int64_t>, RowFigures>& Rows() {
  static auto* rows = new std::map<std::pair<bool, int64_t>, RowFigures>;
  return *rows;
}

void BM_GuardedStream(benchmark::State& state, bool hangul) {
  Host& host = SharedHost();
  if (host.err) {
    state.SkipWithError(("host set-up: " + host.err.Message()).c_str());
    return;
  }
  const int64_t events = state.range(0);
  const std::string chunk = Chunk(hangul);
  // One short stream of each kind first, untimed: a host's process has its
  // filter thread and its allocator's free lists long before a stream, and
  // the first row would otherwise pay for both.
  for (const bool handOver : {true, false}) {
    StreamFigures warm;
    RunGuarded(host, chunk, 1000, handOver, warm);
  }
  double guarded = 0, baseline = 0, dispatch = 0, release = 0, batchBuild = 0, own = 0, epochs = 0, tailBytes = 0,
         boundaryBytes = 0, direct = 0;
  for (auto _ : state) {
    const int64_t base = RunBaseline(chunk, events);
    StreamFigures figures;
    RunGuarded(host, chunk, events, true, figures);
    StreamFigures inline_;
    RunGuarded(host, chunk, events, false, inline_);
    const Error& err = figures.err ? figures.err : inline_.err;
    if (err || base < 0) {
      state.SkipWithError(err ? err.Message().c_str() : "baseline failed");
      return;
    }
    direct += static_cast<double>(inline_.totalNs);
    state.SetIterationTime(static_cast<double>(figures.totalNs) * 1e-9);
    guarded += static_cast<double>(figures.totalNs);
    baseline += static_cast<double>(base);
    dispatch += static_cast<double>(figures.dispatchNs);
    release += static_cast<double>(figures.releaseNs);
    batchBuild += static_cast<double>(figures.batchNs);
    own += static_cast<double>(CoordinatorOwnNs(host, figures) * figures.epochs);
    epochs += static_cast<double>(figures.epochs);
    tailBytes = static_cast<double>(figures.tailBytes);
    boundaryBytes = static_cast<double>(figures.boundaryBytes);
  }
  if (host.arbiter->blocked.load() != 0) state.SkipWithError("an epoch was not passed");
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(events);
  const double perEvent = guarded / n;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["guarded_ns"] = perEvent;
  state.counters["baseline_ns"] = baseline / n;
  state.counters["ratio"] = guarded / baseline;
  state.counters["dispatch_share"] = dispatch / guarded;
  state.counters["release_share"] = release / guarded;
  state.counters["batch_share"] = batchBuild / guarded;
  state.counters["coordinator_own_ns"] = epochs > 0 ? own / epochs : 0;
  // Evaluate less what it would cost without filter tasks is the filters'
  // work and the hand-over to and from their threads.
  state.counters["ratio_excl_dispatch"] = (guarded - dispatch + own) / baseline;
  // The same stream run with no filter task at all: what the guarded path
  // costs without the filters' work and without the hand-over, including
  // what a hand-over leaves behind (cache lines moved to the filter thread).
  state.counters["ratio_no_handover"] = direct / baseline;
  state.counters["no_handover_ns"] = direct / n;
  state.counters["epochs_per_stream"] = epochs / static_cast<double>(state.iterations());
  state.counters["tail_bytes"] = tailBytes;
  state.counters["boundary_bytes"] = boundaryBytes;

  Rows()[{hangul, events}] = RowFigures{perEvent, tailBytes};
  if (events > 1000) {
    auto shortRow = Rows().find({hangul, 1000});
    if (shortRow != Rows().end()) {
      state.counters["vs_1k_time"] = perEvent / shortRow->second.guardedNs;
      state.counters["vs_1k_tail_bytes"] = tailBytes - shortRow->second.tailBytes;
    }
  }
}

// A fixed number of whole streams, for counting instructions under callgrind
// (scripts/instructions): the difference between the counts of two runs that
// stream 10 and 40 times is what 30 streams cost, with the process's start,
// the host's set-up and the warm-up left out. Machine load does not move it,
// as it moves the times above.
void BM_StreamInstructions(benchmark::State& state, bool hangul, bool guarded) {
  Host& host = SharedHost();
  const std::string chunk = Chunk(hangul);
  const int64_t events = state.range(0);
  const int64_t streams = state.range(1);
  StreamFigures warm;
  if (guarded) RunGuarded(host, chunk, events, false, warm);
  for (auto _ : state) {
    for (int64_t i = 0; i < streams; ++i) {
      StreamFigures figures;
      if (!guarded) {
        figures.err = RunBaseline(chunk, events) < 0 ? Error::New("baseline failed") : Error();
      } else {
        RunGuarded(host, chunk, events, false, figures);
      }
      if (host.err || figures.err) {
        state.SkipWithError((host.err ? host.err : figures.err).Message().c_str());
        return;
      }
    }
  }
}

BENCHMARK_CAPTURE(BM_StreamInstructions, ascii16_baseline, false, false)
    ->Args({1000, 10})
    ->Args({1000, 40})
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StreamInstructions, ascii16_no_handover, false, true)
    ->Args({1000, 10})
    ->Args({1000, 40})
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StreamInstructions, hangul8_baseline, true, false)
    ->Args({1000, 10})
    ->Args({1000, 40})
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StreamInstructions, hangul8_no_handover, true, true)
    ->Args({1000, 10})
    ->Args({1000, 40})
    ->Iterations(1);

BENCHMARK_CAPTURE(BM_GuardedStream, ascii16, false)
    ->Arg(1000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GuardedStream, hangul8, true)
    ->Arg(1000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tidelock
