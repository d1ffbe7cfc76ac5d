// Deadlines in a forked child, and thread starts that failed: the child's
// pending deadlines come with no call into the library, a callback that was
// running at the fork holds nothing up there, and a start that failed for
// want of a thread is tried again by the calls that a host makes anyway.
// Each case runs in a child of its own, which begins with no timer thread
// and no runner thread, so that what starts them is the call under test.
// The children move the deadline clock themselves; every bound is one for
// a hang. ThreadSanitizer ends a forked child that starts threads, so these
// are skipped there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/evaluation.h"
#include "tests/support/evaluation_values.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_child.h"
#include "tests/support/gate.h"
#include "tidelock/context.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using std::chrono::hours;
using std::chrono::seconds;
using testsupport::Gate;

constexpr auto kHung = seconds(10);

// A context an hour from its deadline with one callback that notes its run.
struct Noted {
  std::atomic<bool> ran{false};
  CancelableContext c = WithTimeout(Context::Background(), hours(1));
  Context::Registration r = c.context.OnDone([this] { ran = true; });
};

// A child forked after a deadline's callback and a filter ran in the parent
// begins its own timer, callback runner and filter threads.
TEST(ContextFork, AForkedChildHasDeadlinesCallbacksAndFilters) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  {
    CancelableContext c = WithTimeout(Context::Background(), hours(1));
    Gate ran;
    Context::Registration r = c.context.OnDone([&] { ran.Open(); });
    TestPeer::AdvanceDeadlineClock(hours(2));
    ASSERT_TRUE(ran.WaitFor(kHung));
    ASSERT_EQ(testsupport::UnrelatedEvaluation(), "");
  }
  EXPECT_EQ(testsupport::InChild([]() -> std::string {
              // No thread can start: a deadline is still met by asking, and
              // asking runs no callback.
              TestPeer::FailThreadStarts(true);
              std::atomic<int> askedRuns{0};
              std::atomic<int> timedRuns{0};
              CancelableContext asked = WithTimeout(Context::Background(), hours(1));
              CancelableContext timed = WithTimeout(Context::Background(), hours(1));
              Context::Registration r1 = asked.context.OnDone([&] { ++askedRuns; });
              Context::Registration r2 = timed.context.OnDone([&] { ++timedRuns; });
              TestPeer::AdvanceDeadlineClock(hours(2));
              if (!asked.context.Done()) return "a context past its deadline had not ended when asked";
              if (askedRuns != 0) return "asking ran a callback on the asking thread";
              // Threads can be had again: the next deadline starts what was
              // missing, and both callbacks run, the one nothing asked for by
              // the timer.
              TestPeer::FailThreadStarts(false);
              CancelableContext next = WithTimeout(Context::Background(), hours(10));
              if (!testsupport::Eventually([&] { return askedRuns == 1; }))
                return "the callback of a context ended by asking never ran";
              if (!testsupport::Eventually([&] { return timedRuns == 1; })) {
                return "the callback of a deadline made while no thread could start never ran";
              }
              return testsupport::UnrelatedEvaluation();
            }),
            "");
}

// A deadline pending at the fork comes in the child at its time, though the
// child calls nothing of the library: the child starts its timer thread as
// it begins.
TEST(ContextFork, APendingDeadlineComesInTheChildWithoutACall) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  CancelableContext c = WithTimeout(Context::Background(), hours(1));
  std::atomic<bool> ran{false};
  Context::Registration r = c.context.OnDone([&] { ran = true; });
  EXPECT_EQ(testsupport::InChild(
                [&]() -> std::string {
                  // Moving the clock wakes a timer thread, and starts none.
                  TestPeer::AdvanceDeadlineClock(hours(2));
                  if (!testsupport::Eventually([&] { return ran.load(); }))
                    return "the pending deadline never came in the child";
                  return "";
                },
                false),
            "");
}

// A callback that was running at the fork, whether a runner thread ran it
// for a deadline or a host thread for a cancel: in the child its thread is
// gone, so dropping its registration there returns at once, and the
// context's callbacks that had not started run in the child.
TEST(ContextFork, ACallbackRunningAtTheForkHoldsNothingUpInTheChild) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  struct Row {
    const char* name;
    // Ends c so that its first callback runs on another thread than this.
    std::function<void(CancelableContext& c, std::optional<std::thread>& canceller)> end;
  };
  const Row rows[] = {
      {"a runner thread, for a deadline",
       [](CancelableContext&, std::optional<std::thread>&) { TestPeer::AdvanceDeadlineClock(hours(2)); }},
      {"a host thread, for a cancel",
       [](CancelableContext& c, std::optional<std::thread>& canceller) { canceller.emplace(c.cancel); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CancelableContext c = WithTimeout(Context::Background(), hours(1));
    auto release = std::make_shared<Gate>();
    Gate entered;
    std::atomic<bool> laterRan{false};
    std::optional<Context::Registration> running = c.context.OnDone([&] {
      entered.Open();
      release->Wait();
    });
    Context::Registration later = c.context.OnDone([&] { laterRan = true; });
    std::optional<std::thread> canceller;
    testsupport::OpenOnExit openOnExit({release});
    r.end(c, canceller);
    ASSERT_TRUE(entered.WaitFor(kHung)) << "the first callback never ran";
    EXPECT_EQ(testsupport::InChild(
                  [&]() -> std::string {
                    TestPeer::FailThreadStarts(false);
                    running.reset();  // a hang here is reported as the child's
                    if (!testsupport::Eventually([&] { return laterRan.load(); })) {
                      return "the callback after the running one never ran in the child";
                    }
                    return "";
                  },
                  false),
              "");
    EXPECT_FALSE(laterRan) << "the parent's later callback ran before the first returned";
    release->Open();
    running.reset();
    if (canceller) canceller->join();
    EXPECT_TRUE(testsupport::Eventually([&] { return laterRan.load(); }));
  }
}

// A start of the timer thread or of a runner thread that failed for want of
// a thread is tried again by the calls a host makes anyway, and by the
// timer thread for the runner, so that every deadline's callback runs once a
// thread can be had, with nothing new posted.
TEST(ContextFork, AFailedStartIsTriedAgainByTheCallsAHostMakes) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  // The call a host makes, on contexts other than the one whose callback waits.
  struct Call {
    const char* name;
    std::function<void()> make;
  };
  const Call calls[] = {
      {"OnDone",
       [] {
         CancelableContext other = WithCancel(Context::Background());
         Context::Registration r = other.context.OnDone([] {});
       }},
      {"Wait",
       [] {
         CancelableContext other = WithCancel(Context::Background());
         other.cancel();
         (void)other.context.Wait();
       }},
      {"WaitFor", [] { (void)WithCancel(Context::Background()).context.WaitFor(std::chrono::milliseconds(0)); }},
      {"WithTimeout", [] { (void)WithTimeout(Context::Background(), hours(10)); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(testsupport::InChild([&]() -> std::string {
                // The timer thread cannot start: the deadline waits for it.
                Noted n;
                TestPeer::FailThreadStarts(false);
                call.make();
                TestPeer::AdvanceDeadlineClock(hours(2));
                if (!testsupport::Eventually([&] { return n.ran.load(); }))
                  return "the timer's failed start was not tried again";
                return "";
              }),
              "")
        << "the timer's start";
    EXPECT_EQ(testsupport::InChild([&]() -> std::string {
                // An asker ends the context, and no runner thread can start.
                Noted n;
                TestPeer::AdvanceDeadlineClock(hours(2), false);
                if (!n.c.context.Done()) return "a context past its deadline had not ended when asked";
                if (!TestPeer::CallbackRunnerStartFailed()) return "the runner had a thread after all";
                TestPeer::FailThreadStarts(false);
                call.make();
                if (!testsupport::Eventually([&] { return n.ran.load(); }))
                  return "the runner's failed start was not tried again";
                return "";
              }),
              "")
        << "a runner start";
  }

  struct AskRow {
    const char* name;
    std::function<void(const Context&)> ask;
  };
  for (const AskRow& ask : {AskRow{"Done", [](const Context& c) { (void)c.Done(); }},
                            AskRow{"Err", [](const Context& c) { (void)c.Err(); }}}) {
    SCOPED_TRACE(ask.name);
    EXPECT_EQ(testsupport::InChild([&]() -> std::string {
                // Asking a context that has ended by its deadline.
                Noted n;
                TestPeer::AdvanceDeadlineClock(hours(2), false);
                if (!n.c.context.Done()) return "a context past its deadline had not ended when asked";
                TestPeer::FailThreadStarts(false);
                ask.ask(n.c.context);
                if (!testsupport::Eventually([&] { return n.ran.load(); }))
                  return "asking an ended context did not try again";
                return "";
              }),
              "");
  }

  SCOPED_TRACE("the timer thread, for the runner");
  EXPECT_EQ(testsupport::InChild([]() -> std::string {
              TestPeer::FailThreadStarts(false);
              CancelableContext far = WithTimeout(Context::Background(), hours(10));
              if (!testsupport::Eventually([] { return TestPeer::TimerAsleep(); }))
                return "the timer thread never slept";
              TestPeer::FailThreadStarts(true);
              Noted n;
              TestPeer::AdvanceDeadlineClock(hours(2));
              if (!testsupport::Eventually([] { return TestPeer::CallbackRunnerStartFailed(); })) {
                return "the timer never handed the runner its due context";
              }
              TestPeer::FailThreadStarts(false);
              // Nothing is called from here on: only the timer thread can try again.
              if (!testsupport::Eventually([&] { return n.ran.load(); }))
                return "the timer did not try the runner's start again";
              return "";
            }),
            "");
}

}  // namespace
}  // namespace tidelock
