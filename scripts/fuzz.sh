#!/usr/bin/env bash
# Builds a libFuzzer target with clang and runs it for a while, seeded with
# inputs made by the library's own writers and with every input that ever
# crashed it (fuzz/regressions). Fails when the fuzzer finds a crash, a leak,
# a timeout or an excessive allocation; the input that did it stays in the
# build folder and its path is printed. Without a target, runs each in turn:
# the model-file reader's, the global-core scenario builder's, the
# hardware-description reader's and the model run's (a file the whole way
# onto an emulated card).
#   scripts/fuzz.sh [seconds [target]]      (default 30)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "fuzz: the run time must be a whole number of seconds above 0, not '$seconds'" >&2
  exit 2
fi

target=${2:-}
if [[ -z $target ]]; then
  rc=0
  for target in kpx_load_fuzz gc_scenario_fuzz hwdep_blob_fuzz model_run_fuzz; do
    bash "$0" "$seconds" "$target" || rc=1
  done
  exit "$rc"
fi

build="$root/build/fuzz"
# Line tables are all a report needs; -O1 in batches builds in a quarter of
# the time -O2 with full debug information takes and runs as fast.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only -DNDEBUG" -DZK_UNITY_BUILD=ON \
  -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF -DZK_BUILD_PYTHON=OFF -DZK_BUILD_FUZZ=ON
cmake --build "$build" --target "$target"

# The corpus grows from run to run; the writer-made seeds in it are written
# afresh by the target each time it starts.
corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
stamp="$artifacts/.started"
touch "$stamp"

# One process, one job. The target's own standard error is closed: malformed
# inputs make the loader complain on nearly every run, and the fuzzer's report
# goes to a descriptor of its own.
options=()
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
  exit 1
fi
echo "fuzz: $target ran ${seconds}s without a finding"
