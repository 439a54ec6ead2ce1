# Installs the build into a fresh prefix, then takes the element and the
# module from there alone, as a user of the prefix would: gst-inspect-1.0
# describes ostrelstab from PREFIX/lib/gstreamer-1.0, and the interpreter
# imports ostrel from the prefix's Python folder and runs a session. No
# LD_LIBRARY_PATH: both find the shared object by their run paths.
# Usage: cmake -DBUILD_DIR=.. -DWORK_DIR=.. -DPLUGIN_DIR=lib/gstreamer-1.0
#              -DPYTHON=python3 -DPYTHON_DIR=lib/python3.X/site-packages -P installed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OstrelFreshInstall.cmake)
ostrel_fresh_install(${BUILD_DIR} ${WORK_DIR} prefix)
unset(ENV{LD_LIBRARY_PATH})
if(PLUGIN_DIR)
  set(ENV{GST_PLUGIN_PATH} ${prefix}/${PLUGIN_DIR})
  set(ENV{GST_REGISTRY} ${WORK_DIR}/registry.bin)
  execute_process(COMMAND gst-inspect-1.0 ostrelstab RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Filename +${prefix}/${PLUGIN_DIR}/libgstostrelstab.so")
    message(FATAL_ERROR "gst-inspect-1.0 finds no ostrelstab in ${prefix}/${PLUGIN_DIR} (${rc}): ${err}")
  endif()
endif()
if(PYTHON_DIR)
  set(ENV{PYTHONPATH} ${prefix}/${PYTHON_DIR})
  execute_process(COMMAND ${PYTHON} -c
    "import numpy, ostrel; s = ostrel.Stabilizer(64, 48); w = s.push_frame(numpy.zeros((48, 64), numpy.uint8), 0); print(ostrel.__file__, w[0].x, w[0].y)"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^${prefix}/${PYTHON_DIR}/ostrel[^ ]*\\.so 6 4")
    message(FATAL_ERROR "the installed module does not run (${rc}): ${out}${err}")
  endif()
endif()
