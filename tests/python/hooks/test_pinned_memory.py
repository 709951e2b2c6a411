"""Pinned memory on emulated bellmir cards: allocation, buffer export and
lifetimes, and inference in place on it against the native calls."""
import gc
import sys
import types
import weakref

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from conftest import close_clean
from test_async import Ticker

PINNED_HARDWARE = ["bellmir-ra", "bellmir-rb"]
SHAPE = [2, 4, 16]


def memory_held(cards):
    """What the cards hold besides the accelerator's open device file."""
    return [line for line in cards.held() if "open file" not in line]


@pytest.fixture(params=PINNED_HARDWARE)
def pinned_hardware(request):
    return request.param


@pytest.fixture
def pinned_card(pinned_hardware):
    cards = _testing.card(pinned_hardware)
    cards.run_loaded_programs()
    yield cards
    close_clean(cards)


@pytest.fixture
def opened(pinned_card):
    """An accelerator on the card, in a box the fixture empties at the end:
    pytest holds what fixtures give until every fixture is torn down."""
    box = types.SimpleNamespace(acc=zk.Accelerator(), model=None)
    yield box
    if box.model is not None:
        box.model.dispose()
    box.acc = box.model = None
    gc.collect()


def allocate(acc, dtype, shape=SHAPE):
    return acc.allocate_pinned_memory(shape, np.dtype(dtype))


@pytest.mark.parametrize("dtype, cls, itemsize", [
    (np.dtype("float32"), zk.PinnedMemoryFloat, 4),
    (np.dtype(np.float32), zk.PinnedMemoryFloat, 4),
    (np.zeros(1, "<f4").dtype if sys.byteorder == "little" else np.zeros(1, ">f4").dtype, zk.PinnedMemoryFloat, 4),
    (np.dtype("uint8"), zk.PinnedMemoryUint8, 1),
    (np.arange(3, dtype=np.uint8).dtype, zk.PinnedMemoryUint8, 1),
])
@pytest.mark.parametrize("shape", [[1, 3, 224, 224], (1, 3, 8, 8), [5]])
def test_the_descriptor_chooses_the_class(pinned_card, opened, dtype, cls, itemsize, shape):
    acc = opened.acc
    before = pinned_card.held()
    memory = acc.allocate_pinned_memory(shape, dtype)
    assert type(memory) is cls
    assert memory.is_available()
    assert memory.shape() == list(shape)
    assert memory.size() == int(np.prod(shape)) * itemsize
    view = np.asarray(memory)
    assert view.dtype == dtype and view.shape == tuple(shape)
    assert view.strides == tuple(int(np.prod(shape[i + 1:])) * itemsize for i in range(len(shape)))
    assert view.flags.writeable and view.flags.c_contiguous
    del view, memory
    # The last handle gave the memory back while the accelerator lives.
    assert pinned_card.held() == before


def test_views_share_the_pinned_memory(opened):
    acc = opened.acc
    memory = allocate(acc, np.float32, [1, 3, 8, 8])
    assert memory.size() == 768
    first, second = np.asarray(memory), np.asarray(memory)
    assert np.shares_memory(first, second)
    first[0, 2, 7, 7] = 1.5
    first[0, 0, 0, 0] = -2.0
    assert second[0, 2, 7, 7] == 1.5 and second[0, 0, 0, 0] == -2.0
    raw = memoryview(memory)
    assert (raw.format, raw.itemsize, raw.shape, raw.readonly) == ("f", 4, (1, 3, 8, 8), False)
    assert raw.cast("B")[:4].tobytes() == np.float32(-2.0).tobytes()
    other = allocate(acc, np.uint8, [1, 3, 8, 8])
    assert memoryview(other).format == "B"
    assert not np.shares_memory(first, np.asarray(other))


@pytest.mark.parametrize("hardware, shape, dtype, error", [
    ("tarsa-rb", SHAPE, np.dtype(np.float32), "Model_IsNotSupportedHardware"),
    ("tarsa-rb", SHAPE, np.dtype(np.uint8), "Model_IsNotSupportedHardware"),
    ("bellmir-ra", [2, 0, 16], np.dtype(np.float32), "Model_ShapeMismatched"),
    ("bellmir-rb", [-1], np.dtype(np.uint8), "Model_ShapeMismatched"),
    ("bellmir-ra", [2 ** 40, 2 ** 40], np.dtype(np.uint8), "Model_ShapeMismatched"),
    ("bellmir-ra", SHAPE, np.dtype(np.int8), "Model_DtypeMismatched"),
    ("bellmir-ra", SHAPE, np.dtype(np.float64), "Model_DtypeMismatched"),
    ("bellmir-rb", SHAPE, np.dtype(">f4" if sys.byteorder == "little" else "<f4"), "Model_DtypeMismatched"),
    ("bellmir-ra", SHAPE, np.float32, TypeError),
    ("bellmir-ra", SHAPE, "float32", TypeError),
    ("bellmir-ra", "2", np.dtype(np.float32), TypeError),
    ("bellmir-ra", [2.0, 4], np.dtype(np.float32), TypeError),
    ("bellmir-ra", [2 ** 63], np.dtype(np.float32), TypeError),
])
def test_refusals_leave_nothing_on_the_card(hardware, shape, dtype, error):
    cards = _testing.card(hardware)
    box = types.SimpleNamespace(acc=zk.Accelerator())
    try:
        before = cards.held()
        expected = (zk.ZkRuntimeError, f"^{error} occurred") if isinstance(error, str) else (error, None)
        with pytest.raises(expected[0], match=expected[1]):
            box.acc.allocate_pinned_memory(shape, dtype)
        assert cards.held() == before
    finally:
        box.acc = None
        close_clean(cards)


def test_memory_of_a_gone_accelerator_is_unavailable(pinned_card, native_log):
    acc = zk.Accelerator()
    memory = allocate(acc, np.uint8)
    del acc
    gc.collect()
    assert "Accelerator destroyed with 1 pinned memory buffer(s) still alive" in native_log()
    assert (memory.is_available(), memory.shape(), memory.size()) == (False, [], 0)
    with pytest.raises(zk.ZkRuntimeError, match="^PinnedMemory_NotAvailable occurred"):
        memoryview(memory)
    # numpy, refused the buffer, wraps the object itself.
    assert np.asarray(memory).dtype == object
    assert memory_held(pinned_card) == []


def test_an_exported_view_keeps_the_memory_mapped(pinned_card):
    acc = zk.Accelerator()
    owner = weakref.ref(acc)
    memory = allocate(acc, np.float32)
    view = np.asarray(memory)
    view[...] = 3.0
    # Neither the memory nor its view goes with the object that exported it,
    # nor with the last name of the accelerator: the view keeps the
    # accelerator, and so the mapping, alive.
    del memory, acc
    gc.collect()
    assert owner() is not None
    view[1, 3, 15] = 4.0
    assert float(view.sum()) == 3.0 * (view.size - 1) + 4.0
    del view
    gc.collect()
    assert owner() is None
    assert memory_held(pinned_card) == []


# Inference in place.

@pytest.fixture(params=["float32", "uint8"])
def dtype(request):
    return np.dtype(request.param)


@pytest.fixture
def launched(opened, tmp_path, pinned_hardware, dtype):
    path = str(tmp_path / "pinned.kpx")
    _testing.write_pinned_model(path, pinned_hardware, dtype == np.uint8)
    opened.model = zk.Model(path)
    opened.model.launch(opened.acc)
    return opened


def image(dtype, seed=0):
    """Values that differ from their neighbours; as floats, ordinary numbers
    both as they are and with one added to every byte."""
    data = np.arange(int(np.prod(SHAPE)) * dtype.itemsize, dtype=np.uint32)
    data = ((data * 7 + seed) % 200).astype(np.uint8)
    if dtype == np.float32:
        data[3::4] = 0x3E
    return data.view(dtype).reshape(SHAPE)


def filled(acc, values):
    memory = acc.allocate_pinned_memory(list(values.shape), values.dtype)
    np.asarray(memory)[...] = values
    return memory


def bytes_of(values):
    return np.ascontiguousarray(values).view(np.uint8).ravel()


def test_results_equal_the_native_calls(pinned_card, launched, dtype):
    acc, model = launched.acc, launched.model
    values = image(dtype, seed=5)
    native_road = _testing.native.infer_pinned_float if dtype == np.float32 else _testing.native.infer_pinned_uint8
    native_infer = _testing.native.infer_float if dtype == np.float32 else _testing.native.infer_uint8
    memory = filled(acc, values)

    outputs = model.infer_pinned_memory([memory], [])
    assert type(outputs) is list and len(outputs) == 1
    assert type(outputs[0]) is zk.PinnedMemoryFloat and outputs[0].shape() == SHAPE
    result = np.asarray(outputs[0]).copy()
    # What the card's program makes: one added to every input byte, repeated
    # over the float output.
    expected = np.resize(bytes_of(values) + np.uint8(1), result.nbytes)
    assert np.array_equal(bytes_of(result), expected)
    for reference in (native_road(acc, model, [values])[0],
                      native_infer(model, [values[None]], False, 0)[0][0],
                      model.infer([values[None].copy()])[0]):
        assert np.array_equal(bytes_of(reference), bytes_of(result))
    # The input is read where it lies, and nothing wrote into it.
    assert np.array_equal(np.asarray(memory), values)

    # The same memory passed back is filled in place.
    np.asarray(outputs[0])[...] = 0
    assert model.infer_pinned_memory(inputs=[memory], outputs=outputs, cache_size=0) is None
    assert np.array_equal(bytes_of(np.asarray(outputs[0])), expected)
    other = image(dtype, seed=9)
    np.asarray(memory)[...] = other
    assert model.infer_pinned_memory([memory], outputs) is None
    assert np.array_equal(bytes_of(np.asarray(outputs[0])), np.resize(bytes_of(other) + np.uint8(1), result.nbytes))

    # Returned outputs and inputs go back with their last handles.
    model.dispose()
    del outputs, memory
    gc.collect()
    assert memory_held(pinned_card) == []


def test_returned_outputs_belong_to_the_accelerator(pinned_card, launched, dtype):
    acc, model = launched.acc, launched.model
    outputs = model.infer_pinned_memory([filled(acc, image(dtype))], [])
    expected = np.asarray(outputs[0]).copy()
    view = np.asarray(outputs[0])
    owner = weakref.ref(acc)
    model.dispose()
    launched.acc = None
    del outputs, acc
    gc.collect()
    # The view of a returned output keeps the accelerator too.
    assert owner() is not None
    assert np.array_equal(view, expected)
    view[...] = 0
    del view
    gc.collect()
    assert owner() is None
    assert pinned_card.held() == []


def test_arguments_that_fit_neither_form(pinned_card, launched, dtype):
    acc, model = launched.acc, launched.model
    floats = filled(acc, image(np.dtype(np.float32)))
    bytes_ = filled(acc, image(np.dtype(np.uint8)))
    output = acc.allocate_pinned_memory(SHAPE, np.dtype(np.float32))
    good = floats if dtype == np.float32 else bytes_
    for args, kwargs in [
        (([floats, bytes_], []), {}),
        (([bytes_, floats], []), {}),
        (([good], [bytes_]), {}),
        (([good], [output, None]), {}),
        (([np.asarray(good)], []), {}),
        (("ab", []), {}),
        ((b"ab", []), {}),
        (([good], []), {"cache_size": -1}),
        (([good], []), {"cache_size": 2 ** 32}),
        (([good], []), {"cache_size": 1.0}),
        (([good],), {}),
    ]:
        np.asarray(output)[...] = 7.0
        with pytest.raises(TypeError):
            model.infer_pinned_memory(*args, **kwargs)
        assert (np.asarray(output) == 7.0).all()
    # The full unsigned range passes the binding; what the card makes of it
    # is the native call's business.
    try:
        model.infer_pinned_memory([good], [output], 4294967295)
    except zk.ZkRuntimeError:
        pass


def test_the_forms_are_tried_float32_first():
    # pybind11 spells the list type "List" or "list" by its version.
    doc = zk.Model.infer_pinned_memory.__doc__.replace("List[", "list[")
    first = doc.index("1. infer_pinned_memory(")
    second = doc.index("2. infer_pinned_memory(")
    assert "inputs: list[zkruntime.PinnedMemoryFloat]" in doc[first:second]
    assert "inputs: list[zkruntime.PinnedMemoryUint8]" in doc[second:]
    for part in (doc[first:second], doc[second:]):
        assert "outputs: list[zkruntime.PinnedMemoryFloat], cache_size: int = 0) -> object" in part
    assert "3. infer_pinned_memory(" not in doc


def test_failures_of_the_native_call(pinned_hardware, opened, tmp_path, native_log):
    acc = opened.acc
    path = str(tmp_path / "pinned.kpx")
    _testing.write_pinned_model(path, pinned_hardware, False)
    fixed = str(tmp_path / "fixed.kpx")
    _testing.write_model(fixed, pinned_hardware)
    # Launched first, where its program was compiled to run: memory taken
    # before would push it elsewhere, which its program cannot follow.
    fixed_model = zk.Model(fixed)
    fixed_model.launch(acc)
    model = zk.Model(path)
    values = image(np.dtype(np.float32))
    memory = filled(acc, values)
    output = acc.allocate_pinned_memory(SHAPE, np.dtype(np.float32))
    np.asarray(output)[...] = 7.0

    with pytest.raises(zk.ZkRuntimeError, match="^Model_NotLaunched occurred"):
        model.infer_pinned_memory([memory], [])
    model.launch(acc)
    wrong_shape = acc.allocate_pinned_memory([2, 4, 8], np.dtype(np.float32))
    for inputs, outputs, error in [
        ([memory], [output, output], "Model_ShapeMismatched"),
        ([memory], [wrong_shape], "Model_ShapeMismatched"),
        ([wrong_shape], [output], "Model_ShapeMismatched"),
        ([], [output], "Model_ShapeMismatched"),
        ([memory, memory], [output], "Model_ShapeMismatched"),
        ([filled(acc, np.zeros([2] + SHAPE, np.float32))], [output], "Model_NotSupported"),
    ]:
        with pytest.raises(zk.ZkRuntimeError, match=f"^{error} occurred"):
            model.infer_pinned_memory(inputs, outputs)
        assert (np.asarray(output) == 7.0).all()
    # Memory of another accelerator of the same card.
    other_acc = zk.Accelerator()
    foreign = filled(other_acc, values)
    with pytest.raises(zk.ZkRuntimeError, match="^PinnedMemory_NotAvailable occurred"):
        model.infer_pinned_memory([foreign], [output])
    # Memory whose accelerator is gone.
    del other_acc
    gc.collect()
    with pytest.raises(zk.ZkRuntimeError, match="^PinnedMemory_NotAvailable occurred"):
        model.infer_pinned_memory([foreign], [output])
    assert (np.asarray(output) == 7.0).all()
    model.dispose()
    # A fixed-address model cannot run in place.
    with pytest.raises(zk.ZkRuntimeError, match="^Model_NotSupported occurred"):
        fixed_model.infer_pinned_memory([memory], [])
    assert "inferPinnedMemory is not supported" in native_log()
    fixed_model.dispose()


def test_the_lock_is_held_for_the_whole_call(pinned_card, launched, dtype):
    acc, model = launched.acc, launched.model
    memory = filled(acc, image(dtype))
    outputs = model.infer_pinned_memory([memory], [])
    pinned_card.set_latency(0.2)
    with Ticker() as ticker:
        ticks, result = ticker.during(lambda: model.infer_pinned_memory([memory], outputs))
        assert result is None
        assert ticks == 0, "infer_pinned_memory let the lock go"
        # The same model on the copying road lets other threads run.
        ticks, _ = ticker.during(lambda: model.infer([image(dtype)[None].copy()]))
        assert ticks > 0
    pinned_card.set_latency(0)
