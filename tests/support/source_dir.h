// Where the library's sources are, as the build saw them, so that tests which
// read them pass from any working directory.
#ifndef TIDELOCK_TESTS_SUPPORT_SOURCE_DIR_H_
#define TIDELOCK_TESTS_SUPPORT_SOURCE_DIR_H_

#include <filesystem>

#ifndef TIDELOCK_SOURCE_DIR
#error "TIDELOCK_SOURCE_DIR must name the repository's root (CMakeLists.txt defines it)"
#endif

namespace tidelock::testsupport {

// tidelock/ of the tree this binary was built from.
inline std::filesystem::path LibrarySourceDir() { return std::filesystem::path(TIDELOCK_SOURCE_DIR) / "tidelock"; }

}  // namespace tidelock::testsupport

#endif  // TIDELOCK_TESTS_SUPPORT_SOURCE_DIR_H_
