# The public header must compile as strict C99 on its own, and the shared library must export
# nothing outside its interface.
add_test(NAME public_header_c99
  COMMAND ${CMAKE_C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only
          -I${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/c99_header_check.c)
add_test(NAME shared_library_exports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:vorlix>
          -DMAP=${PROJECT_SOURCE_DIR}/src/vorlix.map -DEXPECT_ALL=1
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
