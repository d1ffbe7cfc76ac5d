// A mutex that clang's thread-safety analysis understands, so that each field
// can say which lock guards it (TIDELOCK_GUARDED_BY) and the compiler checks
// every access (-Wthread-safety, the clang preset). On other compilers the
// annotations are empty and these are plain std::mutex wrappers.
#ifndef TIDELOCK_INTERNAL_MUTEX_H_
#define TIDELOCK_INTERNAL_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TIDELOCK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TIDELOCK_THREAD_ANNOTATION(x)
#endif

#define TIDELOCK_CAPABILITY(name) TIDELOCK_THREAD_ANNOTATION(capability(name))
#define TIDELOCK_SCOPED_CAPABILITY TIDELOCK_THREAD_ANNOTATION(scoped_lockable)
#define TIDELOCK_GUARDED_BY(mu) TIDELOCK_THREAD_ANNOTATION(guarded_by(mu))
#define TIDELOCK_PT_GUARDED_BY(mu) TIDELOCK_THREAD_ANNOTATION(pt_guarded_by(mu))
#define TIDELOCK_REQUIRES(...) TIDELOCK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TIDELOCK_EXCLUDES(...) TIDELOCK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TIDELOCK_ACQUIRE(...) TIDELOCK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TIDELOCK_RELEASE(...) TIDELOCK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TIDELOCK_ACQUIRED_BEFORE(...) TIDELOCK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TIDELOCK_NO_THREAD_SAFETY_ANALYSIS TIDELOCK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tidelock::internal {

class TIDELOCK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TIDELOCK_ACQUIRE() { mu_.lock(); }
  void Unlock() TIDELOCK_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let a holder drop the lock
// around a call that must not run under it (a host callback) and take it
// again; Wait sleeps on a condition variable with the lock dropped.
class TIDELOCK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TIDELOCK_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() TIDELOCK_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() TIDELOCK_RELEASE() { lock_.unlock(); }
  void Lock() TIDELOCK_ACQUIRE() { lock_.lock(); }

  // One sleep on cv with the lock dropped; callers loop on their condition,
  // which the analysis then sees read under the lock.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& until) {
    return cv.wait_until(lock_, until);
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lock_, d);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_MUTEX_H_
