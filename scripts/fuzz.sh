#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while, seeded
# with inputs made by the library's own writers and with every input that
# ever crashed it (fuzz/regressions). Fails when a fuzzer finds a crash, a
# leak, a timeout or an excessive allocation; the input that did it stays in
# the build folder and its path is printed. Without a target, runs every
# one: the model-file reader's, the global-core scenario builder's, the
# hardware-description reader's and the model run's (a file the whole way
# onto an emulated card), as many at once as the process has CPUs, each on
# one, after one build of them all.
#   scripts/fuzz.sh [seconds [target]]      (default 30)
# With ZK_FUZZ_BUILD set to a build folder configured with -DZK_BUILD_FUZZ=ON
# (the test run's ASan/UBSan folder is), the targets are built there, at
# that folder's settings, instead of in a folder of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "fuzz: the run time must be a whole number of seconds above 0, not '$seconds'" >&2
  exit 2
fi

targets=(kpx_load_fuzz gc_scenario_fuzz hwdep_blob_fuzz model_run_fuzz)
if [[ -n ${2:-} ]]; then
  targets=("$2")
fi

if [[ -n ${ZK_FUZZ_BUILD:-} ]]; then
  build=$ZK_FUZZ_BUILD
  if ! grep -q '^ZK_BUILD_FUZZ:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "fuzz: $build is not a build folder configured with -DZK_BUILD_FUZZ=ON" >&2
    exit 2
  fi
else
  build="$root/build/fuzz"
  # Line tables are all a report needs; -O1 in batches builds in a quarter
  # of the time -O2 with full debug information takes and runs as fast.
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only -DNDEBUG" -DZK_UNITY_BUILD=ON \
    -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF -DZK_BUILD_PYTHON=OFF -DZK_BUILD_FUZZ=ON
fi
# One build of every target: the libraries they share are built once, and
# on every CPU, where building one target before each run left them idle.
cmake --build "$build" --target "${targets[@]}"

# Runs one target; fails when it found something.
run_target() {
  local target=$1 corpus artifacts stamp regressions rc found f
  # The corpus grows from run to run; the writer-made seeds in it are
  # written afresh by the target each time it starts.
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  stamp="$artifacts/.started"
  touch "$stamp"

  # One process, one job. The target's own standard error is closed:
  # malformed inputs make the loader complain on nearly every run, and the
  # fuzzer's report goes to a descriptor of its own.
  local options=()
  if [[ -f $root/fuzz/$target.dict ]]; then
    options+=(-dict="$root/fuzz/$target.dict")
  fi
  # A target whose inputs are kept apart starts from its own folder.
  regressions="$root/fuzz/regressions/${target%_fuzz}"
  [[ -d $regressions ]] || regressions="$root/fuzz/regressions"
  rc=0
  UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$target" "$corpus" "$regressions" "${options[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=5 -close_fd_mask=3 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 || rc=$?

  found=$(find "$artifacts" -maxdepth 1 -type f ! -name .started -newer "$stamp" | sort)
  if ((rc != 0)) || [[ -n $found ]]; then
    echo "fuzz: $target failed (exit status $rc)" >&2
    for f in $found; do
      echo "fuzz: reproducer: $f" >&2
    done
    echo "fuzz: replay one with: $build/fuzz/$target <reproducer>" >&2
    return 1
  fi
  echo "fuzz: $target ran ${seconds}s without a finding"
}

if ((${#targets[@]} == 1)); then
  run_target "${targets[0]}"
  exit
fi
# A fuzzer runs in one process on one CPU: the targets share the CPUs, each
# still fuzzed for the whole time, and each one's report is printed whole
# once it ends.
logs="$build/logs"
mkdir -p "$logs"
slots=$(nproc)
running=0
for target in "${targets[@]}"; do
  if ((running >= slots)); then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$logs/$target.status"
  (
    rc=0
    run_target "$target" >"$logs/$target.log" 2>&1 || rc=$?
    echo "$rc" >"$logs/$target.status"
  ) &
  running=$((running + 1))
done
wait
rc=0
for target in "${targets[@]}"; do
  cat "$logs/$target.log"
  [[ $(cat "$logs/$target.status" 2>/dev/null) == 0 ]] || rc=1
done
exit "$rc"
