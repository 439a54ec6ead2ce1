# The demo's clip for the bindings' tests: ostrel-stab demo at 320x180, then
# ostrel-stab calibrate of its gyro log into device.json.
# Usage: cmake -DTOOL=ostrel-stab -DOUT=DIR -P make_demo_clip.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${TOOL} demo --size 320x180 --frames 120 --out ${OUT} -q
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ostrel-stab demo failed (${rc})")
endif()
execute_process(COMMAND ${TOOL} calibrate ${OUT}/input.mp4 --gyro ${OUT}/gyro.csv -o ${OUT}/device.json
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ostrel-stab calibrate failed (${rc})")
endif()
