# Sanitizer builds cover the whole tree, third-party code compiled here included.
# The scripts build both sanitizer trees with clang (scripts/build), whose
# instrumented code runs the tests in a fraction of GCC's time; GCC works too.
if(VEXA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsanIgnorelist.txt)
  endif()
elseif(VEXA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VEXA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VEXA_SANITIZE must be empty, 'address' or 'thread'")
endif()
# Sanitizer trees compile at -O1 with line tables only: the level the
# sanitizers are made for, reports still name file and line, and the build
# takes about half the time of -O2 with full debug information.
if(NOT VEXA_SANITIZE STREQUAL "")
  add_compile_options(-O1 -g1)
endif()
