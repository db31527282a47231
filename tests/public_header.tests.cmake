# The public header must compile as strict C99 on its own, and the shared library must export
# nothing outside its interface (the static one must define all of it).
add_test(NAME public_header_c99
  COMMAND ${CMAKE_C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only
          -I${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/c99_header_check.c)
if(BUILD_SHARED_LIBS)
  add_test(NAME shared_library_exports
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:vorlix>
            -DMAP=${VORLIX_VERSION_SCRIPT} -DEXPECT_ALL=1 -DNODE=VORLIX_${PROJECT_VERSION_MAJOR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
else()
  add_test(NAME static_library_interface
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:vorlix> -DMAP=${VORLIX_VERSION_SCRIPT}
            -DSTATIC=1 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
endif()
