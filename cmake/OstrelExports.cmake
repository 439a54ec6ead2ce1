# The exported interface of libostrel_image_stab, per family. The version
# script is generated from these lists, and the export test compares the
# shared object's dynamic symbol table against them: nothing else may be
# exported, and every name listed must be.
set(OSTREL_EXPORTS_dis
  dis_init dis_exit dis_stabilize_frame_with_1d_proj)
set(OSTREL_EXPORTS_eis
  eis_init eis_exit eis_stabilize_frame)
set(OSTREL_EXPORTS_gyro_service
  gyrobuf_vek_state_reset gyrobuf_vek_update gyrobuf_vek_fetch_data
  gyrobuf_vek_enqueue_req gyrobuf_vek_mem_req
  sns_eis2_init sns_eis2_stop sns_lib_utils_init poke_gyro_sample
  set_sns_apps_offset get_gyro_samples sns_lib_utils_get_gyro_data
  set_bias sns_set_utils_set_bias sns_lib_utils)
set(OSTREL_EXPORTS_gyro_motion
  get_integrated_gyro_data get_quaternion_rotation set_alpha
  get_gyro_stdev get_last_pan pan_filter_reset_after_breach)
set(OSTREL_FAMILIES dis eis gyro_service gyro_motion)

set(OSTREL_EXPORTS "")
foreach(f ${OSTREL_FAMILIES})
  list(APPEND OSTREL_EXPORTS ${OSTREL_EXPORTS_${f}})
endforeach()

function(ostrel_write_version_script path)
  # An anonymous version node: plain names, no version tags on the symbols.
  set(body "{\n  global:\n")
  foreach(sym ${OSTREL_EXPORTS})
    string(APPEND body "    ${sym};\n")
  endforeach()
  string(APPEND body "  local:\n    *;\n};\n")
  file(WRITE ${path}.tmp "${body}")
  configure_file(${path}.tmp ${path} COPYONLY)
endfunction()
