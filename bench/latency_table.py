#!/usr/bin/python3
"""The latency tables of bench/README.md from bench/latency_matrix.sh's JSON.

    bench/latency_table.py OUT_DIR label [label...]

Per CPU count and load, for each label (a build): the synchronous
inference's host overhead (wall-clock minus the card's time) at the 50th
and 99th percentile, the CPU time of the whole process per inference (the
card's emulation included) against the mean host overhead, the same
without the card's time (the host's CPU; it holds waits for a CPU under
load, where it can come out negative), and the scheduler's push to
completion beside a direct run of the same Task. Each figure is the median
over the rounds.
"""
import glob
import json
import os
import re
import statistics
import sys

LOADS = ["idle", "half busy", "all busy"]


def read(path):
    with open(path) as f:
        return {b["name"]: b for b in json.load(f)["benchmarks"]}


def collect(out, label, kind):
    found = {}
    for path in glob.glob(os.path.join(out, f"{label}-{kind}-c*-r*.json")):
        cpus = int(re.search(r"-c(\d+)-r", path).group(1))
        for name, b in read(path).items():
            found.setdefault((cpus, name), []).append(b)
    return found


def med(rows, key):
    values = [r[key] for r in rows if key in r]
    return statistics.median(values) if values else float("nan")


def main(out, labels):
    print("| CPUs | load | build | host p50, us | host p99, us | CPU / inference, us | CPU ÷ host wall "
          "| host CPU ÷ host wall | push → completion p50 / p99, us | direct run p50 / p99, us "
          "| two wake-ups p50, us |")
    print("|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for cpus in (2, 4, 8):
        for load, load_name in enumerate(LOADS):
            for label in labels:
                infer = collect(out, label, "infer")
                sched = collect(out, label, "sched")
                sync = infer.get((cpus, f"BM_SyncInfer/load:{load}/real_time"), [])
                trip = infer.get((cpus, f"BM_ThreadRoundTripBaseline/load:{load}/real_time"), [])
                push = sched.get((cpus, f"BM_PushToCompletion/load:{load}/real_time"), [])
                direct = sched.get((cpus, f"BM_DirectRunTask/load:{load}/real_time"), [])
                if not sync:
                    continue
                host = med(sync, "host_us")
                cpu = med(sync, "cpu_us")
                print(f"| {cpus} | {load_name} | {label} | {med(sync, 'host_p50_us'):.1f} | "
                      f"{med(sync, 'host_p99_us'):.1f} | {cpu:.1f} | {cpu / host:.2f} | "
                      f"{med(sync, 'host_cpu_us') / host:.2f} | "
                      f"{med(push, 'p50_us'):.1f} / {med(push, 'p99_us'):.1f} | "
                      f"{med(direct, 'p50_us'):.1f} / {med(direct, 'p99_us'):.1f} | "
                      f"{med(trip, 'wall_p50_us'):.1f} |")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
