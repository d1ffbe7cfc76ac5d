// The library stays transport-agnostic at the source level: no production
// file may pull in an application's internal code or generated protocol code.
#include <gtest/gtest.h>

#include <string>

#include "tidelock/import_scan_test.h"

namespace tidelock {

void TestTidelockProductionImportsStayTransportAgnostic() {
  // The executable runs in the library's source directory.
  import_scan::ScanResult scan = import_scan::ScanProductionImports(".");
  for (const std::string& violation : scan.violations) ADD_FAILURE() << violation;
  if (!scan.fatal.empty()) FAIL() << scan.fatal;
}

}  // namespace tidelock
