#!/usr/bin/env bash
# Configures the ThreadSanitizer build the test run's TSan stage uses (and
# scripts/stress.sh): clang, clang's thread-safety analysis of the runtime
# in the same compile, no Python module (the interpreter's threads are not
# instrumented). Later arguments override.
#   scripts/configure-tsan.sh BUILD_DIR [extra CMake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
# The test programs' own code is compiled without optimisation, as in the
# other stages: on two CPUs, optimising it cost the stage a minute more of
# compiling than it saved of testing (the race checks are the same).
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" \
  -DZK_SANITIZE=thread -DZK_BUILD_BENCH=OFF -DZK_BUILD_PYTHON=OFF -DZK_UNITY_BUILD=ON \
  -DZK_WERROR=ON "$@"
