# The public header must compile as strict C99 on its own, and the shared library must export
# nothing outside its interface (the static one must define all of it).
add_test(NAME public_header_c99
  COMMAND ${CMAKE_C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only
          -I${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/c99_header_check.c)
if(BUILD_SHARED_LIBS)
  # The documents that name the libraries the shared object links, except in the sanitizer
  # builds, which link their runtimes too.
  set(VORLIX_LINK_DOCS "")
  if(NOT VORLIX_SANITIZE AND NOT VORLIX_TSAN AND NOT VORLIX_FUZZ)
    set(VORLIX_LINK_DOCS "${PROJECT_SOURCE_DIR}/docs/man/vorlix.3;${PROJECT_SOURCE_DIR}/README.md")
  endif()
  add_test(NAME shared_library_exports
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:vorlix>
            -DMAP=${VORLIX_VERSION_SCRIPT} -DEXPECT_ALL=1 -DNODE=VORLIX_${PROJECT_VERSION_MAJOR}
            "-DDOCS=${VORLIX_LINK_DOCS}" -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
else()
  add_test(NAME static_library_interface
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:vorlix> -DMAP=${VORLIX_VERSION_SCRIPT}
            -DSTATIC=1 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
endif()
