# The logging and standard headers are in nearly every translation unit and
# cost more to parse than most of our files do to compile; parse them once
# per target.
set(ZK_COMMON_PCH
  <algorithm> <cstdint> <cstring> <functional> <map> <memory> <optional>
  <sstream> <string> <string_view> <vector> <spdlog/spdlog.h>)

# A batched build parses them once per batch anyway, and precompiling them
# per target then costs more than it saves. One header shared by every
# target compiled alike does pay with clang: it is made once per build, and
# loading it costs a fifth of parsing the headers in each of the batches
# (GCC loads its own form about as slowly as it parses, so its batches parse).
# Clang refuses a header made at another optimisation level, with other
# position independence, instruction sets or fuzzer instrumentation, and
# takes one made with other definitions without a word: each kind of
# compile has an owner of its own, made with the options, definitions and
# libraries of the targets that reuse its header (zk_add_shared_pch).
if(ZK_PRECOMPILED_HEADERS AND ZK_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ZK_SHARED_PCH ON)
else()
  set(ZK_SHARED_PCH OFF)
endif()

# zk_add_shared_pch(<owner> [EXECUTABLE_CODE] HEADERS ... [LIBS ...])
# Makes the owner of a shared header: a target of nothing but the header,
# linking LIBS for their definitions. EXECUTABLE_CODE: the header is for the
# code of executables, which is position-independent the way an executable
# is (clang keeps the two apart). Options the reusing targets add of their
# own are added to the owner the same way, after this call.
function(zk_add_shared_pch owner)
  cmake_parse_arguments(ARG "EXECUTABLE_CODE" "" "HEADERS;LIBS" ${ARGN})
  if(NOT ZK_SHARED_PCH)
    return()
  endif()
  set(_source "${CMAKE_CURRENT_BINARY_DIR}/${owner}.cpp")
  file(CONFIGURE OUTPUT "${_source}" CONTENT "// The owner of a shared precompiled header has no code of its own.\n")
  add_library(${owner} OBJECT "${_source}")
  target_link_libraries(${owner} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${owner} PRIVATE ${ARG_HEADERS})
  if(ARG_EXECUTABLE_CODE)
    set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${owner} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
endfunction()

# zk_precompile_common(<target> [SHARED <owner>] [extra headers...])
# Gives the target the common headers precompiled: the owner's shared header
# where the build shares them, else its own (with the extra headers) where
# the build is not batched. A later call replaces an earlier one's owner,
# for a target whose options change after it was made.
function(zk_precompile_common target)
  cmake_parse_arguments(ARG "" "SHARED" "" ${ARGN})
  if(ZK_SHARED_PCH)
    if(ARG_SHARED)
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${ARG_SHARED})
      add_dependencies(${target} ${ARG_SHARED})
    endif()
  elseif(ZK_PRECOMPILED_HEADERS AND NOT ZK_UNITY_BUILD)
    target_precompile_headers(${target} PRIVATE ${ZK_COMMON_PCH} ${ARG_UNPARSED_ARGUMENTS})
  endif()
endfunction()
