# The source revision and the build time that the agent's start banner and build line carry.
#
#   zelt_build_commit(OUT SOURCE_DIR OVERRIDE)
#       OUT = OVERRIDE when given (it must be 40 lower-case hex digits), else the full commit of
#       SOURCE_DIR's git checkout, else (no git, or SOURCE_DIR is not the top of a checkout, as in
#       an unpacked source archive) 40 zeros, so that such a build still configures.
#   zelt_build_time(OUT OVERRIDE)
#       OUT = OVERRIDE when given (it must read like "2024-05-28T10:18:03+0530"), else now: in UTC
#       ("+0000") when SOURCE_DATE_EPOCH is set, for reproducible builds, else in local time with
#       its offset.
#
# Both are evaluated at configure time. In a configured tree, a new commit or checkout makes the
# next build configure again, so the commit never goes stale.

set(ZELT_COMMIT_PLACEHOLDER "0000000000000000000000000000000000000000")

function(zelt_build_commit out source_dir override)
  if(NOT override STREQUAL "")
    string(LENGTH "${override}" len)
    if(NOT len EQUAL 40 OR NOT override MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "ZELT_COMMIT \"${override}\" must be the 40 lower-case hex digits of a commit")
    endif()
    set(${out} "${override}" PARENT_SCOPE)
    return()
  endif()

  set(commit "${ZELT_COMMIT_PLACEHOLDER}")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel --absolute-git-dir HEAD
      WORKING_DIRECTORY ${source_dir} RESULT_VARIABLE rc OUTPUT_VARIABLE lines
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" lines "${lines}")
    list(LENGTH lines count)
    if(rc EQUAL 0 AND count EQUAL 3)
      list(GET lines 0 top)
      list(GET lines 1 git_dir)
      list(GET lines 2 head)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" source_real)
      string(LENGTH "${head}" len)
      # A source tree inside someone else's checkout is not that checkout's commit.
      if(top STREQUAL source_real AND len EQUAL 40 AND head MATCHES "^[0-9a-f]+$")
        set(commit "${head}")
        if(NOT CMAKE_SCRIPT_MODE_FILE)
          # HEAD's reflog changes on every commit, checkout and reset of this worktree.
          if(EXISTS "${git_dir}/logs/HEAD")
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
          elseif(EXISTS "${git_dir}/HEAD")
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/HEAD")
          endif()
        endif()
      endif()
    endif()
  endif()
  set(${out} "${commit}" PARENT_SCOPE)
endfunction()

set(ZELT_BUILD_TIME_REGEX
  "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9][+-][0-9][0-9][0-9][0-9]$")

function(zelt_build_time out override)
  if(NOT override STREQUAL "")
    if(NOT override MATCHES "${ZELT_BUILD_TIME_REGEX}")
      message(FATAL_ERROR "ZELT_BUILD_TIME \"${override}\" must read like \"2024-05-28T10:18:03+0530\"")
    endif()
    set(${out} "${override}" PARENT_SCOPE)
    return()
  endif()
  # string(TIMESTAMP) honours SOURCE_DATE_EPOCH but knows no offset; local time comes from date(1).
  string(TIMESTAMP time "%Y-%m-%dT%H:%M:%S+0000" UTC)
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND date "+%Y-%m-%dT%H:%M:%S%z" RESULT_VARIABLE rc OUTPUT_VARIABLE local
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND local MATCHES "${ZELT_BUILD_TIME_REGEX}")
      set(time "${local}")
    endif()
  endif()
  set(${out} "${time}" PARENT_SCOPE)
endfunction()
