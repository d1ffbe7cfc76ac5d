// What filter_contract.cc shares with its siblings and the suites beyond
// tidelock/filter_contract.h: the copies a batch takes and the checks of its
// parts. Not installed.
#ifndef TIDELOCK_FILTER_CONTRACT_INTERNAL_H_
#define TIDELOCK_FILTER_CONTRACT_INTERNAL_H_

#include <optional>
#include <string_view>
#include <vector>

#include "tidelock/error.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/terminal.h"

namespace tidelock::internal {

// The event as a batch or the tail keeps it: a copy that shares the source's
// immutable fields, which nothing writes, so it is as safe as a deep copy.
// Inline: it runs for every event a batch or the tail takes.
inline NormalizedEvent cloneNormalizedEvent(const NormalizedEvent& event) { return event; }
// A copy with its own header map; absent headers stay absent.
ResponseStart cloneResponseStart(const ResponseStart& start);

[[nodiscard]] Error validateEvidenceBatchLifecycle(const std::vector<NormalizedEvent>& events,
                                                   const std::optional<ResponseStart>& stagedStart, bool terminalFlag,
                                                   const CommitState& commitState);
// One entry of a batch's pending or look-behind map.
[[nodiscard]] Error validateEvidenceTail(std::string_view channel, const std::vector<NormalizedEvent>& events);

}  // namespace tidelock::internal

#endif  // TIDELOCK_FILTER_CONTRACT_INTERNAL_H_
