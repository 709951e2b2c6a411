#!/usr/bin/python3
"""The table of bench/README.md from JSON outputs of reposition_bench.

    reposition_bench --benchmark_repetitions=3 --benchmark_out=run1.json ...
    bench/reposition_table.py run1.json run2.json run3.json

Each figure is the median over the runs of each run's median CPU time (us);
the ratios are the median over the runs of the ratio within one run. The
baseline the target names is quantisation and copy measured apart and
summed ("Q + M apart"); the together form (`BM_QuantizePlusMemcpy`) is
shown beside it.
"""
import json
import statistics
import sys

PARTS = ["BM_Full", "BM_QuantizePlusMemcpy", "BM_QuantizeOnly", "BM_Memcpy", "BM_LayoutOnly"]


def medians(path):
    found = {}
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
                continue
            part, case = b["run_name"].split("/", 1)
            found.setdefault(case, {})[part] = b["cpu_time"]
    return found


def main(paths):
    runs = [medians(p) for p in paths]
    print("| Buffer, direction | Full | Q + M together | Quantize | memcpy | Q + M apart | Layout only "
          "| Full / (Q + M apart) | Full / together |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for case in runs[0]:
        rows = [r[case] for r in runs if case in r and all(p in r[case] for p in PARTS)]
        if not rows:
            continue
        med = {p: statistics.median(r[p] for r in rows) for p in PARTS}
        apart = statistics.median(r["BM_QuantizeOnly"] + r["BM_Memcpy"] for r in rows)
        ratio = statistics.median(r["BM_Full"] / (r["BM_QuantizeOnly"] + r["BM_Memcpy"]) for r in rows)
        together = statistics.median(r["BM_Full"] / r["BM_QuantizePlusMemcpy"] for r in rows)
        name = case.replace("_", ", ")
        print(f"| {name} | {med['BM_Full']:.1f} | {med['BM_QuantizePlusMemcpy']:.1f} | "
              f"{med['BM_QuantizeOnly']:.1f} | {med['BM_Memcpy']:.1f} | {apart:.1f} | "
              f"{med['BM_LayoutOnly']:.1f} | {ratio:.2f} | {together:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1:])
