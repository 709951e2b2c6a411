"""One small synchronous inference from Python beside the same request made
natively, in one process, on one emulated card, one model and one launch:
what the module adds per call (argument conversion, views, releasing and
taking back the interpreter lock, the status check).

Both sides make the filling form's request, `infer([image], [scores])`,
float32 in and out, the fixture model of the Python tests (2 x 4 x 64 values)
on an emulated tarsa card. The native side is a C++ loop of
`Model::infer(inputs, outputs, 0)` over views of the same arrays, in the
test-only module (`_testing.native.time_infer`). Many short rounds
alternate the two sides, so that both see the same load; printed are each
side's median and fastest round and the median of the rounds' differences.
numpy only holds the arrays here; it runs with the BLAS the other scripts
choose (numpy_rounds.use_openblas), and the first line names it.

    PYTHONPATH=build/release/lib/testing taskset -c 2,3 /usr/bin/python3 bench/python_infer.py [rounds] [calls]
"""
import os
import statistics
import sys
import tempfile
import time

import numpy_rounds

numpy_rounds.use_openblas()

import numpy as np  # noqa: E402  (after the BLAS is chosen)

import zkruntime as zk  # noqa: E402
from zkruntime import _testing  # noqa: E402


def main(rounds=60, calls=300):
    zk.set_log_level(zk.LogLevel.Warn)
    with tempfile.TemporaryDirectory() as folder, _testing.card("tarsa-rb"):
        path = os.path.join(folder, "model.kpx")
        _testing.write_model(path, "tarsa-rb")
        acc = zk.Accelerator()
        model = zk.Model(path)
        model.launch(acc)
        image = np.zeros((1, 2, 4, 64), dtype=np.float32)
        scores = np.zeros((1, 2, 4, 64), dtype=np.float32)
        inputs, outputs = [image], [scores]
        infer = model.infer
        for _ in range(200):  # warm: the pool's buffers, the card's claims
            infer(inputs, outputs)
        _testing.native.time_infer(model, image, scores, 200)

        python_us, native_us = [], []
        for _ in range(rounds):
            start = time.perf_counter()
            for _ in range(calls):
                infer(inputs, outputs)
            python_us.append((time.perf_counter() - start) / calls * 1e6)
            native_us.append(_testing.native.time_infer(model, image, scores, calls) / calls * 1e6)
        model.dispose()
        del model, acc

    extra = [p - n for p, n in zip(python_us, native_us)]
    print(f"cpus {len(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}, {rounds} rounds of {calls} calls, "
          f"numpy {np.__version__}, BLAS {numpy_rounds.blas_library(np)}")
    for side, us in (("python", python_us), ("native", native_us)):
        print(f"{side:7} median {statistics.median(us):8.2f} us per call, fastest round {min(us):8.2f}")
    print(f"extra   median of the rounds' differences {statistics.median(extra):8.2f} us per call, "
          f"fastest rounds {min(python_us) - min(native_us):.2f}")


if __name__ == "__main__":
    main(*[int(a) for a in sys.argv[1:3]])
