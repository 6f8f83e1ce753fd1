# The fuzz build: libFuzzer coverage with ASan and UBSan over the whole tree,
# so the libraries a fuzz target calls guide the fuzzer too. Needs clang.
option(VEXA_FUZZ "Build the fuzz targets as libFuzzer programs (clang only)" OFF)
if(VEXA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEXA_FUZZ needs clang: configure with CXX=clang++")
  endif()
  if(NOT VEXA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VEXA_FUZZ brings its own sanitizers: leave VEXA_SANITIZE empty")
  endif()
  # -O1 with line tables: what libFuzzer runs are built with, at half the
  # build time of -O2 with full debug information.
  add_compile_options(-O1 -gline-tables-only
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzzIgnorelist.txt
                      # The project's warning flags are written for GCC.
                      -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
  # rapidjson keeps flags in the top bits of its pointers, which LeakSanitizer
  # cannot follow: every live schema would look leaked at a leak check.
  add_compile_definitions(RAPIDJSON_48BITPOINTER_OPTIMIZATION=0)
endif()
