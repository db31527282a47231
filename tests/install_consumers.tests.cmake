# Installs the build into a scratch prefix and into /usr under a DESTDIR, checks what lands
# there, and builds the installed examples against the scratch prefix twice, once through
# find_package(vorlix) and once through pkg-config (--static for the static library), then
# runs them.
find_program(VORLIX_PKG_CONFIG pkg-config)
string(REPLACE ";" " " VORLIX_CONSUMER_FLAGS "${VORLIX_SANITIZER_FLAGS}")
add_test(NAME install_consumers
  COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_consumers
          -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
          -DBINDIR=${CMAKE_INSTALL_BINDIR}
          -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
          -DMANDIR=${CMAKE_INSTALL_MANDIR}
          -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
          -DCC=${CMAKE_C_COMPILER}
          "-DCFLAGS=${VORLIX_CONSUMER_FLAGS}"
          -DGENERATOR=${CMAKE_GENERATOR}
          -DPKG_CONFIG=${VORLIX_PKG_CONFIG}
          -DHAVE_TOOL=$<TARGET_EXISTS:vorlix_tool>
          -DVERSION=${PROJECT_VERSION}
          -DSHARED=$<BOOL:${BUILD_SHARED_LIBS}>
          -DMAP=${VORLIX_VERSION_SCRIPT}
          -DSAMPLE=${CMAKE_CURRENT_SOURCE_DIR}/data/pngsuite/png/basi3p04.png
          -P ${CMAKE_CURRENT_SOURCE_DIR}/install_consumers.cmake)
set_tests_properties(install_consumers PROPERTIES TIMEOUT 600 SKIP_REGULAR_EXPRESSION "SKIPPED:")
