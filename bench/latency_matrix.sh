#!/usr/bin/env bash
# Runs the synchronous-inference and scheduler latency benchmarks on 2, 4
# and 8 CPUs (taskset), each with the machine idle, half and all of those
# CPUs kept busy (the benchmarks' own `load` argument), and writes one JSON
# file per CPU set and round; bench/latency_table.py makes the tables.
#   bench/latency_matrix.sh BUILD_DIR OUT_DIR [rounds] [label]
set -euo pipefail
build=$1
out=$2
rounds=${3:-3}
label=${4:-run}
mkdir -p "$out"
declare -A sets=([2]=6-7 [4]=4-7 [8]=0-7)
for round in $(seq 1 "$rounds"); do
  for cpus in 2 4 8; do
    uptime >"$out/$label-c$cpus-r$round.uptime"
    taskset -c "${sets[$cpus]}" "$build/bench/model_infer_bench" \
      --benchmark_filter='BM_SyncInfer/|BM_ThreadRoundTripBaseline' --benchmark_min_time=0.3 \
      --benchmark_out="$out/$label-infer-c$cpus-r$round.json" >/dev/null
    taskset -c "${sets[$cpus]}" "$build/bench/npu_task_scheduler_bench" \
      --benchmark_filter='BM_DirectRunTask|BM_PushToCompletion' --benchmark_min_time=0.3 \
      --benchmark_out="$out/$label-sched-c$cpus-r$round.json" >/dev/null
  done
done
