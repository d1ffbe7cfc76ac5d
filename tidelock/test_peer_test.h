// Access to private state for the in-library suites. Every value class and
// engine object keeps its fields in one aggregate `Rep` held as `rep_` and
// befriends TestPeer.
#ifndef TIDELOCK_TEST_PEER_TEST_H_
#define TIDELOCK_TEST_PEER_TEST_H_

#include <utility>

#include "tidelock/internal/commit_boundary_state.h"
#include "tidelock/internal/shared_rep.h"
#include "tidelock/internal/stream_release_state.h"
#include "tidelock/internal/test_peer_fwd.h"

namespace tidelock::internal {

struct TestPeer {
  // Assembles a value field by field, bypassing its constructors.
  template <class T>
  static T Forge(typename T::Rep rep) {
    T value;
    value.rep_ = std::move(rep);
    return value;
  }
  template <class T>
  static typename T::Rep& Rep(T& value) {
    return TestWrites::Rep(value.rep_);
  }
  template <class T>
  static const typename T::Rep& Rep(const T& value) {
    return ConstRep(value.rep_);
  }
  // Engine objects keep their fields the same way.
  template <class T>
  static typename T::Rep& State(T& object) {
    return object.rep_;
  }
  template <class T>
  static const typename T::Rep& State(const T& object) {
    return object.rep_;
  }
  // The boundary and the releaser hold theirs behind a pointer, out of their
  // public headers.
  static CommitBoundary::Rep& State(CommitBoundary& boundary) { return *boundary.rep_; }
  static const CommitBoundary::Rep& State(const CommitBoundary& boundary) { return *boundary.rep_; }
  static StreamReleaser::Rep& State(StreamReleaser& releaser) { return *releaser.rep_; }
  static const StreamReleaser::Rep& State(const StreamReleaser& releaser) { return *releaser.rep_; }
};

}  // namespace tidelock::internal

#endif  // TIDELOCK_TEST_PEER_TEST_H_
