// The coordinator's worker starts only when a Submit first needs it, so a
// coordinator made at a thread cap costs no thread and works. When no thread
// can be had for the worker, a Submit judges its own epoch on its own thread
// once those ahead of it are judged; the worker's rules hold all the same:
// one epoch at a time in queue order, the refusal of a Submit from that
// epoch's arbiter, Close, the end of the host context and direct hand-over.
// OutOfThreads makes every thread start fail, as a cap does; every wait is on
// a gate or the coordinator's state, bounded only for a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/coordinator_state.h"
#include "tests/support/evaluation.h"
#include "tests/support/gate.h"
#include "tests/support/out_of_threads.h"
#include "tidelock/context.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using std::chrono::seconds;
using testsupport::CoordinatorSeen;
using testsupport::FuncFilter;
using testsupport::Gate;
using testsupport::HelloBatch;
using testsupport::Look;
using testsupport::LookUntil;
using testsupport::NewCoordinator;
using testsupport::OpenOnExit;
using testsupport::OutOfThreads;
using testsupport::PassDecision;
using testsupport::QuickFilter;

constexpr auto kHung = seconds(30);
const char* const kNestedRefusal = "tidelock: submit rejected: called from the arbiter of a submitted epoch";

// Records which epoch (the first filter's id) reached it, on which thread,
// and whether two of its calls ever overlapped. body runs inside the call.
struct RecordingArbiter : EpochArbiter {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::function<void(const std::string&)> body;

  Error Arbitrate(const Context&, const EvidenceBatch&, const EvaluationSet& set) override {
    if (inside.fetch_add(1) != 0) overlapped = true;
    const std::string id = set.Len() > 0 ? set.At(0).value.FilterID() : std::string();
    {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(id);
      threads.push_back(std::this_thread::get_id());
    }
    if (body) body(id);
    inside.fetch_sub(1);
    return Error();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(order.size());
  }
};

// A pass filter that opens `entered` and waits for `release`.
EpochFilter heldFilter(const std::string& id, std::shared_ptr<Gate> entered, std::shared_ptr<Gate> release) {
  const FilterDecision d = PassDecision(id);
  return FuncFilter(id, [d, entered, release](const Context&) {
    entered->Open();
    release->Wait();
    return Result<FilterDecision>{d, Error()};
  });
}

// Submit on a thread of its own, answering the error and the thread it ran on.
struct Submitted {
  std::future<Error> err;
  std::thread::id thread;
};
Submitted submitAsync(const std::shared_ptr<GateCoordinator>& c, const Context& ctx, EpochFilter f) {
  auto id = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> idFuture = id->get_future();
  Submitted s;
  s.err = std::async(std::launch::async, [c, ctx, f, id] {
    id->set_value(std::this_thread::get_id());
    return c->Submit(ctx, HelloBatch(), {f});
  });
  s.thread = idFuture.get();
  return s;
}

TEST(GateCoordinatorLazyWorker, NoThreadIsStartedUntilASubmitNeedsTheWorker) {
  auto arbiter = std::make_shared<RecordingArbiter>();
  auto c = NewCoordinator(arbiter);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(Look(*c).workerRunning) << "the coordinator started its worker before any Submit";
  EXPECT_FALSE(c->Evaluate(Context::Background(), HelloBatch(), {QuickFilter("evaluated.filter")}).error);
  EXPECT_FALSE(Look(*c).workerRunning) << "Evaluate started the worker";
  // The first Submit starts it, and it judges there.
  EXPECT_FALSE(c->Submit(Context::Background(), HelloBatch(), {QuickFilter("submitted.filter")}));
  EXPECT_TRUE(Look(*c).workerRunning) << "Submit did not start the worker";
  ASSERT_EQ(arbiter->Calls(), 2);
  EXPECT_NE(arbiter->threads[1], std::this_thread::get_id()) << "with threads to be had, Submit judged on its caller";
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(Look(*c).workerRunning);

  // Closing one that never submitted waits for nothing.
  auto idle = NewCoordinator(std::make_shared<RecordingArbiter>());
  ASSERT_NE(idle, nullptr);
  EXPECT_FALSE(idle->Close());
  EXPECT_EQ(Look(*idle).closeWaits, 0) << "Close waited for a worker that was never started";
  EXPECT_EQ(idle->Submit(Context::Background(), HelloBatch(), {QuickFilter("late.filter")}), ErrSubmitRejectedClosed);
}

// At a cap the coordinator is made, and each Submit is judged on its own
// thread; once threads can be had again, the next Submit starts the worker.
TEST(GateCoordinatorLazyWorker, AtAThreadCapASubmitJudgesItsOwnEpochAndTheNextStartsTheWorker) {
  for (const int64_t bound : {0, 2}) {
    SCOPED_TRACE(bound);
    auto arbiter = std::make_shared<RecordingArbiter>();
    std::shared_ptr<GateCoordinator> c;
    {
      OutOfThreads outOfThreads;
      auto [made, err] =
          NewGateCoordinator(Context::Background(), GateCoordinatorOptions{.MaxQueuedEpochs = bound}, arbiter);
      ASSERT_FALSE(err) << err.Message();
      c = made;
      for (const char* id : {"first.filter", "second.filter"}) {
        EXPECT_FALSE(c->Submit(Context::Background(), HelloBatch(), {QuickFilter(id)})) << id;
      }
      EXPECT_FALSE(Look(*c).workerRunning);
    }
    ASSERT_EQ(arbiter->Calls(), 2);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(arbiter->threads[i], std::this_thread::get_id()) << "epoch " << i << " was not judged on its caller";
    }
    EXPECT_FALSE(c->Submit(Context::Background(), HelloBatch(), {QuickFilter("third.filter")}));
    EXPECT_TRUE(Look(*c).workerRunning) << "the Submit after the cap did not start the worker";
    ASSERT_EQ(arbiter->Calls(), 3);
    EXPECT_NE(arbiter->threads[2], std::this_thread::get_id());
    EXPECT_FALSE(c->Close());
  }
}

// At a cap, one Submit judges its epoch, held in its filter; two more queue
// behind it. Each is judged on its own submitter's thread, one at a time, in
// queue order. With a queue bound of 0 the second waits outside the queue.
TEST(GateCoordinatorLazyWorker, AtAThreadCapQueuedEpochsAreJudgedOneAtATimeInOrder) {
  for (const int64_t bound : {0, 2}) {
    SCOPED_TRACE(bound);
    auto arbiter = std::make_shared<RecordingArbiter>();
    auto c = NewCoordinator(arbiter, bound);
    ASSERT_NE(c, nullptr);
    auto entered = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    OutOfThreads outOfThreads;
    Submitted first, second, third;
    OpenOnExit openOnExit({release});
    first = submitAsync(c, Context::Background(), heldFilter("a.filter", entered, release));
    ASSERT_TRUE(entered->WaitFor(kHung)) << "the first epoch was not judged";
    second = submitAsync(c, Context::Background(), QuickFilter("b.filter"));
    if (bound == 0) {
      ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& s) { return s.roomWaits > 0 || s.queued > 0; }));
      EXPECT_EQ(Look(*c).queued, 0u) << "with a bound of 0 an epoch queued behind one being judged";
    } else {
      ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& s) { return s.queued == 1; }));
      third = submitAsync(c, Context::Background(), QuickFilter("c.filter"));
      ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& s) { return s.queued == 2; }));
    }
    EXPECT_EQ(arbiter->Calls(), 0) << "an epoch was judged while the first was";
    release->Open();
    std::vector<Submitted*> all = {&first, &second};
    if (bound > 0) all.push_back(&third);
    for (Submitted* s : all) {
      ASSERT_EQ(s->err.wait_for(kHung), std::future_status::ready) << "a Submit was not answered";
      EXPECT_FALSE(s->err.get());
    }
    std::lock_guard<std::mutex> lock(arbiter->mu);
    const std::vector<std::string> want = bound == 0 ? std::vector<std::string>{"a.filter", "b.filter"}
                                                     : std::vector<std::string>{"a.filter", "b.filter", "c.filter"};
    EXPECT_EQ(arbiter->order, want);
    EXPECT_FALSE(arbiter->overlapped) << "two epochs reached the arbiter at once";
    for (size_t i = 0; i < all.size() && i < arbiter->threads.size(); ++i) {
      EXPECT_EQ(arbiter->threads[i], all[i]->thread) << "epoch " << i << " was not judged on its submitter's thread";
    }
    EXPECT_FALSE(c->Close());
  }
}

// At a cap, the arbiter of an epoch its Submit judges runs on that Submit's
// thread: a Submit from there is refused at once, and a Close from there
// closes without waiting, the epoch queued behind still judged before the
// Submit returns.
TEST(GateCoordinatorLazyWorker, AtAThreadCapTheArbiterOfASelfJudgedEpochIsTheWorkersArbiter) {
  for (const bool closes : {false, true}) {
    // A coordinator that lets the nested Submit wait would hold a nested Close forever.
    if (HasFailure()) break;
    SCOPED_TRACE(closes ? "Close from the arbiter" : "Submit from the arbiter");
    auto arbiter = std::make_shared<RecordingArbiter>();
    auto c = NewCoordinator(arbiter, 2);
    ASSERT_NE(c, nullptr);
    std::weak_ptr<GateCoordinator> self = c;
    auto inArbiter = std::make_shared<Gate>();
    auto letGo = std::make_shared<Gate>();
    Error nested = Error::New("the nested call was not made");
    arbiter->body = [&](const std::string& id) {
      if (id != "outer.filter") return;
      inArbiter->Open();
      letGo->Wait();
      auto coordinator = self.lock();
      if (coordinator == nullptr) return;
      if (closes) {
        nested = coordinator->Close();
      } else {
        CancelableContext bounded = WithTimeout(Context::Background(), kHung);
        nested = coordinator->Submit(bounded.context, HelloBatch(), {QuickFilter("inner.filter")});
      }
    };
    OutOfThreads outOfThreads;
    Submitted outer, queued;
    OpenOnExit openOnExit({letGo});
    outer = submitAsync(c, Context::Background(), QuickFilter("outer.filter"));
    ASSERT_TRUE(inArbiter->WaitFor(kHung));
    queued = submitAsync(c, Context::Background(), QuickFilter("queued.filter"));
    ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& s) { return s.queued == 1; }));
    letGo->Open();
    ASSERT_EQ(outer.err.wait_for(kHung), std::future_status::ready) << "the outer Submit hung";
    EXPECT_FALSE(outer.err.get());
    if (closes) {
      EXPECT_FALSE(nested);
      EXPECT_EQ(arbiter->Calls(), 2) << "the epoch queued before the Close was not judged before its judge returned";
    } else {
      EXPECT_EQ(nested.Message(), kNestedRefusal);
    }
    ASSERT_EQ(queued.err.wait_for(kHung), std::future_status::ready) << "the queued Submit hung";
    const Error queuedErr = queued.err.get();
    EXPECT_TRUE(!queuedErr || (closes && queuedErr == ErrSubmitRejectedClosed)) << queuedErr.Message();
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(arbiter->Calls(), 2);
    EXPECT_FALSE(arbiter->overlapped);
  }
}

// At a cap, with no worker: Close waits for the epoch being judged and
// judges those still queued (their submitters may be told "closed"); the end
// of the host context answers the queued epochs with its error and turns the
// one waiting for room away.
TEST(GateCoordinatorLazyWorker, AtAThreadCapCloseAndTheHostsEndActWithoutAWorker) {
  for (const bool hostEnds : {false, true}) {
    SCOPED_TRACE(hostEnds ? "the host context ends" : "Close");
    auto arbiter = std::make_shared<RecordingArbiter>();
    CancelableContext host = WithCancel(Context::Background());
    auto c = NewCoordinator(arbiter, 1, host.context);
    ASSERT_NE(c, nullptr);
    auto entered = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    OutOfThreads outOfThreads;
    Submitted first, queued, waiting;
    std::future<Error> closed;
    OpenOnExit openOnExit({release});
    first = submitAsync(c, Context::Background(), heldFilter("a.filter", entered, release));
    ASSERT_TRUE(entered->WaitFor(kHung));
    queued = submitAsync(c, Context::Background(), QuickFilter("b.filter"));
    ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& s) { return s.queued == 1; }));
    waiting = submitAsync(c, Context::Background(), QuickFilter("c.filter"));
    ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& s) { return s.roomWaits > 0; }));
    if (hostEnds) {
      host.cancel();
    } else {
      closed = std::async(std::launch::async, [&] { return c->Close(); });
      ASSERT_TRUE(LookUntil(*c, [&](const CoordinatorSeen& s) {
        return s.closeWaits > 0 || closed.wait_for(seconds(0)) == std::future_status::ready;
      }));
      EXPECT_EQ(closed.wait_for(seconds(0)), std::future_status::timeout)
          << "Close returned while an epoch was being judged";
    }
    release->Open();
    for (Submitted* s : {&first, &queued, &waiting}) {
      ASSERT_EQ(s->err.wait_for(kHung), std::future_status::ready) << "a Submit was not answered";
    }
    const Error firstErr = first.err.get(), queuedErr = queued.err.get(), waitingErr = waiting.err.get();
    EXPECT_EQ(waitingErr, ErrSubmitRejectedClosed) << waitingErr.Message();
    if (hostEnds) {
      EXPECT_EQ(firstErr, ErrCanceled) << firstErr.Message();
      EXPECT_EQ(queuedErr, ErrCanceled) << "the queued epoch: " << queuedErr.Message();
      EXPECT_EQ(arbiter->Calls(), 0);
      EXPECT_EQ(c->Submit(Context::Background(), HelloBatch(), {QuickFilter("late.filter")}), ErrSubmitRejectedClosed);
    } else {
      ASSERT_EQ(closed.wait_for(kHung), std::future_status::ready) << "Close hung";
      EXPECT_FALSE(closed.get());
      EXPECT_TRUE(!firstErr || firstErr == ErrSubmitRejectedClosed) << firstErr.Message();
      EXPECT_TRUE(!queuedErr || queuedErr == ErrSubmitRejectedClosed) << queuedErr.Message();
      std::lock_guard<std::mutex> lock(arbiter->mu);
      EXPECT_EQ(arbiter->order, (std::vector<std::string>{"a.filter", "b.filter"}))
          << "Close returned before the queued epoch was judged";
    }
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE(arbiter->overlapped);
  }
}

// Once the host context has ended, a Submit with no worker is turned away
// as closed, as the worker would have closed the coordinator, and starts no
// thread for it.
TEST(GateCoordinatorLazyWorker, AfterTheHostContextEndedASubmitWithNoWorkerIsTurnedAway) {
  for (const bool atCap : {false, true}) {
    SCOPED_TRACE(atCap ? "at a thread cap" : "threads to be had");
    auto arbiter = std::make_shared<RecordingArbiter>();
    CancelableContext host = WithCancel(Context::Background());
    auto c = NewCoordinator(arbiter, 1, host.context);
    ASSERT_NE(c, nullptr);
    host.cancel();
    {
      std::unique_ptr<OutOfThreads> outOfThreads;
      if (atCap) outOfThreads = std::make_unique<OutOfThreads>();
      EXPECT_EQ(c->Submit(Context::Background(), HelloBatch(), {QuickFilter("late.filter")}), ErrSubmitRejectedClosed);
    }
    EXPECT_FALSE(Look(*c).workerRunning) << "a worker was started for a closed coordinator";
    EXPECT_EQ(arbiter->Calls(), 0);
    EXPECT_FALSE(c->Close());
  }
}

// A Submit that waits behind one judging its own epoch at a cap tries the
// worker again: once threads can be had, its epoch goes to the worker.
TEST(GateCoordinatorLazyWorker, TheNextSubmitTriesTheWorkerAgainOnceTheCapLifts) {
  auto arbiter = std::make_shared<RecordingArbiter>();
  auto c = NewCoordinator(arbiter, 2);
  ASSERT_NE(c, nullptr);
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  OutOfThreads outOfThreads;
  Submitted first, second;
  OpenOnExit openOnExit({release});
  first = submitAsync(c, Context::Background(), heldFilter("a.filter", entered, release));
  ASSERT_TRUE(entered->WaitFor(kHung));
  second = submitAsync(c, Context::Background(), QuickFilter("b.filter"));
  ASSERT_TRUE(LookUntil(*c, [](const CoordinatorSeen& s) { return s.queued == 1; }));
  outOfThreads.Release();
  release->Open();
  for (Submitted* s : {&first, &second}) {
    ASSERT_EQ(s->err.wait_for(kHung), std::future_status::ready);
    EXPECT_FALSE(s->err.get());
  }
  EXPECT_TRUE(Look(*c).workerRunning) << "no Submit tried the worker again";
  {
    std::lock_guard<std::mutex> lock(arbiter->mu);
    ASSERT_EQ(arbiter->threads.size(), 2u);
    EXPECT_EQ(arbiter->threads[0], first.thread);
    EXPECT_NE(arbiter->threads[1], second.thread) << "the second epoch was judged on its submitter, not the worker";
  }
  EXPECT_FALSE(c->Close());
}

// Many submitters while thread starts fail and succeed at random, some with
// contexts that end, some nesting a Submit or a Close in the arbiter, and a
// Close at a random point: every Submit is answered, no two epochs reach the
// arbiter at once, none twice, and none after Close returned.
TEST(GateCoordinatorLazyWorker, RandomisedSubmittersAtAFlickeringCap) {
  int trials = 20;
  if (const char* env = std::getenv("TIDELOCK_RACE_TRIALS")) trials = std::atoi(env);
  std::mt19937 rng(12345);
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t bound = static_cast<int64_t>(rng() % 3);
    auto arbiter = std::make_shared<RecordingArbiter>();
    auto c = NewCoordinator(arbiter, bound);
    ASSERT_NE(c, nullptr);
    std::weak_ptr<GateCoordinator> self = c;
    std::atomic<int> nestedWrong{0};
    arbiter->body = [&](const std::string& id) {
      auto coordinator = self.lock();
      if (coordinator == nullptr) return;
      if (id.rfind("nested.submit", 0) == 0) {
        const Error err = coordinator->Submit(Context::Background(), HelloBatch(), {QuickFilter("inner.filter")});
        if (err && err.Message() != kNestedRefusal && err != ErrSubmitRejectedClosed) ++nestedWrong;
      } else if (id.rfind("nested.close", 0) == 0) {
        if (coordinator->Close()) ++nestedWrong;
      }
    };
    const int submitters = 12;
    std::vector<std::future<Error>> answers;
    std::vector<CancelableContext> contexts;
    for (int i = 0; i < submitters; ++i) contexts.push_back(WithCancel(Context::Background()));
    std::atomic<bool> stop{false};
    std::thread flicker([&, seed = rng()] {
      std::mt19937 r(seed);
      while (!stop) {
        internal::TestPeer::FailThreadStarts(r() % 2 == 0);
        std::this_thread::yield();
      }
      internal::TestPeer::FailThreadStarts(false);
    });
    for (int i = 0; i < submitters; ++i) {
      const unsigned kind = rng() % 6;
      std::string id = "plain.filter." + std::to_string(i);
      if (kind == 0) id = "nested.submit." + std::to_string(i);
      if (kind == 1 && trial % 2 == 0) id = "nested.close." + std::to_string(i);
      const Context ctx = contexts[static_cast<size_t>(i)].context;
      answers.push_back(
          std::async(std::launch::async, [c, ctx, id] { return c->Submit(ctx, HelloBatch(), {QuickFilter(id)}); }));
      if (kind == 2) contexts[static_cast<size_t>(i)].cancel();
    }
    const int closeAt = static_cast<int>(rng() % (submitters + 1));
    int callsAtClose = -1;
    for (int i = 0; i < submitters; ++i) {
      if (i == closeAt) {
        EXPECT_FALSE(c->Close());
        callsAtClose = arbiter->Calls();
      }
      ASSERT_EQ(answers[static_cast<size_t>(i)].wait_for(kHung), std::future_status::ready) << "a Submit hung";
      const Error err = answers[static_cast<size_t>(i)].get();
      EXPECT_TRUE(!err || err == ErrSubmitRejectedClosed || err == ErrCanceled) << err.Message();
    }
    EXPECT_FALSE(c->Close());
    if (callsAtClose < 0) callsAtClose = arbiter->Calls();
    stop = true;
    flicker.join();
    EXPECT_EQ(arbiter->Calls(), callsAtClose) << "an epoch reached the arbiter after Close returned";
    EXPECT_FALSE(arbiter->overlapped) << "two epochs reached the arbiter at once";
    EXPECT_EQ(nestedWrong.load(), 0);
    std::lock_guard<std::mutex> lock(arbiter->mu);
    std::vector<std::string> seen = arbiter->order;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(
        std::adjacent_find(seen.begin(), seen.end(),
                           [](const std::string& a, const std::string& b) { return a == b && a != "inner.filter"; }),
        seen.end())
        << "an epoch reached the arbiter twice";
  }
}

}  // namespace
}  // namespace tidelock
