# One static, position-independent library per component folder outside the
# runtime proper (qcommon, hwdep, kpx, kestrel, emu), from the sources found
# under it.
function(zk_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCE_DIRS;PUBLIC_INCLUDES;PRIVATE_INCLUDES;DEPS" ${ARGN})
  set(_sources "")
  foreach(_dir IN LISTS ARG_SOURCE_DIRS)
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS "${_dir}/*.cpp")
    list(APPEND _sources ${_found})
  endforeach()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDES} PRIVATE ${ARG_PRIVATE_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  zk_precompile_common(${name} SHARED zk_pch_code)
endfunction()

# One layer of the runtime proper (src/<layer>/): an object library of the
# folder's sources that links only the layers and components given as DEPS.
# The layer's headers are reached path-qualified ("device/driver.h") through
# an include root that holds nothing but this one folder, and only targets
# that link the layer get that root: an include that goes up the stack fails
# to compile instead of quietly tying two layers together.
function(zk_add_layer layer)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(_root "${PROJECT_BINARY_DIR}/layers/${layer}")
  file(MAKE_DIRECTORY "${_root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${_root}/${layer}" SYMBOLIC)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(zk_${layer} OBJECT ${_sources})
  target_include_directories(zk_${layer} PUBLIC "$<BUILD_INTERFACE:${_root}>")
  target_link_libraries(zk_${layer} PUBLIC ${ARG_DEPS})
  zk_precompile_common(zk_${layer} SHARED zk_pch_code)
  set_property(GLOBAL APPEND PROPERTY ZK_LAYERS zk_${layer})
endfunction()
