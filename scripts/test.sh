#!/usr/bin/env bash
# Runs every test: the plain build, whose tests include a program built
# against the installed package; the same tests built with AddressSanitizer
# and UndefinedBehaviorSanitizer; the tests labelled `concurrency` (what
# runs on several threads) built with ThreadSanitizer; clang's thread-safety
# analysis of the runtime; and a short run of each fuzz target. The test and
# analysis builds treat warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$root/scripts/install-deps.sh"

bash "$root/scripts/build.sh" "$root/build/release" -DZK_WERROR=ON
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"

# Line tables only: enough for readable sanitizer reports, cheaper to build.
# The Python module is built here too and its tests run in the interpreter
# with the sanitizer runtime preloaded (tests/python/CMakeLists.txt); leak
# checks are off for the interpreter only, which keeps its modules, types
# and interned objects until exit.
bash "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
  "-DZK_SANITIZE=address;undefined" -DZK_BUILD_BENCH=OFF -DZK_WERROR=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

# The tests' own threads do the hammering here: their code is optimised too.
# Only the programs of the label are built.
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DZK_SANITIZE=thread -DZK_BUILD_BENCH=OFF -DZK_BUILD_PYTHON=OFF -DZK_UNITY_BUILD=ON -DZK_OPTIMIZE_TEST_CODE=ON \
  -DZK_WERROR=ON
cmake --build "$root/build/tsan" --target zk_tests_concurrency
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -L '^concurrency$'

# Clang's thread-safety analysis over the runtime's layers: compiled only,
# neither linked nor run.
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/thread-safety" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" -DZK_UNITY_BUILD=ON \
  -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF -DZK_BUILD_PYTHON=OFF -DZK_WERROR=ON
cmake --build "$root/build/thread-safety" --target zkruntime_core

bash "$root/scripts/fuzz.sh" 30
