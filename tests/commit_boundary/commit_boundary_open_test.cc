// When the stream counts as open: from the moment the sink has accepted one
// event, every call sees "stream_open", also while the batch that sent it is
// still at the sink, from another thread or from inside the sink. A host that
// asks then must not be told that an exact replay is possible: the client
// would get the body twice. Before that, the stream is not open, but while
// the batch is at the sink no replay begins either; once it has returned
// with nothing accepted, one may.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hooked_sink.h"
#include "tests/support/replay_probe.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/commit_boundary_internal.h"
#include "tidelock/context.h"
#include "tidelock/filter_contract.h"

namespace tidelock {
namespace {

using testsupport::BegunBoundary;
using testsupport::ReplayProbe;
using testsupport::SinkGate;

// atSink: asked while the batch is still at the sink.
void expectOpen(const ReplayProbe& p, bool atSink) {
  EXPECT_EQ(p.state.String(), "stream_open");
  EXPECT_FALSE(p.exactReplay) << "exact replay allowed after the client has body";
  EXPECT_FALSE(p.schemaRepair) << "schema repair allowed after the client has body";
  EXPECT_TRUE(p.continuationRepair);
  // An open stream may drop its attempt once the batch has returned, but
  // begins no other.
  if (atSink) {
    EXPECT_TRUE(p.replaced == ErrBoundaryAttemptChangeAtSink) << "replaced: \"" << p.replaced.Message() << '"';
  } else {
    EXPECT_FALSE(p.replaced) << p.replaced.Message();
  }
  EXPECT_TRUE(p.begun == ErrBoundaryUncommitted) << "BeginAttempt(\"a2\"): \"" << p.begun.Message() << '"';
}

// The sink accepts the start and the first event, then holds the second
// (and in the end refuses it). The host asks meanwhile from another thread,
// from inside that second Release, or once the batch has returned.
TEST(CommitBoundaryOpen, TheStreamIsOpenFromTheFirstAcceptedEvent) {
  enum class Asker { kOtherThread, kInsideTheSink, kAfterTheBatch };
  struct Row {
    const char* name;
    Asker asker;
  };
  const Row rows[] = {
      {"another thread while the sink holds the second event", Asker::kOtherThread},
      {"from inside the second event's Release", Asker::kInsideTheSink},
      {"after the batch returned", Asker::kAfterTheBatch},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BegunBoundary s(true);
    SinkGate atSecond;
    ReplayProbe probe;
    int releases = 0;
    s.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      if (++releases == 1) return {CommitState::kStreamOpen, {}};
      if (r.asker == Asker::kInsideTheSink) probe = ReplayProbe::Take(*s.boundary);
      if (r.asker == Asker::kOtherThread) atSecond.EnterAndWait();
      return {CommitState(), Error::New("test: refused")};
    };

    Result<ReleaseProgress> batch;
    std::thread releaser([&] { batch = s.boundary->ReleaseSafe(Context::Background(), "a1", testEvents("t", 3)); });
    if (r.asker == Asker::kOtherThread) {
      atSecond.WaitEntered();
      probe = ReplayProbe::Take(*s.boundary);
      atSecond.Open();
    }
    releaser.join();
    if (r.asker == Asker::kAfterTheBatch) probe = ReplayProbe::Take(*s.boundary);

    ASSERT_EQ(batch.error.Message(), "test: refused");
    EXPECT_EQ(batch.value.ReleasedEvents(), 1);
    expectOpen(probe, r.asker != Asker::kAfterTheBatch);
    // Dropped now, the attempt leaves none current, and the stream stays
    // open: no replay can follow.
    if (r.asker != Asker::kAfterTheBatch) {
      EXPECT_EQ(s.boundary->CurrentAttempt(), "a1");
      EXPECT_FALSE(s.boundary->ReplaceUncommittedAttempt("a1", "a2"));
    }
    EXPECT_EQ(s.boundary->CurrentAttempt(), "");
    EXPECT_EQ(s.boundary->State().String(), "stream_open");
    EXPECT_TRUE(s.boundary->BeginAttempt("a3") == ErrBoundaryUncommitted);
    EXPECT_EQ(s.sink->ResponseStartCount(), 1);
    EXPECT_EQ(s.ReleasedTexts(), std::vector<std::string>{"t"}) << "the client got the body twice";
  }
}

// Before the sink has accepted an event, nothing is open yet: with the start
// at the sink, or a first event the sink is still holding, the state is
// uncommitted, but no replay begins until the batch has returned, since the
// sink may have written what it holds. Refused, it leaves the replay
// allowed, and the new attempt begins.
TEST(CommitBoundaryOpen, NothingIsOpenBeforeTheFirstAcceptedEvent) {
  struct Row {
    const char* name;
    bool holdStart;  // else the first event
  };
  for (const Row& r : {Row{"start at the sink", true}, Row{"first event at the sink", false}}) {
    SCOPED_TRACE(r.name);
    BegunBoundary s(true);
    SinkGate held;
    s.sink->beforeStart = [&](const ResponseStart&) -> Result<CommitState> {
      if (r.holdStart) held.EnterAndWait();
      return {CommitState::kStreamOpen, {}};
    };
    s.sink->beforeRelease = [&](const ReleaseEvent&) -> Result<CommitState> {
      if (!r.holdStart) held.EnterAndWait();
      return {CommitState(), Error::New("test: refused")};
    };
    Result<ReleaseProgress> batch;
    std::thread releaser([&] { batch = s.boundary->ReleaseSafe(Context::Background(), "a1", testEvents("t", 2)); });
    held.WaitEntered();
    EXPECT_EQ(s.boundary->State().String(), "transport_uncommitted");
    EXPECT_FALSE(s.boundary->CommitAllowsStrategy(RecoveryStrategy::kExactReplay));
    EXPECT_FALSE(s.boundary->CommitAllowsStrategy(RecoveryStrategy::kSchemaRepair));
    EXPECT_FALSE(s.boundary->CommitAllowsStrategy(RecoveryStrategy::kContinuationRepair));
    EXPECT_TRUE(s.boundary->ReplaceUncommittedAttempt("a1", "a2") == ErrBoundaryAttemptChangeAtSink);
    EXPECT_TRUE(s.boundary->BeginAttempt("a2") == ErrBoundaryDuplicateAttempt);
    held.Open();
    releaser.join();
    EXPECT_EQ(batch.value.ReleasedEvents(), 0);
    EXPECT_EQ(s.boundary->State().String(), "transport_uncommitted");
    EXPECT_TRUE(s.boundary->CommitAllowsStrategy(RecoveryStrategy::kExactReplay));
    EXPECT_TRUE(s.boundary->CommitAllowsStrategy(RecoveryStrategy::kSchemaRepair));
    EXPECT_FALSE(s.boundary->ReplaceUncommittedAttempt("a1", "a2"));
    EXPECT_FALSE(s.boundary->BeginAttempt("a2"));
    EXPECT_EQ(s.boundary->CurrentAttempt(), "a2");
  }
}

}  // namespace
}  // namespace tidelock
