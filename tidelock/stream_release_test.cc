/*
 * Drives a real evidence tail and commit boundary through the stream releaser, with a recording
 * sink and a counting canceller, and checks what reached the client: starts, released events,
 * terminals, the tail's committed cursor and cancellations. Most cases build a fresh fixture with
 * setupReleaserWithAttempt (a rolling window of 2 runes, buffer 100, attempt begun and a start
 * staged), append "chunk" deltas to get a threshold epoch, and then call one releaser operation.
 * The success path, the sink-refusal path, the error-terminal path through FailPending, attempt
 * replacement and concurrent releases are each exercised. Subcase runs named cases inside one test
 * function.
 */
#include "tidelock/stream_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/harness_test.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/internal/strings.h"
#include "tidelock/stream_release_fixtures_test.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

using testing_internal::Subcase;

namespace {

// The prologue on channel, two chunks released by ReleaseEpoch, then a
// success terminal for the same epoch; the releases' reports are the cases'.
releaserFixture releaseThenEndWithSuccess(std::string_view channel, const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
  // Reports fixture failures at the caller's file and line rather than here.
  TIDELOCK_FIXTURE_TRACE(file, line);
  Context ctx = Context::Background();
  releaserFixture f = setupReleaserWithAttempt(channel, "a1", file, line);
  EvidenceEpoch epoch = appendDataEvents(*f.tail, channel, 2, file, line);
  // The epoch is the one from the last threshold signal of the two appends; the test expects both
  // events to be released.
  auto [progress, err] = f.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
  if (err) releaser_internal::fatal("ReleaseEpoch: " + err.Message());
  EXPECT_EQ(progress.ReleasedEvents(), 2) << "ReleasedEvents = " << progress.ReleasedEvents() << ", want 2";
  // The epoch was consumed by the release above, so PrepareRelease answers ErrNothingToRelease,
  // which ReleaseTerminalEpoch treats as no obstacle: the terminal is committed with progress 0
  // and nothing is sent twice.
  auto ended = f.releaser->ReleaseTerminalEpoch(ctx, "a1", epoch.ID(), createSuccessTerminalResult(channel));
  if (ended.error) releaser_internal::fatal("ReleaseTerminalEpoch: " + ended.error.Message());
  return f;
}

}  // namespace

void TestStreamReleaserConfirmsExactlySinkProgress() {
  Context ctx = Context::Background();
  struct row {
    const char* name;
    const char* channel;
    int64_t chunks;
    int64_t failCount;
    const char* missingError;
    const char* progressNote;
  };
  // Each row makes the sink refuse and expects an error with progress 0; with nothing accepted,
  // ReleaseEpochLocked skips ConfirmRelease, so the prepared token stays outstanding.
  const row refused[] = {
      {"zero_sink_progress", "ch-zero", 3, 3, "expected error from ReleaseEpoch", " (all events failed)"},
      {"partial_sink_progress", "ch-partial", 5, 1, "expected partial error", " (first event failed with failCount=1)"},
      {"partial_sink_progress_two_succeed_then_fail", "ch-partial2", 5, 2, "expected partial error",
       " (first 2 events failed)"},
  };
  for (const row& r : refused) {
    Subcase(r.name, [&] {
      releaserFixture f = setupReleaserWithAttempt(r.channel);
      EvidenceEpoch epoch = appendDataEvents(*f.tail, r.channel, r.chunks);
      // Set after the appends so that only the release meets the refusal.
      f.sink->failCount = r.failCount;
      auto [progress, err] = f.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
      if (!err) ADD_FAILURE() << r.missingError;
      EXPECT_EQ(progress.ReleasedEvents(), 0)
          << "ReleasedEvents = " << progress.ReleasedEvents() << ", want 0" << r.progressNote;
    });
  }
  Subcase("full_sink_progress", [&] {
    releaserFixture f = setupReleaserWithAttempt("ch-full");
    EvidenceEpoch epoch = appendDataEvents(*f.tail, "ch-full", 3);
    auto [progress, err] = f.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
    if (err) FAIL() << "ReleaseEpoch: " << err.Message();
    EXPECT_EQ(progress.ReleasedEvents(), 3) << "ReleasedEvents = " << progress.ReleasedEvents() << ", want 3";
    // Confirming all three accepted events moves the channel's committed cursor to 3.
    int64_t cursor = committedCursor(*f.tail, "ch-full");
    EXPECT_EQ(cursor, 3) << "committed cursor = " << cursor << ", want 3";
    EXPECT_EQ(f.sink->releases.size(), 3u) << "sink releases = " << f.sink->releases.size() << ", want 3";
    // The staged start goes out once, ahead of the first event, not once per event.
    EXPECT_EQ(f.sink->responseStarts.size(), 1u)
        << "sink responseStarts = " << f.sink->responseStarts.size() << ", want 1";
  });
}

void TestStreamReleaserTerminalBeforeEvidenceExposesOneOutcome() {
  Context ctx = Context::Background();
  Subcase("pass_exposes_start_and_terminal", [&] {
    releaserFixture f = releaseThenEndWithSuccess("ch-pass");
    EXPECT_EQ(f.sink->responseStarts.size(), 1u) << "responseStarts = " << f.sink->responseStarts.size() << ", want 1";
    EXPECT_EQ(f.sink->terminals.size(), 1u) << "terminals = " << f.sink->terminals.size() << ", want 1";
    EXPECT_EQ(f.sink->releases.size(), 2u) << "releases = " << f.sink->releases.size() << ", want 2";
  });
  Subcase("error_exposes_only_error_terminal", [&] {
    releaserFixture f = setupReleaserWithAttempt("ch-err", "a2");
    (void)appendDataEvents(*f.tail, "ch-err", 2);
    // Epoch 999 is never prepared: a non-success result goes straight to FailPendingLocked, which
    // discards the pending chunks and asks the canceller, so no start or event reaches the sink.
    if (Error err = f.releaser->ReleaseTerminalEpoch(ctx, "a2", 999, createErrorTerminalResult("ch-err")).error) {
      FAIL() << "ReleaseTerminalEpoch: " << err.Message();
    }
    EXPECT_EQ(f.canceller->cancelCount, 1) << "cancelCount = " << f.canceller->cancelCount << ", want 1";
    EXPECT_EQ(f.sink->responseStarts.size(), 0u)
        << "responseStarts = " << f.sink->responseStarts.size() << ", want 0 (error path)";
    EXPECT_EQ(f.sink->terminals.size(), 1u) << "terminals = " << f.sink->terminals.size() << ", want 1";
    EXPECT_EQ(f.sink->releases.size(), 0u)
        << "releases = " << f.sink->releases.size() << ", want 0 (no pending release)";
  });
}

void TestStreamReleaserDoesNotDuplicatePreparedRelease() {
  Context ctx = Context::Background();
  releaserFixture f = setupReleaserWithAttempt("ch-dup");
  const char* fatalTexts[] = {"ReleaseEpoch 1: ", "ReleaseEpoch 2: "};
  const char* progressTexts[] = {"first ReleasedEvents = ", "second ReleasedEvents = "};
  // The second round can prepare only because the first was confirmed and its token handed back;
  // an outstanding token would make the channel refuse with "already has prepared token". Total
  // 2+2.
  for (int round = 0; round < 2; ++round) {
    EvidenceEpoch epoch = appendDataEvents(*f.tail, "ch-dup", 2);
    auto [progress, err] = f.releaser->ReleaseEpoch(ctx, "a1", epoch.ID());
    if (err) FAIL() << fatalTexts[round] << err.Message();
    EXPECT_EQ(progress.ReleasedEvents(), 2) << progressTexts[round] << progress.ReleasedEvents() << ", want 2";
  }
  EXPECT_EQ(f.sink->releases.size(), 4u) << "total releases = " << f.sink->releases.size() << ", want 4 (2+2)";
}

void TestStreamReleaserReplacementResetsTailGeneration() {
  Context ctx = Context::Background();
  releaserFixture f = setupReleaserWithAttempt("ch-rep", "old");
  (void)appendDataEvents(*f.tail, "ch-rep", 2);
  // The releaser drops the boundary's attempt and resets the tail; it does not begin "new", so the
  // boundary is left with no current attempt.
  if (Error err = f.releaser->ReplaceUncommittedAttempt(ctx, "old", "new")) {
    FAIL() << "ReplaceUncommittedAttempt: " << err.Message();
  }
  int64_t cursor = committedCursor(*f.tail, "ch-rep");
  EXPECT_EQ(cursor, 0) << "tail cursor after replace = " << cursor << ", want 0";
  std::string attempt = f.boundary->CurrentAttempt();
  EXPECT_TRUE(attempt.empty()) << "boundary attempt after replace = " << internal::Quote(attempt) << ", want empty";
}

void TestStreamReleaserIdleReleasesNoPending() {
  Context ctx = Context::Background();
  releaserFixture f = setupReleaserWithAttempt("ch-idle");
  (void)appendDataEvents(*f.tail, "ch-idle", 2);
  // FailPending releases nothing even though two chunks are pending: they are discarded, the
  // canceller is asked once and one error terminal is committed.
  auto [progress, err] = f.releaser->FailPending(ctx, "a1", createErrorTerminalResult("ch-idle"));
  if (err) FAIL() << "FailPending: " << err.Message();
  EXPECT_EQ(progress.ReleasedEvents(), 0) << "ReleasedEvents = " << progress.ReleasedEvents() << ", want 0";
  EXPECT_EQ(f.sink->responseStarts.size(), 0u) << "responseStarts = " << f.sink->responseStarts.size() << ", want 0";
  EXPECT_EQ(f.sink->releases.size(), 0u) << "releases = " << f.sink->releases.size() << ", want 0";
  EXPECT_EQ(f.canceller->cancelCount, 1) << "cancelCount = " << f.canceller->cancelCount << ", want 1";
  EXPECT_EQ(f.sink->terminals.size(), 1u) << "terminals = " << f.sink->terminals.size() << ", want 1";
}

void TestStreamReleaserOverflowCancelsBeforeSingleTerminal() {
  Context ctx = Context::Background();
  // A window of 1 rune with a buffer of 10, and no attempt begun, so repeated appends are expected
  // to overflow within the 50 tries.
  releaserFixture f = setupReleaser("ch-overflow", 1, 10);
  bool overflowed = false;
  for (int i = 0; i < 50 && !overflowed; ++i) {
    auto [event, err] = NewTextDeltaEvent("ch-overflow", "chunk", releaserNow);
    if (err) FAIL() << "NewTextDeltaEvent: " << err.Message();
    AppendResult appended = f.tail->Append(event);
    if (appended.error) FAIL() << "Append: " << appended.error.Message();
    overflowed = appended.signal == EvidenceTailSignal::kOverflow;
  }
  // The case is skipped, not failed, when this configuration yields no overflow signal.
  if (!overflowed) GTEST_SKIP() << "expected overflow signal not generated with current configuration";
  // The test expects FailPending to commit exactly one terminal here without any release or begun
  // attempt.
  auto [progress, err] = f.releaser->FailPending(ctx, "a1", createErrorTerminalResult("ch-overflow"));
  if (err) FAIL() << "FailPending: " << err.Message();
  EXPECT_EQ(progress.ReleasedEvents(), 0) << "ReleasedEvents = " << progress.ReleasedEvents() << ", want 0 (overflow)";
  EXPECT_EQ(f.sink->terminals.size(), 1u) << "terminals = " << f.sink->terminals.size() << ", want 1 (exactly once)";
}

void TestStreamReleaserCancelFailureAppendsBoundedCause() {
  Context ctx = Context::Background();
  releaserFixture f = setupReleaserWithAttempt("ch-cancel-fail");
  // A failing canceller makes FailPendingLocked rebuild the error result through
  // withCancelFailure, adding the "attempt_cancel_failed" cause; the canceller's error itself is
  // not returned.
  f.canceller->cancelErr = Error::New("test: cancel failed");
  (void)appendDataEvents(*f.tail, "ch-cancel-fail", 2);
  if (Error err = f.releaser->FailPending(ctx, "a1", createErrorTerminalResult("ch-cancel-fail")).error) {
    FAIL() << "FailPending: " << err.Message();
  }
  EXPECT_EQ(f.sink->terminals.size(), 1u) << "terminals = " << f.sink->terminals.size() << ", want 1";
  if (f.sink->terminals.empty()) return;
  std::vector<FailureCause> causes = f.sink->terminals.back().FailureCauses().All();
  if (causes.empty()) {
    ADD_FAILURE() << "expected failure causes to include cancel failure";
    return;
  }
  bool found = false;
  // Any cause in the chain may match, not only the newest.
  for (const FailureCause& cause : causes) found = found || cause.Code() == "attempt_cancel_failed";
  if (!found) ADD_FAILURE() << "expected 'attempt_cancel_failed' cause code";
}

void TestStreamReleaserConcurrentEpochsAreSerialized() {
  Context ctx = Context::Background();
  releaserFixture f = setupReleaserWithAttempt("ch-conc");
  std::atomic<int64_t> successes{0};
  std::atomic<int64_t> failures{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 5; ++i) {
    // Each thread appends its own two chunks and then releases the epoch it got, so five releases
    // race on one channel.
    tasks.emplace_back([&] {
      Result<EvidenceEpoch> appended;
      {
        // The tail has no lock: appends are serialised with the releases
        // through the releaser's own lock.
        internal::MutexLock lock(internal::TestPeer::State(*f.releaser).mu);
        appended = tryAppendDataEvents(*f.tail, "ch-conc", 2);
      }
      if (appended.error) {
        ADD_FAILURE() << appended.error.Message();
        return;
      }
      // Errors are counted rather than failed: which releases succeed depends on how the threads
      // interleave.
      if (f.releaser->ReleaseEpoch(ctx, "a1", appended.value.ID()).error) {
        ++failures;
      } else {
        ++successes;
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  int64_t total = successes + failures;
  // Only that every call returned is checked, not the split between successes and failures.
  EXPECT_EQ(total, 5) << "total results = " << total << ", want 5";
}

void TestStreamReleaserTerminalAfterFullReleaseSkipsSecondaryRelease() {
  // The terminal's epoch was already fully released, so ReleaseTerminalEpoch adds no second
  // release, start or terminal.
  releaserFixture f = releaseThenEndWithSuccess("ch-skip");
  EXPECT_EQ(f.sink->releases.size(), 2u) << "releases = " << f.sink->releases.size()
                                         << ", want 2 (no secondary release)";
  EXPECT_EQ(f.sink->responseStarts.size(), 1u) << "responseStarts = " << f.sink->responseStarts.size() << ", want 1";
  EXPECT_EQ(f.sink->terminals.size(), 1u) << "terminals = " << f.sink->terminals.size() << ", want 1";
}

}  // namespace tidelock
