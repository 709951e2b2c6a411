# Warnings for our own code, and the sanitizer builds. Debian's headers sit
# in the compiler's system directories, where none of these fire.
set(ZK_WARNING_OPTIONS -Wall -Wextra -Wshadow -Wpedantic -Wcast-qual -Wimplicit-fallthrough)
set(ZK_CXX_WARNING_OPTIONS -Wnon-virtual-dtor -Woverloaded-virtual -Wextra-semi)
# A fallible step reports through a [[nodiscard]] StatusCode or Result; a
# caller that drops one must not compile, in every build and not only in CI's.
list(APPEND ZK_WARNING_OPTIONS -Werror=unused-result)
add_compile_options(${ZK_WARNING_OPTIONS} "$<$<COMPILE_LANGUAGE:CXX>:${ZK_CXX_WARNING_OPTIONS}>")
# GCC first collects its garbage when its heap reaches 128 MB, and again at
# each doubling; a batch of this code grows to one or two gigabytes. Starting
# at 2 GB took 7% off the CPU time of the plain build's compile (an eighth to
# a sixth of the largest test batches') and raised the largest batch's peak
# from 1.8 to 2.2 GB.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=2097152)
endif()

# CI builds with this on, so that a new warning fails the build rather than
# scrolling past.
option(ZK_WERROR "Treat compiler warnings as errors" OFF)
if(ZK_WERROR)
  add_compile_options(-Werror)
endif()

if(ZK_SANITIZE)
  set(_zk_san_flags "")
  foreach(_san IN LISTS ZK_SANITIZE)
    if(NOT _san MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "ZK_SANITIZE: unknown sanitizer '${_san}'")
    endif()
    list(APPEND _zk_san_flags "-fsanitize=${_san}")
  endforeach()
  if("thread" IN_LIST ZK_SANITIZE AND "address" IN_LIST ZK_SANITIZE)
    message(FATAL_ERROR "ZK_SANITIZE: thread cannot be combined with address")
  endif()
  list(APPEND _zk_san_flags -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_zk_san_flags})
  add_link_options(${_zk_san_flags})
endif()

# A test run links some fifty programs of a few hundred megabytes each under
# the sanitizers; LLVM's linker does that several times faster than the
# default one. Empty: the compiler's default.
set(ZK_LINKER "" CACHE STRING "Linker the compiler driver uses (-fuse-ld=...), e.g. lld")
if(ZK_LINKER)
  add_link_options(-fuse-ld=${ZK_LINKER})
endif()
