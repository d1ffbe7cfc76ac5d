// The in-library suites read and assemble private state through this one
// friend; it is defined in tidelock/test_peer_test.h, which no host includes.
#ifndef TIDELOCK_INTERNAL_TEST_PEER_FWD_H_
#define TIDELOCK_INTERNAL_TEST_PEER_FWD_H_

namespace tidelock::internal {
struct TestPeer;
}  // namespace tidelock::internal

#endif  // TIDELOCK_INTERNAL_TEST_PEER_FWD_H_
