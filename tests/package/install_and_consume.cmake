# cmake -P script: installs the build at ZK_BUILD_DIR into a prefix under
# ZK_WORK_DIR, checks that only the shared library, the public headers and
# the package files went there, then configures, builds and runs the
# consumer project against that prefix.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${ZK_WORK_DIR}/prefix")
set(build "${ZK_WORK_DIR}/consumer")
file(REMOVE_RECURSE "${ZK_WORK_DIR}")

run("Installing" "${CMAKE_COMMAND}" --install "${ZK_BUILD_DIR}" --prefix "${prefix}")

set(lib "${ZK_LIBDIR}")
set(incdir "${ZK_INCLUDEDIR}")
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
foreach(f IN LISTS installed)
  if(NOT (f STREQUAL "${lib}/zkruntime.so" OR f MATCHES "^${incdir}/quenlark/[a-z_0-9]+\\.h$"
          OR f MATCHES "^${lib}/cmake/zkruntime/zkruntime[A-Za-z-]*\\.cmake$"))
    message(FATAL_ERROR "Installed beside the package: ${f}")
  endif()
endforeach()
foreach(f "${lib}/zkruntime.so" "${incdir}/quenlark/version.h" "${lib}/cmake/zkruntime/zkruntimeConfig.cmake"
          "${lib}/cmake/zkruntime/zkruntimeConfigVersion.cmake")
  if(NOT f IN_LIST installed)
    message(FATAL_ERROR "Not installed: ${f}")
  endif()
endforeach()

run("Configuring the consumer" "${CMAKE_COMMAND}" -S "${ZK_CONSUMER_DIR}" -B "${build}" -G "${ZK_GENERATOR}"
  "-DCMAKE_MAKE_PROGRAM=${ZK_MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${ZK_CXX_COMPILER}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DZK_EXPECTED_VERSION=${ZK_VERSION}")
# The package found must be the one just installed, not one elsewhere.
file(STRINGS "${build}/CMakeCache.txt" found_dir REGEX "^zkruntime_DIR:")
if(NOT found_dir STREQUAL "zkruntime_DIR:PATH=${prefix}/${lib}/cmake/zkruntime")
  message(FATAL_ERROR "The consumer found another package: ${found_dir}")
endif()
run("Building the consumer" "${CMAKE_COMMAND}" --build "${build}")

run("Running the consumer" "${build}/zk_consumer")
set(expected "v${ZK_VERSION} Model_NotLaunched 1\n")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "The consumer printed\n${run_output}instead of\n${expected}")
endif()
