// What filter_registry.cc shares with the suites beyond
// tidelock/filter_registry.h. Not installed.
#ifndef TIDELOCK_FILTER_REGISTRY_INTERNAL_H_
#define TIDELOCK_FILTER_REGISTRY_INTERNAL_H_

#include <cstdint>

#include "tidelock/filter_registry.h"

namespace tidelock::internal {

// Rank of a selector type: a more specific layer wins. -1 for unknown types.
int64_t specificityOrder(const PolicySelectorType& type);

}  // namespace tidelock::internal

#endif  // TIDELOCK_FILTER_REGISTRY_INTERNAL_H_
