#!/usr/bin/env bash
# Configures the ThreadSanitizer build the test run's TSan stage uses (and
# scripts/stress.sh): clang, optimised test code, clang's thread-safety
# analysis of the runtime in the same compile, no Python module (the
# interpreter's threads are not instrumented). Later arguments override.
#   scripts/configure-tsan.sh BUILD_DIR [extra CMake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
# The tests' own threads do the hammering here: their code is optimised too.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" \
  -DZK_SANITIZE=thread -DZK_BUILD_BENCH=OFF -DZK_BUILD_PYTHON=OFF -DZK_UNITY_BUILD=ON -DZK_OPTIMIZE_TEST_CODE=ON \
  -DZK_WERROR=ON "$@"
