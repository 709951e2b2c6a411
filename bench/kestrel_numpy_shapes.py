#!/usr/bin/python3
"""numpy on the shapes of kestrel_numpy_shapes_bench, one thread.

Prints one line per case, named as the benchmark names them, with the
median processor time of a call in nanoseconds over several repetitions
(processor time, as Google Benchmark reports it, so that a loaded machine
inflates neither side):

    taskset -c 3 /usr/bin/python3 bench/kestrel_numpy_shapes.py
"""
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import statistics  # noqa: E402
import time  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402

SHAPES = [(1000, 1000), (64, 4096), (4096, 64)]


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def cases(rows, cols):
    rng = np.random.default_rng(7)
    a = rng.uniform(-4.0, 4.0, (rows, cols)).astype(np.float32)
    row = rng.uniform(-4.0, 4.0, (cols,)).astype(np.float32)
    column = rng.uniform(-4.0, 4.0, (rows, 1)).astype(np.float32)
    return {
        "addRow": lambda: a + row,
        "addColumn": lambda: a + column,
        "sumAxis0": lambda: a.sum(axis=0),
        "sumAxis1": lambda: a.sum(axis=1),
        "softmaxAxis0": lambda: softmax(a, 0),
        "softmaxAxis1": lambda: softmax(a, 1),
    }


def main():
    print(f"numpy {np.__version__}")
    for rows, cols in SHAPES:
        for name, call in cases(rows, cols).items():
            timer = timeit.Timer(call, timer=time.process_time)
            number, _ = timer.autorange()
            runs = [t / number for t in timer.repeat(repeat=7, number=number)]
            print(f"{name}/{rows}/{cols} {statistics.median(runs) * 1e9:.0f} ns")


if __name__ == "__main__":
    main()
