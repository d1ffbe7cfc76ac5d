// The one public header a host includes.
#ifndef TIDELOCK_TIDELOCK_H_
#define TIDELOCK_TIDELOCK_H_

#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/error.h"
#include "tidelock/evaluation_contract.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/filter_contract.h"
#include "tidelock/filter_registry.h"
#include "tidelock/instant.h"
#include "tidelock/parallel_evaluation.h"
#include "tidelock/stream_release.h"
#include "tidelock/terminal.h"

#endif  // TIDELOCK_TIDELOCK_H_
