# Installation of the library (shared or static), its header, the pkg-config file, the CMake
# package and the documentation. A shared and a static build may be installed into one prefix:
# they share the header, the .pc file (the same in both) and the package configuration, and
# each brings its own CMake targets file.
include(CMakePackageConfigHelpers)

set(VORLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlix)
if(BUILD_SHARED_LIBS)
  set(VORLIX_KIND shared)
else()
  set(VORLIX_KIND static)
endif()

install(TARGETS vorlix EXPORT vorlixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vorlixTargets NAMESPACE vorlix:: DESTINATION ${VORLIX_CMAKE_DIR}
  FILE vorlix-${VORLIX_KIND}-targets.cmake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorlixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlixConfig.cmake INSTALL_DESTINATION ${VORLIX_CMAKE_DIR})
# 0.x releases keep one SONAME (libvorlix.so.0), so any 0.y satisfies a request for 0.x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlixConfig.cmake ${PROJECT_BINARY_DIR}/vorlixConfigVersion.cmake
  DESTINATION ${VORLIX_CMAKE_DIR})

# What a program linked with the static library needs besides it (pkg-config --static): zlib,
# libm and the C++ runtime.
set(VORLIX_PC_LIBS_PRIVATE "")
set(VORLIX_PC_PRIVATE_LIBS m)
list(APPEND VORLIX_PC_PRIVATE_LIBS ${VORLIX_CXX_RUNTIME})
list(REMOVE_DUPLICATES VORLIX_PC_PRIVATE_LIBS)
foreach(lib ${VORLIX_PC_PRIVATE_LIBS})
  string(APPEND VORLIX_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
string(STRIP "${VORLIX_PC_LIBS_PRIVATE}" VORLIX_PC_LIBS_PRIVATE)

# The .pc file names the prefix the files are installed under, written out: it is made when
# installing, from the prefix of that install (`cmake --install --prefix DIR` can differ from
# the configured one; DESTDIR is not part of it). A path relative to the .pc file's own place
# would hand consumers -I/usr/lib/<triplet>/pkgconfig/../../../include, which pkg-config does
# not recognise as a system directory.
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
set(VORLIX_PC_PREFIX "@VORLIX_PC_PREFIX@")  # filled in at install time
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlix.pc.in ${PROJECT_BINARY_DIR}/vorlix.pc.in @ONLY)
install(CODE "
  set(VORLIX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/vorlix.pc.in\" \"${PROJECT_BINARY_DIR}/vorlix.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/vorlix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual pages (the tool's only with the tool), one page per exported name that brings up
# vorlix(3), the reference, the cookbook, the examples and the licence.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/vorlix.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
if(VORLIX_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/vorlix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
file(STRINGS ${VORLIX_VERSION_SCRIPT} VORLIX_MAP_LINES REGEX "^    png_")
string(REGEX MATCHALL "png_[A-Za-z0-9_]+" VORLIX_EXPORTED_NAMES "${VORLIX_MAP_LINES}")
set(VORLIX_MAN_LINKS "")
foreach(name ${VORLIX_EXPORTED_NAMES})
  set(page ${PROJECT_BINARY_DIR}/man3/${name}.3)
  file(CONFIGURE OUTPUT ${page} CONTENT ".so man3/vorlix.3\n")
  list(APPEND VORLIX_MAN_LINKS ${page})
endforeach()
install(FILES ${VORLIX_MAN_LINKS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/api.md
              ${PROJECT_SOURCE_DIR}/docs/cookbook.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/read_png.c ${PROJECT_SOURCE_DIR}/examples/write_png.c
              ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
