#!/usr/bin/env python3
"""Runs the creation rows of hand_over_check_bench, each in a process of its
own (a row's peak memory is its process's), and prints them as a table.

    bench/create_table.py [--bench PATH] [--cpu N] [--filter REGEX]

REGEX picks rows by their names without the `create/` prefix (default:
every row but the one-room ones). Each row is pinned to CPU N (default 3).
"""

import argparse
import json
import re
import os
import subprocess
import sys
import tempfile


def rows(bench, pattern):
    listed = subprocess.run([bench, "--benchmark_list_tests"], check=True, capture_output=True, text=True).stdout
    for line in listed.splitlines():
        if not line.startswith("create/"):
            continue
        name = line[len("create/"):].removesuffix("/iterations:1/manual_time")
        if re.search(pattern, name):
            yield line, name


def run(bench, cpu, full):
    # The runtime logs on standard output: the figures go to a file.
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "row.json")
        command = ["taskset", "-c", str(cpu), bench, "--benchmark_filter=^" + full.replace("+", "\\+") + "$",
                   "--benchmark_out=" + out, "--benchmark_out_format=json"]
        subprocess.run(command, check=True, capture_output=True)
        with open(out) as figures:
            return json.load(figures)["benchmarks"][0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/release/bench/hand_over_check_bench")
    parser.add_argument("--cpu", type=int, default=3)
    parser.add_argument("--filter", default="^(?!one-room/)")
    args = parser.parse_args()
    print("| Row | creation | peak | verdict |")
    print("|---|---|---|---|")
    for full, name in rows(args.bench, args.filter):
        row = run(args.bench, args.cpu, full)
        seconds = row["create_s"]
        time = f"{seconds * 1e3:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"
        verdict = "created" if row["created"] == 1 else row.get("label", "refused")
        print(f"| `{name}` | {time} | {row['peak_rss_mb']:.0f} MiB | {verdict} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
