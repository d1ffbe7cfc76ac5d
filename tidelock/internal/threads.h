// Starting the library's own threads, and what a fork leaves of them. Not
// part of the public API.
//
// Every thread the library starts for itself (the deadline timer, the
// callback runner's, the filters' pool) is started here, so that a test can
// make every start fail as a process at its thread cap does.
#ifndef TIDELOCK_INTERNAL_THREADS_H_
#define TIDELOCK_INTERNAL_THREADS_H_

#include <functional>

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

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_THREADS_H_
