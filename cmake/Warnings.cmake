# Project warning flags, applied per target so third-party headers stay quiet.
function(vexa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang has no local-only form: its -Wshadow also names locals that hide a
    # member or a global, which read as wrongly as a hidden local.
    target_compile_options(${target} PRIVATE -Wshadow)
  else()
    target_compile_options(${target} PRIVATE -Wshadow=local)
    if(NOT VEXA_SANITIZE STREQUAL "")
      # Sanitizer instrumentation makes GCC 12 report false maybe-uninitialized
      # warnings inside the standard library (<regex>, std::function).
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
  if(VEXA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
