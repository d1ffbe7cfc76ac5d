// A case that runs in a forked child of the test process, which reports
// back what went wrong.
#ifndef TIDELOCK_TESTS_SUPPORT_FORKED_CHILD_H_
#define TIDELOCK_TESTS_SUPPORT_FORKED_CHILD_H_

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>

#include "tidelock/test_peer_test.h"

namespace tidelock::testsupport {

// Which sanitizer the tests are built with, under GCC's and Clang's names.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TIDELOCK_TESTS_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define TIDELOCK_TESTS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TIDELOCK_TESTS_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TIDELOCK_TESTS_ASAN 1
#endif

// ThreadSanitizer ends a forked child that starts threads, so the cases
// that fork are skipped there.
#if defined(TIDELOCK_TESTS_TSAN)
inline constexpr bool kForkedChildStartsNoThread = true;
#else
inline constexpr bool kForkedChildStartsNoThread = false;
#endif

// GCC 12's AddressSanitizer allocator is not fork-safe: a child that
// allocates can wait forever on a lock another thread held at the fork, so
// the case that forks amid busy threads is skipped there.
#if defined(TIDELOCK_TESTS_ASAN)
inline constexpr bool kForkWhileOthersAllocate = false;
#else
inline constexpr bool kForkWhileOthersAllocate = true;
#endif

// The parent's side of a forked child that reports on a pipe: what it
// wrote to the pipe's write end (which the parent has closed) before it
// exited, read from readFd, which this closes; empty when it passed. A
// child still running after a minute is killed and reported hung.
inline std::string ChildReport(pid_t child, int readFd) {
  std::string report;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{readFd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(child, SIGKILL);
      report = "the child hung";
      break;
    }
    char buf[256];
    const ssize_t n = read(readFd, buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  close(readFd);
  int status = 0;
  waitpid(child, &status, 0);
  if (report.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    report = "the child died, status " + std::to_string(status);
  }
  return report;
}

// Runs body in a forked child and answers what it reported (ChildReport).
// With startsFailAtFork no thread can start while the child's fork handlers
// run, so the child begins without a timer thread even when deadlines were
// pending; the child's body decides from then on.
inline std::string InChild(const std::function<std::string()>& body, bool startsFailAtFork = true) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  if (startsFailAtFork) internal::TestPeer::FailThreadStarts(true);
  const pid_t child = fork();
  if (startsFailAtFork && child != 0) internal::TestPeer::FailThreadStarts(false);
  if (child == -1) return "fork failed";
  if (child == 0) {
    close(out[0]);
    const std::string report = body();
    (void)!write(out[1], report.data(), report.size());
    _exit(report.empty() ? 0 : 1);
  }
  close(out[1]);
  return ChildReport(child, out[0]);
}

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_FORKED_CHILD_H_
