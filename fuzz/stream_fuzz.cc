// Drives an evidence tail, boundary and releaser through a decoded
// operation sequence and checks what the client sees after every step.
#include <cstdio>
#include <cstdlib>

#include "fuzz/stream_model/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tidelock::fuzzing::StreamHarness harness(data, size);
  harness.Run();
  if (!harness.Failure().empty()) {
    std::fprintf(stderr, "%s%s\n", harness.Trace().c_str(), harness.Failure().c_str());
    std::abort();
  }
  return 0;
}
