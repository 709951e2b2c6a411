# The abbreviated revision the library is built from. A tree without git
# metadata (an exported tarball) gets the fixed fallback "00000000".
set(ZK_GIT_VERSION "00000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" rev-parse --short=8 HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE _zk_rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _zk_rc ERROR_QUIET)
  if(_zk_rc EQUAL 0 AND _zk_rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_zk_rev}" 0 8 ZK_GIT_VERSION)
  endif()
  # Re-run the configure step when HEAD moves, so the text stays current.
  foreach(_f "${PROJECT_SOURCE_DIR}/.git/HEAD" "${PROJECT_SOURCE_DIR}/.git/logs/HEAD")
    if(EXISTS "${_f}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_f}")
    endif()
  endforeach()
endif()
message(STATUS "zkruntime git version: ${ZK_GIT_VERSION}")
