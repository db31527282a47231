# Installation of the shared library, its header, the pkg-config file and the CMake package.
include(CMakePackageConfigHelpers)

set(VORLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlix)

install(TARGETS vorlix EXPORT vorlixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vorlixTargets NAMESPACE vorlix:: DESTINATION ${VORLIX_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorlixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlixConfig.cmake INSTALL_DESTINATION ${VORLIX_CMAKE_DIR})
# 0.x releases keep one SONAME (libvorlix.so.0), so any 0.y satisfies a request for 0.x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlixConfig.cmake ${PROJECT_BINARY_DIR}/vorlixConfigVersion.cmake
  DESTINATION ${VORLIX_CMAKE_DIR})

# The .pc file finds its prefix relative to its own location, so that `cmake --install
# --prefix DIR` (which can differ from the configured prefix) yields a working file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VORLIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH VORLIX_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" VORLIX_PC_UP "${VORLIX_PC_UP}")
  set(VORLIX_PC_PREFIX "\${pcfiledir}/${VORLIX_PC_UP}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VORLIX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VORLIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VORLIX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VORLIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlix.pc.in ${PROJECT_BINARY_DIR}/vorlix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual pages (the tool's only with the tool) and the licence.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/vorlix.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
if(VORLIX_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/vorlix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
