"""Asynchronous inference and futures from Python on emulated cards."""
import gc
import sys
import threading
import time

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from test_inference import CHW, F, I8, U8, expected_float, image

native = _testing.native
SHAPE_HWC = (2, 4, 64)


def async_config():
    config = zk.ModelConfig()
    config.set_async_pipeline_enabled(True)
    return config


@pytest.fixture
def launched(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path, async_config())
    model.launch(acc)
    yield model
    model.dispose()
    del acc


# method, input dtype given, future class, the native call on the
# overload's own element type, and that type
ASYNC_ROADS = [
    ("infer_async", F, zk.FutureFloat, lambda m, x, chw: native.infer_async_float(m, x, chw), F),
    ("infer_async", I8, zk.FutureInt8, lambda m, x, chw: native.infer_async_int8(m, x, chw), I8),
    ("infer_async", U8, zk.FutureFloat, lambda m, x, chw: native.infer_async_uint8(m, x, chw), U8),
    ("infer_async_chw", F, zk.FutureFloat, lambda m, x, chw: native.infer_async_float(m, x, chw), F),
    ("infer_async_chw", I8, zk.FutureInt8, lambda m, x, chw: native.infer_async_int8(m, x, chw), I8),
    ("infer_async_chw", U8, zk.FutureFloat, lambda m, x, chw: native.infer_async_uint8(m, x, chw), U8),
    ("infer_async_to_float", I8, zk.FutureFloat, lambda m, x, chw: native.infer_async_to_float(m, x, chw), I8),
    ("infer_async_chw_to_float", I8, zk.FutureFloat,
     lambda m, x, chw: native.infer_async_to_float(m, x, chw), I8),
    # Converted: float64 runs the float32 form on a copy, float32 the int8
    # form of the to-float methods.
    ("infer_async", np.float64, zk.FutureFloat, lambda m, x, chw: native.infer_async_float(m, x, chw), F),
    ("infer_async_to_float", F, zk.FutureFloat, lambda m, x, chw: native.infer_async_to_float(m, x, chw), I8),
]


@pytest.mark.parametrize("method, dtype, future_class, reference, own", ASYNC_ROADS,
                         ids=[f"{r[0]}-{np.dtype(r[1]).name}" for r in ASYNC_ROADS])
def test_results_equal_the_native_calls(launched, method, dtype, future_class, reference, own):
    chw = "chw" in method
    shape = (1,) + (CHW if chw else SHAPE_HWC)
    x = image(own, shape, seed=11).astype(dtype)
    future = getattr(launched, method)([x])
    assert type(future) is future_class
    outputs = future.get()
    out_class = zk.NDArrayInt8 if future_class is zk.FutureInt8 else zk.NDArrayFloat
    assert type(outputs) is list and len(outputs) == 1 and type(outputs[0]) is out_class
    want = reference(launched, [x.astype(own)], chw)
    np.testing.assert_array_equal(np.asarray(outputs[0]).reshape(-1), np.asarray(want[0]).reshape(-1))
    if own == F and not chw:
        np.testing.assert_array_equal(np.asarray(outputs[0]).reshape(-1), expected_float(x.astype(F)).reshape(-1))


def test_converted_inputs_live_until_the_future_answers(card, model_path):
    # The float64 list is converted into temporaries that nothing but the
    # future holds; the card is slow, so the pipeline reads them well after
    # the call returned and the caller dropped its own arrays.
    acc = zk.Accelerator()
    model = zk.Model(model_path, async_config())
    model.launch(acc)
    card.set_latency(0.05)
    xs = [image(F, (1,) + SHAPE_HWC, seed=s) for s in range(4)]
    futures = [model.infer_async([x.astype(np.float64).tolist()]) for x in xs]
    gc.collect()
    for x, future in zip(xs, futures):
        np.testing.assert_array_equal(np.asarray(future.get()[0]).reshape(-1), expected_float(x).reshape(-1))
    card.set_latency(0)
    model.dispose()
    del acc


def test_future_states(launched):
    assert zk.FutureFloat().wait_for(10) is False
    assert zk.FutureInt8().wait_for(0) is False
    with pytest.raises(zk.ZkRuntimeError, match="^Future_NotValid occurred"):
        zk.FutureFloat().get()
    future = launched.infer_async([image()])
    assert future.wait_for(5000) is True
    assert future.wait_for(1) is True  # still collectable
    assert len(future.get()) == 1
    assert future.wait_for(1) is False
    with pytest.raises(zk.ZkRuntimeError, match="^Future_NotValid occurred"):
        future.get()
    for bad in ((1.0,), (), (None,)):
        with pytest.raises(TypeError):
            future.wait_for(*bad)
    with pytest.raises(TypeError):
        future.wait_for(ms=1)


def test_failures(card, model_path):
    plain = zk.Model(model_path)
    with pytest.raises(zk.ZkRuntimeError, match="^Model_NotLaunched occurred"):
        plain.infer_async([image()])
    acc = zk.Accelerator()
    plain.launch(acc)
    with pytest.raises(zk.ZkRuntimeError, match="^Model_AsyncPipelineNotAlive occurred"):
        plain.infer_async([image()])
    plain.dispose()  # the model's addresses are fixed: one of it at a time
    model = zk.Model(model_path, async_config())
    model.launch(acc)
    with pytest.raises(zk.ZkRuntimeError, match="^NotImplemented occurred"):
        model.infer_async([image(F, (2,) + SHAPE_HWC)])
    assert len(model.infer_async([image(F, SHAPE_HWC)]).get()) == 1
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        model.infer_async([np.zeros((1, 3, 3, 3), dtype=np.float32)])
    ro = image()
    ro.setflags(write=False)
    with pytest.raises(ValueError, match="^array is not writeable$"):
        model.infer_async([ro])
    with pytest.raises(TypeError):
        model.infer_async([["not a number"]])
    model.dispose()
    with pytest.raises(zk.ZkRuntimeError, match="^Model_NotLaunched occurred"):
        model.infer_async([image()])
    del acc


def test_a_future_outlives_its_model(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path, async_config())
    model.launch(acc)
    card.set_latency(0.05)
    pending = model.infer_async([image()])
    done = model.infer_async([image()])
    done.wait_for(5000)
    del model
    gc.collect()
    # The model's end stopped the pipeline: each future answers, with its
    # outputs or with the pipeline's end, and neither reaches freed memory.
    for future in (pending, done):
        try:
            assert len(future.get()) == 1
        except zk.ZkRuntimeError as e:
            assert str(e).startswith("Model_AsyncPipelineNotAlive occurred")
    card.set_latency(0)
    del acc


def test_dropping_an_unanswered_future_waits_for_it(launched, capfd):
    # The runtime logs below Python's buffering: read at the descriptor.
    zk.set_log_level(zk.LogLevel.Info)
    capfd.readouterr()
    future = launched.infer_async([image()])
    del future
    gc.collect()
    assert "Future is being destroyed before its output is retrieved." in capfd.readouterr().out


class Ticker:
    """A second Python thread that counts while it holds the interpreter
    lock. The switch interval is made long, so it gets the lock only when
    the main thread lets go of it: a call that keeps the lock shows no
    ticks, one that releases it while it waits shows some."""

    def __enter__(self):
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(5.0)
        self.ticks, self.stop = 0, False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        time.sleep(0.05)
        return self

    def run(self):
        while not self.stop:
            self.ticks += 1
            time.sleep(0.0005)

    def during(self, call):
        before = self.ticks
        result = call()
        return self.ticks - before, result

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()
        sys.setswitchinterval(self.interval)


# How long a held run waits at most for the thread that lets it go.
HOLD_SECONDS = 10.0


def let_go_from_a_thread(card, call):
    """Makes `call`, which waits for a run the card holds, and lets the run
    go from a second Python thread as soon as that thread gets the
    interpreter lock. The switch interval is made longer than the hold, so
    the thread gets the lock only when the main thread lets go of it: a call
    that keeps the lock while it waits sees the run go on only at the hold's
    time-out. Returns the call's result and whether the thread let it go."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(3 * HOLD_SECONDS)
    calling = [False]

    def let_go():
        while not calling[0]:
            time.sleep(0.0005)
        card.let_go()

    thread = threading.Thread(target=let_go)
    try:
        thread.start()
        calling[0] = True
        result = call()
    finally:
        calling[0] = True
        thread.join()
        sys.setswitchinterval(interval)
    return result, not card.held_out()


def test_the_lock_is_released_while_requests_wait(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path, async_config())
    model.launch(acc)
    card.hold_runs(HOLD_SECONDS)
    _, released = let_go_from_a_thread(card, lambda: model.infer([image()]))
    assert released, "infer kept the lock"

    card.hold_runs(HOLD_SECONDS)
    future = model.infer_async([image()])
    with Ticker() as ticker:
        ticks, ready = ticker.during(lambda: [future.wait_for(0) for _ in range(200)])
    assert ticks == 0, "wait_for(0) let the lock go"
    assert not any(ready)
    ready, released = let_go_from_a_thread(card, lambda: future.wait_for(int(2 * HOLD_SECONDS * 1000)))
    assert ready
    assert released, "wait_for kept the lock"

    card.hold_runs(HOLD_SECONDS)
    future = model.infer_async([image()])
    _, released = let_go_from_a_thread(card, future.get)
    assert released, "get kept the lock"
    model.dispose()
    del acc
