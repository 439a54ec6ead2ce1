# Builds one example the way an integrator does: the tree installed into a
# fresh prefix, the example compiled as C99 against it with nothing but the
# flags `pkg-config --cflags --libs ostrel_pipeline` gives, then run (through
# the cross-compiling emulator, qemu-arm, in the 32-bit ARM tree). Without
# LD_LIBRARY_PATH: the pkg-config flags carry the run path.
#
# With EXPECTED, its standard output must be that file's text: the same on
# every target.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE=example.c -DC_COMPILER=cc
#       [-DEMULATOR=qemu-arm;...] [-DEXPECTED=example.out] -P build_installed.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/OstrelFreshInstall.cmake)
ostrel_fresh_install(${BUILD_DIR} ${WORK_DIR} prefix)
# Only the installed package's .pc files: nothing of the machine's own.
file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} "${pcdir}")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND pkg-config --cflags --libs ostrel_pipeline
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find ostrel_pipeline in ${pcdir}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
get_filename_component(name ${SOURCE} NAME_WE)
set(program ${WORK_DIR}/${name})
execute_process(COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror -O2 ${SOURCE} ${flags}
  -o ${program} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${name}: build against the installed package failed:\n${err}")
endif()
execute_process(COMMAND ${EMULATOR} ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${name} failed (${rc}):\n${err}")
endif()
if(EXPECTED)
  file(READ ${EXPECTED} expected)
  if(NOT out STREQUAL expected)
    message(FATAL_ERROR "${name}: the output differs from ${EXPECTED}")
  endif()
endif()
