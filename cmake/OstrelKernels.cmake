# The build side of the one dispatch idiom every kernel family follows: a
# plain scalar reference <prefix>_scalar.cpp, kept free of auto-vectorisation
# because it is the baseline the vector forms are checked and measured
# against; one file per instruction set (<prefix>_sse2.cpp, _avx2.cpp on
# x86-64, _neon.cpp on 32-bit ARM), each compiled with its own flags; and the
# dispatcher, compiled for the baseline CPU, told by <DEFINE>_X86 or
# <DEFINE>_NEON which forms this build holds. OSTREL_FORCE_SCALAR leaves the
# vector forms out.
#
# ostrel_kernel_forms(PREFIX p DISPATCHER file.cpp DEFINE MACRO
#                     TARGET target-for-source-properties ADD command
#                     [DIR folder-of-the-forms])
# ADD names the command that adds sources to the family's target(s); DIR
# (default: the current source folder) lets a second library compile the
# same forms for a dispatcher of its own.
function(ostrel_kernel_forms)
  cmake_parse_arguments(K "" "PREFIX;DISPATCHER;DEFINE;TARGET;ADD;DIR" "" ${ARGN})
  set(d ${CMAKE_CURRENT_SOURCE_DIR})
  if(K_DIR)
    set(d ${K_DIR})
  endif()
  cmake_language(CALL ${K_ADD} ${d}/${K_PREFIX}_scalar.cpp)
  set_source_files_properties(${d}/${K_PREFIX}_scalar.cpp TARGET_DIRECTORY ${K_TARGET}
    PROPERTIES COMPILE_OPTIONS "-fno-tree-vectorize;-fno-tree-slp-vectorize")
  if(OSTREL_FORCE_SCALAR)
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    cmake_language(CALL ${K_ADD} ${d}/${K_PREFIX}_sse2.cpp ${d}/${K_PREFIX}_avx2.cpp)
    set_source_files_properties(${d}/${K_PREFIX}_sse2.cpp TARGET_DIRECTORY ${K_TARGET}
      PROPERTIES COMPILE_OPTIONS "-msse2")
    set_source_files_properties(${d}/${K_PREFIX}_avx2.cpp TARGET_DIRECTORY ${K_TARGET}
      PROPERTIES COMPILE_OPTIONS "-mavx2")
    set(forms ${K_DEFINE}_X86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7)")
    cmake_language(CALL ${K_ADD} ${d}/${K_PREFIX}_neon.cpp)
    set(forms ${K_DEFINE}_NEON)
  else()
    return()
  endif()
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${K_DISPATCHER} TARGET_DIRECTORY ${K_TARGET}
    PROPERTIES COMPILE_DEFINITIONS ${forms})
endfunction()
