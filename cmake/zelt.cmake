# Helpers shared by every folder's CMakeLists.txt.
#
#   zelt_library(NAME SOURCES ... DEPS ...)   a static library; its folder's parent chain
#                                             up to the repository root is the include root,
#                                             so headers are included as "pkg/log/log.h".
#   zelt_test(NAME SOURCES ... DEPS ... [LOCKS port8004 ...] [LABELS ...] [EXCLUDE Suite.* ...]
#             [TSAN_SUPPRESSIONS] [SHARDS n])
#                                             a GoogleTest program registered with CTest; the
#                                             EXCLUDE patterns name cases that only another run
#                                             (a wrapper script, the test's own child) can run;
#                                             TSAN_SUPPRESSIONS gives it tsan.supp under
#                                             ThreadSanitizer; SHARDS registers it as n entries
#                                             (NAME_1of<n> ...) that split its cases between them
#                                             and run side by side.
#   zelt_test_limit(TEST SECONDS)             what a CTest entry may take: its test programs'
#                                             watchdog (tests/support/watchdog.h) reports and
#                                             ends one that runs longer; CTest's own TIMEOUT is
#                                             later by the watchdog's report time. zelt_test
#                                             gives its entries TIMEOUT (default 60).
#   zelt_test_labels(TEST LABELS ... [PROGRAMS target ...] [TSAN_SUPPRESSIONS])
#                                             labels a CTest entry (zelt_test does it for its
#                                             own) and tells its GoogleTest program the labels
#                                             through ZELT_TEST_LABELS: the shared test main fails
#                                             a program that starts threads in an entry that is
#                                             not labelled "concurrency". PROGRAMS are the
#                                             targets the entry runs, which the ThreadSanitizer
#                                             pass must build; TSAN_SUPPRESSIONS gives the entry
#                                             tsan.supp under ThreadSanitizer.
#   zelt_sanitizer_defaults()                 in a sanitizer build, adds the sanitizers' defaults
#                                             (pkg/rt/sanitizer_defaults.cpp) to every program
#                                             defined so far; the top CMakeLists.txt calls it last.

# tests/support/test_main.cpp, the GoogleTest programs' main, relative to this file.
set(ZELT_TEST_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/support/test_main.cpp)

function(zelt_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

function(zelt_test name)
  cmake_parse_arguments(A "TSAN_SUPPRESSIONS" "TIMEOUT;SHARDS" "SOURCES;DEPS;LOCKS;LABELS;EXCLUDE"
    ${ARGN})
  if(NOT ZELT_BUILD_TESTS)
    return()
  endif()
  # A test whose source is missing stops the configuration: leaving it out would report a suite
  # that passes without it. Sources that the build generates are not there yet.
  foreach(src IN LISTS A_SOURCES)
    get_source_file_property(generated "${src}" GENERATED)
    if(generated)
      continue()
    endif()
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${name}: missing source ${src}")
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  if(NOT TARGET zelt_test_main)
    add_library(zelt_test_main STATIC ${ZELT_TEST_MAIN})
    target_include_directories(zelt_test_main PRIVATE ${CMAKE_SOURCE_DIR})
    # dlsym: the main counts the threads the program starts (see test_main.cpp).
    target_link_libraries(zelt_test_main PUBLIC GTest::gmock testwatchdog ${CMAKE_DL_LIBS})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} zelt_test_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 60)
  endif()
  # One CTest entry per test program keeps the run fast; failures still name the case. Cases
  # that cannot run here are left out rather than skipped: CI fails on a skip. A program whose
  # cases take minutes one after another (the end-to-end ones) is split into shards, so that it
  # does not hold up the end of every pass alone.
  set(args --gtest_brief=1)
  if(A_EXCLUDE)
    list(JOIN A_EXCLUDE ":" excluded)
    list(APPEND args "--gtest_filter=-${excluded}")
  endif()
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  set(suppressions "")
  if(A_TSAN_SUPPRESSIONS)
    set(suppressions TSAN_SUPPRESSIONS)
  endif()
  foreach(shard RANGE 1 ${A_SHARDS})
    if(A_SHARDS EQUAL 1)
      set(entry ${name})
    else()
      set(entry ${name}_${shard}of${A_SHARDS})
    endif()
    add_test(NAME ${entry} COMMAND ${name} ${args})
    set_tests_properties(${entry} PROPERTIES
      ENVIRONMENT "ZELT_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZELT_BINARY_DIR=${CMAKE_BINARY_DIR}")
    zelt_test_limit(${entry} ${A_TIMEOUT})
    if(NOT A_SHARDS EQUAL 1)
      math(EXPR index "${shard} - 1")
      set_property(TEST ${entry} APPEND PROPERTY ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${A_SHARDS}" "GTEST_SHARD_INDEX=${index}")
    endif()
    if(A_LOCKS)
      set_tests_properties(${entry} PROPERTIES RESOURCE_LOCK "${A_LOCKS}")
    endif()
    zelt_test_labels(${entry} LABELS ${A_LABELS} PROGRAMS ${name} ${suppressions})
  endforeach()
endfunction()

# The watchdog's report (gdb's stacks of every program of the test, the logs' tails) may take this
# long: kReportBudget in tests/support/watchdog.cpp.
set(ZELT_WATCHDOG_REPORT_SECONDS 60)

function(zelt_test_limit test seconds)
  math(EXPR hard "${seconds} + ${ZELT_WATCHDOG_REPORT_SECONDS}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${hard})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "ZELT_TEST_TIMEOUT=${seconds}")
endfunction()

function(zelt_test_labels test)
  cmake_parse_arguments(A "TSAN_SUPPRESSIONS" "" "LABELS;PROGRAMS" ${ARGN})
  if(A_LABELS)
    set_property(TEST ${test} APPEND PROPERTY LABELS ${A_LABELS})
  endif()
  # Only the entries that need them get the suppressions: each hides races of its own.
  if(A_TSAN_SUPPRESSIONS AND ZELT_SANITIZE MATCHES "thread")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tsan.supp")
  endif()
  # Set even when empty: an entry without the variable is one whose labels nobody checked.
  list(JOIN A_LABELS "," joined)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "ZELT_TEST_LABELS=${joined}")
  # The sanitizer pass builds only what it runs: `cmake --build ... --target concurrency_tests`.
  if("concurrency" IN_LIST A_LABELS AND A_PROGRAMS)
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${A_PROGRAMS})
  endif()
endfunction()

function(zelt_sanitizer_defaults)
  if(NOT ZELT_SANITIZE)
    return()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(rt_exit ${t} ZELT_ENDS_THROUGH_RT_EXIT)
      if(rt_exit)
        target_sources(${t} PRIVATE $<TARGET_OBJECTS:zelt_sanitizer_defaults_rt_exit>)
      else()
        target_sources(${t} PRIVATE $<TARGET_OBJECTS:zelt_sanitizer_defaults>)
      endif()
    endforeach()
  endwhile()
endfunction()
