#!/usr/bin/python3
"""The table of bench/README.md from JSON outputs of reposition_bench.

    reposition_bench --benchmark_repetitions=3 --benchmark_out=run1.json ...
    bench/reposition_table.py run1.json run2.json run3.json
    bench/reposition_table.py after1.json after2.json --before before1.json before2.json

Each figure is the median over the runs of each run's median CPU time (us);
the ratios are the median over the runs of the ratio within one run. The
baseline the target names is quantisation and copy measured apart and
summed ("Q + M apart"); the together form (`BM_QuantizePlusMemcpy`) is
shown beside it. With --before, the full conversion of another build
(runs of the same sitting) and its ratio follow as two more columns.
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


def table(runs):
    """Per case: the medians of the parts and the two ratios."""
    rows = {}
    for case in runs[0]:
        found = [r[case] for r in runs if case in r and all(p in r[case] for p in PARTS)]
        if not found:
            continue
        med = {p: statistics.median(r[p] for r in found) for p in PARTS}
        med["apart"] = statistics.median(r["BM_QuantizeOnly"] + r["BM_Memcpy"] for r in found)
        med["ratio"] = statistics.median(r["BM_Full"] / (r["BM_QuantizeOnly"] + r["BM_Memcpy"]) for r in found)
        med["together"] = statistics.median(r["BM_Full"] / r["BM_QuantizePlusMemcpy"] for r in found)
        rows[case] = med
    return rows


def main(args):
    before_at = args.index("--before") if "--before" in args else len(args)
    after = table([medians(p) for p in args[:before_at]])
    before = table([medians(p) for p in args[before_at + 1:]]) if before_at < len(args) else {}
    extra = " | before: Full | before: Full / (Q + M apart)" if before else ""
    print("| Buffer, direction | Full | Q + M together | Quantize | memcpy | Q + M apart | Layout only "
          "| Full / (Q + M apart) | Full / together" + extra + " |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:" + ("|---:|---:" if before else "") + "|")
    for case, med in after.items():
        name = case.replace("_", ", ")
        line = (f"| {name} | {med['BM_Full']:.1f} | {med['BM_QuantizePlusMemcpy']:.1f} | "
                f"{med['BM_QuantizeOnly']:.1f} | {med['BM_Memcpy']:.1f} | {med['apart']:.1f} | "
                f"{med['BM_LayoutOnly']:.1f} | {med['ratio']:.2f} | {med['together']:.2f}")
        if before:
            old = before.get(case)
            line += f" | {old['BM_Full']:.1f} | {old['ratio']:.2f}" if old else " | | "
        print(line + " |")


if __name__ == "__main__":
    main(sys.argv[1:])
