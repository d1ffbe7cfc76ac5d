// Seeded runs of the stream fuzzer's harness: the same decoder and the same
// invariants, on random operation sequences and on well-behaved hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "fuzz/stream_model/format.h"
#include "fuzz/stream_model/host.h"

namespace tidelock::fuzzing {
namespace {

// Runs one stream; reports a broken invariant with the seed and the trace.
StreamHarness runStream(const std::vector<uint8_t>& bytes, uint64_t seed) {
  StreamHarness harness(bytes.data(), bytes.size());
  harness.Run();
  EXPECT_EQ(harness.Failure(), "") << "seed " << seed << "\n" << harness.Trace();
  return harness;
}

// Random operations over random blocking channels, in a mix that keeps a
// stream open: the terminal operations come only in its last tenth.
TEST(StreamProperty, RandomOperationSequencesKeepEveryInvariant) {
  const std::pair<uint8_t, int> mix[] = {{kOpAppend, 40},      {kOpCompleteFragment, 6}, {kOpHostPrepare, 1},
                                         {kOpHostConfirm, 3},  {kOpReleaseEpoch, 25},    {kOpFaults, 3},
                                         {kOpStageStart, 2},   {kOpBeginAttempt, 2},     {kOpReplace, 1},
                                         {kOpContinuation, 1}, {kOpDiscard, 1},          {kOpReset, 1},
                                         {kOpFailPending, 1},  {kOpTerminalEpoch, 3}};
  int64_t releases = 0;
  int64_t terminals = 0;
  int64_t sharedKindHolds = 0;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    std::mt19937_64 rng(seed);
    StreamWriter w;
    for (int c = 0; c < 3; ++c) {
      const uint8_t n = static_cast<uint8_t>(1 + rng() % 2);
      w.Bindings(n);
      for (uint8_t i = 0; i < n; ++i) {
        // Mode, kinds with text, evidence, buffer, trigger, blocking (one in
        // four observe-only, so that held kinds are observed too).
        w.Put(static_cast<uint8_t>(rng())).Put(static_cast<uint8_t>(rng() | 0x02));
        w.Put(static_cast<uint8_t>(rng())).Put(static_cast<uint8_t>(rng())).Put(static_cast<uint8_t>(rng()));
        w.Put(rng() % 4 == 0 ? 0 : 1);
      }
    }
    w.Start(rng() % 2 == 0, rng() % 4 != 0, rng() % 2 == 0);
    const int ops = 20 + static_cast<int>(rng() % 280);
    for (int i = 0; i < ops; ++i) {
      const bool late = i * 10 >= ops * 9;
      int total = 0;
      for (const auto& [code, weight] : mix) total += (late || code < kOpFailPending) ? weight : 0;
      int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
      uint8_t code = kOpAppend;
      for (const auto& [c, weight] : mix) {
        if (!late && c >= kOpFailPending) continue;
        if (pick < weight) {
          code = c;
          break;
        }
        pick -= weight;
      }
      w.Put(code);
      for (size_t k = 0; k < kOpArgBytes; ++k) w.Put(static_cast<uint8_t>(rng()));
    }
    StreamHarness h = runStream(w.Bytes(), seed);
    releases += h.SinkReleases();
    terminals += h.SinkTerminals();
    sharedKindHolds += h.SharedKindHolds();
    if (::testing::Test::HasFailure()) return;
  }
  // Plans where another binding observes a held kind come up, and hold it.
  EXPECT_GT(sharedKindHolds, 0);
  // The sequences reach the sink, not only the argument checks. A refused
  // first event leaves its channel's token outstanding until a recovery, so
  // many streams stop releasing early.
  EXPECT_GT(releases, 60);
  EXPECT_GT(terminals, 20);
}

// A host that releases threshold epochs as they come (newest or an older,
// overlapping one), then ends every rolling channel with a terminal and
// releases the stream's end: every held event reaches the client once.
TEST(StreamProperty, RollingWindowsDeliverEveryHeldEventExactlyOnce) {
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    std::mt19937_64 rng(seed);
    StreamWriter w;
    for (int c = 0; c < 3; ++c) {
      // Text, sometimes reasoning and the terminal kind too.
      const uint8_t mask = static_cast<uint8_t>(0x02 | (rng() % 2 ? 0x04 : 0) | (rng() % 3 == 0 ? 0x10 : 0));
      const uint8_t evidence = static_cast<uint8_t>(1 + rng() % 24);
      const uint8_t buffer = static_cast<uint8_t>(std::max<int>(evidence, 10 + static_cast<int>(rng() % 40)));
      w.Bindings(1).Rolling(mask, evidence, buffer);
    }
    w.Start(rng() % 2 == 0, true, rng() % 2 == 0);
    const int appends = 5 + static_cast<int>(rng() % 60);
    for (int i = 0; i < appends; ++i) {
      const uint8_t c = static_cast<uint8_t>(rng() % 3);
      if (rng() % 4 == 0) {
        w.AppendHangul(c, static_cast<uint8_t>(1 + rng() % 8));
      } else {
        w.AppendAscii(c, rng() % 3 == 0 ? kKindReasoning : kKindText, static_cast<uint8_t>(1 + rng() % 12));
      }
      switch (rng() % 4) {
        case 0:
          w.ReleaseEpoch(EpochOfChannel(c));
          break;
        case 1:
          w.ReleaseEpoch(static_cast<uint8_t>(rng() % 8));  // an older ready epoch
          break;
        default:
          break;
      }
    }
    w.AppendTerminal(0).AppendTerminal(1).AppendTerminal(2);
    w.ReleaseEpoch(EpochOfChannel(0)).ReleaseEpoch(EpochOfChannel(1)).TerminalSuccess(EpochOfChannel(2));

    StreamHarness h = runStream(w.Bytes(), seed);
    EXPECT_EQ(h.CompletenessChecks(), 1) << "seed " << seed;
    EXPECT_EQ(h.Undelivered(), 0) << "seed " << seed << "\n" << h.Trace();
    EXPECT_EQ(h.SinkTerminals(), 1) << "seed " << seed;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tidelock::fuzzing
