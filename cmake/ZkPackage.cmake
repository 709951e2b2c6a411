# `cmake --install` puts the shared library, the public headers and a CMake
# package in the prefix; a program then takes the library with
#   find_package(zkruntime 1.5 REQUIRED)
#   target_link_libraries(app PRIVATE zkruntime::zkruntime)
# Only the shared library is installed: everything else it is made of is
# inside it, and nothing of the tests, the emulated card or the tools is.
include(CMakePackageConfigHelpers)

set(ZK_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zkruntime")

install(TARGETS zkruntime EXPORT zkruntimeTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/quenlark" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT zkruntimeTargets NAMESPACE zkruntime:: DESTINATION "${ZK_PACKAGE_DIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/zkruntimeConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/zkruntimeConfig.cmake"
  INSTALL_DESTINATION "${ZK_PACKAGE_DIR}")
# A program is built against the headers it finds: any release of the major
# version it asks for, from the one it names on, will do.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/zkruntimeConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/zkruntimeConfig.cmake"
  "${PROJECT_BINARY_DIR}/package/zkruntimeConfigVersion.cmake"
  DESTINATION "${ZK_PACKAGE_DIR}")
