# Script of the install_consumers test (see install_consumers.tests.cmake).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The library with its SONAME links, the header, the .pc file, the CMake package.
set(lib ${prefix}/${LIBDIR})
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
foreach(link libvorlix.so libvorlix.so.${major})
  if(NOT IS_SYMLINK ${lib}/${link})
    message(FATAL_ERROR "${lib}/${link} is not a symbolic link")
  endif()
endforeach()
foreach(file ${lib}/libvorlix.so.${VERSION} ${prefix}/${INCLUDEDIR}/vorlix.h
             ${lib}/pkgconfig/vorlix.pc ${lib}/cmake/vorlix/vorlixConfig.cmake
             ${lib}/cmake/vorlix/vorlixConfigVersion.cmake ${lib}/cmake/vorlix/vorlixTargets.cmake)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
run(objdump -p ${lib}/libvorlix.so.${VERSION})
if(NOT run_output MATCHES "SONAME +libvorlix\\.so\\.${major}\n")
  message(FATAL_ERROR "unexpected SONAME:\n${run_output}")
endif()
if(HAVE_TOOL)
  # the installed tool finds the installed library on its own (RPATH relative to itself)
  run(${prefix}/${BINDIR}/vorlix --version)
endif()

# The examples read and write images, so they can only link once the library has them.
run(nm -D --defined-only ${lib}/libvorlix.so.${VERSION})
if(NOT run_output MATCHES "png_read_image" OR NOT run_output MATCHES "png_write_image")
  message("SKIPPED: the library does not read and write images yet")
  return()
endif()

set(sanitizer_flags "")
if(CFLAGS)
  separate_arguments(sanitizer_flags UNIX_COMMAND "${CFLAGS}")
endif()

# 1. find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/find_package -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${CFLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CFLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
set(fp_written ${WORK_DIR}/find_package/written.png)
run(${WORK_DIR}/find_package/write_png ${fp_written})
run(${WORK_DIR}/find_package/read_png ${fp_written})
set(fp_read_written "${run_output}")
run(${WORK_DIR}/find_package/read_png ${SAMPLE})
set(fp_read_sample "${run_output}")
if(NOT fp_read_written MATCHES "64 x 48, 4 channels of 8 bits")
  message(FATAL_ERROR "read_png on the written image said: ${fp_read_written}")
endif()

# 2. pkg-config
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is missing")
endif()
set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
run(${PKG_CONFIG} --modversion vorlix)
if(NOT run_output MATCHES "^${VERSION}")
  message(FATAL_ERROR "pkg-config reports version ${run_output}")
endif()
run(${PKG_CONFIG} --cflags --libs vorlix)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkg_config)
foreach(example read_png write_png)
  run(${CC} -std=c99 -Wall -Wextra -Werror ${sanitizer_flags} ${SOURCE_DIR}/examples/${example}.c
      ${pc_flags} -o ${WORK_DIR}/pkg_config/${example})
endforeach()
# pkg-config gives no run path: the programs find the library the way a system would
set(ENV{LD_LIBRARY_PATH} ${lib})
set(pc_written ${WORK_DIR}/pkg_config/written.png)
run(${WORK_DIR}/pkg_config/write_png ${pc_written})
run(${WORK_DIR}/pkg_config/read_png ${pc_written})
string(REPLACE "${pc_written}" "${fp_written}" pc_read_written "${run_output}")
run(${WORK_DIR}/pkg_config/read_png ${SAMPLE})
if(NOT run_output STREQUAL fp_read_sample OR NOT pc_read_written STREQUAL fp_read_written)
  message(FATAL_ERROR "the two builds disagree:\n${fp_read_sample}${run_output}\n"
                      "${fp_read_written}${pc_read_written}")
endif()
message(STATUS "find_package and pkg-config consumers agree: ${run_output}")
