// No replay begins while a release is at the sink. Until the sink's call has
// answered, its item may already be on the wire, so a host that asks then,
// from another thread or from inside the sink, is told that no replay is
// possible and cannot change the attempt. Once the release has returned, the
// answers follow what the sink accepted.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hooked_sink.h"
#include "tests/support/replay_probe.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/filter_contract.h"

namespace tidelock {
namespace {

using testsupport::ReplayProbe;
using testsupport::SinkGate;

const std::string kAtTheSink = "tidelock: attempt change refused while a release is at the sink";

std::vector<ReleaseEvent> body(std::initializer_list<const char*> texts) {
  std::vector<ReleaseEvent> events;
  for (const char* text : texts) events.push_back(NewReleaseTextDeltaEvent("ch", text, testNow).value);
  return events;
}

// Puts each item on the client's wire as it is handed over, before it
// answers, as a real sink may: "HEAD" for a start, an event's text. The
// first item named `held` runs atHeld before answering, and is refused
// (kept off the wire) when refuseHeld is set.
struct WireSink : ReleaseSink {
  std::string held;
  bool refuseHeld = false;
  std::function<void()> atHeld;

  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart&) override { return item("HEAD"); }
  Result<CommitState> CommitTerminal(const Context&, const TerminalResult&) override { return item("END"); }
  Result<CommitState> Release(const Context&, const ReleaseEvent& event) override {
    return item(event.AsTextDelta().value);
  }

  std::vector<std::string> Wire() {
    std::lock_guard<std::mutex> lock(mu_);
    return wire_;
  }

 private:
  // The boundary never overlaps its sink calls, so heldDone_ needs no lock.
  Result<CommitState> item(const std::string& what) {
    const bool isHeld = !heldDone_ && what == held;
    if (isHeld) heldDone_ = true;
    const bool refused = isHeld && refuseHeld;
    if (!refused) {
      std::lock_guard<std::mutex> lock(mu_);
      wire_.push_back(what);
    }
    if (isHeld && atHeld) atHeld();
    if (refused) return {CommitState(), Error::New("test: refused")};
    return {what == "END" ? CommitState::kTerminalCommitted : CommitState::kStreamOpen, {}};
  }

  bool heldDone_ = false;
  std::mutex mu_;
  std::vector<std::string> wire_;
};

// A host that was told it may replay sends the body again.
void sendReplay(CommitBoundary& boundary, const ReplayProbe& p) {
  if (p.Replays()) (void)boundary.ReleaseSafe(Context::Background(), "a2", body({"t0", "t1"}));
}

void expectRefused(const ReplayProbe& p) {
  EXPECT_FALSE(p.exactReplay) << "exact replay allowed while a release is at the sink";
  EXPECT_FALSE(p.schemaRepair) << "schema repair allowed while a release is at the sink";
  if (p.triedReplace) {
    EXPECT_EQ(p.replaced.Message(), kAtTheSink);
  }
  // With an attempt still current, BeginAttempt refuses it as a duplicate first.
  EXPECT_TRUE(p.begun) << "an attempt began while a release is at the sink";
  if (!p.triedReplace) {
    EXPECT_EQ(p.begun.Message(), kAtTheSink);
  }
}

// Attempt a1's batch [t0, t1] is at the sink when a host decides whether to
// replay it: from another thread, from inside the sink's call, or (the
// controls) once the batch has returned.
TEST(CommitBoundaryReplay, NoReplayBeginsWhileAReleaseIsAtTheSink) {
  enum class Asker { kOtherThread, kInsideTheSink, kAfterTheBatch };
  struct Row {
    const char* name;
    bool begun;        // a1 begun before the batch; else none is current
    bool staged;       // a start staged ahead of the batch
    const char* held;  // the item the sink holds while the host decides
    bool refuseHeld;
    Asker asker;
    std::vector<std::string> wire;  // what the client gets in the end
    bool replays;                   // whether the host may replay
  };
  // clang-format off
  const Row rows[] = {
      {"another thread, start staged",          true,  true,  "t0",   false, Asker::kOtherThread,   {"HEAD", "t0", "t1"}, false},
      {"another thread, no start",              true,  false, "t0",   false, Asker::kOtherThread,   {"t0", "t1"},         false},
      {"another thread, start at the sink",     true,  true,  "HEAD", false, Asker::kOtherThread,   {"HEAD", "t0", "t1"}, false},
      {"another thread, no attempt begun",      false, true,  "t0",   false, Asker::kOtherThread,   {"HEAD", "t0", "t1"}, false},
      {"inside the sink's Release(t0)",         true,  true,  "t0",   false, Asker::kInsideTheSink, {"HEAD", "t0", "t1"}, false},
      {"control: t0 refused, asked after",      true,  true,  "t0",   true,  Asker::kAfterTheBatch, {"HEAD", "t0", "t1"}, true},
      {"control: t0 accepted, asked after",     true,  true,  "t0",   false, Asker::kAfterTheBatch, {"HEAD", "t0", "t1"}, false},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto sink = std::make_shared<WireSink>();
    auto boundary = NewCommitBoundary(sink);
    if (r.begun) {
      ASSERT_FALSE(boundary->BeginAttempt("a1"));
    }
    if (r.staged) {
      ASSERT_FALSE(boundary->StageResponseStart("a1", testStart()));
    }
    sink->held = r.held;
    sink->refuseHeld = r.refuseHeld;
    SinkGate gate;
    ReplayProbe replay;
    if (r.asker == Asker::kOtherThread) sink->atHeld = [&] { gate.EnterAndWait(); };
    if (r.asker == Asker::kInsideTheSink) {
      sink->atHeld = [&] {
        replay = ReplayProbe::Take(*boundary);
        sendReplay(*boundary, replay);
      };
    }

    std::thread first([&] { (void)boundary->ReleaseSafe(Context::Background(), "a1", body({"t0", "t1"})); });
    std::thread second;
    if (r.asker == Asker::kOtherThread) {
      gate.WaitEntered();
      replay = ReplayProbe::Take(*boundary);
      // A replay's release waits for the sink; either order of the two is
      // the same fault.
      second = std::thread([&] { sendReplay(*boundary, replay); });
      gate.Open();
    }
    first.join();
    if (second.joinable()) second.join();
    if (r.asker == Asker::kAfterTheBatch) {
      replay = ReplayProbe::Take(*boundary);
      sendReplay(*boundary, replay);
    }

    if (r.asker == Asker::kAfterTheBatch) {
      EXPECT_EQ(replay.Replays(), r.replays);
    } else {
      expectRefused(replay);
      EXPECT_EQ(boundary->CurrentAttempt(), r.begun ? "a1" : "") << "the attempt changed at the sink";
    }
    EXPECT_EQ(sink->Wire(), r.wire) << "the client got the body twice, or from two attempts";
  }
}

// A replay a2 is at the sink with its first event when the sink's thread
// drops a2, and another thread then releases under the stale a1. Nothing of
// a1 may follow a2's body.
TEST(CommitBoundaryReplay, AStaleReleaseNeverFollowsTheReplaysBody) {
  auto sink = std::make_shared<WireSink>();
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  ASSERT_FALSE(boundary->ReplaceUncommittedAttempt("a1", "a2"));
  ASSERT_FALSE(boundary->BeginAttempt("a2"));
  ASSERT_FALSE(boundary->StageResponseStart("a2", testStart()));

  Error replaced;
  Result<ReleaseProgress> stale;
  std::thread staleThread;
  sink->held = "t0";
  sink->atHeld = [&] {
    replaced = boundary->ReplaceUncommittedAttempt("a2", "a3");
    // Waits for the sink, or is refused at once; either way after this call.
    staleThread = std::thread([&] { stale = boundary->ReleaseSafe(Context::Background(), "a1", body({"s0"})); });
  };
  Result<ReleaseProgress> replay = boundary->ReleaseSafe(Context::Background(), "a2", body({"t0", "t1"}));
  staleThread.join();

  ASSERT_FALSE(replay.error) << replay.error.Message();
  EXPECT_EQ(replaced.Message(), kAtTheSink);
  EXPECT_TRUE(stale.error == ErrBoundaryInvalidAttempt) << "stale release: \"" << stale.error.Message() << '"';
  EXPECT_EQ(sink->Wire(), (std::vector<std::string>{"HEAD", "t0", "t1"})) << "a1 followed a2's body";
  EXPECT_EQ(boundary->CurrentAttempt(), "a2");
}

// ReplaceUncommittedAttempt while attempt a1's batch is at the sink, from
// another thread or from inside the sink: its checks keep their order, so a
// wrong old id is a mismatch before the release at the sink is, and nothing
// changes either way.
TEST(CommitBoundaryReplay, AReplaceAtTheSinkChecksTheOldIdFirst) {
  const std::string kMismatch = ErrBoundaryInvalidAttempt.Message();
  struct Row {
    const char* name;
    bool begun;  // a1 begun before the batch; else none is current
    const char* oldID;
    const char* newID;
    std::string want;
  };
  // clang-format off
  const Row rows[] = {
      {"wrong old id",              true,  "a0", "a2", kMismatch},
      {"old id with none current",  false, "a1", "a2", kMismatch},
      {"empty new id",              true,  "a0", "",   "tidelock: replace attempt new id is required"},
      {"current old id",            true,  "a1", "a2", kAtTheSink},
      {"empty old id",              true,  "",   "a2", kAtTheSink},
      {"empty old id, none current", false, "",  "a2", kAtTheSink},
  };
  // clang-format on
  for (const Row& r : rows) {
    for (const bool inside : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (inside ? ", inside the sink" : ", another thread"));
      auto sink = std::make_shared<WireSink>();
      auto boundary = NewCommitBoundary(sink);
      if (r.begun) {
        ASSERT_FALSE(boundary->BeginAttempt("a1"));
      }
      sink->held = "t0";
      SinkGate gate;
      Error replaced;
      const auto replace = [&] { replaced = boundary->ReplaceUncommittedAttempt(r.oldID, r.newID); };
      sink->atHeld = [&] { inside ? replace() : gate.EnterAndWait(); };

      std::thread releaser([&] { (void)boundary->ReleaseSafe(Context::Background(), "a1", body({"t0", "t1"})); });
      if (!inside) {
        gate.WaitEntered();
        replace();
        gate.Open();
      }
      releaser.join();

      EXPECT_EQ(replaced.Message(), r.want);
      if (r.want == kMismatch) {
        EXPECT_TRUE(replaced == ErrBoundaryInvalidAttempt) << "not the unwrapped mismatch";
      }
      EXPECT_EQ(boundary->CurrentAttempt(), r.begun ? "a1" : "") << "the attempt changed at the sink";
      EXPECT_EQ(sink->Wire(), (std::vector<std::string>{"t0", "t1"}));
    }
  }
}

}  // namespace
}  // namespace tidelock
