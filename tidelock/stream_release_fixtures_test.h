// Fixtures of the stream-releaser suite: a real tail and boundary over the
// recording sink, with a counting canceller.
#ifndef TIDELOCK_STREAM_RELEASE_FIXTURES_TEST_H_
#define TIDELOCK_STREAM_RELEASE_FIXTURES_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/harness_test.h"
#include "tidelock/stream_release.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

inline constexpr Instant releaserNow = testNow;

// Counts cancellations and answers cancelErr. No lock: only the releaser
// calls it, under its own lock.
struct testCanceller : AttemptCanceller {
  int64_t cancelCount = 0;
  Error cancelErr;

  Error CancelAttempt(const Context&, std::string_view) override {
    ++cancelCount;
    return cancelErr;
  }
};

struct releaserFixture {
  std::shared_ptr<StreamReleaser> releaser;
  std::shared_ptr<EvidenceTail> tail;
  std::shared_ptr<CommitBoundary> boundary;
  std::shared_ptr<testSink> sink;
  std::shared_ptr<testCanceller> canceller;
};

namespace releaser_internal {

// A fatal report from a fixture that returns a value: the harness's
// listener turns it into the exception that ends the caller.
[[noreturn]] inline void fatal(const std::string& what) {
  [&] { FAIL() << what; }();
  throw ::testing::AssertionException(
      ::testing::TestPartResult(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__, what.c_str()));
}

}  // namespace releaser_internal

// A blocking rolling window of evidenceRunes on channel (text and reasoning
// deltas) with a buffer of maxBuffer runes (4096 when 0).
inline releaserFixture setupReleaser(std::string_view channel, int64_t evidenceRunes, int64_t maxBuffer,
                                     const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  using releaser_internal::fatal;
  const std::vector<EventKind> kinds = {EventKind::kTextDelta, EventKind::kReasoningDelta};
  FilterHoldRequirement req;
  if (maxBuffer > 0) {
    auto [r, err] = NewFilterHoldRequirementRollingWithMaxBuffer(channel, kinds, evidenceRunes, maxBuffer);
    if (err) fatal("NewFilterHoldRequirementRollingWithMaxBuffer: " + err.Message());
    req = r;
  } else {
    auto [r, err] = NewFilterHoldRequirementRolling(channel, kinds, evidenceRunes);
    if (err) fatal("NewFilterHoldRequirementRolling: " + err.Message());
    req = r;
  }
  auto [binding, bindingErr] = NewFilterHoldBinding("f1", req, true);
  if (bindingErr) fatal("NewFilterHoldBinding: " + bindingErr.Message());
  auto [plan, planErr] = NewEvidencePlan({binding});
  if (planErr) fatal("NewEvidencePlan: " + planErr.Message());
  auto [tail, tailErr] = NewEvidenceTail(plan);
  if (tailErr) fatal("NewEvidenceTail: " + tailErr.Message());

  releaserFixture f;
  f.tail = tail;
  f.sink = std::make_shared<testSink>();
  f.boundary = NewCommitBoundary(f.sink);
  f.canceller = std::make_shared<testCanceller>();
  auto [releaser, releaserErr] = NewStreamReleaser(f.tail, f.boundary, f.canceller);
  if (releaserErr) fatal("NewStreamReleaser: " + releaserErr.Message());
  f.releaser = releaser;
  return f;
}

// setupReleaser(channel, 2, 100), then attempt begun and a start staged;
// their errors are not looked at.
inline releaserFixture setupReleaserWithAttempt(std::string_view channel, std::string_view attemptID = "a1",
                                                const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  releaserFixture f = setupReleaser(channel, 2, 100, file, line);
  (void)f.boundary->BeginAttempt(attemptID);
  (void)f.boundary->StageResponseStart(attemptID, NewResponseStart(channel, 200, std::nullopt, releaserNow).value);
  return f;
}

// Appends count "chunk" deltas; the epoch of the last "threshold" signal,
// or the empty epoch. On a refusal the error names the failed step.
inline Result<EvidenceEpoch> tryAppendDataEvents(EvidenceTail& tail, std::string_view channel, int64_t count) {
  EvidenceEpoch last;
  for (int64_t i = 0; i < count; ++i) {
    auto [event, err] = NewTextDeltaEvent(channel, "chunk", releaserNow);
    if (err) return {EvidenceEpoch(), Error::New("NewTextDeltaEvent: " + err.Message())};
    AppendResult appended = tail.Append(event);
    if (appended.error) return {EvidenceEpoch(), Error::New("Append: " + appended.error.Message())};
    if (appended.signal == EvidenceTailSignal::kThreshold) last = appended.epoch;
  }
  return {last, {}};
}

inline EvidenceEpoch appendDataEvents(EvidenceTail& tail, std::string_view channel, int64_t count,
                                      const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  auto [epoch, err] = tryAppendDataEvents(tail, channel, count);
  if (err) releaser_internal::fatal(err.Message());
  return epoch;
}

inline TerminalResult createErrorTerminalResult(std::string_view channel) {
  auto [desc, descErr] = NewExternalDescriptor("generic", "internal_error", "error", "");
  if (descErr) testing_internal::StopRun("createErrorTerminalResult failed: " + descErr.Message());
  auto [chain, chainErr] = NewFailureCauseChain({});
  if (chainErr) testing_internal::StopRun("createErrorTerminalResult failed: " + chainErr.Message());
  auto [result, err] = NewErrorTerminalResult(channel, desc, chain, releaserNow);
  if (err) testing_internal::StopRun("createErrorTerminalResult failed: " + err.Message());
  return result;
}

inline TerminalResult createSuccessTerminalResult(std::string_view channel) {
  auto [result, err] = NewSuccessTerminalResult(channel, releaserNow);
  if (err) testing_internal::StopRun(err.Message());
  return result;
}

// The channel state's committedCursor, 0 when the channel has no state.
inline int64_t committedCursor(EvidenceTail& tail, std::string_view channel) {
  const auto& states = internal::TestPeer::State(tail).channelState;
  auto it = states.find(channel);
  return it == states.end() ? 0 : it->second.committedCursor;
}

}  // namespace tidelock

#endif  // TIDELOCK_STREAM_RELEASE_FIXTURES_TEST_H_
