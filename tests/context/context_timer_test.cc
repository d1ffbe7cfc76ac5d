// A timed context that ends, or goes, before its deadline takes its entry
// out of the timer: a host that cancels thousands of one-hour deadlines is
// left holding none of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "tidelock/context.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;

TEST(ContextTimer, ATimedContextEndedEarlyLeavesNoEntry) {
  constexpr size_t kContexts = 4096;
  // The timer serves the whole process: deadlines of other tests' filter
  // threads may come and go meanwhile, never this many.
  constexpr size_t kOthers = 64;
  struct Row {
    const char* name;
    std::function<void(CancelableContext& parent, std::vector<CancelableContext>& timed)> end;
    bool canceled;  // else the handles are gone
  };
  const Row rows[] = {
      {"each cancelled",
       [](CancelableContext&, std::vector<CancelableContext>& timed) {
         for (CancelableContext& c : timed) c.cancel();
       },
       true},
      {"parent cancelled", [](CancelableContext& parent, std::vector<CancelableContext>&) { parent.cancel(); }, true},
      {"dropped uncancelled", [](CancelableContext&, std::vector<CancelableContext>& timed) { timed.clear(); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = TestPeer::TimerEntries();
    CancelableContext parent = WithCancel(Context::Background());
    std::vector<CancelableContext> timed;
    for (size_t i = 0; i < kContexts; ++i) timed.push_back(WithTimeout(parent.context, std::chrono::hours(1)));
    // Each running deadline is one entry: what is counted is what was made.
    ASSERT_GE(TestPeer::TimerEntries() + kOthers, before + kContexts);

    r.end(parent, timed);
    if (r.canceled) {
      for (const CancelableContext& c : timed) ASSERT_EQ(c.context.Err(), ErrCanceled);
    }
    EXPECT_LE(TestPeer::TimerEntries(), before + kOthers) << "ended deadlines stayed in the timer";
  }
}

}  // namespace
}  // namespace tidelock
