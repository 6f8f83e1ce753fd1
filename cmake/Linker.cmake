# lld links the test executables several times faster than the default linker,
# which matters most in the sanitizer trees (docs/performance.md, "Build
# time"). VEXA_LINKER= (empty) keeps the compiler's default.
set(VEXA_LINKER "lld" CACHE STRING "Linker passed to the compiler as -fuse-ld=<linker>, or empty")
if(VEXA_LINKER)
  add_link_options(-fuse-ld=${VEXA_LINKER})
endif()
