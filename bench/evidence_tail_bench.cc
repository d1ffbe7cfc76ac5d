// Streams text deltas through an evidence tail the way a host does: append,
// and release each ready epoch at once (prepare, confirm everything). The
// window is as large as the buffer allows, so the pending list and the
// look-behind fill up to their bounds; time per event must stay flat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/heap.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"

namespace tidelock {
namespace {

constexpr Instant kNow = std::chrono::sys_days{std::chrono::year{2026} / 7 / 24} + std::chrono::hours{12};

std::string Chunk(bool hangul) {
  if (!hangul) return "0123456789abcdef";  // 16 bytes, 16 runes
  std::string out;
  for (int i = 0; i < 8; ++i) out += "\xED\x95\x9C";  // U+D55C, 8 syllables
  return out;
}

void BM_StreamThroughTail(benchmark::State& state, bool hangul) {
  const int64_t buffer = state.range(0);
  const int64_t evidence = std::min<int64_t>(buffer, 65536);
  auto [req, err] = NewFilterHoldRequirementRollingWithMaxBuffer("ch", {EventKind::kTextDelta}, evidence, buffer);
  auto [binding, berr] = NewFilterHoldBinding("f", req, true);
  auto [plan, perr] = NewEvidencePlan({binding});
  auto [tail, terr] = NewEvidenceTail(plan);
  auto [event, eerr] = NewTextDeltaEvent("ch", Chunk(hangul), kNow);
  if (err || berr || perr || terr || eerr) {
    state.SkipWithError("set-up failed");
    return;
  }
  int64_t released = 0;
  for (auto _ : state) {
    AppendResult r = tail->Append(event);
    if (r.signal == EvidenceTailSignal::kThreshold) {
      auto [prepared, prepErr] = tail->PrepareRelease(r.epoch.ID());
      const int64_t n = static_cast<int64_t>(prepared.ReleaseEvents().size());
      Error cerr = tail->ConfirmRelease(prepared.Token(), {.ReleasedEvents = n});
      if (prepErr || cerr) {
        state.SkipWithError("release failed");
        return;
      }
      released += n;
    } else if (r.error || r.signal == EvidenceTailSignal::kOverflow) {
      state.SkipWithError("append refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["released"] = static_cast<double>(released);
  state.counters["lookBehindRunes"] = static_cast<double>(evidence);
}

// Every event is released on its own while the look-behind, whose budget a
// gate takes from its buffer, stays full: the trim must cost per event, not
// per look-behind.
void BM_ReleaseEachEventFullLookBehind(benchmark::State& state, bool hangul) {
  const int64_t buffer = state.range(0);
  auto [req, err] = NewFilterHoldRequirementFragmentGateWithMaxBuffer("ch", {EventKind::kToolCallFragment},
                                                                      EventKind::kToolCallFragment, buffer);
  auto [binding, berr] = NewFilterHoldBinding("f", req, true);
  auto [plan, perr] = NewEvidencePlan({binding});
  auto [tail, terr] = NewEvidenceTail(plan);
  auto [event, eerr] = NewToolCallFragmentEvent("ch", "call", "fn", Chunk(hangul), kNow);
  if (err || berr || perr || terr || eerr) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    AppendResult r = tail->Append(event);
    CompleteFragmentResult c = tail->CompleteFragment("ch", "call");
    auto [prepared, prepErr] = tail->PrepareRelease(c.epoch.ID());
    Error cerr = tail->ConfirmRelease(prepared.Token(), {.ReleasedEvents = 1});
    if (r.error || c.error || prepErr || cerr) {
      state.SkipWithError("release failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Runs state.range(0) rounds of `round` on a new tail with a rolling window
// of `window` runes over text, and reports the time per round and what the
// tail's destruction gives back to the heap. Memory after many rounds must
// stay that of few, and time per round flat.
template <class Round>
void TimeRounds(benchmark::State& state, int64_t window, Round round) {
  const int64_t rounds = state.range(0);
  auto [req, err] = NewFilterHoldRequirementRollingWithMaxBuffer("ch", {EventKind::kTextDelta}, window, 4096);
  auto [binding, berr] = NewFilterHoldBinding("f", req, true);
  auto [plan, perr] = NewEvidencePlan({binding});
  if (err || berr || perr) {
    state.SkipWithError("set-up failed");
    return;
  }
  int64_t streamNs = 0, tailBytes = 0;
  for (auto _ : state) {
    auto [tail, terr] = NewEvidenceTail(plan);
    if (terr) {
      state.SkipWithError("set-up failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < rounds; ++i) {
      if (!round(*tail)) {
        state.SkipWithError("release failed");
        return;
      }
    }
    streamNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // The tail's share of the heap: what its destruction gives back.
    tailBytes = bench::BytesFreedByDestroying(tail);
  }
  state.counters["nsPerRound"] = static_cast<double>(streamNs) / static_cast<double>(state.iterations() * rounds);
  state.counters["tailHeapBytes"] = static_cast<double>(tailBytes);
}

// Prepares the epoch and confirms `count` events of it.
bool Release(EvidenceTail& tail, const AppendResult& r, int64_t count) {
  auto [prepared, prepErr] = tail.PrepareRelease(r.epoch.ID());
  Error cerr = tail.ConfirmRelease(prepared.Token(), {.ReleasedEvents = count});
  return !r.error && !prepErr && !cerr;
}

// A host that releases only the newest of overlapping epochs: a window of 10
// runes, three 5-rune events a round, so each round issues two epochs and
// releases the second. The skipped epochs must leave the tail.
void BM_ReleaseNewestOfOverlappingEpochs(benchmark::State& state) {
  auto [event, err] = NewTextDeltaEvent("ch", "abcde", kNow);
  if (err) {
    state.SkipWithError("set-up failed");
    return;
  }
  TimeRounds(state, 10, [&](EvidenceTail& tail) {
    AppendResult r;
    for (int i = 0; i < 3; ++i) r = tail.Append(event);
    return Release(tail, r, 3);
  });
}

// Most streams put an unheld event between held ones: here a reasoning
// delta the window does not subscribe before each 4-rune text delta, which
// fills a 4-rune window. So every other epoch id is an observation's, and
// the finished epochs' ids come with gaps.
void BM_ReleaseEpochsBetweenUnheldEvents(benchmark::State& state) {
  auto [text, err] = NewTextDeltaEvent("ch", "abcd", kNow);
  auto [reasoning, rerr] = NewReasoningDeltaEvent("ch", "thinking", kNow);
  if (err || rerr) {
    state.SkipWithError("set-up failed");
    return;
  }
  TimeRounds(state, 4, [&](EvidenceTail& tail) {
    AppendResult unheld = tail.Append(reasoning);
    return !unheld.error && Release(tail, tail.Append(text), 1);
  });
}

BENCHMARK(BM_ReleaseNewestOfOverlappingEpochs)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReleaseEpochsBetweenUnheldEvents)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_ReleaseEachEventFullLookBehind, ascii16, false)->Arg(4096)->Arg(65536)->Arg(1048576);
BENCHMARK_CAPTURE(BM_ReleaseEachEventFullLookBehind, hangul8, true)->Arg(4096)->Arg(65536)->Arg(1048576);

BENCHMARK_CAPTURE(BM_StreamThroughTail, ascii16, false)->Arg(4096)->Arg(65536)->Arg(1048576);
BENCHMARK_CAPTURE(BM_StreamThroughTail, hangul8, true)->Arg(4096)->Arg(65536)->Arg(1048576);

}  // namespace
}  // namespace tidelock
