// Starting the library's own threads, and what a fork leaves of them. Not
// part of the public API.
//
// Every thread the library starts for itself (the deadline timer, the
// callback runner's, the filters' pool) is started here, so that a test can
// make every start fail as a process at its thread cap does.
#ifndef TIDELOCK_INTERNAL_THREADS_H_
#define TIDELOCK_INTERNAL_THREADS_H_

#include <cstdint>
#include <functional>
#include <thread>

namespace tidelock::internal {

// Starts a detached thread that runs body; false when none could be started.
[[nodiscard]] bool StartDetachedThread(std::function<void()> body);

// Tests only: while set, every StartDetachedThread fails.
void SetThreadStartsFail(bool fail);

// Tests only: hook runs on a thread of the filters' pool or the callback
// runner each time that thread has run a task and dropped what it captured.
void SetTaskDroppedHook(void (*hook)());
// Called by those threads there; one atomic load while no hook is set.
void TaskDropped();

// Registers prepare, parent and child handlers for fork(). A component that
// keeps threads in process-wide state locks that state in prepare, unlocks it
// in parent, and in child forgets the threads the child does not have, so
// that it begins anew. Handlers run as fork() runs them: prepare in the
// reverse order of registration, parent and child in order.
void OnFork(void (*prepare)(), void (*parent)(), void (*child)());

// The forks between this process and the one the library first ran in: 0
// there, one more in each child. Library code stamps what it must not carry
// into a child with it: a child sees a stamp older than its own. The first
// call registers the fork handler that counts, so stamp before any fork.
uint64_t ForkGeneration();

// Whether thread t, which was alive in generation `since`, is alive now: in
// a child only the thread that forked lives on, so t must have forked each
// child since then.
bool AliveSince(std::thread::id t, uint64_t since);

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_THREADS_H_
