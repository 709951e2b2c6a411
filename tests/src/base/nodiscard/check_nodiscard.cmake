# Compiles each file of the folder with the project's compiler, flags and
# include paths (from SETTINGS, written at configure time): uses_both.cpp
# must compile, and every ignores_*.cpp must be refused for the value it
# drops, not for anything else.
include(${SETTINGS})

file(GLOB _refused "${CMAKE_CURRENT_LIST_DIR}/ignores_*.cpp")
list(LENGTH _refused _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "no ignores_*.cpp file found in ${CMAKE_CURRENT_LIST_DIR}")
endif()

function(zk_compile source result output)
  set(_args ${ZK_CHECK_FLAGS})
  foreach(_dir IN LISTS ZK_CHECK_INCLUDES)
    list(APPEND _args "-I${_dir}")
  endforeach()
  execute_process(COMMAND ${ZK_CHECK_COMPILER} ${_args} -fsyntax-only "${source}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(${result} ${_rc} PARENT_SCOPE)
  set(${output} "${_out}" PARENT_SCOPE)
endfunction()

zk_compile("${CMAKE_CURRENT_LIST_DIR}/uses_both.cpp" _rc _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "uses_both.cpp should compile but did not:\n${_out}")
endif()
message(STATUS "uses_both.cpp compiles")

foreach(_source IN LISTS _refused)
  get_filename_component(_name "${_source}" NAME)
  zk_compile("${_source}" _rc _out)
  if(_rc EQUAL 0)
    message(FATAL_ERROR "${_name} compiled, but it drops a [[nodiscard]] value:\n${_out}")
  endif()
  if(NOT _out MATCHES "unused-result")
    message(FATAL_ERROR "${_name} failed to compile for another reason than the dropped value:\n${_out}")
  endif()
  message(STATUS "${_name} is refused")
endforeach()
