// A process with no thread to be had and every callback thread blocked, for
// as long as an OutOfThreads lives.
#ifndef TIDELOCK_TESTS_SUPPORT_OUT_OF_THREADS_H_
#define TIDELOCK_TESTS_SUPPORT_OUT_OF_THREADS_H_

#include "tidelock/test_peer_test.h"

namespace tidelock::testsupport {

// Every thread the library would start fails to start, as at a thread cap,
// and the callback runner takes no callback, as if each of its threads were
// blocked in one. Both end with the object, or with Release.
class OutOfThreads {
 public:
  OutOfThreads() {
    internal::TestPeer::FailThreadStarts(true);
    internal::TestPeer::PauseCallbackRunner(true);
  }
  OutOfThreads(const OutOfThreads&) = delete;
  OutOfThreads& operator=(const OutOfThreads&) = delete;
  ~OutOfThreads() { Release(); }

  void Release() {
    internal::TestPeer::FailThreadStarts(false);
    internal::TestPeer::PauseCallbackRunner(false);
  }
};

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_OUT_OF_THREADS_H_
