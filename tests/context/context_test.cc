#include "tidelock/context.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/gate.h"
#include "tests/support/timer_hold.h"

namespace tidelock {
namespace {

using std::chrono::milliseconds;

// Waits on a context through OnDone, the way the library's waiters do.
bool waitDone(const Context& ctx, milliseconds bound) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto reg = ctx.OnDone([&] {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, bound, [&] { return done; });
}

TEST(Context, EmptyAndBackgroundNeverEnd) {
  Context empty;
  EXPECT_FALSE(empty.Valid());
  EXPECT_FALSE(empty.Done());
  EXPECT_FALSE(empty.Err());
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Valid());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  bool called = false;
  {
    auto reg = bg.OnDone([&] { called = true; });
  }
  EXPECT_FALSE(called);
}

TEST(Context, CancelEndsOnceWithUnwrappedError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  int calls = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(calls, 1);
  // Registering on an ended context runs the callback at once, here.
  auto id = std::this_thread::get_id();
  std::thread::id ran_on;
  auto late = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, id);
}

TEST(Context, ParentEndPropagatesToChildrenNotBack) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.context);
  auto grandchild = WithTimeout(child.context, std::chrono::hours(1));
  auto sibling = WithCancel(parent.context);

  sibling.cancel();
  EXPECT_FALSE(parent.context.Done()) << "a child's end must not end its parent";
  EXPECT_FALSE(child.context.Done());

  parent.cancel();
  EXPECT_EQ(child.context.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.context.Err(), ErrCanceled)
      << "a parent's cancellation reaches a timed grandchild as cancellation";

  auto late = WithTimeout(parent.context, std::chrono::hours(1));
  EXPECT_EQ(late.context.Err(), ErrCanceled) << "a child of an ended parent starts ended";
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  auto child = WithCancel(ctx);
  ASSERT_TRUE(waitDone(child.context, milliseconds(5000)));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.context.Err(), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded) << "a later cancel must not change the error";

  auto zero = WithTimeout(Context::Background(), Duration::zero());
  EXPECT_EQ(zero.context.Err(), ErrDeadlineExceeded);
  auto huge = WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(huge.context.Done());
  huge.cancel();
  EXPECT_EQ(huge.context.Err(), ErrCanceled);
}

// Deadlines fire in the order of their times, also when added in reverse.
// Nothing here is judged by how long a step took: the timer thread is held
// in a callback of its own while the five deadlines are added, so each one's
// callback is registered before it can end, and the order in which they end
// is checked against bounds on their deadlines read around each WithTimeout.
TEST(Context, DeadlinesFireInOrderOfTime) {
  using Clock = std::chrono::steady_clock;
  const std::thread::id self = std::this_thread::get_id();
  // Added first and pending throughout, so that the timer sleeps for it and
  // each earlier deadline below must wake it and re-arm, or the wait for it
  // fails. Waiting for the first of them also has the timer thread running,
  // and then asleep for this one, before the next is added.
  CancelableContext far = WithTimeout(Context::Background(), std::chrono::hours(1));
  ASSERT_TRUE(waitDone(WithTimeout(Context::Background(), milliseconds(1)).context, milliseconds(10000)))
      << "a deadline added after a later one did not fire";

  auto release = std::make_shared<testsupport::Gate>();
  testsupport::TimerHold hold;
  testsupport::OpenOnExit openOnExit({release});
  ASSERT_TRUE(testsupport::HoldTimer(hold, *release)) << "a deadline added after a later one did not fire";

  // What each context's callback saw, in the order the callbacks ran.
  struct End {
    int index;
    Clock::time_point at;
    bool onTimer;
  };
  std::mutex mu;
  std::vector<End> ends;
  struct Timed {
    CancelableContext made;
    // The deadline the timer holds lies between these two.
    Clock::time_point earliest;
    Clock::time_point latest;
    Context::Registration ended;
  };
  std::array<Timed, 5> timed;
  for (int i = 4; i >= 0; --i) {
    const milliseconds timeout(10 + 30 * i);
    Timed& t = timed[i];
    t.earliest = Clock::now() + timeout;
    t.made = WithTimeout(Context::Background(), timeout);
    t.latest = Clock::now() + timeout;
    t.ended = t.made.context.OnDone([&mu, &ends, i, self] {
      const Clock::time_point at = Clock::now();
      std::lock_guard<std::mutex> lock(mu);
      ends.push_back({i, at, std::this_thread::get_id() != self});
    });
  }
  release->Open();
  for (const Timed& t : timed) ASSERT_TRUE(waitDone(t.made.context, milliseconds(10000)));

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(ends.size(), timed.size());
  for (size_t p = 0; p < ends.size(); ++p) {
    const Timed& t = timed[ends[p].index];
    SCOPED_TRACE(testing::Message() << "the " << 10 + 30 * ends[p].index << " ms deadline");
    EXPECT_TRUE(ends[p].onTimer) << "it ended before the timer was let go";
    EXPECT_EQ(t.made.context.Err(), ErrDeadlineExceeded);
    EXPECT_GE(ends[p].at, t.earliest) << "it fired before its time";
    for (size_t q = p + 1; q < ends.size(); ++q) {
      EXPECT_FALSE(timed[ends[q].index].latest < t.earliest)
          << "it fired before the " << 10 + 30 * ends[q].index << " ms one, whose deadline came first";
    }
  }
}

TEST(Context, DestroyedRegistrationIsNotCalled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool called = false;
  {
    auto reg = ctx.OnDone([&] { called = true; });
    Context::Registration moved = std::move(reg);
  }
  cancel();
  EXPECT_FALSE(called);
}

TEST(Context, RegistrationWaitsForRunningCallback) {
  // Plain variables: the canceller's lambda captures cancel.
  CancelableContext made = WithCancel(Context::Background());
  const Context ctx = made.context;
  const CancelFunc cancel = made.cancel;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
  }));
  std::thread canceller([&] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();  // must block until the callback has returned
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbackMayDropItsOwnRegistrationAndThrow) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<Context::Registration> reg;
  bool second = false;
  reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    reg.reset();  // same thread: must not wait for itself
    throw 1;
  }));
  auto other = ctx.OnDone([&] { second = true; });
  cancel();
  EXPECT_EQ(reg, nullptr);
  EXPECT_TRUE(second) << "a throwing callback stopped the next one";
}

TEST(Context, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    auto parent = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // The timer and the parent race to end the child; every waiter wakes.
        auto child = WithTimeout(parent.context, milliseconds(1));
        if (waitDone(child.context, milliseconds(5000))) ++calls;
      });
    }
    parent.cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 4);
  }
}

// A thread that sees a context done, without taking any lock, reads the
// error that ended it, never the empty one: the error is written before
// the context is published as done.
TEST(Context, DoneIsSeenOnlyWithItsError) {
  for (int round = 0; round < 2000; ++round) {
    CancelableContext c = WithCancel(Context::Background());
    std::atomic<bool> go{false};
    Error seen;
    std::thread reader([&] {
      go.store(true);
      while (!c.context.Done()) {
      }
      seen = c.context.Err();
    });
    while (!go.load()) std::this_thread::yield();
    c.cancel();
    reader.join();
    ASSERT_EQ(seen, ErrCanceled) << "round " << round << ": " << seen.Message();
  }
}

}  // namespace
}  // namespace tidelock
