# cmake -DZELT_SOURCE_DIR=<repository> -DWORK_DIR=<scratch directory> -P missing_test_source_test.cmake
#
# Configures a small project that declares tests through zelt_test: a test whose source file is
# missing must stop the configuration with its name, whether or not CI is set; present and
# generated sources pass.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/src")
file(WRITE "${WORK_DIR}/src/present_test.cpp" "int main() { return 0; }\n")

function(configure_project tests out_rc out_log)
  file(WRITE "${WORK_DIR}/src/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(missing_source_check LANGUAGES CXX)
set(ZELT_BUILD_TESTS ON)
enable_testing()
add_library(GTest::gmock INTERFACE IMPORTED)
include(${ZELT_SOURCE_DIR}/cmake/zelt.cmake)
set_source_files_properties(\${CMAKE_CURRENT_BINARY_DIR}/made_test.cpp PROPERTIES GENERATED TRUE)
${tests}
")
  file(REMOVE_RECURSE "${WORK_DIR}/build")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/src" -B "${WORK_DIR}/build" -G Ninja
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_log} "${out}${err}" PARENT_SCOPE)
endfunction()

configure_project("zelt_test(present_test SOURCES present_test.cpp \${CMAKE_CURRENT_BINARY_DIR}/made_test.cpp)" rc log)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "a test with its sources did not configure:\n${log}")
endif()

foreach(ci IN ITEMS "" "1")
  if(ci STREQUAL "")
    unset(ENV{CI})
  else()
    set(ENV{CI} "${ci}")
  endif()
  configure_project("zelt_test(present_test SOURCES present_test.cpp)
zelt_test(unwritten_test SOURCES present_test.cpp unwritten_test.cpp)" rc log)
  if(rc EQUAL 0)
    message(SEND_ERROR "CI=\"${ci}\": a test with a missing source configured:\n${log}")
  elseif(NOT log MATCHES "unwritten_test: missing source unwritten_test.cpp")
    message(SEND_ERROR "CI=\"${ci}\": the refusal does not name the test and the file:\n${log}")
  endif()
endforeach()
