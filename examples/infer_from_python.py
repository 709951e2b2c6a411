"""Runs a model on an emulated card from numpy arrays and prints what the card
gave beside what it must give.

There is no NPU card on this machine: the script imports the test-only build
of the module (lib/testing/zkruntime.so of a build folder), whose `_testing`
submodule puts an emulated tarsa card in place of the system's devices and
writes the model with the project's own kpx writer. Everything else is the
module as a program uses it. Run it with Debian's interpreter:

    PYTHONPATH=build/demo/lib/testing /usr/bin/python3 examples/infer_from_python.py
"""
import os
import sys
import tempfile

import numpy as np

import zkruntime as zk

try:
    from zkruntime import _testing
except ImportError:
    sys.exit("this is the shipped module, which has no emulated card: put the folder of the test-only build "
             "(lib/testing) on PYTHONPATH")

# The model: an image of 2 x 4 x 64 values in, as many scores out. The card
# adds one to every NPU value; a user value is half its NPU value on the way
# in (input scale 0.5), and a score a quarter of the NPU value on the way
# out (output scale 0.25).
INPUT_SCALE, OUTPUT_SCALE = 0.5, 0.25


def expected(image):
    return (image / INPUT_SCALE + 1) * OUTPUT_SCALE


def show(title, got, want):
    got, want = np.asarray(got).reshape(-1), np.asarray(want).reshape(-1)
    print(f"{title}: {'matches' if np.array_equal(got, want) else 'DIFFERS'}")
    print("  first values  ", " ".join(f"{v:6.2f}" for v in got[:8]))
    print("  expected      ", " ".join(f"{v:6.2f}" for v in want[:8]))
    return np.array_equal(got, want)


def main():
    zk.set_log_level(zk.LogLevel.Warn)
    with tempfile.TemporaryDirectory() as folder, _testing.card("tarsa-rb"):
        path = os.path.join(folder, "model.kpx")
        _testing.write_model(path, "tarsa-rb")

        acc = zk.Accelerator()
        config = zk.ModelConfig()
        config.set_async_pipeline_enabled(True)
        model = zk.Model(path, config)
        model.launch(acc)
        print(f"device {acc.get_device_name()}, input shape {model.get_model_input_shape()}, "
              f"cores {', '.join(f'{c.cluster.name}/{c.core.name}' for c in model.target_cores)}")

        image = (np.arange(2 * 4 * 64, dtype=np.float32).reshape(1, 2, 4, 64) % 41 - 20) * INPUT_SCALE
        ok = show("infer (returned)", model.infer([image])[0], expected(image))

        scores = np.zeros((1, 2, 4, 64), dtype=np.float32)
        model.infer([image], [scores])
        ok &= show("infer (into an array)", scores, expected(image))

        future = model.infer_async([image.astype(np.float64)])  # converted to float32
        ok &= show("infer_async", future.get()[0], expected(image))

        model.dispose()
        del model, acc
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
