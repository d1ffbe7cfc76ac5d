# Included by the top-level build before its first target when
# TIDELOCK_BUILD_FUZZERS is on. With clang++ and its libFuzzer runtime it
# instruments everything the build compiles for coverage and the sanitizers,
# and sets TIDELOCK_FUZZERS so that fuzz/ adds the fuzz targets; otherwise it
# says why they are left out.
set(TIDELOCK_FUZZERS OFF)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(WARNING "The fuzz targets need clang++ (-DCMAKE_CXX_COMPILER=clang++), not ${CMAKE_CXX_COMPILER_ID}; they are left out.")
  return()
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
check_cxx_source_compiles(
  "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }"
  TIDELOCK_LIBFUZZER_LINKS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT TIDELOCK_LIBFUZZER_LINKS)
  message(WARNING "clang++ cannot link libFuzzer with the sanitizers (install libclang-rt-14-dev); the fuzz targets are left out.")
  return()
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
set(TIDELOCK_FUZZERS ON)
