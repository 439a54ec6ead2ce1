# Compiler flags of the library and of everything built beside it.
#
# Exactness: the arithmetic is defined to the bit, so no contraction of a*b+c
# into fused multiply-adds and no fast-math, on every compiler and target.
set(OSTREL_EXACT_FLAGS -ffp-contract=off -fno-fast-math)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND OSTREL_EXACT_FLAGS -fno-finite-math-only)
endif()
# 32-bit ARM: keep double arithmetic in the VFP unit as IEEE binary64, and
# single precision as binary32 (no flush-to-zero surprises from NEON).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7)")
  list(APPEND OSTREL_EXACT_FLAGS -mfpu=neon -mfloat-abi=hard)
endif()

# The shared object carries no C++ runtime: no exceptions, no RTTI, no
# thread-safe static guards (the library has no function-local statics with
# dynamic initialisation) and no stack unwinding tables it would need.
set(OSTREL_LIB_CXX_FLAGS ${OSTREL_EXACT_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -fno-strict-aliasing)

set(OSTREL_WARNING_FLAGS -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion
  -Wcast-align -Wundef)
if(OSTREL_WERROR)
  list(APPEND OSTREL_WARNING_FLAGS -Werror)
endif()

# Applied to tests, tools and benchmarks too, so that what they compute with
# the library's records is computed the same way.
add_compile_options(${OSTREL_EXACT_FLAGS})
