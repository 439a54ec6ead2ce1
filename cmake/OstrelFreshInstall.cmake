# For the test scripts that take the build as a user of an installed prefix
# would (cmake -P): ostrel_fresh_install(BUILD_DIR WORK_DIR PREFIX_VAR)
# empties WORK_DIR, installs the build into WORK_DIR/prefix and sets
# PREFIX_VAR to it; a failed install fails the script.
function(ostrel_fresh_install build_dir work_dir prefix_var)
  file(REMOVE_RECURSE ${work_dir})
  set(prefix ${work_dir}/prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build_dir} --prefix ${prefix}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed")
  endif()
  set(${prefix_var} ${prefix} PARENT_SCOPE)
endfunction()
