// The one public header a host includes.
#ifndef TIDELOCK_TIDELOCK_H_
#define TIDELOCK_TIDELOCK_H_

#include "tidelock/error.h"
#include "tidelock/instant.h"

#endif  // TIDELOCK_TIDELOCK_H_
