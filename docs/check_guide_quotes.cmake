# Checks that every source file the integration guide quotes is quoted exactly
# as it is in the tree (and so as the test suite builds and runs it).
#
# A quote in the guide is a line "<!-- quote: PATH -->" followed by a fenced
# code block; PATH is relative to the source root. At least one is required.
# Usage: cmake -DGUIDE=docs/integration.md -DSOURCE_ROOT=. -P check_guide_quotes.cmake

cmake_minimum_required(VERSION 3.20)
file(READ "${GUIDE}" guide)
set(marker "<!-- quote: ")
set(quotes 0)
while(TRUE)
  string(FIND "${guide}" "${marker}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(LENGTH "${marker}" mlen)
  math(EXPR at "${at} + ${mlen}")
  string(SUBSTRING "${guide}" ${at} -1 guide)
  string(FIND "${guide}" " -->" end)
  string(SUBSTRING "${guide}" 0 ${end} path)
  # The fence opens on the next line that starts with ``` and closes at the
  # next line that is ``` alone.
  string(FIND "${guide}" "\n```" open)
  if(open EQUAL -1)
    message(FATAL_ERROR "${GUIDE}: quote of ${path} has no code block")
  endif()
  math(EXPR open "${open} + 4")
  string(SUBSTRING "${guide}" ${open} -1 guide)
  string(FIND "${guide}" "\n" eol)
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${guide}" ${eol} -1 guide)
  string(FIND "${guide}" "\n```\n" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "${GUIDE}: quote of ${path} is not closed")
  endif()
  math(EXPR close "${close} + 1")
  string(SUBSTRING "${guide}" 0 ${close} quoted)
  string(SUBSTRING "${guide}" ${close} -1 guide)
  if(NOT EXISTS "${SOURCE_ROOT}/${path}")
    message(FATAL_ERROR "${GUIDE}: quotes ${path}, which does not exist")
  endif()
  file(READ "${SOURCE_ROOT}/${path}" actual)
  if(NOT quoted STREQUAL actual)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/quoted_${quotes}.txt" "${quoted}")
    message(FATAL_ERROR "${GUIDE}: the quote of ${path} differs from the file; "
      "copy the file into the guide again (what the guide holds: "
      "${CMAKE_CURRENT_BINARY_DIR}/quoted_${quotes}.txt)")
  endif()
  math(EXPR quotes "${quotes} + 1")
  message(STATUS "${path}: quoted exactly")
endwhile()
if(quotes EQUAL 0)
  message(FATAL_ERROR "${GUIDE}: quotes no source file")
endif()
