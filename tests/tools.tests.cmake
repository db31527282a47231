# The tool's tests drive the built binary; tell them where it is.
if(TARGET tool_test AND TARGET vorlix_tool)
  target_compile_definitions(tool_test PRIVATE VORLIX_TOOL_PATH="$<TARGET_FILE:vorlix_tool>")
  add_dependencies(tool_test vorlix_tool)
endif()
if(TARGET optimize_test AND TARGET vorlix_tool)
  target_compile_definitions(optimize_test PRIVATE VORLIX_TOOL_PATH="$<TARGET_FILE:vorlix_tool>")
  add_dependencies(optimize_test vorlix_tool)
endif()
