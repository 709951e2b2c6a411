# The one shared library: the native interface (namespace quenlark) and the
# Python module's entry point, in one file that both kinds of user load.
# It is named like a Python extension so `import zkruntime` finds it, and
# native programs link it through this target (zkruntime::zkruntime, the name
# the installed package gives it, works in this tree too).
add_library(zkruntime SHARED "${PROJECT_SOURCE_DIR}/src/shared_library_anchor.cpp")
add_library(zkruntime::zkruntime ALIAS zkruntime)
# Whole archives: the logger's load-time set-up and every exported symbol must
# be in the library even though nothing inside it references them. The
# components beneath the runtime (kpx, hwdep, kestrel, qcommon) export
# nothing and come in as ordinary archives, for what the runtime uses.
set(_zk_whole zkruntime_core)
if(TARGET zkruntime_python)
  list(PREPEND _zk_whole zkruntime_python)
endif()
list(JOIN _zk_whole "," _zk_whole)
target_link_libraries(zkruntime PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_zk_whole}>")
target_link_libraries(zkruntime PUBLIC "$<BUILD_INTERFACE:zk_public_headers>"
  PRIVATE fmt::fmt spdlog::spdlog Threads::Threads)
target_include_directories(zkruntime INTERFACE "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
# The version script exports the quenlark namespace; what the components
# compile into it (kestrel's functions cloned per instruction set, whose
# resolvers GCC makes visible whatever the default) stays inside all the same.
target_link_options(zkruntime PRIVATE
  "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/zkruntime.map"
  "-Wl,--exclude-libs,libkestrel.a:libkpx.a:libhwdep.a:libqcommon.a")
set_target_properties(zkruntime PROPERTIES
  PREFIX ""
  OUTPUT_NAME zkruntime
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib"
  LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/zkruntime.map")
