# Host build with clang 14 and run-time sanitizers, for the sanitizer stages
# of scripts/test.sh. Select the sanitizers with -DOSTREL_SANITIZE=...:
#   address,undefined (the default): every report halts the process, so a
#     signed overflow, an out-of-range shift, a float-to-int conversion that
#     does not fit, a misaligned access or a heap/stack overrun fails the test
#     that caused it. The objects also carry libFuzzer's coverage
#     instrumentation (inert without the fuzzer runtime), so the fuzzers are
#     built in the same tree.
#   thread: ThreadSanitizer, for the concurrency stress tests.
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)

if(NOT OSTREL_SANITIZE)
  set(OSTREL_SANITIZE address,undefined)
endif()
# try_compile projects re-read this file; hand them the choice too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_SANITIZE)

set(_ostrel_san "-O1 -fsanitize=${OSTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all")
if(OSTREL_SANITIZE MATCHES "undefined")
  # Already part of "undefined" in clang 14; named so that no later default
  # change drops the check the library's saturating conversions rely on.
  # The function-type check is left out: its handler lives in the C++ part of
  # the runtime, which C programs linking the shared object lack, and the
  # library makes no calls through function pointers for it to check.
  string(APPEND _ostrel_san " -fsanitize=float-cast-overflow -fno-sanitize=function")
endif()
if(OSTREL_SANITIZE MATCHES "address")
  string(APPEND _ostrel_san " -fsanitize=fuzzer-no-link")
endif()

set(CMAKE_C_FLAGS_INIT "${_ostrel_san}")
set(CMAKE_CXX_FLAGS_INIT "${_ostrel_san}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ostrel_san}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_ostrel_san}")
# The shared object is linked with -Wl,--no-undefined, but the sanitizer
# runtimes live in the executable that loads it; let those references stay
# open (this comes last on the link line, after the library's own options).
set(CMAKE_C_STANDARD_LIBRARIES "-Wl,-z,undefs" CACHE STRING "" FORCE)
