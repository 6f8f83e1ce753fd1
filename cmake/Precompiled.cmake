# Precompiled headers: the third-party and standard headers that most of a
# target's sources include cost more to parse than the sources themselves
# (a test file spends about half its compile time in the test framework and
# the JSON library). VEXA_PCH=OFF builds without them, as a check that every
# source still includes what it uses.
option(VEXA_PCH "Precompile the heavy third-party and standard headers" ON)

set(VEXA_PCH_STANDARD
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>)

# vexa_precompile(<target> [REUSE_FROM <target>] [HEADERS <headers...>]):
# <target> compiles with a precompiled header of the standard headers above
# and HEADERS, or with the one of REUSE_FROM, whose flags must match its own
# (the compiler refuses a header built with other flags, and -Werror makes
# that an error rather than a silent slow build).
function(vexa_precompile target)
  cmake_parse_arguments(P "" "REUSE_FROM" "HEADERS" ${ARGN})
  if(NOT VEXA_PCH)
    return()
  endif()
  if(P_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${P_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${VEXA_PCH_STANDARD} ${P_HEADERS})
  endif()
endfunction()
