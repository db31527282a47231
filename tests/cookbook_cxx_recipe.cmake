# Script of the cookbook_cxx_recipe test (see cookbook.tests.cmake): the C++ recipe compiled as
# it stands, with a main that reads a file (or its first bytes) through it.
include(${CMAKE_CURRENT_LIST_DIR}/cookbook_block.cmake)
cookbook_block("## Use the library from C++" cpp recipe)

file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/recipe.cpp "${recipe}
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  data.resize(std::min(data.size(), size_t(std::strtoul(argv[2], nullptr, 10))));
  std::FILE *fp = fmemopen(data.data(), data.size(), \"rb\");
  if (fp == nullptr) return 2;
  int status = 0;
  try {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels = read_rgba(fp, width, height);
    std::printf(\"%u x %u, %zu bytes\\n\", unsigned(width), unsigned(height), pixels.size());
  } catch (const std::runtime_error &e) {
    std::printf(\"caught: %s\\n\", e.what());
    status = 1;
  }
  std::fclose(fp);
  return status;
}
")

separate_arguments(flags UNIX_COMMAND "${CXXFLAGS}")
separate_arguments(libs UNIX_COMMAND "${LIBS}")
get_filename_component(libdir ${LIBRARY} DIRECTORY)
execute_process(COMMAND ${CXX} -std=c++17 -D_POSIX_C_SOURCE=200809L -O2 -Wall -Wextra -Werror
                        ${flags} -I${INCLUDE_DIR} ${WORK_DIR}/recipe.cpp ${LIBRARY} ${libs}
                        -Wl,-rpath,${libdir} -o ${WORK_DIR}/recipe
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the recipe does not compile:\n${err}\n${recipe}")
endif()

file(SIZE ${SAMPLE} size)
execute_process(COMMAND ${WORK_DIR}/recipe ${SAMPLE} ${size} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "32 x 32, 4096 bytes\n")
  message(FATAL_ERROR "the recipe on ${SAMPLE}: status ${rc}\n${out}${err}")
endif()
# Cut in the image data, after the rows are allocated: the library's message arrives as the
# exception, nothing is printed, and the destructors free everything (a leak fails the
# sanitizer build). Cut in the signature: the first guarded step fails.
math(EXPR in_data "${size} * 3 / 4")
foreach(cut ${in_data} 4)
  execute_process(COMMAND ${WORK_DIR}/recipe ${SAMPLE} ${cut} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT out MATCHES "^caught: [A-Za-z]" OR NOT err STREQUAL "")
    message(FATAL_ERROR "the recipe on ${cut} bytes of ${SAMPLE}: status ${rc}\n${out}${err}")
  endif()
endforeach()
message(STATUS "the C++ recipe decodes ${SAMPLE} and throws on damage: ${out}")
