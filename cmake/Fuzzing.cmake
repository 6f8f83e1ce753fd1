# The fuzz targets as libFuzzer programs, built in the clang AddressSanitizer
# tree (scripts/build's "address" tree): its ASan and UBSan are the fuzz
# targets' too, and libFuzzer's coverage goes over the whole tree, so the
# libraries a fuzz target calls guide the fuzzer. One tree serves the tests
# and the fuzzer; in the other programs of the tree the coverage counters
# count and the comparison hooks call the sanitizer runtime's empty defaults.
option(VEXA_FUZZ "Build the fuzz targets as libFuzzer programs (clang, VEXA_SANITIZE=address)" OFF)
if(VEXA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEXA_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT VEXA_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "VEXA_FUZZ runs under ASan and UBSan: configure with -DVEXA_SANITIZE=address")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # rapidjson keeps flags in the top bits of its pointers, which LeakSanitizer
  # cannot follow: every live schema would look leaked at a leak check.
  add_compile_definitions(RAPIDJSON_48BITPOINTER_OPTIMIZATION=0)
endif()
