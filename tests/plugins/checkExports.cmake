# cmake -DLIBRARY=<file.so> -P checkExports.cmake
# Fails when the library exports a symbol of its own: only instantiations of
# the standard library (which marks them visible itself) and the linker's
# section markers may be defined in its dynamic symbol table.
execute_process(COMMAND nm -D --defined-only --demangle ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(own "")
foreach(line IN LISTS lines)
  # "<address> <kind> <name>"
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  if(name STREQUAL "" OR (name MATCHES "^(std::|__gnu_cxx::|operator (new|delete))" AND NOT name MATCHES "kvo::|vexa::")
     OR name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    continue()
  endif()
  list(APPEND own "${name}")
endforeach()
if(own)
  list(JOIN own "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} exports its own symbols:\n  ${shown}")
endif()
message(STATUS "${LIBRARY}: no symbols of its own exported")
