// Deadlines that nothing delays: a context has ended once the clock has
// passed its deadline, whether or not the timer thread has got there, and no
// callback, however long it blocks, holds up the end of another context.
// The tests move the deadline clock themselves (TestPeer), so no verdict
// rests on how long a step took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "bench/heap.h"
#include "tests/support/deadline_clock.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/out_of_threads.h"
#include "tidelock/context.h"
#include "tidelock/context_internal.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Gate;
using testsupport::OpenOnExit;

// Far beyond any wait here: reached only when something hangs.
constexpr auto kHung = seconds(10);

// A callback that records where it ran.
struct Seen {
  Gate ran;
  std::atomic<bool> onCaller{false};
  std::atomic<bool> contextEnded{false};
  std::atomic<int> runs{0};

  std::function<void()> Callback(const Context& ctx) {
    const std::thread::id caller = std::this_thread::get_id();
    return [this, ctx, caller] {
      onCaller = std::this_thread::get_id() == caller;
      contextEnded = ctx.Done();
      ++runs;
      ran.Open();
    };
  }
};

TEST(ContextDeadline, APassedDeadlineHasEndedBeforeTheTimerComes) {
  struct Row {
    const char* name;
    // Makes the context under test; keeps what it needs alive in `keep`.
    std::function<Context(std::vector<CancelableContext>& keep)> make;
    Duration advance;  // past the deadline that ends it, and no other
  };
  const Row rows[] = {
      {"its own deadline",
       [](std::vector<CancelableContext>& keep) {
         keep.push_back(WithTimeout(Context::Background(), hours(1)));
         return keep.back().context;
       },
       hours(2)},
      {"its parent's deadline",
       [](std::vector<CancelableContext>& keep) {
         keep.push_back(WithTimeout(Context::Background(), hours(1)));
         keep.push_back(WithCancel(keep.front().context));
         return keep.back().context;
       },
       hours(2)},
      {"its parent's deadline, before its own",
       [](std::vector<CancelableContext>& keep) {
         keep.push_back(WithTimeout(Context::Background(), hours(1)));
         keep.push_back(WithTimeout(keep.front().context, hours(3)));
         return keep.back().context;
       },
       std::chrono::minutes(90)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<CancelableContext> keep;
    const Context ctx = r.make(keep);
    CancelableContext child = WithCancel(ctx);
    Seen early;
    Context::Registration registered = ctx.OnDone(early.Callback(ctx));
    ASSERT_FALSE(ctx.Done());

    ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(r.advance)) << "the timer thread never slept";
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(child.context.Err(), ErrDeadlineExceeded) << "its child goes on";
    for (CancelableContext& k : keep) {
      k.cancel();
      EXPECT_EQ(k.context.Err(), ErrDeadlineExceeded) << "a cancel after the deadline changed the error";
    }
    // A callback registered now runs at once, here.
    Seen late;
    Context::Registration none = ctx.OnDone(late.Callback(ctx));
    EXPECT_EQ(late.runs, 1);
    EXPECT_TRUE(late.onCaller);
    // The one registered before runs once, after the end, and not on the
    // thread that only asked.
    ASSERT_TRUE(early.ran.WaitFor(kHung)) << "the callback never ran";
    EXPECT_FALSE(early.onCaller) << "asking ran a callback on the asking thread";
    EXPECT_TRUE(early.contextEnded);
    EXPECT_EQ(early.runs, 1);
  }

  // A cancel after the deadline passed, before anything asked, finds the
  // context ended by it; and so does a child whose own deadline passed.
  CancelableContext parent = WithTimeout(Context::Background(), hours(3));
  CancelableContext cancelledLate = WithTimeout(parent.context, hours(1));
  ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2))) << "the timer thread never slept";
  parent.cancel();
  EXPECT_EQ(parent.context.Err(), ErrCanceled);
  EXPECT_EQ(cancelledLate.context.Err(), ErrDeadlineExceeded);

  // A deadline shorter than anything the caller can do has passed when it asks.
  CancelableContext brief = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  EXPECT_EQ(brief.context.Err(), ErrDeadlineExceeded);
}

// The timer thread delivers every deadline; a callback that blocks must hold
// up neither it nor another context's callbacks.
TEST(ContextDeadline, ABlockedCallbackHoldsUpNoOtherContext) {
  auto release = std::make_shared<Gate>();
  CancelableContext blocked = WithTimeout(Context::Background(), hours(1));
  Gate entered;
  std::atomic<bool> finished{false};
  auto blocking = std::make_unique<Context::Registration>(blocked.context.OnDone([&] {
    entered.Open();
    release->Wait();
    finished = true;
  }));
  CancelableContext later = WithTimeout(Context::Background(), hours(2));
  CancelableContext laterChild = WithCancel(later.context);
  Seen second;
  Seen ofChild;
  Context::Registration secondRegistered = later.context.OnDone(second.Callback(later.context));
  Context::Registration childRegistered = laterChild.context.OnDone(ofChild.Callback(laterChild.context));
  // Declared after the registrations, which wait for the callbacks it lets go.
  OpenOnExit openOnExit({release});

  TestPeer::AdvanceDeadlineClock(std::chrono::minutes(90));
  ASSERT_TRUE(entered.WaitFor(kHung)) << "the first deadline never ran its callback";
  TestPeer::AdvanceDeadlineClock(hours(1));
  ASSERT_TRUE(second.ran.WaitFor(kHung)) << "a blocked callback held up another context's deadline";
  EXPECT_TRUE(ofChild.ran.WaitFor(kHung)) << "a blocked callback held up a child's callback";
  EXPECT_EQ(later.context.Err(), ErrDeadlineExceeded);

  // Its registration, dropped on another thread, waits for it to return.
  std::atomic<bool> sawFinished{false};
  std::thread dropper([&] {
    blocking.reset();
    sawFinished = finished.load();
  });
  release->Open();
  dropper.join();
  EXPECT_TRUE(sawFinished) << "the registration went while its callback still ran";
}

// Many threads make contexts with deadlines that may already have passed,
// cancel some, drop some registrations before the end and keep others, and
// ask from inside callbacks. Every kept callback runs exactly once, after
// its context ended; one dropped before the end never runs.
TEST(ContextDeadline, EveryKeptCallbackRunsOnceAfterItsEnd) {
  constexpr int kThreads = 8;
  constexpr int kContexts = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      std::mt19937 random(static_cast<unsigned>(t));
      CancelableContext parent = WithTimeout(Context::Background(), std::chrono::microseconds(random() % 3000));
      struct Made {
        CancelableContext ctx;
        std::shared_ptr<std::atomic<int>> keptRuns = std::make_shared<std::atomic<int>>(0);
        // Counts only runs that start after the registration went.
        std::shared_ptr<std::atomic<int>> lateRuns = std::make_shared<std::atomic<int>>(0);
        Context::Registration kept;
      };
      std::vector<Made> made(kContexts);
      for (Made& m : made) {
        m.ctx = random() % 2 ? WithTimeout(parent.context, std::chrono::microseconds(random() % 2000))
                             : WithCancel(parent.context);
        const Context ctx = m.ctx.context;
        m.kept = ctx.OnDone([ctx, runs = m.keptRuns, &wrong] {
          if (!ctx.Done() || !ctx.Err()) ++wrong;
          // Asking and registering from inside a callback.
          Context::Registration nested = ctx.OnDone([] {});
          ++*runs;
        });
        auto gone = std::make_shared<std::atomic<bool>>(false);
        {
          Context::Registration dropped = ctx.OnDone([gone, runs = m.lateRuns] {
            if (gone->load()) ++*runs;
          });
        }
        gone->store(true);
        if (random() % 4 == 0) m.ctx.cancel();
      }
      parent.cancel();
      for (Made& m : made) {
        if (!m.ctx.context.Done()) ++wrong;
        // Bounded: a callback on the pool may still be on its way.
        const auto until = std::chrono::steady_clock::now() + kHung;
        while (m.keptRuns->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (m.keptRuns->load() != 1 || m.lateRuns->load() != 0) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Freed context blocks are not reused under ThreadSanitizer: a mutex that
// guarded a parent in one life and a child in the next would join both
// lives into a lock-order inversion. Under that build a report fails this.
TEST(ContextDeadline, ContextsMadeAndDroppedInAnyOrderTakeNoLockOrder) {
  {
    CancelableContext parent = WithCancel(Context::Background());
    CancelableContext child = WithCancel(parent.context);
    child = CancelableContext();
    parent = CancelableContext();
  }
  CancelableContext first = WithCancel(Context::Background());
  CancelableContext second = WithCancel(Context::Background());
  first = CancelableContext();
  CancelableContext childOfSecond = WithCancel(second.context);
  EXPECT_FALSE(childOfSecond.context.Done());
}

// The callbacks of one context run one after another on one thread, however
// the context ends, so that "whichever comes first disarms the other" works:
// the first drops the second's registration, which then never runs. In the
// first trial the first callback also gives the second a moment to start
// beside it, which it never may.
TEST(ContextDeadline, TheCallbacksOfOneContextRunInOrderOnOneThread) {
  struct Row {
    const char* name;
    std::function<void(CancelableContext&)> end;
  };
  const Row rows[] = {
      {"by its deadline", [](CancelableContext&) { TestPeer::AdvanceDeadlineClock(hours(2)); }},
      {"by a cancel", [](CancelableContext& c) { c.cancel(); }},
      {"by an asker after its deadline",
       [](CancelableContext& c) {
         ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2))) << "the timer thread never slept";
         EXPECT_TRUE(c.context.Done());
       }},
  };
  constexpr int kTrials = 50;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int trial = 0; trial < kTrials; ++trial) {
      CancelableContext c = WithTimeout(Context::Background(), hours(1));
      std::mutex mu;
      std::vector<std::pair<char, std::thread::id>> ran;
      auto note = [&](char who) {
        std::lock_guard<std::mutex> lock(mu);
        ran.emplace_back(who, std::this_thread::get_id());
      };
      Gate last;
      Gate secondStarted;
      std::optional<Context::Registration> first;
      std::optional<Context::Registration> second;
      first = c.context.OnDone([&] {
        note('a');
        // Started beside this one: disarming it now would wait for it, and it for this.
        if (trial == 0 && secondStarted.WaitFor(milliseconds(20))) return;
        second.reset();
      });
      second = c.context.OnDone([&] {
        secondStarted.Open();
        note('b');
        first.reset();
      });
      Context::Registration third = c.context.OnDone([&] {
        note('c');
        last.Open();
      });
      r.end(c);
      ASSERT_TRUE(last.WaitFor(kHung)) << "trial " << trial << ": the disarm pattern hung";
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_EQ(ran.size(), 2u) << "trial " << trial;
      EXPECT_EQ(ran[0].first, 'a');
      EXPECT_EQ(ran[1].first, 'c') << "the disarmed callback ran";
      EXPECT_EQ(ran[0].second, ran[1].second) << "one context's callbacks ran on two threads";
    }
  }
}

// A context past its deadline that nothing has asked yet has ended by it at
// its first question, whichever call that is.
TEST(ContextDeadline, TheFirstQuestionAfterTheDeadlineFindsItEnded) {
  {
    SCOPED_TRACE("OnDone runs its own callback at once, and leaves the earlier ones to the runner");
    CancelableContext c = WithTimeout(Context::Background(), hours(1));
    Seen earlier;
    Context::Registration registered = c.context.OnDone(earlier.Callback(c.context));
    ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2))) << "the timer thread never slept";
    Seen seen;
    Context::Registration none = c.context.OnDone(seen.Callback(c.context));
    EXPECT_EQ(seen.runs, 1) << "it waits for the timer";
    EXPECT_TRUE(seen.onCaller);
    EXPECT_TRUE(seen.contextEnded);
    ASSERT_TRUE(earlier.ran.WaitFor(kHung)) << "the earlier callback never ran";
    EXPECT_FALSE(earlier.onCaller) << "OnDone ran another callback on its caller's thread";
  }
  {
    SCOPED_TRACE("a cancel of a child without a deadline of its own");
    CancelableContext parent = WithTimeout(Context::Background(), hours(1));
    CancelableContext child = WithCancel(parent.context);
    Seen seen;
    Context::Registration registered = child.context.OnDone(seen.Callback(child.context));
    ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2))) << "the timer thread never slept";
    child.cancel();
    EXPECT_EQ(child.context.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(seen.runs, 1) << "the cancel did not run its callback before it returned";
    EXPECT_TRUE(seen.onCaller);
  }
}

// Under an ancestor that ends by its deadline, every descendant's callbacks
// run as an item of their own, whichever thread found the end: a callback
// that blocks until another context's callback has run is not queued in
// front of it. Here the first waits for the second, bounded, and the second
// lets it go.
TEST(ContextDeadline, ABlockedCallbackHoldsUpOnlyItsOwnContextUnderAnEndedAncestor) {
  struct Row {
    const char* name;
    std::function<void(const Context& ancestor)> end;
  };
  const Row rows[] = {
      {"the timer's end", [](const Context&) { TestPeer::AdvanceDeadlineClock(hours(2)); }},
      {"an asker's end",
       [](const Context& ancestor) {
         ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2))) << "the timer thread never slept";
         EXPECT_TRUE(ancestor.Done());
       }},
      {"a waiter's end",
       [](const Context& ancestor) {
         ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2))) << "the timer thread never slept";
         EXPECT_TRUE(ancestor.WaitFor(kHung));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CancelableContext ancestor = WithTimeout(Context::Background(), hours(1));
    CancelableContext child = WithCancel(ancestor.context);
    CancelableContext middle = WithCancel(ancestor.context);
    CancelableContext grandchild = WithCancel(middle.context);
    Gate secondRan;
    Gate bothRan;
    std::atomic<bool> firstHeard{false};
    Context::Registration first = child.context.OnDone([&] {
      firstHeard = secondRan.WaitFor(kHung);
      bothRan.Open();
    });
    Context::Registration second = grandchild.context.OnDone([&] { secondRan.Open(); });
    r.end(ancestor.context);
    ASSERT_TRUE(bothRan.WaitFor(2 * kHung)) << "the first callback never returned";
    EXPECT_TRUE(firstHeard) << "the second callback waited behind the first";
    EXPECT_EQ(grandchild.context.Err(), ErrDeadlineExceeded);
  }
}

// With the runner stuck, as when every thread it may have is blocked, the
// timer still ends every due context; only those that have callbacks wait
// in the runner's queue, one item each, and the others are gone as soon as
// the host drops them.
TEST(ContextDeadline, ARunnerAtItsCapQueuesOnlyContextsWithCallbacks) {
  constexpr size_t kWithout = 20'000;
  constexpr size_t kWith = 100;
  struct Unpause {
    ~Unpause() { TestPeer::PauseCallbackRunner(false); }
  } unpause;
  TestPeer::PauseCallbackRunner(true);
  // Keeps the timer sleeping for a deadline once it has taken out the rest.
  CancelableContext far = WithTimeout(Context::Background(), hours(10));
  const size_t queuedBefore = TestPeer::CallbackRunnerCounts().queued;
  std::vector<CancelableContext> without;
  std::vector<std::weak_ptr<const void>> watched;
  for (size_t i = 0; i < kWithout; ++i) {
    without.push_back(WithTimeout(Context::Background(), hours(1)));
    watched.push_back(TestPeer::Watch(without.back().context));
  }
  std::vector<CancelableContext> with;
  std::vector<Context::Registration> registrations;
  std::atomic<size_t> ran{0};
  for (size_t i = 0; i < kWith; ++i) {
    with.push_back(WithTimeout(Context::Background(), hours(1)));
    registrations.push_back(with.back().context.OnDone([&] { ++ran; }));
  }
  TestPeer::AdvanceDeadlineClock(hours(2));
  // Asleep again for `far`: every due context has been dealt with.
  ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(Duration::zero())) << "the timer thread never slept again";
  // Other tests' timed contexts came due too; a few of them may have callbacks.
  const size_t queued = TestPeer::CallbackRunnerCounts().queued - queuedBefore;
  EXPECT_GE(queued, kWith) << "a context with a callback was not queued";
  EXPECT_LT(queued, kWith + 100) << "contexts without callbacks were queued";
  without.clear();
  size_t alive = 0;
  for (const auto& w : watched) alive += w.expired() ? 0 : 1;
  EXPECT_EQ(alive, 0u) << "ended contexts the host dropped are still held";
  for (const CancelableContext& c : with) EXPECT_EQ(c.context.Err(), ErrDeadlineExceeded);
  TestPeer::PauseCallbackRunner(false);
  const auto until = std::chrono::steady_clock::now() + kHung;
  while (ran.load() < kWith && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(ran.load(), kWith);
}

// With the runner stuck, a context ended by its deadline while a callback
// was registered, whose registration and handles then all go, leaves
// nothing behind: not its memory, nor a queued item each. So timed-out
// requests whose evaluations registered a wake do not pile up.
TEST(ContextDeadline, AStuckRunnerKeepsNothingOfAContextNoOneHolds) {
  constexpr int kEnds = 10'000;
  struct Unpause {
    ~Unpause() { TestPeer::PauseCallbackRunner(false); }
  } unpause;
  TestPeer::PauseCallbackRunner(true);
  const size_t queuedBefore = TestPeer::CallbackRunnerCounts().queued;
  const size_t listedBefore = TestPeer::HandedOverContexts();
  int64_t grown = 0;
  // On a thread of its own, whose end gives back the blocks it kept for reuse.
  std::thread([&] {
    const int64_t before = bench::HeapInUse();
    for (int i = 0; i < kEnds; ++i) {
      CancelableContext c = WithTimeout(Context::Background(), hours(1));
      Context::Registration wake = c.context.OnDone([] {});
      TestPeer::AdvanceDeadlineClock(hours(2), false);
      EXPECT_TRUE(c.context.Done());
    }
    grown = bench::HeapInUse() - before;
  }).join();
  EXPECT_LE(TestPeer::HandedOverContexts(), listedBefore) << "contexts no one holds still wait for the runner";
  EXPECT_LE(TestPeer::CallbackRunnerCounts().queued, queuedBefore + 1) << "each context left an item queued";
  // About 500 bytes a context when each is kept.
  EXPECT_LT(grown, 200 * kEnds / 10) << "the contexts' memory is still held";
}

// A subtree that ends by its root's deadline is handed over as it is ended,
// the first few contexts at once, not after the whole subtree: the runner
// hears of it many times, whichever thread found the end.
TEST(ContextDeadline, ASubtreeIsHandedOverAsItIsEnded) {
  constexpr size_t kChildren = 10'000;
  struct Row {
    const char* name;
    std::function<void(const Context& root)> end;
  };
  const Row rows[] = {
      {"the timer", [](const Context&) { TestPeer::AdvanceDeadlineClock(hours(2)); }},
      {"an asker",
       [](const Context& root) {
         TestPeer::AdvanceDeadlineClock(hours(2), false);
         EXPECT_TRUE(root.Done());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct Unpause {
      ~Unpause() { TestPeer::PauseCallbackRunner(false); }
    } unpause;
    TestPeer::PauseCallbackRunner(true);
    CancelableContext root = WithTimeout(Context::Background(), hours(1));
    std::vector<CancelableContext> children;
    std::vector<Context::Registration> registrations;
    std::atomic<size_t> ran{0};
    for (size_t i = 0; i < kChildren; ++i) {
      children.push_back(WithCancel(root.context));
      registrations.push_back(children.back().context.OnDone([&] { ++ran; }));
    }
    const size_t listedBefore = TestPeer::HandedOverContexts();
    const uint64_t postsBefore = TestPeer::CallbackRunnerCounts().posts;
    row.end(root.context);
    ASSERT_TRUE(
        testsupport::Eventually([&] { return TestPeer::HandedOverContexts() >= listedBefore + kChildren; }, kHung));
    // 64, 128, ... up to 1024 at a time: 14 hand-overs for 10,000.
    EXPECT_GE(TestPeer::CallbackRunnerCounts().posts - postsBefore, 10u) << "the subtree was handed over whole";
    TestPeer::PauseCallbackRunner(false);
    EXPECT_TRUE(testsupport::Eventually([&] { return ran.load() == kChildren; }, kHung));
  }
}

// A library wait on two contexts sleeps until the earlier deadline of the
// two, whichever holds it.
TEST(ContextDeadline, AWaitOnTwoContextsSleepsUntilTheEarlierDeadline) {
  CancelableContext soon = WithTimeout(Context::Background(), hours(1));
  CancelableContext late = WithTimeout(Context::Background(), hours(2));
  CancelableContext none = WithCancel(Context::Background());
  EXPECT_EQ(internal::earliestDeadlineOf(soon.context, late.context), soon.context.Deadline());
  EXPECT_EQ(internal::earliestDeadlineOf(late.context, soon.context), soon.context.Deadline());
  EXPECT_EQ(internal::earliestDeadlineOf(none.context, late.context), late.context.Deadline());
  EXPECT_EQ(internal::earliestDeadlineOf(late.context, Context()), late.context.Deadline());
  EXPECT_FALSE(internal::earliestDeadlineOf(none.context, Context()).has_value());
}

// Deadline() is when the context ends by its deadline, on the real steady
// clock; Wait and WaitFor need no callback thread: a deadline wakes them by
// itself and a cancel from the cancelling thread.
TEST(ContextDeadline, WaitNeedsNoCallbackThread) {
  EXPECT_FALSE(Context::Background().Deadline().has_value());
  EXPECT_FALSE(WithCancel(Context::Background()).context.Deadline().has_value());
  const auto before = std::chrono::steady_clock::now();
  CancelableContext parent = WithTimeout(Context::Background(), hours(1));
  CancelableContext child = WithTimeout(parent.context, hours(3));
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.context.Deadline().has_value());
  EXPECT_EQ(child.context.Deadline(), parent.context.Deadline()) << "a child ends by its parent's earlier deadline";
  EXPECT_GE(*parent.context.Deadline(), before + hours(1));
  EXPECT_LE(*parent.context.Deadline(), after + hours(1));
  EXPECT_FALSE(parent.context.WaitFor(std::chrono::milliseconds(1)));

  struct Row {
    const char* name;
    bool byDeadline;
  };
  for (const Row& r : {Row{"by its deadline", true}, Row{"by a cancel", false}}) {
    SCOPED_TRACE(r.name);
    CancelableContext c = WithTimeout(Context::Background(), hours(1));
    testsupport::OutOfThreads outOfThreads;
    Gate waiting;
    auto waited = std::async(std::launch::async, [&] {
      waiting.Open();
      return c.context.Wait();
    });
    ASSERT_TRUE(waiting.WaitFor(kHung));
    if (r.byDeadline) {
      // The timer thread goes on sleeping: the wait must see the clock itself.
      ASSERT_TRUE(testsupport::MoveClockBehindTheTimer(hours(2))) << "the timer thread never slept";
    } else {
      c.cancel();
    }
    ASSERT_EQ(waited.wait_for(kHung), std::future_status::ready) << "the wait did not wake";
    EXPECT_EQ(waited.get(), r.byDeadline ? ErrDeadlineExceeded : ErrCanceled);
    EXPECT_TRUE(c.context.WaitFor(hours(1)));
  }
}

}  // namespace
}  // namespace tidelock
