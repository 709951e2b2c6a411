#!/usr/bin/python3
"""The tables of bench/README.md from runs of simd_conversion_bench.

Each argument is the JSON output of one run, for instance

    taskset -c 3 build/release/bench/simd_conversion_bench \\
        --benchmark_repetitions=3 --benchmark_out=run1.json
    bench/conversion_table.py run1.json run2.json run3.json

A figure is the median over the runs of each run's median over its
repetitions (GB/s, 10^9 bytes per second); a ratio is the median over the
runs of the ratio within one run, so that both sides of it come from the
same run. The spread printed under each table is that of the same-traffic
baseline between runs.

With `--before B1.json B2.json ... --` ahead of the runs, the runs of an
earlier build (taken in the same sitting, alternating with the others)
come first, and a table of each level's ratio to the loop of its own width,
before and after, follows the others, with the lowest and highest of that
ratio over the runs of each build: a single run's figure can sit anywhere
in that range.
"""
import json
import statistics
import sys
from collections import defaultdict

COLUMNS = ["memcpy", "rep-movsb", "same-traffic-256", "same-traffic-512", "scalar", "sse2", "avx2", "avx512"]
HEADS = ["memcpy", "rep movsb", "same 256", "same 512", "scalar", "sse2", "avx2", "avx512"]
# (kernel, baseline, heading): each level against the loop of its own
# width, the processor's level against the fastest copy as well.
RATIOS = [("avx2", "same-traffic-256", "Avx2 / same 256"), ("avx512", "same-traffic-512", "Avx512 / same 512"),
          ("avx512", "copy", "Avx512 / copy"), ("avx2", "scalar", "Avx2 / scalar")]
# The channel conversions against the loop that moves their own streams.
STREAM_RATIOS = [("avx2", "plane-streams-256", "Avx2 / streams 256"),
                 ("avx512", "plane-streams-512", "Avx512 / streams 512"),
                 ("plane-streams-256", "same-traffic-256", "streams 256 / same 256"),
                 ("plane-streams-512", "same-traffic-512", "streams 512 / same 512")]
FLOORS = ["avx2-round", "avx2-mode-switch"]
SIZES = ["l1", "cache", "aliased", "aliased-large", "memory"]


def medians(path):
    """{(conversion, size): {variant: GB/s}} of one run."""
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        conversion, size, variant = b["run_name"].rsplit("/", 2)
        runs[(conversion, size, variant)].append(b["bytes_per_second"] / 1e9)
    out = defaultdict(dict)
    for (conversion, size, variant), values in runs.items():
        out[(conversion, size)][variant] = statistics.median(values)
    for entry in out.values():
        copies = [entry[c] for c in ("memcpy", "rep-movsb") if c in entry]
        if copies:
            entry["copy"] = max(copies)
    return out, data.get("context", {})


def fmt(v, ratio=False):
    if v is None:
        return "—"
    return f"{100 * v:.0f} %" if ratio else f"{v:.1f}"


def ratio_median(runs, key, top, bottom):
    values = [r[0][key][top] / r[0][key][bottom] for r in runs if key in r[0] and top in r[0][key]
              and bottom in r[0][key]]
    return statistics.median(values) if values else None


def ratio_range(runs, key, top, bottom):
    values = [r[0][key][top] / r[0][key][bottom] for r in runs if key in r[0] and top in r[0][key]
              and bottom in r[0][key]]
    return f"{100 * min(values):.0f}–{100 * max(values):.0f} %" if values else "—"


def compare(before, after):
    """Each level against its own width, before and after, per size."""
    keys = []
    for key in after[0][0]:
        if key not in keys:
            keys.append(key)
    pairs = [r for r in RATIOS if r[1].startswith("same-traffic")]
    for size in SIZES:
        rows = [k for k in keys if k[1] == size]
        if not rows:
            continue
        tables = [("before and after", lambda runs, key, top, bottom: fmt(ratio_median(runs, key, top, bottom),
                                                                             ratio=True)),
                  ("lowest and highest of each ratio over the runs", ratio_range)]
        for title, cell in tables:
            print(f"\n#### {size}: {title}\n")
            print("| Conversion | " + " | ".join(f"{h} before | {h} after" for _, _, h in pairs) + " |")
            print("|---|" + "---:|" * (2 * len(pairs)))
            for key in rows:
                cells = []
                for top, bottom, _ in pairs:
                    cells += [cell(before, key, top, bottom), cell(after, key, top, bottom)]
                print(f"| {key[0]} | " + " | ".join(cells) + " |")


def main(args):
    before = []
    if args and args[0] == "--before":
        end = args.index("--")
        before = [medians(p) for p in args[1:end]]
        args = args[end + 1:]
    paths = args
    runs = [medians(p) for p in paths]
    context = runs[0][1]
    print(f"<!-- {context.get('host_name', '')}, {context.get('num_cpus', '')} CPUs, "
          f"last-level cache {context.get('last_level_cache_bytes', '?')} bytes, "
          "floor forms " + ", ".join(f"{k[len('avx2_floor_form_'):]} {v}" for k, v in context.items()
                                     if k.startswith("avx2_floor_form_")) + " -->")
    keys = []
    for key in runs[0][0]:
        if key not in keys:
            keys.append(key)
    for size in SIZES:
        rows = [k for k in keys if k[1] == size]
        if not rows:
            continue
        print(f"\n#### {size}\n")
        print("| Conversion | " + " | ".join(HEADS) + " | " + " | ".join(r[2] for r in RATIOS) + " |")
        print("|---|" + "---:|" * (len(COLUMNS) + len(RATIOS)))
        spreads = []
        for key in rows:
            cells = []
            for column in COLUMNS:
                values = [r[0][key].get(column) for r in runs if column in r[0][key]]
                cells.append(fmt(statistics.median(values)) if values else "—")
            ratios = []
            for top, bottom, _ in RATIOS:
                values = [r[0][key][top] / r[0][key][bottom] for r in runs
                          if top in r[0][key] and bottom in r[0][key]]
                if not values:
                    ratios.append("—")
                elif bottom == "scalar":
                    ratios.append(f"{statistics.median(values):.1f}×")
                else:
                    ratios.append(fmt(statistics.median(values), ratio=True))
            same = [r[0][key]["same-traffic-512"] for r in runs if "same-traffic-512" in r[0][key]]
            if same:
                spreads.append(max(same) / min(same) - 1)
            print(f"| {key[0]} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
        if spreads:
            print(f"\nSame-traffic baseline between runs: median spread {100 * statistics.median(spreads):.0f} %, "
                  f"largest {100 * max(spreads):.0f} %.")
        streamed = [k for k in rows if "plane-streams-256" in runs[0][0][k]]
        if streamed:
            print(f"\nChannel conversions against their own streams ({size}): each level against the stream loop "
                  "of its width, and the stream loops against the same-traffic loops:\n")
            print("| Conversion | streams 256 | streams 512 | " + " | ".join(h for _, _, h in STREAM_RATIOS) + " |")
            print("|---|---:|---:|" + "---:|" * len(STREAM_RATIOS))
            for key in streamed:
                cells = []
                for column in ("plane-streams-256", "plane-streams-512"):
                    values = [r[0][key][column] for r in runs if column in r[0][key]]
                    cells.append(fmt(statistics.median(values)) if values else "—")
                for top, bottom, _ in STREAM_RATIOS:
                    cells.append(fmt(ratio_median(runs, key, top, bottom), ratio=True))
                print(f"| {key[0]} | " + " | ".join(cells) + " |")
        floors = [k for k in rows if all(f in runs[0][0][k] for f in FLOORS)]
        if floors:
            print(f"\nFloor forms of the 256-bit quantisation loops ({size}), share of the 256-bit same-traffic loop:\n")
            print("| Conversion | round | mode switch |")
            print("|---|---:|---:|")
            for key in floors:
                cells = []
                for form in FLOORS:
                    values = [r[0][key][form] / r[0][key]["same-traffic-256"] for r in runs]
                    cells.append(fmt(statistics.median(values), ratio=True))
                print(f"| {key[0]} | " + " | ".join(cells) + " |")
    if before:
        compare(before, runs)


if __name__ == "__main__":
    main(sys.argv[1:])
