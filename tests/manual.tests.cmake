# The manual pages' test renders them and compares them with the tool's help and the exports.
if(TARGET manual_test)
  target_compile_definitions(manual_test PRIVATE
    VORLIX_MAN_DIR="${PROJECT_SOURCE_DIR}/docs/man"
    VORLIX_VERSION_SCRIPT="${PROJECT_SOURCE_DIR}/src/vorlix.map")
  if(TARGET vorlix_tool)
    target_compile_definitions(manual_test PRIVATE VORLIX_TOOL_PATH="$<TARGET_FILE:vorlix_tool>")
    add_dependencies(manual_test vorlix_tool)
  endif()
endif()
