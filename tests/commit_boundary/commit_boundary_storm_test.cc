// Many threads drive one boundary at once, as hosts do: releases, success and
// error terminals, stagings, replays and new attempts, questions about the
// state, with contexts that end at random and a sink that accepts, refuses,
// throws, sleeps, waits for its context or calls back into the boundary from
// inside a sink call (and then accepts or refuses the call it is in, or
// refuses a nested batch whole). An item the sink accepts is on the client's
// wire before the sink answers, as with a real sink. Every sink call, every
// write and every host call is logged in one order, and each trial is checked
// against the promises the boundary makes to the client. TIDELOCK_RACE_TRIALS
// sets the number of trials.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/boundary_terminals.h"
#include "tidelock/commit_boundary.h"
#include "tidelock/commit_boundary_fixtures_test.h"
#include "tidelock/context.h"
#include "tidelock/terminal.h"

namespace tidelock {
namespace {

using testsupport::ErrorTerminal;
using testsupport::SuccessTerminal;

enum class Call { kStart, kRelease, kTerminal };

// One sink call, logged as it enters.
struct SinkEntry {
  Call kind;
  int callID;      // the host call it serves
  int64_t status;  // a start's, which tells the stagings apart
  uint64_t enteredAt;
  uint64_t leftAt = 0;
  // When the sink put the item on the client's wire, which it does before it
  // answers; 0 for an item it refused.
  uint64_t writtenAt = 0;
  bool accepted = false;
};

// A host call that may drop a staged start: an attempt change or an error
// terminal, from when it began to when it returned.
struct Drop {
  uint64_t began;
  uint64_t returned;
};

// A staging that answered success, somewhere between the two ticks.
struct Staging {
  int64_t status;
  uint64_t began;
  uint64_t returned;
};

struct Released {
  int callID;
  std::string attempt;
  int64_t progress;
  uint64_t returned;
};

// A ReplaceUncommittedAttempt or BeginAttempt that answered success.
struct AttemptChange {
  const char* what;
  std::string attempt;  // the one begun; empty for a replace
  uint64_t began;
  uint64_t returned;
};

// An answer that says a replay may still begin: "transport_uncommitted", an
// exact replay or schema repair allowed, an attempt begun. Only the call's
// start matters: the answer must be true from then on. The state is what the
// sink has accepted, so it is held only to what the boundary has heard.
struct ReplayAnswer {
  const char* what;
  uint64_t began;
  bool isState = false;
};

struct Terminal {
  int callID;
  bool ok;
};

// The host calls under way on this thread, innermost last: the sink tags
// each of its calls with the innermost one.
thread_local std::vector<int> callsOnThread;
thread_local std::mt19937 rng;
thread_local int nesting = 0;
// Nested batches the sink refuses whole, by call id.
thread_local std::set<int> refusedWhole;

int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

class Storm;

struct StormSink : ReleaseSink {
  Storm* storm = nullptr;
  Result<CommitState> CommitResponseStart(const Context& ctx, const ResponseStart& start) override;
  Result<CommitState> CommitTerminal(const Context& ctx, const TerminalResult&) override;
  Result<CommitState> Release(const Context& ctx, const ReleaseEvent&) override;
};

// One trial: a boundary, its sink, and the log of what happened.
class Storm {
 public:
  Storm() : sink_(std::make_shared<StormSink>()), boundary_(NewCommitBoundary(sink_)) { sink_->storm = this; }

  void Run(unsigned seed, std::map<std::string, int64_t>& violations) {
    if (boundary_->BeginAttempt(nextAttempt())) ADD_FAILURE() << "BeginAttempt of a new boundary failed";
    const int threads = 2 + static_cast<int>(seed % 3);
    std::vector<std::thread> workers;
    int running = threads;
    std::mutex doneMu;
    std::condition_variable done;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        rng.seed(seed * 31 + static_cast<unsigned>(t));
        const int ops = 2 + pick(5);
        for (int i = 0; i < ops; ++i) RandomCall();
        std::lock_guard<std::mutex> lock(doneMu);
        --running;
        done.notify_all();
      });
    }
    {
      // A call that never returns is a fault of its own; the threads cannot
      // be joined then, so the run ends here.
      std::unique_lock<std::mutex> lock(doneMu);
      if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return running == 0; })) {
        std::fprintf(stderr, "boundary storm: a call hung in trial with seed %u\n", seed);
        std::abort();
      }
    }
    for (std::thread& w : workers) w.join();
    Check(violations);
  }

  // From a worker, or from inside the sink on the sink's thread.
  void RandomCall() {
    const int id = nextCall_.fetch_add(1);
    callsOnThread.push_back(id);
    Context ctx = Context::Background();
    CancelableContext ending;
    if (pick(2) == 0) {
      ending = WithTimeout(Context::Background(), std::chrono::microseconds(pick(300)));
      ctx = ending.context;
    }
    const std::string attempt = someAttempt();
    const int op = pick(22);
    if (op < 8) {
      if (nesting > 0 && pick(2) == 0) refusedWhole.insert(id);
      Result<ReleaseProgress> got = boundary_->ReleaseSafe(ctx, attempt, testEvents("e", 1 + pick(3)));
      const uint64_t returned = Tick();
      refusedWhole.erase(id);
      std::lock_guard<std::mutex> lock(mu_);
      released_.push_back({id, attempt, got.value.ReleasedEvents(), returned});
    } else if (op >= 20) {
      Ask();
    } else if (op < 12) {
      Stage(attempt);
    } else if (op < 14) {
      Error err = boundary_->CommitTerminal(ctx, attempt, SuccessTerminal());
      std::lock_guard<std::mutex> lock(mu_);
      terminals_.push_back({id, !err});
    } else if (op < 15) {
      const uint64_t began = Tick();
      Error err = boundary_->CommitTerminal(ctx, attempt, ErrorTerminal());
      const uint64_t returned = Tick();
      std::lock_guard<std::mutex> lock(mu_);
      terminals_.push_back({id, !err});
      drops_.push_back({began, returned});
    } else {
      // A replay, or a new attempt begun straight away; mostly with the new
      // attempt's head staged at once.
      const uint64_t began = Tick();
      const std::string next = nextAttempt();
      bool replaced = false;
      if (op < 18) replaced = !boundary_->ReplaceUncommittedAttempt(pick(3) == 0 ? "" : attempt, next);
      const uint64_t beginning = Tick();
      const bool begun = !boundary_->BeginAttempt(next);
      const uint64_t returned = Tick();
      {
        std::lock_guard<std::mutex> lock(mu_);
        drops_.push_back({began, returned});
        if (replaced) attemptChanges_.push_back({"a replace", "", began, beginning});
        if (begun) {
          replayAnswers_.push_back({"an attempt begun", beginning});
          attemptChanges_.push_back({"a begin", next, beginning, returned});
        }
      }
      if (pick(3) != 0) Stage(next);
    }
    callsOnThread.pop_back();
  }

  // The sink's side: logs the call, then accepts, refuses, throws, sleeps,
  // waits for its context or calls back into the boundary. An item it
  // accepts goes on the wire first, before the sleep or the nested calls.
  Result<CommitState> SinkCall(const Context& ctx, Call kind, int64_t status, CommitState answer) {
    const size_t at = Enter(kind, status);
    bool accepted = true;
    Error refusal;
    const int act = pick(50);
    if (kind == Call::kRelease && !callsOnThread.empty() && refusedWhole.count(callsOnThread.back()) > 0) {
      accepted = false;
      refusal = Error::New("test: batch refused whole");
    } else if (act < 4) {
      accepted = false;
      refusal = Error::New("test: refused");
    } else if (act < 6) {
      Leave(at, false);
      throw std::runtime_error("test: sink threw");
    } else if (act < 10) {
      Write(at);
      std::this_thread::sleep_for(std::chrono::microseconds(pick(50)));
    } else if (act < 13) {
      // Waits for its context, for a while at most.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (ctx.Done()) {
        accepted = false;
        refusal = ctx.Err();
      } else {
        Write(at);
      }
    } else if (act < 19 && nesting < 2) {
      // One or two calls in a row, so that a nested batch can be followed
      // by a staging while the outer call is still here; then this call
      // may still be refused.
      const bool refuseAfter = pick(3) == 0;
      if (!refuseAfter) Write(at);
      ++nesting;
      for (int calls = 1 + pick(2); calls > 0; --calls) RandomCall();
      --nesting;
      if (refuseAfter) {
        accepted = false;
        refusal = Error::New("test: refused after a nested call");
      }
    } else {
      Write(at);
    }
    Leave(at, accepted);
    if (!accepted) return {CommitState(), refusal};
    return {answer, {}};
  }

 private:
  uint64_t Tick() { return clock_.fetch_add(1) + 1; }

  // Each staging has a status of its own, so that the log tells them apart.
  void Stage(const std::string& attempt) {
    const int64_t status = nextStatus_.fetch_add(1);
    if (status > 599) return;
    const uint64_t began = Tick();
    Error err = boundary_->StageResponseStart(attempt, NewResponseStart("ch", status, std::nullopt, testNow).value);
    const uint64_t returned = Tick();
    std::lock_guard<std::mutex> lock(mu_);
    if (!err) stagings_.push_back({status, began, returned});
  }

  // What a host asks before it replays.
  void Ask() {
    const uint64_t began = Tick();
    const bool uncommitted = boundary_->State() == CommitState::kTransportUncommitted;
    const bool exact = boundary_->CommitAllowsStrategy(RecoveryStrategy::kExactReplay);
    const bool schema = boundary_->CommitAllowsStrategy(RecoveryStrategy::kSchemaRepair);
    std::lock_guard<std::mutex> lock(mu_);
    if (uncommitted) replayAnswers_.push_back({"state transport_uncommitted", began, true});
    if (exact) replayAnswers_.push_back({"exact replay allowed", began});
    if (schema) replayAnswers_.push_back({"schema repair allowed", began});
  }

  std::string nextAttempt() { return "a" + std::to_string(attempts_.fetch_add(1) + 1); }
  // Mostly the current attempt; now and then a stale or unknown one.
  std::string someAttempt() {
    if (pick(8) == 0) return "a" + std::to_string(1 + pick(attempts_.load() + 1));
    std::string current = boundary_->CurrentAttempt();
    return current.empty() ? "a" + std::to_string(attempts_.load()) : current;
  }

  size_t Enter(Call kind, int64_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    // Calls of two threads at once; a call from inside the sink is the
    // same thread's.
    if (sinkDepth_ > 0 && sinkThread_ != std::this_thread::get_id()) ++overlaps_;
    if (sinkDepth_++ == 0) sinkThread_ = std::this_thread::get_id();
    const int callID = callsOnThread.empty() ? -1 : callsOnThread.back();
    entries_.push_back({kind, callID, status, Tick()});
    return entries_.size() - 1;
  }
  void Write(size_t at) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[at].writtenAt = Tick();
  }
  void Leave(size_t at, bool accepted) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[at].leftAt = Tick();
    entries_[at].accepted = accepted;
    if (--sinkDepth_ == 0) sinkThread_ = std::thread::id();
  }

  void Check(std::map<std::string, int64_t>& violations) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted once a trial, whatever the number of times.
    std::set<std::string> broken;
    const auto found = [&](const char* rule) { broken.insert(rule); };
    if (overlaps_ > 0) found("sink calls of two threads overlapped");

    bool headSent = false;
    bool bodySent = false;
    bool ended = false;
    int acceptedTerminals = 0;
    for (const SinkEntry& e : entries_) {
      if (ended) found("a sink call after the terminal");
      if (e.kind == Call::kStart) {
        if (headSent) found("a second head");
        if (bodySent) found("a head after the body");
      }
      if (!e.accepted) continue;
      if (e.kind == Call::kStart) headSent = true;
      if (e.kind == Call::kRelease) bodySent = true;
      if (e.kind == Call::kTerminal) {
        ended = true;
        ++acceptedTerminals;
      }
    }
    if (acceptedTerminals > 1) found("two terminals");

    int committed = 0;
    for (const Terminal& t : terminals_) {
      if (!t.ok) continue;
      ++committed;
      bool reached = false;
      for (const SinkEntry& e : entries_) reached |= e.kind == Call::kTerminal && e.accepted && e.callID == t.callID;
      if (!reached) found("a terminal answered success that the sink did not accept");
    }
    if (committed > 1) found("two terminal calls answered success");

    std::map<int, std::string> releasedUnder;
    for (const Released& r : released_) {
      releasedUnder[r.callID] = r.attempt;
      int64_t accepted = 0;
      for (const SinkEntry& e : entries_) accepted += e.kind == Call::kRelease && e.accepted && e.callID == r.callID;
      if (accepted != r.progress) found("a batch's progress is not what the sink accepted");
    }

    // Once the sink has written an event that it accepts, the client has
    // body: no call that begins after the write may answer that a replay is
    // possible, and no event of an attempt begun later reaches the client.
    // The state follows what the sink accepted, so it is held to the moment
    // the boundary heard of it: the next sink call (of that batch or after
    // it), or the batch's return.
    const SinkEntry* firstWritten = nullptr;
    const SinkEntry* firstAnswered = nullptr;
    for (const SinkEntry& e : entries_) {
      if (e.kind != Call::kRelease || !e.accepted) continue;
      if (firstWritten == nullptr || e.writtenAt < firstWritten->writtenAt) firstWritten = &e;
      if (firstAnswered == nullptr || e.leftAt < firstAnswered->leftAt) firstAnswered = &e;
    }
    if (firstWritten != nullptr) {
      uint64_t heard = UINT64_MAX;
      for (const SinkEntry& e : entries_) {
        if (e.enteredAt > firstAnswered->leftAt) heard = std::min(heard, e.enteredAt);
      }
      for (const Released& r : released_) {
        if (r.callID == firstAnswered->callID) heard = std::min(heard, r.returned);
      }
      for (const ReplayAnswer& a : replayAnswers_) {
        if (a.began > (a.isState ? heard : firstWritten->writtenAt)) {
          found("a replay answered possible after the client had body");
        }
      }
      std::map<std::string, uint64_t> begunAt;
      for (const AttemptChange& c : attemptChanges_) {
        if (!c.attempt.empty()) begunAt[c.attempt] = c.began;
      }
      for (const SinkEntry& e : entries_) {
        if (e.kind != Call::kRelease || !e.accepted) continue;
        auto begun = begunAt.find(releasedUnder[e.callID]);
        if (begun != begunAt.end() && begun->second > firstWritten->writtenAt) {
          found("the client got body of an attempt begun after it had body");
        }
      }
    }

    // A batch holds the sink from before its first sink call until after its
    // last; no attempt change may succeed in between, since what the sink
    // holds may already be on the wire.
    for (const Released& r : released_) {
      uint64_t first = UINT64_MAX;
      uint64_t last = 0;
      for (const SinkEntry& e : entries_) {
        if (e.callID != r.callID) continue;
        first = std::min(first, e.enteredAt);
        last = std::max(last, e.leftAt);
      }
      for (const AttemptChange& c : attemptChanges_) {
        if (c.began > first && c.returned < last) found("an attempt changed while a release was at the sink");
      }
    }

    // A staged start goes ahead of the next event or terminal the sink takes,
    // unless an attempt change or an error terminal may have dropped it: one
    // that was still under way when the staging began, or began later.
    for (const Staging& s : stagings_) {
      const SinkEntry* next = nullptr;
      for (const SinkEntry& e : entries_) {
        if (e.accepted && e.kind != Call::kStart && e.enteredAt > s.returned) {
          next = &e;
          break;
        }
      }
      if (next == nullptr) continue;
      bool dropped = false;
      for (const Drop& d : drops_) dropped |= d.returned > s.began && d.began < next->enteredAt;
      bool sentFirst = false;
      for (const SinkEntry& e : entries_) {
        if (e.kind != Call::kStart || e.status != s.status || e.enteredAt > next->enteredAt) continue;
        sentFirst |= e.accepted || next->enteredAt < e.leftAt;
      }
      if (!dropped && !sentFirst) found("a staged head lost");
    }
    for (const std::string& rule : broken) ++violations[rule];
  }

  friend struct StormSink;
  std::shared_ptr<StormSink> sink_;
  std::shared_ptr<CommitBoundary> boundary_;
  std::atomic<uint64_t> clock_{0};
  std::atomic<int> nextCall_{0};
  std::atomic<int> attempts_{0};
  std::atomic<int64_t> nextStatus_{200};

  std::mutex mu_;
  std::vector<SinkEntry> entries_;
  std::vector<Staging> stagings_;
  std::vector<Drop> drops_;
  std::vector<Released> released_;
  std::vector<ReplayAnswer> replayAnswers_;
  std::vector<AttemptChange> attemptChanges_;
  std::vector<Terminal> terminals_;
  int sinkDepth_ = 0;
  std::thread::id sinkThread_;
  int64_t overlaps_ = 0;
};

Result<CommitState> StormSink::CommitResponseStart(const Context& ctx, const ResponseStart& start) {
  return storm->SinkCall(ctx, Call::kStart, start.Status(), CommitState::kStreamOpen);
}
Result<CommitState> StormSink::CommitTerminal(const Context& ctx, const TerminalResult&) {
  return storm->SinkCall(ctx, Call::kTerminal, 0, CommitState::kTerminalCommitted);
}
Result<CommitState> StormSink::Release(const Context& ctx, const ReleaseEvent&) {
  return storm->SinkCall(ctx, Call::kRelease, 0, CommitState::kStreamOpen);
}

TEST(CommitBoundaryStorm, KeepsEveryPromiseToTheClient) {
  int trials = 300;
  if (const char* env = std::getenv("TIDELOCK_RACE_TRIALS")) trials = std::atoi(env);
  std::map<std::string, int64_t> violations;
  for (int trial = 0; trial < trials; ++trial) {
    Storm storm;
    storm.Run(static_cast<unsigned>(trial), violations);
  }
  std::string seen;
  for (const auto& [rule, count] : violations) seen += "\n  " + rule + ": " + std::to_string(count);
  std::printf("boundary storm: %d trials, trials with violations:%s\n", trials, seen.empty() ? " none" : seen.c_str());
  EXPECT_TRUE(violations.empty()) << "trials with violations, of " << trials << ":" << seen;
}

}  // namespace
}  // namespace tidelock
