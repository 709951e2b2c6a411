#!/usr/bin/env bash
# Runs every test: the plain build (GCC), whose tests include a program
# built against the installed package; the same tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each
# fuzz target, built in that same folder; the tests labelled `concurrency`
# (what runs on several threads) built with ThreadSanitizer, in the same
# compile as clang's thread-safety analysis of the runtime. Every build
# treats warnings as errors.
# The sanitizer builds use clang, which compiles this code two to three
# times faster than GCC does, and the run then builds with both compilers.
#
# Each stage prints its wall-clock and CPU time (user+sys of everything it
# started) and the size of its build folder, and a table of all of them
# closes the run. With ZK_CI_PRUNE=1 (CI sets it) a stage's build folder is
# removed once its tests have passed, so that the disk holds one stage's
# folder at a time; a developer's own runs keep them, and a failed stage
# always keeps its folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Each test program runs as a few processes rather than one per test
# (tests/CMakeLists.txt, ZK_TEST_SHARDS): the same tests, far fewer starts.
shards=4
# Every stage links with LLVM's linker (ZK_LINKER): a quarter of the ASan/UBSan
# build's time went to the default linker.
linker=lld
bash "$root/scripts/install-deps.sh"

summary=()
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
# Sets cpu_now to the CPU seconds (user+sys) of every child this shell has
# waited for so far. `times` must run in this shell, not in a subshell of a
# pipe or a substitution, whose own children it would count.
read_children_cpu() {
  times >"$cpu_file"
  cpu_now=$(awk 'NR == 2 {
    s = 0
    for (i = 1; i <= NF; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] }
    printf "%.0f", s }' "$cpu_file")
}
stage_begin() {
  stage_name=$1
  stage_wall=$SECONDS
  read_children_cpu
  stage_cpu=$cpu_now
  echo "== stage $stage_name"
}
# Ends the stage whose build folder is $1: reports it, then prunes it
# unless a second argument says a later stage still needs it.
stage_end() {
  local dir=$1 keep=${2:-} wall size
  wall=$((SECONDS - stage_wall))
  read_children_cpu
  size=$(du -sh "$dir" 2>/dev/null | cut -f1)
  summary+=("$(printf '%-14s %4d:%02d wall %6d s CPU %6s on disk' "$stage_name" $((wall / 60)) $((wall % 60)) \
    $((cpu_now - stage_cpu)) "$size")")
  echo "== ${summary[-1]}"
  if [[ ${ZK_CI_PRUNE:-0} == 1 && $keep != keep ]]; then
    rm -rf "$dir"
  fi
}

stage_begin plain
bash "$root/scripts/build.sh" "$root/build/release" -DZK_WERROR=ON "-DZK_TEST_SHARDS=$shards" "-DZK_LINKER=$linker"
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"
stage_end "$root/build/release"

# Line tables only: enough for readable sanitizer reports, cheaper to build.
# The Python module is built here too and its tests run in the interpreter
# with the sanitizer runtime preloaded (tests/python/CMakeLists.txt); leak
# checks are off for the interpreter only, which keeps its modules, types
# and interned objects until exit.
# Only what the tests run is built (zk_tests: no examples, no benchmarks),
# and the fuzz targets: the libraries they steer through carry the fuzzer's
# coverage hooks here, which cost the tests a little time, where a build of
# their own would cost every library's compile again.
stage_begin asan-ubsan
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
  "-DZK_SANITIZE=address;undefined" -DZK_BUILD_BENCH=OFF -DZK_BUILD_FUZZ=ON -DZK_UNITY_BUILD=ON -DZK_WERROR=ON \
  "-DZK_TEST_SHARDS=$shards" "-DZK_LINKER=$linker"
cmake --build "$root/build/asan" --target zk_tests zk_fuzzers
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"
stage_end "$root/build/asan" keep

stage_begin fuzz
ZK_FUZZ_BUILD="$root/build/asan" bash "$root/scripts/fuzz.sh" 30
stage_end "$root/build/asan"

# Only the programs of the label are built, and the whole runtime: clang's
# thread-safety analysis of its lock annotations runs in the same compile
# (scripts/configure-tsan.sh, which scripts/stress.sh shares).
stage_begin tsan
bash "$root/scripts/configure-tsan.sh" "$root/build/tsan" "-DZK_TEST_SHARDS=$shards" "-DZK_LINKER=$linker"
cmake --build "$root/build/tsan" --target zk_tests_concurrency zkruntime_core
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -L '^concurrency$'
stage_end "$root/build/tsan"

echo "== all stages passed"
printf '%s\n' "${summary[@]}"
