# The full version: the project's VERSION (raised on release) plus the commits
# since the commit that last changed that line, as git describe counts. Two
# builds with a commit between get two versions, the later one the greater for
# dpkg. Outside a git checkout the count is 0.
# In the project: include() it after project(); sets PG_FULL_VERSION.
# Alone: cmake -DPG_SOURCE_DIR=DIR -P cmake/version.cmake prints it.
if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS ${PG_SOURCE_DIR}/CMakeLists.txt pg_project_line REGEX "^project\\(pass-gateway VERSION")
  string(REGEX REPLACE ".*VERSION ([0-9.]+).*" "\\1" pg_base_version "${pg_project_line}")
else()
  set(PG_SOURCE_DIR ${CMAKE_SOURCE_DIR})
  set(pg_base_version ${PROJECT_VERSION})
endif()

set(pg_commits 0)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%H -G "^project\\(pass-gateway VERSION" -- CMakeLists.txt
    WORKING_DIRECTORY ${PG_SOURCE_DIR} OUTPUT_VARIABLE pg_version_commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE pg_git_result ERROR_QUIET)
  if(pg_git_result EQUAL 0 AND pg_version_commit)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count ${pg_version_commit}..HEAD
      WORKING_DIRECTORY ${PG_SOURCE_DIR} OUTPUT_VARIABLE pg_commits OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A commit or a checkout configures again, so the number follows HEAD.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path logs/HEAD
      WORKING_DIRECTORY ${PG_SOURCE_DIR} OUTPUT_VARIABLE pg_head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT CMAKE_SCRIPT_MODE_FILE AND pg_head_log AND EXISTS ${pg_head_log})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pg_head_log})
    endif()
  endif()
endif()
set(PG_FULL_VERSION ${pg_base_version}.${pg_commits})
if(CMAKE_SCRIPT_MODE_FILE)
  message("${PG_FULL_VERSION}")
endif()
