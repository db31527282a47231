# The cookbook's first recipe (decode anything to 8-bit RGBA) compiled as it stands and run on
# a sound file and on a truncated one, whose error branch must free what the recipe allocated.
string(REPLACE ";" " " VORLIX_SNIPPET_FLAGS "${VORLIX_SANITIZER_FLAGS}")
# A static library comes with what the .pc file tells static consumers to link.
set(VORLIX_SNIPPET_LIBS "")
if(NOT BUILD_SHARED_LIBS)
  set(VORLIX_SNIPPET_LIBS "-lz ${VORLIX_PC_LIBS_PRIVATE}")
endif()
add_test(NAME cookbook_rgba_recipe
  COMMAND ${CMAKE_COMMAND}
          -DCOOKBOOK=${PROJECT_SOURCE_DIR}/docs/cookbook.md
          -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include
          -DLIBRARY=$<TARGET_FILE:vorlix>
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/cookbook
          -DCC=${CMAKE_C_COMPILER}
          "-DCFLAGS=${VORLIX_SNIPPET_FLAGS}"
          "-DLIBS=${VORLIX_SNIPPET_LIBS}"
          -DSAMPLE=${CMAKE_CURRENT_SOURCE_DIR}/data/pngsuite/png/basi3p08.png
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cookbook_recipe.cmake)

# The C++ recipe: errors turned into exceptions after the jump, the context freed by a
# destructor.
add_test(NAME cookbook_cxx_recipe
  COMMAND ${CMAKE_COMMAND}
          -DCOOKBOOK=${PROJECT_SOURCE_DIR}/docs/cookbook.md
          -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include
          -DLIBRARY=$<TARGET_FILE:vorlix>
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/cookbook_cxx
          -DCXX=${CMAKE_CXX_COMPILER}
          "-DCXXFLAGS=${VORLIX_SNIPPET_FLAGS}"
          "-DLIBS=${VORLIX_SNIPPET_LIBS}"
          -DSAMPLE=${CMAKE_CURRENT_SOURCE_DIR}/data/pngsuite/png/basi3p08.png
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cookbook_cxx_recipe.cmake)
