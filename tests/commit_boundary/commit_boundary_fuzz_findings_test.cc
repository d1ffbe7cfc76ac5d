// Found by the stream fuzzer and by hosts: a response start that reached the
// client ahead of a refused event or terminal let the host stage and send a
// second head, in the same attempt or in the one that replayed it.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/boundary_terminals.h"
#include "tests/support/hooked_sink.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/filter_contract.h"
#include "tidelock/terminal.h"

namespace tidelock {
namespace {

using testsupport::HookedSink;
using testsupport::SuccessTerminal;

TEST(CommitBoundaryFuzzFindings, OneResponseStartPerAttemptAfterARefusal) {
  Context ctx = Context::Background();
  const Error refused = Error::New("test: refused");
  struct Row {
    const char* name;
    // Commits the staged start, then has the sink refuse what follows it.
    void (*refuse)(CommitBoundary&, HookedSink&, const Error&);
  };
  const Row rows[] = {
      {"first event refused",
       [](CommitBoundary& b, HookedSink& sink, const Error& err) {
         sink.beforeRelease = [err](const ReleaseEvent&) { return Result<CommitState>{CommitState(), err}; };
         EXPECT_EQ(b.ReleaseSafe(Context::Background(), "a1", testEvents("x")).error, err);
         sink.beforeRelease = nullptr;
       }},
      {"success terminal refused",
       [](CommitBoundary& b, HookedSink& sink, const Error& err) {
         sink.beforeTerminal = [err] { return Result<CommitState>{CommitState(), err}; };
         EXPECT_EQ(b.CommitTerminal(Context::Background(), "a1", SuccessTerminal()), err);
         sink.beforeTerminal = nullptr;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto sink = std::make_shared<HookedSink>();
    auto boundary = NewCommitBoundary(sink);
    ASSERT_FALSE(boundary->BeginAttempt("a1"));
    ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));
    r.refuse(*boundary, *sink, refused);
    ASSERT_EQ(sink->ResponseStartCount(), 1);
    EXPECT_EQ(boundary->State(), CommitState::kTransportUncommitted);

    // The client has this attempt's head: a second one is refused, and the
    // stream goes on without it.
    Error again = boundary->StageResponseStart("a1", testStart());
    EXPECT_EQ(again.Message(), "tidelock: response start already committed");
    auto [progress, err] = boundary->ReleaseSafe(ctx, "a1", testEvents("y"));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(progress.ReleasedEvents(), 1);
    EXPECT_FALSE(boundary->CommitTerminal(ctx, "a1", SuccessTerminal()));
    EXPECT_EQ(sink->ResponseStartCount(), 1);
  }
}

// A replay after the head reached the client: the sink accepted the start
// and refused the first event, so the stream is still uncommitted and may be
// replayed, but the client already has a head. The new attempt's start is
// refused when staged and nothing sends it, whatever attempts follow.
TEST(CommitBoundaryFuzzFindings, NoSecondHeadAfterAReplay) {
  Context ctx = Context::Background();
  auto sink = std::make_shared<HookedSink>();
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));
  sink->beforeRelease = [](const ReleaseEvent&) {
    return Result<CommitState>{CommitState(), Error::New("test: refused")};
  };
  auto [refusedProgress, refusedErr] = boundary->ReleaseSafe(ctx, "a1", testEvents("x"));
  ASSERT_TRUE(refusedErr);
  EXPECT_EQ(refusedProgress.ReleasedEvents(), 0);
  sink->beforeRelease = nullptr;
  ASSERT_EQ(sink->ResponseStartCount(), 1);
  EXPECT_EQ(boundary->State(), CommitState::kTransportUncommitted);
  EXPECT_TRUE(boundary->CommitAllowsStrategy(RecoveryStrategy::kExactReplay));

  for (const char* attempt : {"a2", "a3"}) {
    SCOPED_TRACE(attempt);
    ASSERT_FALSE(boundary->ReplaceUncommittedAttempt("", attempt));
    ASSERT_FALSE(boundary->BeginAttempt(attempt));
    EXPECT_EQ(boundary->StageResponseStart(attempt, testStart()).Message(),
              "tidelock: response start already committed");
  }
  auto [progress, err] = boundary->ReleaseSafe(ctx, "a3", testEvents("x"));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(progress.ReleasedEvents(), 1);
  EXPECT_FALSE(boundary->CommitTerminal(ctx, "a3", SuccessTerminal()));
  EXPECT_EQ(sink->ResponseStartCount(), 1) << "the client got a second head";
  EXPECT_EQ(sink->ReleaseCount(), 1);
  EXPECT_EQ(sink->TerminalCount(), 1);
}

}  // namespace
}  // namespace tidelock
