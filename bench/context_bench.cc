// Contexts that end together, and a wait behind callbacks that block.
//
// Run: cmake --preset release && cmake --build --preset release --target tidelock_bench, then
//   build/release/bench/tidelock_bench --benchmark_filter='Storm|ConcurrentEnds'
//
// BM_CancelStorm/N: N contexts, WithTimeout children of one WithCancel root,
//   each with a deadline an hour out and one instant OnDone callback that
//   counts; one cancel of the root ends them all and runs the callbacks on
//   its own thread.
// BM_DeadlineStorm/N: the same N contexts ended by their deadlines: the
//   deadline clock jumps two hours, the timer thread ends them and the
//   callback runner runs the callbacks. Each iteration first ends N fresh
//   contexts by cancel, for vs_cancel, and starts with the runner idle (its
//   kept threads only), as after a quiet spell.
// BM_SubtreeDeadlineStorm/N: the same, but the N contexts are WithCancel
//   children of one WithTimeout root an hour out, so one deadline ends them
//   all: the storm of a stream's subtree rather than of N streams.
// Making the contexts is outside what is measured. Figures, means over the
// iterations; the Time column is the storm's, from its end to the last count
// (the CPU column is the benchmark thread's own, making the contexts included):
//   cpu_ns_per_ctx         process CPU time, all threads, from the end (the cancel, the clock's
//                          jump) until the last callback counted, over N
//   cancel_cpu_ns_per_ctx  the same of the cancel storms of the same iterations
//   vs_cancel              cpu_ns_per_ctx over cancel_cpu_ns_per_ctx
//   first_ms, last_ms      from the end to the first and to the last callback's count
//   callback_threads       distinct threads that ran callbacks
//   threads_started        threads the runner started for the storm
//   threads_alive          the runner's threads (workers and supervisor) right after the storm
//   peak                   the runner's most threads at once in this process so far, so the
//                          benchmarks run before count too
//   cpus                   the CPUs the process may run on
//
// BM_ConcurrentEnds/{cancel,timeout}: kEndingThreads threads at once, each
//   kEndsPerThread times making a context, registering one instant OnDone
//   callback on it, cancelling it (which runs the callback on that thread)
//   and dropping the registration: the callback path of many streams ending
//   together. `cancel` makes WithCancel children of Background, `timeout`
//   WithTimeout children an hour out, which also add and take out a timer
//   entry. The threads are started and held at a gate beforehand; the Time
//   column is from the gate's opening to the last thread's last end.
//   ends_per_s             million ends a second, all threads together
//   cpu_ns_per_end         process CPU time, all threads, over the ends
//
// BM_{OnDoneWaiter,Wait,WaitFor}BehindBlockedStorm: 4,000 contexts end by
//   the clock's jump with callbacks that block on a gate. Once the first is
//   blocked, an unrelated context with a 20 ms timeout is waited for by an
//   OnDone callback and a condition variable, by Wait(), or by WaitFor().
//   The gate opens once the waiter heard, or 1 s after the deadline if it
//   has not by then; the Time column is the waiter's wait.
//   late_ms                how late past its deadline the waiter heard its end
//   heard_before_release   1 when it heard while the storm still blocked
//   threads_at_gate        callbacks blocked on the gate when it opened
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/gate.h"
#include "tidelock/context.h"
#include "tidelock/internal/cpus.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using Clock = std::chrono::steady_clock;
using internal::CallbackRunner;
using internal::TestPeer;
using std::chrono::hours;

// A bound for a hang, never a measure.
constexpr auto kHung = std::chrono::seconds(30);
constexpr int64_t kBlockedContexts = 4'000;
constexpr auto kUnrelatedTimeout = std::chrono::milliseconds(20);
// How long past its deadline the gate stays shut for a waiter that has not heard.
constexpr auto kHoldPastDeadline = std::chrono::seconds(1);
constexpr int kEndingThreads = 14;
constexpr int64_t kEndsPerThread = 50'000;

int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits, at most kHung, until ready(). What it waits for has no signal of
// its own, so it looks again every millisecond; the pause only paces.
template <class Pred>
bool Eventually(Pred ready) {
  const auto until = Clock::now() + kHung;
  while (!ready()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The runner has no queued work and no threads beyond the few it keeps.
bool RunnerIdle() {
  return Eventually([] {
    const auto c = TestPeer::CallbackRunnerCounts();
    return c.queued == 0 && c.alive <= CallbackRunner::kKeptThreads;
  });
}

// The timer thread sleeps for the earliest deadline, so that none of its
// work on the contexts just made falls into what is measured.
bool TimerAsleep() {
  return Eventually([] { return TestPeer::TimerAsleep(); });
}

// Makes every pending deadline come now; the timer thread fires them.
void PassTheDeadlines() { TestPeer::AdvanceDeadlineClock(hours(2), true); }

// Which storm a thread last counted itself in.
thread_local uint64_t countedIn = 0;
std::atomic<uint64_t> lastStormID{0};

// Where a storm's deadline is: on each of its contexts, under a root
// without one, or on the root alone, over children without their own.
enum class Shape { kTimeouts, kSubtree };

// N contexts under one root, with a deadline an hour out as `shape` says and
// one callback each that counts. The first and the last to count note the
// time.
class Storm {
 public:
  Storm(int64_t n, Shape shape)
      : n_(n),
        id_(++lastStormID),
        root_(shape == Shape::kTimeouts ? WithCancel(Context::Background())
                                        : WithTimeout(Context::Background(), hours(1))) {
    registrations_.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      CancelableContext c =
          shape == Shape::kTimeouts ? WithTimeout(root_.context, hours(1)) : WithCancel(root_.context);
      registrations_.push_back(c.context.OnDone([this] { Count(); }));
    }
  }
  Storm(const Storm&) = delete;
  Storm& operator=(const Storm&) = delete;
  ~Storm() {
    registrations_.clear();  // waits for callbacks still running
    root_.cancel();
  }

  void Cancel() { root_.cancel(); }

  // Until every callback has counted; false after kHung.
  bool WaitCounted() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHung, [&] { return firstSeen_ && lastSeen_; });
  }

  // Once WaitCounted answered true.
  Clock::time_point First() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }
  Clock::time_point Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  int64_t Threads() const { return threads_.load(std::memory_order_relaxed); }

 private:
  void Count() {
    if (countedIn != id_) {
      countedIn = id_;
      threads_.fetch_add(1, std::memory_order_relaxed);
    }
    // acq_rel: the last to count sees every thread's count of itself.
    const int64_t k = counted_.fetch_add(1, std::memory_order_acq_rel);
    if (k != 0 && k != n_ - 1) return;
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (k == 0) {
      first_ = now;
      firstSeen_ = true;
    }
    if (k == n_ - 1) {
      last_ = now;
      lastSeen_ = true;
    }
    cv_.notify_all();
  }

  const int64_t n_;
  const uint64_t id_;
  CancelableContext root_;
  std::vector<Context::Registration> registrations_;
  std::atomic<int64_t> counted_{0};
  std::atomic<int64_t> threads_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point first_, last_;
  bool firstSeen_ = false;
  bool lastSeen_ = false;
};

struct StormFigures {
  double cpuNsPerCtx = 0;
  double firstMs = 0;
  double lastMs = 0;
  double wallSeconds = 0;
  int64_t callbackThreads = 0;
  int64_t threadsStarted = 0;
  int64_t threadsAlive = 0;
};

enum class End { kCancel, kDeadline };

// Ends a storm of n contexts made beforehand; none when it hung.
std::optional<StormFigures> RunStorm(int64_t n, Shape shape, End end) {
  Storm storm(n, shape);
  if (!TimerAsleep()) return std::nullopt;
  const auto before = TestPeer::CallbackRunnerCounts();
  const int64_t cpu0 = ProcessCpuNs();
  const auto t0 = Clock::now();
  if (end == End::kCancel) {
    storm.Cancel();
  } else {
    PassTheDeadlines();
  }
  if (!storm.WaitCounted()) return std::nullopt;
  const int64_t cpu1 = ProcessCpuNs();
  const auto after = TestPeer::CallbackRunnerCounts();
  StormFigures f;
  f.cpuNsPerCtx = static_cast<double>(cpu1 - cpu0) / static_cast<double>(n);
  f.firstMs = Ms(storm.First() - t0);
  f.lastMs = Ms(storm.Last() - t0);
  f.wallSeconds = Seconds(storm.Last() - t0);
  f.callbackThreads = storm.Threads();
  f.threadsStarted = after.started - before.started;
  f.threadsAlive = after.alive;
  return f;
}

// Sums of the iterations' figures, reported as means.
struct StormTotals {
  StormFigures sum;
  double cancelCpuNsPerCtx = 0;
  int64_t iterations = 0;

  void Add(const StormFigures& f) {
    sum.cpuNsPerCtx += f.cpuNsPerCtx;
    sum.firstMs += f.firstMs;
    sum.lastMs += f.lastMs;
    sum.callbackThreads += f.callbackThreads;
    sum.threadsStarted += f.threadsStarted;
    sum.threadsAlive += f.threadsAlive;
    ++iterations;
  }

  void Report(benchmark::State& state) const {
    if (iterations == 0) return;
    const double n = static_cast<double>(iterations);
    state.counters["cpu_ns_per_ctx"] = sum.cpuNsPerCtx / n;
    state.counters["first_ms"] = sum.firstMs / n;
    state.counters["last_ms"] = sum.lastMs / n;
    state.counters["callback_threads"] = static_cast<double>(sum.callbackThreads) / n;
    state.counters["threads_started"] = static_cast<double>(sum.threadsStarted) / n;
    state.counters["threads_alive"] = static_cast<double>(sum.threadsAlive) / n;
    if (cancelCpuNsPerCtx > 0) {
      state.counters["cancel_cpu_ns_per_ctx"] = cancelCpuNsPerCtx / n;
      state.counters["vs_cancel"] = sum.cpuNsPerCtx / cancelCpuNsPerCtx;
    }
    state.counters["peak"] = static_cast<double>(TestPeer::CallbackRunnerCounts().peak);
    state.counters["cpus"] = static_cast<double>(internal::UsableCpuCount());
  }
};

void BM_CancelStorm(benchmark::State& state) {
  StormTotals totals;
  for (auto _ : state) {
    auto f = RunStorm(state.range(0), Shape::kTimeouts, End::kCancel);
    if (!f) {
      state.SkipWithError("the storm hung");
      break;
    }
    state.SetIterationTime(f->wallSeconds);
    totals.Add(*f);
  }
  totals.Report(state);
}
BENCHMARK(BM_CancelStorm)->Arg(1'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);

void DeadlineStorm(benchmark::State& state, Shape shape) {
  StormTotals totals;
  // A process that has had deadlines keeps a runner thread or two: the
  // storms start from there, not from a runner that never ran.
  if (!RunStorm(1, shape, End::kDeadline)) state.SkipWithError("the warm-up hung");
  for (auto _ : state) {
    if (!RunnerIdle()) {
      state.SkipWithError("the runner stayed busy");
      break;
    }
    auto byCancel = RunStorm(state.range(0), shape, End::kCancel);
    auto byDeadline = byCancel ? RunStorm(state.range(0), shape, End::kDeadline) : std::nullopt;
    if (!byDeadline) {
      state.SkipWithError("the storm hung");
      break;
    }
    state.SetIterationTime(byDeadline->wallSeconds);
    totals.Add(*byDeadline);
    totals.cancelCpuNsPerCtx += byCancel->cpuNsPerCtx;
  }
  totals.Report(state);
  if (!RunnerIdle()) state.SkipWithError("the runner stayed busy after the storm");
}
void BM_DeadlineStorm(benchmark::State& state) { DeadlineStorm(state, Shape::kTimeouts); }
void BM_SubtreeDeadlineStorm(benchmark::State& state) { DeadlineStorm(state, Shape::kSubtree); }
// Each iteration waits for the runner's idle threads to end (about a second).
void DeadlineStormSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)->Arg(10'000)->Arg(50'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_DeadlineStorm)->Apply(DeadlineStormSizes);
BENCHMARK(BM_SubtreeDeadlineStorm)->Apply(DeadlineStormSizes);

enum class Made { kCancel, kTimeout };

struct EndFigures {
  double wallSeconds = 0;
  double cpuNs = 0;
};

// kEndingThreads threads, held at a gate, then each making, registering on,
// cancelling and letting go of kEndsPerThread contexts; none when a callback
// did not run.
std::optional<EndFigures> EndConcurrently(Made made) {
  testsupport::Gate go;
  std::latch done(kEndingThreads);
  std::vector<int64_t> counts(kEndingThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kEndingThreads);
  for (int t = 0; t < kEndingThreads; ++t) {
    threads.emplace_back([&, count = &counts[static_cast<size_t>(t)]] {
      go.Wait();
      for (int64_t i = 0; i < kEndsPerThread; ++i) {
        CancelableContext c =
            made == Made::kCancel ? WithCancel(Context::Background()) : WithTimeout(Context::Background(), hours(1));
        Context::Registration r = c.context.OnDone([count] { ++*count; });
        c.cancel();
      }
      done.count_down();
    });
  }
  const int64_t cpu0 = ProcessCpuNs();
  const auto t0 = Clock::now();
  go.Open();
  done.wait();
  const auto t1 = Clock::now();
  const int64_t cpu1 = ProcessCpuNs();
  for (std::thread& t : threads) t.join();
  for (int64_t count : counts) {
    if (count != kEndsPerThread) return std::nullopt;
  }
  return EndFigures{Seconds(t1 - t0), static_cast<double>(cpu1 - cpu0)};
}

void BM_ConcurrentEnds(benchmark::State& state, Made made) {
  EndFigures sum;
  int64_t iterations = 0;
  for (auto _ : state) {
    auto f = EndConcurrently(made);
    if (!f) {
      state.SkipWithError("a callback did not run");
      break;
    }
    state.SetIterationTime(f->wallSeconds);
    sum.wallSeconds += f->wallSeconds;
    sum.cpuNs += f->cpuNs;
    ++iterations;
  }
  if (iterations == 0) return;
  const double ends = static_cast<double>(iterations) * kEndingThreads * static_cast<double>(kEndsPerThread);
  state.counters["ends_per_s"] = ends / sum.wallSeconds / 1e6;
  state.counters["cpu_ns_per_end"] = sum.cpuNs / ends;
  state.counters["cpus"] = static_cast<double>(internal::UsableCpuCount());
}
BENCHMARK_CAPTURE(BM_ConcurrentEnds, cancel, Made::kCancel)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConcurrentEnds, timeout, Made::kTimeout)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// kBlockedContexts contexts under one root whose callbacks block on a gate
// once their deadline has passed.
class BlockedStorm {
 public:
  BlockedStorm() {
    registrations_.reserve(kBlockedContexts);
    for (int64_t i = 0; i < kBlockedContexts; ++i) {
      CancelableContext c = WithTimeout(root_.context, hours(1));
      registrations_.push_back(c.context.OnDone([this] {
        Note(arrived_);
        gate_.Wait();
        Note(left_);
      }));
    }
  }
  BlockedStorm(const BlockedStorm&) = delete;
  BlockedStorm& operator=(const BlockedStorm&) = delete;
  // Lets the callbacks through; dropping the registrations waits for those
  // running and keeps those not yet started from running.
  ~BlockedStorm() {
    gate_.Open();
    registrations_.clear();
    root_.cancel();
  }

  // Until `count` of the callbacks have come to the gate; false after kHung.
  bool WaitArrived(int64_t count) { return WaitFor(arrived_, count); }
  bool WaitAllLeft() { return WaitFor(left_, kBlockedContexts); }
  // Opens the gate; answers how many callbacks it held.
  int64_t Open() {
    int64_t held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held = arrived_ - left_;
    }
    gate_.Open();
    return held;
  }

 private:
  void Note(int64_t& counter) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counter;
    cv_.notify_all();
  }
  bool WaitFor(const int64_t& counter, int64_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHung, [&] { return counter >= count; });
  }

  testsupport::Gate gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t arrived_ = 0;
  int64_t left_ = 0;
  CancelableContext root_ = WithCancel(Context::Background());
  std::vector<Context::Registration> registrations_;
};

enum class Waiter { kOnDone, kWait, kWaitFor };

struct WaitFigures {
  double lateMs = 0;
  double waitSeconds = 0;
  bool heardBeforeRelease = false;
  int64_t threadsAtGate = 0;
};

// What the waiter and the thread that opens the gate tell each other.
struct Hearing {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;     // the OnDone waiter's callback ran
  bool heard = false;     // the waiter's wait returned
  bool released = false;  // the gate has opened
};

// One storm of blocked callbacks and one waiter behind it; none when
// something hung or ended wrongly.
std::optional<WaitFigures> WaitBehindBlockedStorm(Waiter waiter) {
  BlockedStorm storm;
  if (!TimerAsleep()) return std::nullopt;
  PassTheDeadlines();
  if (!storm.WaitArrived(1)) return std::nullopt;

  const auto made = Clock::now();
  CancelableContext unrelated = WithTimeout(Context::Background(), kUnrelatedTimeout);
  const auto deadline = unrelated.context.Deadline();
  if (!deadline) return std::nullopt;
  Hearing h;
  WaitFigures f;
  std::thread opener([&] {
    std::unique_lock<std::mutex> lock(h.mu);
    h.cv.wait_until(lock, *deadline + kHoldPastDeadline, [&] { return h.heard; });
    f.threadsAtGate = storm.Open();
    h.released = true;
    // A waiter that has still not heard after kHung is let go by a cancel.
    if (!h.cv.wait_for(lock, kHung, [&] { return h.heard; })) {
      lock.unlock();
      unrelated.cancel();
    }
  });

  bool ok = true;
  Context::Registration registration;
  switch (waiter) {
    case Waiter::kOnDone: {
      registration = unrelated.context.OnDone([&h] {
        std::lock_guard<std::mutex> lock(h.mu);
        h.ended = true;
        h.cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(h.mu);
      ok = h.cv.wait_for(lock, 2 * kHung, [&] { return h.ended; });
      break;
    }
    case Waiter::kWait:
      ok = unrelated.context.Wait() == ErrDeadlineExceeded;
      break;
    case Waiter::kWaitFor:
      ok = unrelated.context.WaitFor(2 * kHung) && unrelated.context.Err() == ErrDeadlineExceeded;
      break;
  }
  const auto heardAt = Clock::now();
  {
    std::lock_guard<std::mutex> lock(h.mu);
    h.heard = true;
    f.heardBeforeRelease = !h.released;
    h.cv.notify_all();
  }
  opener.join();
  registration = Context::Registration();
  unrelated.cancel();
  if (!ok || !storm.WaitAllLeft()) return std::nullopt;
  f.lateMs = Ms(heardAt - *deadline);
  f.waitSeconds = Seconds(heardAt - made);
  return f;
}

void WaitBehindBlockedStorm(benchmark::State& state, Waiter waiter) {
  double lateMs = 0;
  double heardBeforeRelease = 0;
  double threadsAtGate = 0;
  int64_t iterations = 0;
  for (auto _ : state) {
    if (!RunnerIdle()) {
      state.SkipWithError("the runner stayed busy");
      break;
    }
    auto f = WaitBehindBlockedStorm(waiter);
    if (!f) {
      state.SkipWithError("the storm or the waiter hung, or the context ended wrongly");
      break;
    }
    state.SetIterationTime(f->waitSeconds);
    lateMs += f->lateMs;
    heardBeforeRelease += f->heardBeforeRelease ? 1 : 0;
    threadsAtGate += static_cast<double>(f->threadsAtGate);
    ++iterations;
  }
  if (iterations > 0) {
    const double n = static_cast<double>(iterations);
    state.counters["late_ms"] = lateMs / n;
    state.counters["heard_before_release"] = heardBeforeRelease / n;
    state.counters["threads_at_gate"] = threadsAtGate / n;
    state.counters["peak"] = static_cast<double>(TestPeer::CallbackRunnerCounts().peak);
    state.counters["cpus"] = static_cast<double>(internal::UsableCpuCount());
  }
  if (!RunnerIdle()) state.SkipWithError("the runner stayed busy after the storm");
}

void BM_OnDoneWaiterBehindBlockedStorm(benchmark::State& state) { WaitBehindBlockedStorm(state, Waiter::kOnDone); }
void BM_WaitBehindBlockedStorm(benchmark::State& state) { WaitBehindBlockedStorm(state, Waiter::kWait); }
void BM_WaitForBehindBlockedStorm(benchmark::State& state) { WaitBehindBlockedStorm(state, Waiter::kWaitFor); }
// Each iteration waits for the runner's idle threads to end (about a second).
BENCHMARK(BM_OnDoneWaiterBehindBlockedStorm)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitBehindBlockedStorm)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitForBehindBlockedStorm)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tidelock
