#!/usr/bin/python3
"""numpy on the shapes of kestrel_numpy_shapes_bench, one thread.

numpy's matrix product goes through the BLAS it is linked with: on Debian
the reference BLAS unless an optimised one is chosen by update-alternatives.
When Debian's OpenBLAS is installed (libopenblas0-serial, or
libopenblas0-pthread), the script runs numpy with it, one thread, whatever
update-alternatives chose. The first line of the output names the BLAS
the process loaded.

Prints one line per case, named as the benchmark names them, with the
median processor time of a call in nanoseconds over several repetitions
(processor time, as Google Benchmark reports it, so that a loaded machine
inflates neither side):

    taskset -c 3 /usr/bin/python3 bench/kestrel_numpy_shapes.py > numpy1.txt

Given pairs of such an output and a JSON output of the benchmark from the
same round instead, it prints the table of bench/README.md: each ratio is
the median over the rounds of the benchmark's median processor time over
numpy's, within one round.

    bench/kestrel_numpy_shapes.py numpy1.txt kestrel1.json numpy2.txt ...
"""
import statistics
import sys

import numpy_rounds

if len(sys.argv) == 1:  # timing numpy, not reading the rounds
    numpy_rounds.use_openblas()

try:
    import numpy as np  # noqa: E402
except ImportError:  # the table needs no numpy
    np = None

SHAPES = [(1000, 1000), (64, 4096), (4096, 64)]
MATMULS = [(256, 256, 256), (1000, 1000, 1000), (4096, 64, 64), (64, 4096, 64), (1, 1000, 1000)]


def softmax(x, axis):
    return numpy_rounds.softmax(np, x, axis)


def cases(rows, cols):
    rng = np.random.default_rng(7)
    a = rng.uniform(-4.0, 4.0, (rows, cols)).astype(np.float32)
    row = rng.uniform(-4.0, 4.0, (cols,)).astype(np.float32)
    column = rng.uniform(-4.0, 4.0, (rows, 1)).astype(np.float32)
    rows_index = rng.integers(0, rows, rows)
    cols_index = rng.integers(0, cols, cols)
    return {
        "addRow": lambda: a + row,
        "addColumn": lambda: a + column,
        "sumAxis0": lambda: a.sum(axis=0),
        "sumAxis1": lambda: a.sum(axis=1),
        "softmaxAxis0": lambda: softmax(a, 0),
        "softmaxAxis1": lambda: softmax(a, 1),
        "indexSelect0": lambda: np.take(a, rows_index, axis=0),
        "indexSelect1": lambda: np.take(a, cols_index, axis=1),
    }


def matmul_case(m, k, n):
    rng = np.random.default_rng(7)
    a = rng.uniform(-4.0, 4.0, (m, k)).astype(np.float32)
    b = rng.uniform(-4.0, 4.0, (k, n)).astype(np.float32)
    return lambda: a @ b


def table(paths):
    rounds = numpy_rounds.read_rounds(paths)
    print("| Case | numpy (µs) | kestrel (µs) | kestrel / numpy |")
    print("|---|---:|---:|---:|")
    for name in rounds[0][0]:
        pairs = [(t[name], o[name]) for t, o in rounds if name in t and name in o]
        if not pairs:
            continue
        numpy_us = statistics.median(p[0] for p in pairs) / 1e3
        ours_us = statistics.median(p[1] for p in pairs) / 1e3
        ratio = statistics.median(p[1] / p[0] for p in pairs)
        print(f"| {name} | {numpy_us:.0f} | {ours_us:.0f} | {ratio:.2f} |")


def main():
    if len(sys.argv) > 1:
        return table(sys.argv[1:])
    print(f"numpy {np.__version__}, BLAS {numpy_rounds.blas_library(np)}")
    named = [(f"{name}/{rows}/{cols}", call) for rows, cols in SHAPES for name, call in cases(rows, cols).items()]
    named += [(f"matmul/{m}/{k}/{n}", matmul_case(m, k, n)) for m, k, n in MATMULS]
    for name, call in named:
        numpy_rounds.time_call(name, call)


if __name__ == "__main__":
    main()
