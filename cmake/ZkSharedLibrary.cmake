# The one shared library: the native interface (namespace quenlark) and the
# Python module's entry point, in one file that both kinds of user load.
# It is named like a Python extension so `import zkruntime` finds it, and
# native programs link it through this target.
add_library(zkruntime SHARED "${CMAKE_SOURCE_DIR}/src/shared_library_anchor.cpp")
set(_zk_parts "")
foreach(_part zkruntime_python zkruntime_core kpx hwdep kestrel qcommon)
  # Components with no sources yet are interface targets with nothing to link.
  if(TARGET ${_part})
    get_target_property(_type ${_part} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      list(APPEND _zk_parts ${_part})
    endif()
  endif()
endforeach()
# Whole archives: the logger's load-time set-up and every exported symbol must
# be in the library even though nothing inside it references them. The parts
# are named a second time as plain targets for their usage requirements; by
# then every member is in, so nothing is pulled twice.
set(_zk_archives "")
foreach(_part IN LISTS _zk_parts)
  list(APPEND _zk_archives "$<TARGET_FILE:${_part}>")
endforeach()
target_link_libraries(zkruntime PRIVATE -Wl,--whole-archive ${_zk_archives} -Wl,--no-whole-archive ${_zk_parts})
target_link_libraries(zkruntime PUBLIC zk_public_headers PRIVATE fmt::fmt spdlog::spdlog Threads::Threads)
target_link_options(zkruntime PRIVATE
  "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/zkruntime.map")
set_target_properties(zkruntime PROPERTIES
  PREFIX ""
  OUTPUT_NAME zkruntime
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib"
  LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/zkruntime.map")
