"""Synchronous inference from Python on emulated cards: which overload a call
selects, results against the native calls, the arrays the calls refuse."""
import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from test_model import SHAPE, INPUT_SCALE, OUTPUT_SCALE

native = _testing.native
CHW = (SHAPE[2], SHAPE[0], SHAPE[1])


def image(dtype=np.float32, shape=(1,) + SHAPE, seed=0):
    """Values the input scale carries exactly: NPU values -20 to 20."""
    npu = (np.arange(int(np.prod(shape))) * 7 + seed) % 41 - 20
    if dtype == np.float32:
        return (npu * INPUT_SCALE).astype(np.float32).reshape(shape)
    if dtype == np.uint8:
        return (npu + 20).astype(np.uint8).reshape(shape)
    return npu.astype(dtype).reshape(shape)


def expected_float(values):
    """The card adds one to every NPU value."""
    return ((values / INPUT_SCALE + 1) * OUTPUT_SCALE).astype(np.float32)


@pytest.fixture
def launched(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path)
    model.launch(acc)
    yield model
    model.dispose()
    del acc


def out_like(dtype, shape=(1,) + SHAPE):
    return np.full(shape, 99, dtype=dtype)


F, I8, U8 = np.float32, np.int8, np.uint8
LIST_F, LIST_I8 = ("list", zk.NDArrayFloat), ("list", zk.NDArrayInt8)

# method, positional arguments (arrays named by dtype), keyword arguments,
# what comes back: a list of that class, None (outputs written into `out`),
# or the exception raised.
RESOLUTION = [
    ("infer", [[F]], {}, LIST_F),
    ("infer", [[I8]], {}, LIST_I8),
    ("infer", [[U8]], {}, LIST_F),
    ("infer", [(F,)], {}, LIST_F),
    ("infer", [[F], 0], {}, LIST_F),
    ("infer", [], {"arr": [F], "cache_size": 0}, LIST_F),
    ("infer", [[F], ["out", F]], {}, None),
    ("infer", [[I8], ["out", I8]], {}, None),
    ("infer", [[U8], ["out", F]], {}, None),
    ("infer", [[F], ["out", F], 0], {}, None),
    ("infer", [], {"in": [F], "out": ["out", F]}, None),
    ("infer", [[F], ["out", F], [zk.BatchParam()]], {}, None),
    ("infer", [[F], [zk.BatchParam()]], {}, LIST_F),
    ("infer", [], {"arr": [F], "param": [zk.BatchParam()]}, LIST_F),
    ("infer_chw", [[F]], {}, LIST_F),
    ("infer_chw", [[I8]], {}, LIST_I8),
    ("infer_chw", [[U8]], {}, LIST_F),
    ("infer_chw", [[F], ["out", F]], {}, None),
    ("infer_to_float", [[I8]], {}, LIST_F),
    ("infer_chw_to_float", [[I8]], {}, LIST_F),
    ("infer_to_float", [], {"arr": [I8], "cache_size": 0}, LIST_F),
    # No overload takes these.
    ("infer", [[np.float64]], {}, TypeError),
    ("infer", [[[1.0, 2.0]]], {}, TypeError),
    ("infer", [[F, I8]], {}, TypeError),
    ("infer", ["abc"], {}, TypeError),
    ("infer", [b"abc"], {}, TypeError),
    ("infer", [[F], -1], {}, TypeError),
    ("infer", [[F], 2**32], {}, TypeError),
    ("infer", [[F], 1.0], {}, TypeError),
    ("infer", [[I8], ["out", F]], {}, TypeError),
    ("infer", [[U8], ["out", U8]], {}, TypeError),
    ("infer", [[F], [zk.BatchParam()], 0], {}, TypeError),
    ("infer_chw", [[F], [zk.BatchParam()]], {}, TypeError),
    ("infer_to_float", [[F]], {}, TypeError),
    ("infer_to_float", [[U8]], {}, TypeError),
    ("infer", [None], {}, TypeError),
    ("infer", [], {"inputs": [F]}, TypeError),
    # Chosen, then refused: an empty input list takes the float32 forms.
    ("infer", [[]], {}, zk.ZkRuntimeError),
    # The filling form with no array to fill would lose the results.
    ("infer", [[F], []], {}, ValueError),
]


def materialise(value, chw):
    """Arrays of each dtype named in the table; ["out", dtype] is an out list."""
    if isinstance(value, list) and value[:1] == ["out"]:
        return [out_like(value[1])]
    if isinstance(value, (list, tuple)) and value and all(isinstance(v, type) for v in value):
        shape = (1,) + (CHW if chw else SHAPE)
        return type(value)(image(v, shape) for v in value)
    return value


@pytest.mark.parametrize("method, args, kwargs, outcome", RESOLUTION,
                         ids=lambda v: str(v) if not isinstance(v, dict) else None)
def test_overload_resolution(launched, method, args, kwargs, outcome):
    chw = "chw" in method
    args = [materialise(a, chw) for a in args]
    kwargs = {k: materialise(v, chw) for k, v in kwargs.items()}
    call = getattr(launched, method)
    if isinstance(outcome, type) and issubclass(outcome, Exception):
        with pytest.raises(outcome):
            call(*args, **kwargs)
        return
    result = call(*args, **kwargs)
    if outcome is None:
        assert result is None
        out = args[1] if len(args) > 1 else kwargs["out"]
        assert not np.any(out[0] == 99), "the outputs were not written into out"
    else:
        assert type(result) is list and len(result) == 1 and type(result[0]) is outcome[1]
        assert np.asarray(result[0]).size == int(np.prod(SHAPE))


# The roads of the module and the native calls they stand for: each gives
# the same values for the same inputs.
def _returned(method, dtype, chw=False):
    return lambda model, x: [np.asarray(a) for a in getattr(model, method)([x])]


def _filled(method, dtype, out_dtype):
    def run(model, x):
        out = [np.zeros(x.shape, dtype=out_dtype)]
        assert getattr(model, method)([x], out) is None
        return out
    return run


ROADS = [
    ("infer float32", _returned("infer", F), lambda m, x: native.infer_float(m, [x], False, 0), F, False),
    ("infer float32 into out", _filled("infer", F, F), lambda m, x: native.infer_float(m, [x], False, 0), F, False),
    ("infer_chw float32", _returned("infer_chw", F), lambda m, x: native.infer_float(m, [x], True, 0), F, True),
    ("infer_chw float32 into out", _filled("infer_chw", F, F),
     lambda m, x: native.infer_float(m, [x], True, 0), F, True),
    ("infer int8", _returned("infer", I8), lambda m, x: native.infer_int8(m, [x], False, 0), I8, False),
    ("infer int8 into out", _filled("infer", I8, I8), lambda m, x: native.infer_int8(m, [x], False, 0), I8, False),
    ("infer_chw int8", _returned("infer_chw", I8), lambda m, x: native.infer_int8(m, [x], True, 0), I8, True),
    ("infer_to_float", _returned("infer_to_float", I8), lambda m, x: native.infer_to_float(m, [x], False), I8, False),
    ("infer_chw_to_float", _returned("infer_chw_to_float", I8),
     lambda m, x: native.infer_to_float(m, [x], True), I8, True),
    ("infer uint8", _returned("infer", U8), lambda m, x: native.infer_uint8(m, [x], False, 0), U8, False),
    ("infer uint8 into out", _filled("infer", U8, F), lambda m, x: native.infer_uint8(m, [x], False, 0), U8, False),
    ("infer_chw uint8", _returned("infer_chw", U8), lambda m, x: native.infer_uint8(m, [x], True, 0), U8, True),
]


@pytest.mark.parametrize("name, road, reference, dtype, chw", ROADS, ids=[r[0] for r in ROADS])
def test_results_equal_the_native_calls(launched, name, road, reference, dtype, chw):
    x = image(dtype, (1,) + (CHW if chw else SHAPE), seed=3)
    got = road(launched, x.copy())
    want = reference(launched, x)
    assert len(got) == len(want) == 1
    np.testing.assert_array_equal(got[0].reshape(-1), np.asarray(want[0]).reshape(-1))
    if dtype == F and not chw:
        np.testing.assert_array_equal(got[0].reshape(-1), expected_float(x).reshape(-1))


def test_an_out_array_of_another_shape_still_gets_the_results(launched):
    # The native call writes in place only into the output's exact shape;
    # the same elements shaped otherwise are filled all the same, and an
    # array of another size is refused rather than left unwritten.
    x = image()
    flat = np.zeros(int(np.prod(SHAPE)), dtype=np.float32)
    assert launched.infer([x], [flat]) is None
    np.testing.assert_array_equal(flat, expected_float(x).reshape(-1))
    short = np.zeros(int(np.prod(SHAPE)) - 1, dtype=np.float32)
    with pytest.raises(ValueError, match="elements"):
        launched.infer([x], [short])
    with pytest.raises(ValueError, match="out holds 2 arrays"):
        launched.infer([x], [flat, flat.copy()])


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("call", [
    lambda m: m.infer([read_only(image())]),
    lambda m: m.infer_chw([read_only(image(F, (1,) + CHW))]),
    lambda m: m.infer([read_only(image())], [out_like(F)]),
    lambda m: m.infer([image()], [read_only(out_like(F))]),
    lambda m: m.infer([read_only(image(I8))]),
    lambda m: m.infer_to_float([read_only(image(I8))]),
    lambda m: m.infer([read_only(image(U8))], [out_like(F)]),
    lambda m: m.infer([read_only(image())], [zk.BatchParam()]),
], ids=range(8))
def test_read_only_arrays_are_refused_before_anything_runs(launched, call):
    with pytest.raises(ValueError, match="^array is not writeable$"):
        call(launched)


def test_non_contiguous_arrays_are_refused(launched):
    x = np.ascontiguousarray(image()[..., ::-1])[..., ::-1]  # a reversed view
    assert not x.flags.c_contiguous
    with pytest.raises(ValueError, match="C-contiguous"):
        launched.infer([x])


def test_failures_of_the_native_call(card, model_path):
    model = zk.Model(model_path)
    for call in (lambda: model.infer([image()]), lambda: model.infer_chw([image(F, (1,) + CHW)]),
                 lambda: model.infer_speedrun(), lambda: model.infer([image(I8)], [out_like(I8)])):
        with pytest.raises(zk.ZkRuntimeError, match="^Model_NotLaunched occurred"):
            call()
    acc = zk.Accelerator()
    model.launch(acc)
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        model.infer([])
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        model.infer([np.zeros((1, 3, 3, 3), dtype=np.float32)])
    model.dispose()
    del acc


def test_cache_size_takes_the_whole_unsigned_range(launched):
    for size in (0, 3, True):
        assert len(launched.infer([image()], size)) == 1
    # The binding hands the largest on; the model refuses it itself.
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        launched.infer([image()], 4294967295)


def test_speedrun_and_buffers_give_what_infer_gives(launched):
    assert launched.infer_speedrun() is None
    x = image(F, SHAPE, seed=5)
    ins, outs = launched.acquire_input_buffer([]), launched.acquire_output_buffer([])
    assert len(ins) == len(outs) == 1 and all(type(b) is zk.Buffer for b in ins + outs)
    assert launched.reposition_inputs([x], ins) is None
    assert launched.infer_buffer(ins, outs, [], 0) is None
    y = np.zeros(SHAPE, dtype=np.float32)
    assert launched.reposition_outputs(outs, [y]) is None
    np.testing.assert_array_equal(y, native.infer_buffer(launched, [x])[0])
    np.testing.assert_array_equal(y.reshape(-1), np.asarray(launched.infer([x])[0]).reshape(-1))
    # The nested form: one list per input, one buffer per batch item.
    y2 = np.zeros(SHAPE, dtype=np.float32)
    assert launched.infer_buffer([ins], [outs], [list(SHAPE)], 0) is None
    launched.reposition_outputs(outs, [y2])
    np.testing.assert_array_equal(y2, y)
    # No inputs: a speed run into the given outputs.
    assert launched.infer_buffer([], outs, [], 0) is None
    assert launched.release_buffer(ins) is None and launched.release_buffer(outs) is None
