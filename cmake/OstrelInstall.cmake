# cmake --install: headers, the shared object, the caller library, a CMake
# package (find_package(ostrel_image_stab) -> ostrel::image_stab and
# ostrel::pipeline) and a pkg-config file for each library (ostrel_image_stab,
# ostrel_pipeline; the second requires the first).
include(CMakePackageConfigHelpers)

install(FILES
  include/ostrel/ostrel_export.h include/ostrel/dis.h include/ostrel/eis.h
  include/ostrel/gyro_service.h include/ostrel/gyro_motion.h
  include/ostrel/ostrel_image_stab.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)

# Run paths of what is installed, so that an installed program starts from
# any prefix without LD_LIBRARY_PATH: executables look for the shared object
# in the prefix's library folder relative to their own ($ORIGIN), and both
# the shared object and the executables look in Debian's liblog folder, which
# the loader does not search by itself. On Android the app's loader finds
# both; no run path there.
file(RELATIVE_PATH _ostrel_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
function(ostrel_install_rpath target)
  if(ANDROID)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(rpath "$ORIGIN/${_ostrel_bin_to_lib}" "${OSTREL_LIBLOG_DIR}")
  else()
    set(rpath "$ORIGIN" "${OSTREL_LIBLOG_DIR}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()
ostrel_install_rpath(ostrel_image_stab)

set_target_properties(ostrel_image_stab PROPERTIES EXPORT_NAME image_stab)
install(TARGETS ostrel_image_stab EXPORT ostrel_image_stabTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT ostrel_image_stabTargets NAMESPACE ostrel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel_image_stab)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ostrel_image_stabConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ostrel_image_stabConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel_image_stab)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrel_image_stabConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrel_image_stabConfig.cmake
  ${PROJECT_BINARY_DIR}/ostrel_image_stabConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel_image_stab)

# The .pc files find their prefix from their own location (relocatable prefix).
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc ostrel_image_stab ostrel_pipeline)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
