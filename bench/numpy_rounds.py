"""What the scripts that set the tensor library beside numpy share: numpy's
softmax, the timing of one numpy call (as a benchmark line in ns) and the
reading of the rounds of a comparison (numpy's lines beside our benchmark's
JSON)."""

import json
import statistics
import time
import timeit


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
