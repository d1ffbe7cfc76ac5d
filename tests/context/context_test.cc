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
#include "tidelock/test_peer_test.h"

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

// Deadlines fire in the order of their times, also when added in reverse,
// and none before its time. The test moves the deadline clock past one
// deadline at a time and waits for that context's callback, which runs
// only once the timer thread has ended it, since the test asks no context
// itself; so nothing here is judged by how long a step took.
TEST(Context, DeadlinesFireInOrderOfTime) {
  const std::thread::id self = std::this_thread::get_id();
  // Added first and pending throughout, so that the timer sleeps for it and
  // an earlier deadline must wake it and re-arm, or the wait for that one
  // fails. Its callback is registered before it can end, or the try is
  // made again with a longer deadline.
  CancelableContext far = WithTimeout(Context::Background(), std::chrono::hours(24 * 365));
  bool fired = false;
  for (milliseconds wait(1); wait <= milliseconds(4096) && !fired; wait *= 2) {
    CancelableContext near = WithTimeout(Context::Background(), wait);
    std::atomic<bool> ranHere{false};
    testsupport::Gate ended;
    auto reg = near.context.OnDone([&] {
      ranHere = std::this_thread::get_id() == self;
      ended.Open();
    });
    if (ranHere) continue;
    ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(10))) << "a deadline added after a later one did not fire";
    fired = true;
  }
  ASSERT_TRUE(fired) << "every try ended before its callback was registered";

  // Which contexts' callbacks have run, in order, and on which threads.
  struct End {
    int index;
    bool onCaller;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::vector<End> ends;
  constexpr int kTimed = 5;
  // Far enough apart that no step of the test takes that long.
  const auto timeoutOf = [](int i) { return std::chrono::hours(1) + std::chrono::minutes(10) * i; };
  std::array<CancelableContext, kTimed> timed;
  std::array<Context::Registration, kTimed> registered;
  for (int i = kTimed - 1; i >= 0; --i) {
    timed[i] = WithTimeout(Context::Background(), timeoutOf(i));
    registered[i] = timed[i].context.OnDone([&, i] {
      std::lock_guard<std::mutex> lock(mu);
      ends.push_back({i, std::this_thread::get_id() == self});
      changed.notify_all();
    });
  }
  Duration moved(0);
  for (int i = 0; i < kTimed; ++i) {
    SCOPED_TRACE(testing::Message() << "the deadline of " << i);
    // Past deadline i by five minutes, short of deadline i + 1 by as much.
    const Duration to = timeoutOf(i) + std::chrono::minutes(5);
    internal::TestPeer::AdvanceDeadlineClock(to - moved);
    moved = to;
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ends.size() > static_cast<size_t>(i); }))
        << "it did not fire";
    EXPECT_EQ(ends.size(), static_cast<size_t>(i + 1)) << "a later deadline fired with it";
    EXPECT_EQ(ends[i].index, i) << "another deadline fired first";
    EXPECT_FALSE(ends[i].onCaller);
    lock.unlock();
    EXPECT_EQ(timed[i].context.Err(), ErrDeadlineExceeded);
    for (int j = i + 1; j < kTimed; ++j) EXPECT_FALSE(timed[j].context.Done()) << j << " ended before its time";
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
