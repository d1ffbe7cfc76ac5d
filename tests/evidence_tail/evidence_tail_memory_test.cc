// A long stream must not grow the evidence tail: finished epoch records
// leave it, while every epoch id keeps the answer it had.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/heap.h"
#include "tests/support/evidence_tail_test_util.h"
#include "tests/support/fixed_instants.h"
#include "tests/support/hooked_sink.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/evidence_tail_internal.h"
#include "tidelock/internal/recent_ids.h"
#include "tidelock/internal/strings.h"
#include "tidelock/stream_release.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;

using internal::StrCat;
using internal::TestPeer;

// Far more records than a tail keeps whole, few enough to run quickly.
constexpr int kLongStream = 3000;
// Records a tail may hold at once in these streams: the recent finished
// ones and the few still live.
constexpr size_t kRecordBound = 40;

std::shared_ptr<EvidenceTail> rollingTail(int64_t evidence, int64_t buffer = 4096) {
  return testsupport::RollingTail({EventKind::kTextDelta}, evidence, buffer);
}

using testsupport::AppendText;

// Not subscribed on the channel: an observation epoch, which uses up an id.
AppendResult appendReasoning(EvidenceTail& tail) {
  auto [event, err] = NewReasoningDeltaEvent("ch", "thinking", kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return tail.Append(event);
}

// Prepares the epoch and confirms all of it; returns the token it used.
std::string release(EvidenceTail& tail, uint64_t epoch) {
  auto [prepared, err] = tail.PrepareRelease(epoch);
  if (err) {
    ADD_FAILURE() << "PrepareRelease(" << epoch << "): " << err.Message();
    return {};
  }
  const auto n = static_cast<int64_t>(prepared.ReleaseEvents().size());
  Error cerr = tail.ConfirmRelease(prepared.Token(), {.ReleasedEvents = n});
  EXPECT_FALSE(cerr) << "ConfirmRelease(" << prepared.Token() << "): " << cerr.Message();
  return prepared.Token();
}

size_t records(EvidenceTail& tail) { return TestPeer::State(tail).epochs.size(); }
size_t liveIds(EvidenceTail& tail) {
  size_t n = 0;
  for (const auto& [channel, ids] : TestPeer::State(tail).liveEpochs) n += ids.size();
  return n;
}

std::string finished(uint64_t id) {
  return StrCat("tidelock: prepare release epoch ", id, " already consumed or invalidated");
}
std::string nothingUnconfirmed(uint64_t id) {
  return StrCat("tidelock: prepare release epoch ", id, " has no unconfirmed events");
}
std::string unknown(uint64_t id) { return StrCat("tidelock: prepare release unknown or observation-only epoch ", id); }

void expectRefused(EvidenceTail& tail, uint64_t id, const std::string& want) {
  auto [prepared, err] = tail.PrepareRelease(id);
  EXPECT_EQ(err.Message(), want) << "PrepareRelease(" << id << ")";
}

// Rounds of the short and the long stream whose tails are compared; at two
// ids a round the long one issues 80,000, beyond the horizon.
constexpr int kShortRounds = 1000;
constexpr int kLongRounds = 40000;

// What each tail gives back when destroyed: the long stream's no more than
// the short one's but for noise (the heap reads -1 where the C library
// cannot tell, and sanitizers' allocators may read 0).
void expectNoGrowth(std::shared_ptr<EvidenceTail>& shortTail, std::shared_ptr<EvidenceTail>& longTail,
                    const char* what) {
  const int64_t shortBytes = bench::BytesFreedByDestroying(shortTail);
  const int64_t longBytes = bench::BytesFreedByDestroying(longTail);
  EXPECT_LT(longBytes - shortBytes, 64 * 1024) << "the tail grew with " << what << ": " << shortBytes << " bytes after "
                                               << kShortRounds << " rounds, " << longBytes << " after " << kLongRounds;
}

TEST(EvidenceTailMemory, RecordsStayBoundedWhileEveryEpochIsReleased) {
  auto tail = rollingTail(10);
  std::vector<uint64_t> ready;
  std::vector<std::string> tokens;
  size_t most = 0, mostLive = 0;
  for (int i = 0; i < kLongStream; ++i) {
    AppendResult r = AppendText(*tail, "0123456789");  // each append reaches the window
    ASSERT_TRUE(r.signal == EvidenceTailSignal::kThreshold) << "append " << i << ": " << r.signal.String();
    ready.push_back(r.epoch.ID());
    tokens.push_back(release(*tail, r.epoch.ID()));
    most = std::max(most, records(*tail));
    mostLive = std::max(mostLive, liveIds(*tail));
  }
  EXPECT_LE(most, kRecordBound) << "epoch records grew with the stream";
  EXPECT_LE(mostLive, kRecordBound) << "live-epoch ids grew with the stream";

  // The newest finished record is still whole.
  auto it = TestPeer::State(*tail).epochs.find(ready.back());
  ASSERT_NE(it, TestPeer::State(*tail).epochs.end()) << "newest record must stay readable";
  EXPECT_TRUE(it->second.consumed);
  EXPECT_EQ(it->second.confirmedCount, 1);

  // Old and new alike are refused as finished, their tokens as stale.
  for (uint64_t id : {ready.front(), ready[ready.size() / 2], ready.back()}) expectRefused(*tail, id, finished(id));
  expectRefused(*tail, ready.back() + 1, unknown(ready.back() + 1));
  for (const std::string& token : {tokens.front(), tokens.back()}) {
    EXPECT_EQ(tail->ConfirmRelease(token, {.ReleasedEvents = 0}).Message(), "tidelock: confirm release token not found")
        << token;
  }
  EXPECT_EQ(tail->CommittedCursor("ch"), kLongStream);
}

// Most streams put an unheld event (a reasoning delta the window does not
// subscribe) between two held ones, so the ids of the finished epochs come
// with gaps. The tail must not grow with them either, and every id among
// the newest RecentIds::kHorizon keeps its answer.
TEST(EvidenceTailMemory, UnheldEventsBetweenHeldOnesDoNotGrowTheTail) {
  struct Run {
    std::shared_ptr<EvidenceTail> tail;
    std::vector<uint64_t> ready, observed;
  };
  const auto stream = [](int rounds) {
    Run run{rollingTail(4), {}, {}};
    for (int i = 0; i < rounds; ++i) {
      AppendResult unheld = appendReasoning(*run.tail);
      AppendResult held = AppendText(*run.tail, "abcd");
      if (unheld.epoch.Triggered() || !held.epoch.Triggered()) {
        ADD_FAILURE() << "round " << i << ": " << unheld.signal.String() << ", " << held.signal.String();
        break;
      }
      run.observed.push_back(unheld.epoch.ID());
      run.ready.push_back(held.epoch.ID());
      release(*run.tail, held.epoch.ID());
    }
    return run;
  };
  Run shortRun = stream(kShortRounds);
  Run longRun = stream(kLongRounds);
  ASSERT_EQ(longRun.ready.size(), static_cast<size_t>(kLongRounds));
  EXPECT_LE(records(*longRun.tail), kRecordBound);

  // Ids within the horizon: ready ones finished, observation ones unknown.
  // Beyond it every id reads as unknown, still with nothing to release.
  EvidenceTail& tail = *longRun.tail;
  const uint64_t newest = longRun.ready.back();
  const size_t back = longRun.ready.size() - 1;
  const size_t withinHorizon = back - (internal::RecentIds::kHorizon / 2 - 10);
  for (size_t i : {back, back - 40, withinHorizon}) {
    expectRefused(tail, longRun.ready[i], finished(longRun.ready[i]));
    expectRefused(tail, longRun.observed[i], unknown(longRun.observed[i]));
  }
  for (uint64_t id : {longRun.ready.front(), longRun.ready[back - internal::RecentIds::kHorizon / 2 - 10]}) {
    auto [prepared, err] = tail.PrepareRelease(id);
    EXPECT_EQ(err.Message(), unknown(id));
    EXPECT_TRUE(Is(err, internal::ErrNothingToRelease)) << err.Message();
  }
  expectRefused(tail, newest + 1, unknown(newest + 1));
  EXPECT_EQ(tail.CommittedCursor("ch"), kLongRounds);

  expectNoGrowth(shortRun.tail, longRun.tail, "the epochs it issued");
}

// A host that releases only the newest of a round's overlapping epochs: the
// older one is emptied through it and must leave the tail as a consumed one
// does, still refused as holding nothing unconfirmed.
TEST(EvidenceTailMemory, EpochsEmptiedThroughANewerOneRetire) {
  auto tail = rollingTail(10);
  std::vector<uint64_t> skipped;
  uint64_t newest = 0;
  size_t most = 0, mostLive = 0;
  for (int round = 0; round < kLongStream; ++round) {
    ASSERT_TRUE(AppendText(*tail, "abcde").signal == EvidenceTailSignal::kNone) << "round " << round;
    AppendResult older = AppendText(*tail, "fghij");
    AppendResult newer = AppendText(*tail, "klmno");
    ASSERT_TRUE(older.signal == EvidenceTailSignal::kThreshold && newer.signal == EvidenceTailSignal::kThreshold)
        << "round " << round;
    skipped.push_back(older.epoch.ID());
    newest = newer.epoch.ID();
    release(*tail, newest);
    most = std::max(most, records(*tail));
    mostLive = std::max(mostLive, liveIds(*tail));
  }
  EXPECT_LE(most, kRecordBound) << "emptied epoch records grew with the stream";
  EXPECT_LE(mostLive, kRecordBound) << "emptied epochs stayed live";
  EXPECT_EQ(tail->CommittedCursor("ch"), 3 * kLongStream);

  // Whole or compacted, an emptied record answers as it did when it was
  // emptied, which means that nothing is left to release.
  for (uint64_t id : {skipped.back(), skipped.front()}) {
    auto [prepared, err] = tail->PrepareRelease(id);
    EXPECT_EQ(err.Message(), nothingUnconfirmed(id));
    EXPECT_TRUE(Is(err, internal::ErrNothingToRelease)) << err.Message();
  }

  // A success terminal naming a compacted emptied epoch releases nothing
  // and commits the terminal.
  auto sink = std::make_shared<testsupport::HookedSink>();
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  auto [releaser, rerr] = NewStreamReleaser(tail, boundary, nullptr);
  ASSERT_FALSE(rerr) << rerr.Message();
  auto [done, derr] = NewSuccessTerminalResult("ch", kFixedInstant);
  ASSERT_FALSE(derr) << derr.Message();
  auto [progress, err] = releaser->ReleaseTerminalEpoch(Context::Background(), "a1", skipped.front(), done);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(progress.ReleasedEvents(), 0);
  EXPECT_TRUE(sink->releases.empty());
  EXPECT_EQ(sink->terminals.size(), 1u);
}

// The ids of emptied epochs are kept beside the finished ones, in as little
// room: past the horizon the tail is no larger than after a short stream,
// an emptied id within it keeps its answer and an older one is unknown.
TEST(EvidenceTailMemory, EmptiedEpochsPastTheHorizonDoNotGrowTheTail) {
  struct Run {
    std::shared_ptr<EvidenceTail> tail;
    std::vector<uint64_t> skipped;
  };
  const auto stream = [](int rounds) {
    Run run{rollingTail(10), {}};
    for (int round = 0; round < rounds; ++round) {
      (void)AppendText(*run.tail, "abcde");
      const uint64_t older = AppendText(*run.tail, "fghij").epoch.ID();
      const uint64_t newer = AppendText(*run.tail, "klmno").epoch.ID();
      if (older == 0 || newer == 0) {
        ADD_FAILURE() << "round " << round << " made no epochs";
        break;
      }
      run.skipped.push_back(older);
      release(*run.tail, newer);
    }
    return run;
  };
  Run shortRun = stream(kShortRounds);
  Run longRun = stream(kLongRounds);
  ASSERT_EQ(longRun.skipped.size(), static_cast<size_t>(kLongRounds));

  // Two ids a round: the newest horizon holds the last kHorizon / 2 rounds.
  const size_t back = longRun.skipped.size() - 1;
  const size_t rounds = internal::RecentIds::kHorizon / 2;
  for (size_t i : {back - 40, back - (rounds - 10)}) {
    expectRefused(*longRun.tail, longRun.skipped[i], nothingUnconfirmed(longRun.skipped[i]));
  }
  for (size_t i : {size_t{0}, back - (rounds + 10)}) {
    expectRefused(*longRun.tail, longRun.skipped[i], unknown(longRun.skipped[i]));
  }

  expectNoGrowth(shortRun.tail, longRun.tail, "the emptied epochs");
}

// Epochs issued with nothing pending can never be prepared: a terminal
// gate's trigger and a rolling window's stream end.
TEST(EvidenceTailMemory, EmptyEpochsRetireWhenIssued) {
  auto [gate, gerr] = NewFilterHoldRequirementTerminalGate("ch", {EventKind::kTextDelta}, EventKind::kProviderError);
  ASSERT_FALSE(gerr) << gerr.Message();
  auto [desc, derr] = NewExternalDescriptor("provider_error", "err", "provider_failure", "");
  ASSERT_FALSE(derr) << derr.Message();
  auto [failure, ferr] = NewProviderErrorEvent("ch", desc, FailureCauseChain(), kFixedInstant);
  ASSERT_FALSE(ferr) << ferr.Message();
  auto [end, eerr] = NewTerminalEvent("ch", kFixedInstant);
  ASSERT_FALSE(eerr) << eerr.Message();
  struct Case {
    const char* name;
    std::shared_ptr<EvidenceTail> tail;
    NormalizedEvent trigger;
  };
  const Case cases[] = {{"terminal gate", testsupport::TailOf({gate, {}}), failure},
                        {"stream end", rollingTail(10), end}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceTail& tail = *c.tail;
    uint64_t first = 0, last = 0;
    size_t most = 0, mostLive = 0;
    for (int i = 0; i < kLongStream; ++i) {
      AppendResult r = tail.Append(c.trigger);
      ASSERT_TRUE(r.signal == EvidenceTailSignal::kTrigger) << "append " << i << ": " << r.signal.String();
      if (first == 0) first = r.epoch.ID();
      last = r.epoch.ID();
      most = std::max(most, records(tail));
      mostLive = std::max(mostLive, liveIds(tail));
    }
    EXPECT_LE(most, kRecordBound) << "empty epoch records grew with the stream";
    EXPECT_EQ(mostLive, 0u) << "an empty epoch stayed live";
    // Whole or compacted, they keep the answer they had when issued.
    expectRefused(tail, last, nothingUnconfirmed(last));
    expectRefused(tail, first, nothingUnconfirmed(first));
    // Both are invalidated by a transition.
    tail.PrepareContinuation();
    EXPECT_TRUE(TestPeer::State(tail).epochs.at(last).invalidated);
    expectRefused(tail, last, finished(last));
    expectRefused(tail, first, finished(first));
  }
}

// The releaser gives each snapshot's buffer back to the tail for the next
// one; a buffer of an unusually large snapshot is not kept, and a snapshot
// made in a kept buffer holds only its own events.
TEST(EvidenceTailMemory, OnlyUsualSnapshotBuffersAreKept) {
  struct Case {
    const char* name;
    int events;  // of one rune each, in the epoch
    bool kept;
  };
  const Case cases[] = {{"usual", 10, true}, {"large", 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tail = rollingTail(c.events);
    auto sink = std::make_shared<testsupport::HookedSink>();
    auto boundary = NewCommitBoundary(sink);
    ASSERT_FALSE(boundary->BeginAttempt("a1"));
    auto [releaser, rerr] = NewStreamReleaser(tail, boundary, nullptr);
    ASSERT_FALSE(rerr) << rerr.Message();
    for (const std::string text : {"x", "y"}) {
      AppendResult last;
      for (int i = 0; i < c.events; ++i) last = AppendText(*tail, text);
      ASSERT_TRUE(last.signal == EvidenceTailSignal::kThreshold);
      const size_t before = sink->releases.size();
      auto [progress, err] = releaser->ReleaseEpoch(Context::Background(), "a1", last.epoch.ID());
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(progress.ReleasedEvents(), c.events);
      ASSERT_EQ(sink->releases.size(), before + static_cast<size_t>(c.events));
      for (size_t i = before; i < sink->releases.size(); ++i) {
        EXPECT_EQ(sink->releases[i].AsTextDelta().value, text) << "release " << i;
      }
      const auto& spare = TestPeer::State(*tail).spareSnapshot.Kept();
      EXPECT_LE(spare.size(), static_cast<size_t>(c.events));
      EXPECT_EQ(spare.capacity() > 0, c.kept);
    }
    EXPECT_EQ(tail->CommittedCursor("ch"), 2 * c.events);
  }
}

// Released events are written over the elements of the last snapshot, which
// come back holding the buffers of events the boundary no longer keeps:
// past the boundary's window, every release must still be its own event,
// whatever kind and length the one before it had.
TEST(EvidenceTailMemory, ReusedReleaseFormsKeepNothingOfTheirLastEvent) {
  auto tail = testsupport::RollingTail({EventKind::kTextDelta, EventKind::kReasoningDelta}, 2);
  auto sink = std::make_shared<testsupport::HookedSink>();
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  auto [releaser, rerr] = NewStreamReleaser(tail, boundary, nullptr);
  ASSERT_FALSE(rerr) << rerr.Message();
  // Well past the 64 events the boundary keeps, with kinds and lengths that
  // change from one event to the next.
  for (int i = 0; i < 200; ++i) {
    const bool reasoning = i % 3 == 1;
    const std::string text(static_cast<size_t>(2 + (i * 7) % 23), static_cast<char>('a' + i % 26));
    SCOPED_TRACE(StrCat("event ", i));
    auto [event, err] =
        reasoning ? NewReasoningDeltaEvent("ch", text, kFixedInstant) : NewTextDeltaEvent("ch", text, kFixedInstant);
    ASSERT_FALSE(err) << err.Message();
    const AppendResult appended = tail->Append(event);
    ASSERT_TRUE(appended.signal == EvidenceTailSignal::kThreshold);
    auto [progress, rel] = releaser->ReleaseEpoch(Context::Background(), "a1", appended.epoch.ID());
    ASSERT_FALSE(rel) << rel.Message();
    ASSERT_EQ(progress.ReleasedEvents(), 1);
    const ReleaseEvent& out = sink->releases.back();
    EXPECT_EQ(out.Kind(), reasoning ? EventKind::kReasoningDelta : EventKind::kTextDelta);
    EXPECT_FALSE(out.Validate()) << out.Validate().Message();
    EXPECT_EQ(reasoning ? out.AsReasoningDelta().value : out.AsTextDelta().value, text);
    EXPECT_TRUE((reasoning ? out.AsTextDelta() : out.AsReasoningDelta()).error) << "the other kind's text is left";
  }
}

TEST(EvidenceTailMemory, InvalidatedRecordsLeaveTooAndResetForgetsThem) {
  auto tail = rollingTail(1, 4096);
  std::vector<uint64_t> ready;
  // Every append issues an overlapping epoch; none is released, so all of
  // them are live until the pending evidence is dropped.
  for (int i = 0; i < 200; ++i) ready.push_back(AppendText(*tail, "x").epoch.ID());
  tail->PrepareContinuation();
  EXPECT_LE(records(*tail), kRecordBound) << "invalidated records must leave the tail";
  EXPECT_EQ(liveIds(*tail), 0u);
  for (uint64_t id : {ready.front(), ready.back()}) expectRefused(*tail, id, finished(id));

  // The newest invalidated record reads as invalidation leaves it.
  const auto& rec = TestPeer::State(*tail).epochs.at(ready.back());
  EXPECT_TRUE(rec.invalidated);
  EXPECT_FALSE(rec.prepared);
  EXPECT_EQ(rec.snapshotSize, 0);

  tail->ResetForReplace();
  for (uint64_t id : {ready.front(), ready.back()}) expectRefused(*tail, id, unknown(id));
}

// A host that mixes observation epochs, skipped epochs, partial releases and
// continuations: at the end every ready id must read as finished and every
// observation id as unknown, however the ids were split into ranges.
TEST(EvidenceTailMemory, EveryIDKeepsItsAnswerAcrossMixedStreams) {
  std::mt19937 rng(20260724);
  auto tail = rollingTail(20);
  std::vector<uint64_t> ready, observed;
  uint64_t newest = 0;
  for (int i = 0; i < kLongStream; ++i) {
    const unsigned roll = rng() % 100;
    if (roll < 30) {
      AppendResult r = appendReasoning(*tail);
      ASSERT_FALSE(r.error) << r.error.Message();
      observed.push_back(r.epoch.ID());
      continue;
    }
    if (roll < 32) {
      tail->PrepareContinuation();
      newest = 0;
      continue;
    }
    AppendResult r = AppendText(*tail, "0123456789");
    ASSERT_FALSE(r.error) << r.error.Message();
    if (r.epoch.ID() != 0) {
      (r.epoch.Triggered() ? ready : observed).push_back(r.epoch.ID());
      if (r.epoch.Triggered()) newest = r.epoch.ID();
    }
    // Release the newest epoch most of the time, sometimes only part of it,
    // sometimes not at all (the next append then overlaps it).
    if (newest == 0 || roll >= 90) continue;
    auto [prepared, err] = tail->PrepareRelease(newest);
    ASSERT_FALSE(err) << "PrepareRelease(" << newest << "): " << err.Message();
    const auto all = static_cast<int64_t>(prepared.ReleaseEvents().size());
    const int64_t n = roll < 80 ? all : all / 2;
    ASSERT_FALSE(tail->ConfirmRelease(prepared.Token(), {.ReleasedEvents = n}));
    if (n == all) newest = 0;
  }
  tail->PrepareContinuation();
  EXPECT_LE(records(*tail), kRecordBound);
  for (uint64_t id : ready) expectRefused(*tail, id, finished(id));
  for (uint64_t id : observed) expectRefused(*tail, id, unknown(id));
}

}  // namespace
}  // namespace tidelock
