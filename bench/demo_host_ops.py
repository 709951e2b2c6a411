#!/usr/bin/python3
"""numpy on the cases of demo_host_ops_bench, one thread.

The demonstration's host layer is a softmax over the channels of an HWC
image; numpy computes it as numpy code writes it, exp(x - max) / sum over
the last axis, in float32, one thread (with Debian's OpenBLAS when it is
installed; the first line names the BLAS numpy loaded, though the softmax
calls none).

Prints one line per case, named as the benchmark names its layer case,
with the median processor time of a call in nanoseconds over several
repetitions (processor time, as Google Benchmark reports it, so that a
loaded machine inflates neither side):

    taskset -c 3 /usr/bin/python3 bench/demo_host_ops.py > numpy1.txt

Given pairs of such an output and a JSON output of the benchmark from the
same round instead (--benchmark_repetitions with aggregates), it prints the
table of bench/README.md: each figure is the median over the rounds, each
ratio the median of the per-round ratios.

    bench/demo_host_ops.py numpy1.txt ours1.json numpy2.txt ours2.json ...
"""
import statistics
import sys

import numpy_rounds

if len(sys.argv) == 1:  # timing numpy, not reading the rounds
    numpy_rounds.use_openblas()

try:
    import numpy as np
except ImportError:  # the table needs no numpy
    np = None

SHAPES = [(2, 4, 64), (32, 32, 64), (112, 112, 32)]


def softmax(x, axis):
    return numpy_rounds.softmax(np, x, axis)


def table(paths):
    rounds = numpy_rounds.read_rounds(paths)
    print("| Case | numpy (µs) | layer (µs) | loop (µs) | layer / numpy |")
    print("|---|---:|---:|---:|---:|")
    for name in rounds[0][0]:
        loop = name.replace("_Layer", "_NaiveLoop")
        rows = [(t[name], o[name], o.get(loop)) for t, o in rounds if name in t and name in o]
        if not rows:
            continue
        numpy_us = statistics.median(r[0] for r in rows) / 1e3
        layer_us = statistics.median(r[1] for r in rows) / 1e3
        loops = [r[2] for r in rows if r[2] is not None]
        loop_us = statistics.median(loops) / 1e3 if loops else float("nan")
        ratio = statistics.median(r[1] / r[0] for r in rows)
        print(f"| {name} | {numpy_us:.2f} | {layer_us:.2f} | {loop_us:.2f} | {ratio:.2f} |")


def main():
    if len(sys.argv) > 1:
        return table(sys.argv[1:])
    print(f"numpy {np.__version__}, BLAS {numpy_rounds.blas_library(np)}")
    rng = np.random.default_rng(7)
    for h, w, c in SHAPES:
        x = rng.uniform(-4.0, 4.0, (1, h, w, c)).astype(np.float32)
        numpy_rounds.time_call(f"BM_SoftmaxChannels_Layer/{h}/{w}/{c}", lambda: softmax(x, 3))


if __name__ == "__main__":
    main()
