// What a host that wants to replay asks a boundary, in the order it asks:
// the state, the strategies, and then whether it can drop the current
// attempt and begin its own, "a2".
#ifndef TIDELOCK_TESTS_SUPPORT_REPLAY_PROBE_H_
#define TIDELOCK_TESTS_SUPPORT_REPLAY_PROBE_H_

#include <string>

#include "tidelock/commit_boundary.h"
#include "tidelock/error.h"
#include "tidelock/filter_contract.h"
#include "tidelock/terminal.h"

namespace tidelock::testsupport {

struct ReplayProbe {
  CommitState state;
  bool exactReplay = false;
  bool schemaRepair = false;
  bool continuationRepair = false;
  bool triedReplace = false;  // only with an attempt current
  Error replaced;
  Error begun;

  static ReplayProbe Take(CommitBoundary& boundary) {
    ReplayProbe p;
    p.state = boundary.State();
    p.exactReplay = boundary.CommitAllowsStrategy(RecoveryStrategy::kExactReplay);
    p.schemaRepair = boundary.CommitAllowsStrategy(RecoveryStrategy::kSchemaRepair);
    p.continuationRepair = boundary.CommitAllowsStrategy(RecoveryStrategy::kContinuationRepair);
    const std::string current = boundary.CurrentAttempt();
    if (!current.empty()) {
      p.triedReplace = true;
      p.replaced = boundary.ReplaceUncommittedAttempt(current, "a2");
    }
    p.begun = boundary.BeginAttempt("a2");
    return p;
  }

  // A host told all of that sends the body again under "a2".
  bool Replays() const { return exactReplay && !replaced && !begun; }
};

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_REPLAY_PROBE_H_
