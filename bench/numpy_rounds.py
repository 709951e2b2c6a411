"""What the scripts that set the tensor library beside numpy share: the BLAS
numpy runs with, numpy's softmax, the timing of one numpy call (as a
benchmark line in ns) and the reading of the rounds of a comparison
(numpy's lines beside our benchmark's JSON)."""

import glob
import json
import os
import statistics
import sys
import time
import timeit

# Debian's OpenBLAS builds, each in a folder of its own that holds a
# libblas.so.3 for the dynamic loader to find before the one
# update-alternatives chose; the serial one first, as it is one thread.
OPENBLAS_FOLDERS = ("/usr/lib/*/openblas-serial", "/usr/lib/*/openblas-pthread")


def use_openblas():
    """Makes numpy run its products on one thread of Debian's OpenBLAS when
    one is installed, whatever BLAS update-alternatives chose (Debian's
    default is the reference BLAS, which makes every product look slow).

    The loader reads its path once, when the process starts, so the script
    runs itself again with the folder first on LD_LIBRARY_PATH. Call it
    before numpy is imported."""
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    if "numpy" in sys.modules:
        raise RuntimeError("use_openblas() must run before numpy is imported")
    folders = [f for pattern in OPENBLAS_FOLDERS for f in sorted(glob.glob(pattern))
               if os.path.exists(os.path.join(f, "libblas.so.3"))]
    if not folders:
        return
    path = os.environ.get("LD_LIBRARY_PATH", "")
    if path.split(os.pathsep)[0] == folders[0]:
        return  # already run again, or started that way
    os.environ["LD_LIBRARY_PATH"] = os.pathsep.join([folders[0]] + ([path] if path else []))
    os.execv(sys.executable, [sys.executable] + sys.argv)


def blas_library(np):
    """The BLAS libraries the process has loaded, as the files it maps."""
    np.ones((64, 64), np.float32) @ np.ones((64, 64), np.float32)
    found = set()
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            if "blas" in os.path.basename(path):
                found.add(os.path.realpath(path))
    return ", ".join(sorted(found)) or "none found (numpy's own)"


def softmax(np, x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def time_call(name, call):
    """Prints the median process time of one call, as `name <ns> ns`."""
    timer = timeit.Timer(call, timer=time.process_time)
    number, _ = timer.autorange()
    runs = [t / number for t in timer.repeat(repeat=7, number=number)]
    print(f"{name} {statistics.median(runs) * 1e9:.0f} ns")


def read_rounds(paths):
    """Pairs numpy's output and our benchmark's JSON, given alternately:
    one (numpy ns by name, our median CPU ns by run name) per round."""
    rounds = []
    for numpy_path, ours_path in zip(paths[0::2], paths[1::2]):
        ours = {}
        with open(ours_path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
                    ours[b["run_name"]] = b["cpu_time"]
        theirs = {}
        with open(numpy_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "ns":
                    theirs[parts[0]] = float(parts[1])
        rounds.append((theirs, ours))
    return rounds
