// Contexts in a forked child, and thread starts that failed: a child forked
// at any moment runs nothing of the parent's and its own contexts work, a
// callback that was running at the fork holds nothing up there, one that
// forked is still running there, and a start that failed for want of a
// thread is tried again by the calls that a host makes anyway.
// Each case runs in a child of its own, which begins with no timer thread
// and no runner thread, so that what starts them is the call under test.
// The children move the deadline clock themselves; every bound is one for
// a hang. ThreadSanitizer ends a forked child that starts threads, so these
// are skipped there.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
#include "tidelock/internal/callback_runner.h"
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

// The threads of this process: in a forked child, 1 until something starts one.
size_t threadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A callback of the parent's, noted in memory the child has a copy of and
// in a pipe both share, so that a run in any process is seen.
class ParentsCallbacks {
 public:
  ParentsCallbacks() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ParentsCallbacks() {
    close(fds_[0]);
    close(fds_[1]);
  }
  std::function<void()> Callback() {
    return [this] {
      ++runs_;
      const pid_t pid = getpid();
      (void)!write(fds_[1], &pid, sizeof pid);
    };
  }
  int Runs() const { return runs_.load(); }
  // The runs written so far by processes other than this one.
  int RunsElsewhere() {
    int elsewhere = 0;
    pollfd p{fds_[0], POLLIN, 0};
    pid_t pid;
    while (poll(&p, 1, 0) > 0 && read(fds_[0], &pid, sizeof pid) == sizeof pid) {
      if (pid != getpid()) ++elsewhere;
    }
    return elsewhere;
  }

 private:
  int fds_[2];
  std::atomic<int> runs_{0};
};

// What a child does first: its own contexts work, their deadlines come and
// their callbacks run, on threads its calls start. Answers what failed.
std::string childsOwnContextsWork() {
  std::atomic<int> runs{0};
  CancelableContext timed = WithTimeout(Context::Background(), hours(1));
  CancelableContext canceled = WithCancel(Context::Background());
  Context::Registration r1 = timed.context.OnDone([&] { ++runs; });
  Context::Registration r2 = canceled.context.OnDone([&] { ++runs; });
  canceled.cancel();
  if (runs != 1) return "a cancel in the child did not run its callback";
  TestPeer::AdvanceDeadlineClock(hours(2));
  if (!testsupport::Eventually([&] { return runs == 2; }, kHung)) return "the child's own deadline never came";
  if (timed.context.Wait() != ErrDeadlineExceeded) return "the child's own context did not end by its deadline";
  return "";
}

// A child forked at any moment: the runner's threads inside callbacks at its
// cap and more callbacks queued behind them, a deadline pending, and another
// thread making, registering on and cancelling contexts. Each child survives
// the fork handlers, which start no thread; nothing of the parent's runs
// there, neither the queued callbacks nor the pending deadline's, also once
// the child's own calls have started its threads; a registration of a
// callback running at the fork drops at once; and the contexts the child
// makes itself work. Children that only exec run none of the parent's
// callbacks either. The parent runs all of them once its callbacks return.
TEST(ContextFork, AChildForkedAtAnyMomentRunsNothingOfTheParentsAndItsOwnContextsWork) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  if (!testsupport::kForkWhileOthersAllocate)
    GTEST_SKIP() << "AddressSanitizer's allocator can be left locked in a child forked while others allocate";
  constexpr int kQueued = 100;
  constexpr int kForks = 20;
  const int64_t cap = internal::CallbackRunner::MaxThreads();
  auto release = std::make_shared<Gate>();
  testsupport::OpenOnExit openOnExit({release});
  ParentsCallbacks parents;

  // Callbacks that block, one a context, until the runner is at its cap.
  std::vector<CancelableContext> blockedContexts;
  std::vector<std::optional<Context::Registration>> blocked;
  std::atomic<int64_t> inside{0};
  for (int64_t i = 0; i < cap; ++i) {
    blockedContexts.push_back(WithTimeout(Context::Background(), hours(1)));
    blocked.emplace_back(blockedContexts.back().context.OnDone([&, release] {
      ++inside;
      release->Wait();
    }));
  }
  TestPeer::AdvanceDeadlineClock(hours(2));
  ASSERT_TRUE(testsupport::Eventually([&] { return inside.load() == cap; }, kHung))
      << inside.load() << " of " << cap << " callbacks started";
  // Behind them, callbacks of contexts whose deadline has passed, and one
  // whose deadline is still to come.
  std::vector<CancelableContext> queuedContexts;
  std::vector<Context::Registration> queued;
  for (int i = 0; i < kQueued; ++i) {
    queuedContexts.push_back(WithTimeout(Context::Background(), hours(1)));
    queued.push_back(queuedContexts.back().context.OnDone(parents.Callback()));
  }
  TestPeer::AdvanceDeadlineClock(hours(2));
  for (CancelableContext& c : queuedContexts) ASSERT_TRUE(c.context.Done());
  CancelableContext pending = WithTimeout(Context::Background(), hours(10));
  Context::Registration pendingR = pending.context.OnDone(parents.Callback());
  // And work of the runner's own queued behind the blocked callbacks.
  TestPeer::PostToCallbackRunner(1, [callback = parents.Callback()](size_t) { callback(); });

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    CancelableContext root = WithCancel(Context::Background());
    while (!stop) {
      CancelableContext child = WithCancel(root.context);
      Context::Registration r = child.context.OnDone([] {});
      Context::Registration dropped = root.context.OnDone([] {});
      child.cancel();
    }
  });

  for (int i = 0; i < kForks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testsupport::InChild(
                  [&]() -> std::string {
                    if (threadCount() != 1) return "a fork handler started a thread in the child";
                    if (TestPeer::TimerEntries() != 0) return "the child kept the parent's pending deadlines";
                    // Its thread is gone here: nothing waits for it.
                    blocked[static_cast<size_t>(i)].reset();
                    if (std::string err = childsOwnContextsWork(); !err.empty()) return err;
                    // The parent's pending deadline passes here too: asking
                    // answers, and its callback is still the parent's.
                    TestPeer::AdvanceDeadlineClock(hours(20));
                    if (!pending.context.Done()) return "the parent's deadline did not read as passed";
                    if (std::string err = childsOwnContextsWork(); !err.empty()) return err;
                    if (parents.Runs() != 0) return "a callback of the parent's ran in the child";
                    return "";
                  },
                  false),
              "");
  }

  // Children that fork only to exec.
  std::vector<std::thread> execs;
  for (int i = 0; i < 5; ++i) {
    execs.emplace_back([] {
      const pid_t child = fork();
      if (child == 0) {
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        execve("/bin/true", argv, environ);
        _exit(127);
      }
      int status = 0;
      if (child > 0) waitpid(child, &status, 0);
    });
  }
  for (std::thread& t : execs) t.join();
  stop = true;
  churn.join();

  release->Open();
  TestPeer::AdvanceDeadlineClock(hours(20));
  EXPECT_TRUE(testsupport::Eventually([&] { return parents.Runs() == kQueued + 2; }, kHung))
      << parents.Runs() << " of the parent's callbacks ran in the parent";
  EXPECT_EQ(parents.RunsElsewhere(), 0) << "callbacks of the parent's ran in children";
}

// A callback that was running at the fork, whether a runner thread ran it
// for a deadline or a host thread for a cancel: in the child its thread is
// gone, so dropping its registration there returns at once, and the
// context's later callbacks, the parent's, run only in the parent.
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
                    running.reset();  // a hang here is reported as the child's
                    // What the child's runner would take first is done by now.
                    if (std::string err = childsOwnContextsWork(); !err.empty()) return err;
                    if (laterRan) return "the parent's later callback ran in the child";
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

// Forks while a runner thread goes through many instant callbacks of one
// context, taking its lock between each two: the child finds that context
// unlocked, so dropping its registrations there returns at once.
TEST(ContextFork, AForkBetweenTwoCallbacksLeavesTheirContextUnlocked) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  constexpr int kCallbacks = 200'000;
  constexpr int kForks = 20;
  CancelableContext c = WithTimeout(Context::Background(), hours(1));
  std::atomic<int> ran{0};
  std::vector<std::optional<Context::Registration>> registrations;
  registrations.reserve(kCallbacks);
  for (int i = 0; i < kCallbacks; ++i) registrations.emplace_back(c.context.OnDone([&] { ++ran; }));
  TestPeer::AdvanceDeadlineClock(hours(2));
  ASSERT_TRUE(testsupport::Eventually([&] { return ran.load() > 0; }, kHung));
  for (int i = 0; i < kForks && ran.load() < kCallbacks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testsupport::InChild(
                  [&]() -> std::string {
                    // A hang here is reported as the child's.
                    registrations.back().reset();
                    registrations.front().reset();
                    return "";
                  },
                  false),
              "");
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return ran.load() == kCallbacks; }, kHung));
}

// A callback that forks goes on in the child, on the one thread there: a
// registration of it dropped on another thread of the child still waits for
// it to return, and the context's later callbacks, the parent's, are not run
// there after it.
TEST(ContextFork, ACallbackThatForksIsStillRunningInTheChild) {
  if (testsupport::kForkedChildStartsNoThread)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  struct Row {
    const char* name;
    std::function<void(CancelableContext& c)> end;
  };
  const Row rows[] = {
      {"on a runner thread", [](CancelableContext&) { TestPeer::AdvanceDeadlineClock(hours(2)); }},
      {"on the cancelling thread", [](CancelableContext& c) { c.cancel(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // On the heap: in the child, the stack of a thread that forked from a
    // runner thread is free memory that new threads may take.
    struct Shared {
      int report[2];
      std::optional<Context::Registration> forking;
      std::atomic<pid_t> child{-1};
      std::atomic<bool> laterRan{false};
      std::atomic<bool> dropped{false};
    };
    auto sh = std::make_shared<Shared>();
    ASSERT_EQ(pipe(sh->report), 0);
    CancelableContext c = WithTimeout(Context::Background(), hours(1));
    sh->forking = c.context.OnDone([sh] {
      const uint64_t waitsBefore = TestPeer::RegistrationWaits();
      const pid_t pid = fork();
      if (pid != 0) {
        sh->child = pid;
        return;
      }
      // The child: this callback still runs here, so a drop of its
      // registration on another thread waits for it.
      std::thread([sh] {
        sh->forking.reset();
        sh->dropped = true;
      }).detach();
      std::string err;
      if (!testsupport::Eventually([&] { return TestPeer::RegistrationWaits() > waitsBefore || sh->dropped; }, kHung)) {
        err = "the drop never came";
      } else if (sh->dropped) {
        err = "the drop did not wait for the callback that forked";
      }
      std::thread([sh, err]() mutable {
        if (err.empty() && !testsupport::Eventually([&] { return sh->dropped.load(); }, kHung))
          err = "the drop never returned once the callback had";
        if (err.empty() && sh->laterRan) err = "the parent's later callback ran in the child";
        if (err.empty()) err = childsOwnContextsWork();
        (void)!write(sh->report[1], err.data(), err.size());
        _exit(err.empty() ? 0 : 1);
      }).detach();
    });
    Context::Registration later = c.context.OnDone([sh] { sh->laterRan = true; });
    row.end(c);
    ASSERT_TRUE(testsupport::Eventually([&] { return sh->child.load() != -1; }, kHung));
    close(sh->report[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(sh->report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(sh->report[0]);
    int status = 0;
    waitpid(sh->child.load(), &status, 0);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died, status " << status;
    EXPECT_TRUE(testsupport::Eventually([&] { return sh->laterRan.load(); })) << "the parent lost its later callback";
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
