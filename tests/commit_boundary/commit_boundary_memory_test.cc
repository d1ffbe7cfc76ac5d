// The commit boundary's memory stays flat in the stream's length: it keeps
// only the newest accepted events, and counts the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/evidence_tail_test_util.h"
#include "tests/support/hooked_sink.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/internal/mutex.h"
#include "tidelock/stream_release.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using testsupport::HookedSink;

constexpr int64_t kWindow = static_cast<int64_t>(internal::kConfirmedWindow);

// Events "e<first>" .. "e<first+count-1>", so each one can be told apart.
std::vector<ReleaseEvent> numbered(int64_t first, int64_t count) {
  std::vector<ReleaseEvent> out;
  for (int64_t i = first; i < first + count; ++i) {
    out.push_back(NewReleaseTextDeltaEvent("ch", "e" + std::to_string(i), testNow).value);
  }
  return out;
}

// What the boundary keeps of the accepted events, read under its lock.
struct KeptWindow {
  int64_t count = 0;               // every accepted event of the attempt
  std::vector<std::string> texts;  // of the events still held, oldest first
  size_t largestBuffer = 0;        // the largest text buffer among them
};

KeptWindow kept(const CommitBoundary& boundary) {
  const auto& state = TestPeer::State(boundary);
  internal::MutexLock lock(state.mu);
  KeptWindow out;
  out.count = state.confirmedCount;
  for (size_t i = 0; i < state.confirmed.size(); ++i) {
    out.texts.push_back(state.confirmed[(state.confirmedOldest + i) % state.confirmed.size()].AsTextDelta().value);
  }
  for (const ReleaseEvent& e : state.confirmed) {
    out.largestBuffer = std::max(out.largestBuffer, TestPeer::Rep(e).textDelta.capacity());
  }
  return out;
}

std::vector<std::string> keptTexts(const CommitBoundary& boundary) { return kept(boundary).texts; }

std::vector<std::string> texts(int64_t first, int64_t count) {
  std::vector<std::string> out;
  for (int64_t i = first; i < first + count; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

struct Begun {
  std::shared_ptr<HookedSink> sink = std::make_shared<HookedSink>();
  std::shared_ptr<CommitBoundary> boundary = NewCommitBoundary(sink);
  Begun() { EXPECT_FALSE(boundary->BeginAttempt("a1")); }

  // Releases batches of the given sizes, numbered on from `next`.
  void Release(const std::vector<int64_t>& sizes) {
    for (int64_t size : sizes) {
      auto [progress, err] = boundary->ReleaseSafe(Context::Background(), "a1", numbered(next, size));
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(progress.ReleasedEvents(), size);
      next += size;
    }
  }
  int64_t next = 0;
};

TEST(CommitBoundaryMemory, KeepsTheNewestAcceptedEventsInOrderAndCountsThemAll) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {"below the window", {5, 7}},
      {"exactly the window", {kWindow}},
      {"small batches past the window", std::vector<int64_t>(100, 13)},
      {"one batch larger than the window", {3, kWindow * 3 + 1}},
      {"a large batch, then small ones", {kWindow * 2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begun b;
    b.Release(c.sizes);
    const int64_t total = b.next;
    const int64_t held = std::min(total, kWindow);
    EXPECT_EQ(kept(*b.boundary).count, total);
    EXPECT_EQ(keptTexts(*b.boundary), texts(total - held, held));
    EXPECT_EQ(b.sink->ReleaseCount(), total);
  }
}

// The releaser hands the boundary snapshots that end with the call, and the
// boundary keeps their events by moving them; what it keeps, and what the
// sink saw, must be what a copy would give. A refusal inside a snapshot
// leaves the rest to the next release.
TEST(CommitBoundaryMemory, TheReleasersSnapshotsAreKeptAsTheyWereSent) {
  auto sink = std::make_shared<HookedSink>();
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  // Events of three runes: every second one fills the window.
  auto tail = testsupport::RollingTail({EventKind::kTextDelta}, 6);
  ASSERT_NE(tail, nullptr);
  auto [releaser, rerr] = NewStreamReleaser(tail, boundary, nullptr);
  ASSERT_FALSE(rerr) << rerr.Message();
  const auto name = [](int64_t i) { return std::string(i < 10 ? "e0" : "e") + std::to_string(i); };
  std::vector<std::string> sent;
  bool refuseOnce = true;
  sink->beforeRelease = [&](const ReleaseEvent& e) -> Result<CommitState> {
    if (refuseOnce && e.AsTextDelta().value == "e41") {  // the second of its snapshot
      refuseOnce = false;
      return {CommitState(), Error::New("refused")};
    }
    sent.push_back(e.AsTextDelta().value);
    return {CommitState::kStreamOpen, {}};
  };
  // Odd, so that the last pair after the refusal's shift ends the stream.
  const int64_t total = kWindow + 37;
  int64_t refusals = 0;
  for (int64_t i = 0; i < total; ++i) {
    AppendResult r = testsupport::AppendText(*tail, name(i), testNow);
    ASSERT_FALSE(r.error) << r.error.Message();
    if (!(r.signal == EvidenceTailSignal::kThreshold)) continue;
    auto [progress, err] = releaser->ReleaseEpoch(Context::Background(), "a1", r.epoch.ID());
    if (err) ++refusals;
  }
  std::vector<std::string> all, newest;
  for (int64_t i = 0; i < total; ++i) all.push_back(name(i));
  newest.assign(all.end() - kWindow, all.end());
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(sent, all);
  EXPECT_EQ(kept(*boundary).count, total);
  EXPECT_EQ(keptTexts(*boundary), newest);
}

TEST(CommitBoundaryMemory, RefusedEventsAreNeitherKeptNorCounted) {
  Begun b;
  b.Release({kWindow});
  b.sink->beforeRelease = [](const ReleaseEvent& e) -> Result<CommitState> {
    if (e.AsTextDelta().value == "e" + std::to_string(kWindow + 3)) return {CommitState(), Error::New("refused")};
    return {CommitState::kStreamOpen, {}};
  };
  auto [progress, err] = b.boundary->ReleaseSafe(Context::Background(), "a1", numbered(kWindow, 10));
  ASSERT_TRUE(err);
  EXPECT_EQ(progress.ReleasedEvents(), 3);
  EXPECT_EQ(kept(*b.boundary).count, kWindow + 3);
  EXPECT_EQ(keptTexts(*b.boundary), texts(3, kWindow));
}

// Kept events reuse the buffers of the ones before them; a long event must
// not leave its size behind in every buffer it passed through.
TEST(CommitBoundaryMemory, ALongEventLeavesNoLargeBuffersBehind) {
  auto tail = testsupport::RollingTail({EventKind::kTextDelta}, 1, 1 << 20);
  auto sink = std::make_shared<HookedSink>();
  auto boundary = NewCommitBoundary(sink);
  ASSERT_FALSE(boundary->BeginAttempt("a1"));
  // Plain variables: the lambda below captures the releaser.
  auto made = NewStreamReleaser(tail, boundary, nullptr);
  ASSERT_FALSE(made.error) << made.error.Message();
  const std::shared_ptr<StreamReleaser> releaser = made.value;
  const auto release = [&](const std::string& text) {
    const AppendResult appended = testsupport::AppendText(*tail, text, testNow);
    ASSERT_TRUE(appended.signal == EvidenceTailSignal::kThreshold);
    auto [progress, err] = releaser->ReleaseEpoch(Context::Background(), "a1", appended.epoch.ID());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(progress.ReleasedEvents(), 1);
  };
  release(std::string(64 * 1024, 'x'));
  for (int64_t i = 0; i < 2 * kWindow; ++i) release("e" + std::to_string(i));
  EXPECT_EQ(sink->releases.front().AsTextDelta().value.size(), 64u * 1024);

  constexpr size_t kLarge = 1024;
  EXPECT_LT(kept(*boundary).largestBuffer, kLarge);
  for (const ReleaseEvent& spare : TestPeer::State(*tail).spareSnapshot.Kept()) {
    EXPECT_LT(TestPeer::Rep(spare).textDelta.capacity(), kLarge);
  }
  EXPECT_EQ(keptTexts(*boundary), texts(kWindow, kWindow));
}

TEST(CommitBoundaryMemory, ANewAttemptStartsWithNothingKept) {
  Begun b;
  b.Release({kWindow + 5});
  ASSERT_FALSE(b.boundary->ReplaceUncommittedAttempt("a1", "a2"));
  EXPECT_EQ(kept(*b.boundary).count, 0);
  EXPECT_TRUE(kept(*b.boundary).texts.empty());

  // BeginAttempt clears as well, whatever a forged state held.
  auto fresh = NewCommitBoundary(std::make_shared<HookedSink>());
  const std::vector<ReleaseEvent> stale = numbered(0, 2);
  {
    auto& state = TestPeer::State(*fresh);
    internal::MutexLock lock(state.mu);
    state.confirmed.assign(stale.begin(), stale.end());
    state.confirmedCount = 2;
  }
  ASSERT_FALSE(fresh->BeginAttempt("a1"));
  EXPECT_EQ(kept(*fresh).count, 0);
  EXPECT_TRUE(kept(*fresh).texts.empty());
}

}  // namespace
}  // namespace tidelock
