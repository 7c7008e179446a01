# cmake -DZELT_SOURCE_DIR=<repository> -DWORK_DIR=<scratch directory> -P build_identity_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${ZELT_SOURCE_DIR}/cmake/build_identity.cmake)

function(expect_match what value regex)
  if(NOT value MATCHES "${regex}")
    message(SEND_ERROR "${what}: \"${value}\" does not match ${regex}")
  endif()
endfunction()
function(expect_eq what value want)
  if(NOT value STREQUAL want)
    message(SEND_ERROR "${what}: \"${value}\", want \"${want}\"")
  endif()
endfunction()
set(hex40 "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
string(APPEND hex40 "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
string(APPEND hex40 "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
string(APPEND hex40 "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/unpacked")

# The repository: its whole commit when it is a git checkout, else the placeholder.
zelt_build_commit(commit "${ZELT_SOURCE_DIR}" "")
expect_match("commit of the repository" "${commit}" "${hex40}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${ZELT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${ZELT_SOURCE_DIR}
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head MATCHES "${hex40}")
    expect_eq("commit of the checkout" "${commit}" "${head}")
  endif()
endif()

# Outside a checkout (an unpacked source archive), and a folder inside a checkout that is not its
# top: the placeholder, and the build still configures.
zelt_build_commit(commit "${WORK_DIR}/unpacked" "")
expect_eq("commit outside git" "${commit}" "0000000000000000000000000000000000000000")
zelt_build_commit(commit "${ZELT_SOURCE_DIR}/cmake" "")
expect_eq("commit of a folder inside a checkout" "${commit}"
  "0000000000000000000000000000000000000000")

# A packager's commit stands.
zelt_build_commit(commit "${WORK_DIR}/unpacked" "0123456789abcdef0123456789abcdef01234567")
expect_eq("given commit" "${commit}" "0123456789abcdef0123456789abcdef01234567")

# Build time: local time with its numeric offset, or UTC under SOURCE_DATE_EPOCH.
set(time_regex "^[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9][+-][0-9][0-9][0-9][0-9]$")
unset(ENV{SOURCE_DATE_EPOCH})
zelt_build_time(time "")
expect_match("build time" "${time}" "${time_regex}")
set(ENV{TZ} "Asia/Kolkata")
zelt_build_time(time "")
if(EXISTS /usr/share/zoneinfo/Asia/Kolkata)
  expect_match("build time in India" "${time}" "[+]0530$")
endif()
set(ENV{SOURCE_DATE_EPOCH} 86399)
zelt_build_time(time "")
expect_eq("build time under SOURCE_DATE_EPOCH" "${time}" "1970-01-01T23:59:59+0000")
zelt_build_time(time "2024-05-28T10:18:03+0530")
expect_eq("given build time" "${time}" "2024-05-28T10:18:03+0530")

# Malformed settings stop the configuration.
foreach(bad IN ITEMS
    "commit;0123456789abcdef"
    "commit;0123456789ABCDEF0123456789ABCDEF01234567"
    "commit;0123456789abcdef0123456789abcdef0123456g"
    "time;2024-05-28T10:18:03Z"
    "time;2024-05-28T10:18:03+05:30"
    "time;2024-05-28 10:18:03+0530")
  list(GET bad 0 kind)
  list(GET bad 1 value)
  set(script "${WORK_DIR}/bad.cmake")
  if(kind STREQUAL "commit")
    file(WRITE "${script}" "include(${ZELT_SOURCE_DIR}/cmake/build_identity.cmake)\nzelt_build_commit(c \"${WORK_DIR}\" \"${value}\")\n")
  else()
    file(WRITE "${script}" "include(${ZELT_SOURCE_DIR}/cmake/build_identity.cmake)\nzelt_build_time(t \"${value}\")\n")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE rc ERROR_VARIABLE err
    OUTPUT_QUIET)
  if(rc EQUAL 0)
    message(SEND_ERROR "${kind} \"${value}\" was accepted")
  elseif(NOT err MATCHES "must")
    message(SEND_ERROR "${kind} \"${value}\": unclear refusal: ${err}")
  endif()
endforeach()
