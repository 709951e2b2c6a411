#!/usr/bin/env bash
# Runs every test N times, to find the tests that fail now and then: each
# test of the plain build (the Python tests among them) and each test of
# the ThreadSanitizer build's `concurrency` label, every one repeated until
# it fails or has passed N times (`ctest --repeat until-fail:N`). Not part
# of the CI run: a sound tree passes it every time, on as many CPUs as the
# process may use (try `taskset -c 0,1` too).
#   scripts/stress.sh [N [extra CMake arguments...]]   (N defaults to 20)
# The extra arguments go to both builds, for instance
# -DZK_LINKER=lld -DCMAKE_CXX_COMPILER_LAUNCHER=ccache. The builds are
# kept in build/stress and build/stress-tsan; a table of the runs closes
# the output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repeat=${1:-20}
shift || true
jobs=$(nproc)
# Each program runs as a few processes, as in the test run: the same tests,
# far fewer process starts per round.
shards=4

rows=()
failed=0
# run_stage NAME BUILD_DIR [ctest arguments...]: the stage's tests, each up
# to $repeat times; its row goes into the table.
run_stage() {
  local name=$1 build=$2 started=$SECONDS log rc=0 wall tests
  shift 2
  log=$(mktemp)
  echo "== $name: every test up to $repeat times on $jobs CPUs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat "until-fail:$repeat" "$@" 2>&1 | tee "$log" ||
    rc=$?
  wall=$((SECONDS - started))
  tests=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  rm -f "$log"
  rows+=("$(printf '%-8s %4s runs %5s tests %4d:%02d wall %s' "$name" "$repeat" "${tests:-?}" $((wall / 60)) \
    $((wall % 60)) "$([[ $rc == 0 ]] && echo passed || echo FAILED)")")
  [[ $rc == 0 ]] || failed=1
}

echo "== building the plain tests"
bash "$root/scripts/build.sh" "$root/build/stress" "-DZK_TEST_SHARDS=$shards" "$@"
echo "== building the ThreadSanitizer tests"
# Its tests run N times: their own code is optimised too, which pays here.
bash "$root/scripts/configure-tsan.sh" "$root/build/stress-tsan" "-DZK_TEST_SHARDS=$shards" -DZK_OPTIMIZE_TEST_CODE=ON "$@"
cmake --build "$root/build/stress-tsan" --target zk_tests_concurrency

run_stage plain "$root/build/stress"
TSAN_OPTIONS=halt_on_error=1 run_stage tsan "$root/build/stress-tsan" -L '^concurrency$'

echo "== runs ($(nproc) CPUs)"
printf '%s\n' "${rows[@]}"
exit "$failed"
