# Installs the build into a fresh prefix, then builds and runs two C99
# consumers against it, one of the shared object and one of the caller
# library (which must bring the shared object by itself), each twice:
# through find_package and through pkg-config. Everything
# runs without LD_LIBRARY_PATH, as a user of a non-system prefix would: the
# installed tool (also after the prefix is moved) and the pkg-config-linked
# program must find the shared object and liblog by their run paths.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OstrelFreshInstall.cmake)
ostrel_fresh_install(${BUILD_DIR} ${WORK_DIR} prefix)
# The installed object is the one the suite tests: no test hook in it.
file(GLOB installed_so ${prefix}/lib*/libostrel_image_stab.so.*.*.* ${prefix}/lib/*/libostrel_image_stab.so.*.*.*)
if(NOT installed_so)
  message(FATAL_ERROR "no shared object installed under ${prefix}")
endif()
execute_process(COMMAND ${NM} ${installed_so} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${installed_so}")
endif()
if(syms MATCHES "test_fail_alloc_at|test_heap_outstanding|test_heap_alloc_calls|g_outstanding|g_fail_at")
  message(FATAL_ERROR "the installed shared object holds a test hook")
endif()
unset(ENV{LD_LIBRARY_PATH})

# The installed tool starts from the prefix, and from a copy of it elsewhere.
if(TOOL)
  file(COPY ${prefix}/ DESTINATION ${WORK_DIR}/moved)
  foreach(root ${prefix} ${WORK_DIR}/moved)
    execute_process(COMMAND ${root}/bin/ostrel-stab --version RESULT_VARIABLE rc
      OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "^ostrel-stab ")
      message(FATAL_ERROR "installed ${root}/bin/ostrel-stab does not start (${rc}): ${err}")
    endif()
  endforeach()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SRC} -B ${WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure (find_package) failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build (find_package) failed")
endif()
foreach(consumer consumer consumer_pipeline)
  execute_process(COMMAND ${WORK_DIR}/build/${consumer} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${consumer} (find_package) failed: ${rc}")
  endif()
endforeach()

# pkg-config, with nothing but the flags it gives.
file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pcdir}")
foreach(pair "ostrel_image_stab:main" "ostrel_pipeline:pipeline")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 package)
  list(GET pair 1 source)
  execute_process(COMMAND pkg-config --cflags --libs ${package}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find ${package}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror
    ${CONSUMER_SRC}/${source}.c ${flags} -o ${WORK_DIR}/${source}_pc
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer build (pkg-config ${package}) failed: ${err}")
  endif()
  execute_process(COMMAND ${WORK_DIR}/${source}_pc RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer (pkg-config ${package}) failed: ${rc} ${err}")
  endif()
endforeach()

# The API reference is installed with the package, the caller library's
# header included.
if(DOCS)
  set(docdir ${prefix}/share/doc/ostrel_image_stab)
  foreach(page reference/index.html reference/ostrel__pipeline_8h.html
          reference/dis_8h.html integration.md)
    if(NOT EXISTS ${docdir}/${page})
      message(FATAL_ERROR "not installed: share/doc/ostrel_image_stab/${page}")
    endif()
  endforeach()
endif()
