# The dithering tests drive the built tool, and compare its results on the benchmark images with
# a reference quantiser run by the Python that Debian's python3-pil belongs to.
set(VORLIX_REFERENCE_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Python with Pillow, for the dithering test's reference figures")
if(TARGET dither_test AND TARGET vorlix_tool)
  target_compile_definitions(dither_test PRIVATE
    VORLIX_TOOL_PATH="$<TARGET_FILE:vorlix_tool>"
    VORLIX_BENCH_DATA_DIR="${PROJECT_SOURCE_DIR}/bench/data"
    VORLIX_REFERENCE_PYTHON="${VORLIX_REFERENCE_PYTHON}"
    VORLIX_QUANTIZE_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/tools/quantize_reference.py")
  add_dependencies(dither_test vorlix_tool)
endif()
