"""NPU-layout buffers, repositioning and NPU data from Python on emulated
cards, and what the binding refuses so that no call reaches memory that is
not the caller's."""
import gc
import threading
from collections import Counter

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from test_inference import SHAPE, expected_float, image

native = _testing.native


class Launch:
    """A model launched on the card's accelerator. The test's arguments stay
    referenced until the card is closed, so the objects are let go here."""

    def __init__(self, model_path):
        self.acc = zk.Accelerator()
        self.model = zk.Model(model_path)
        self.model.launch(self.acc)

    def end(self):
        self.model.dispose()
        self.model = self.acc = None
        gc.collect()


@pytest.fixture
def launch(card, model_path):
    launch = Launch(model_path)
    yield launch
    launch.end()


def test_acquisition(model_path, launch):
    launched = launch.model
    ins, outs = launched.acquire_input_buffer([]), launched.acquire_output_buffer([])
    assert [type(b) for b in ins + outs] == [zk.Buffer, zk.Buffer]
    assert ins[0].size >= int(np.prod(SHAPE)) and outs[0].size >= int(np.prod(SHAPE))
    # A seqlens entry of two values, and a model not launched: no buffers,
    # no exception.
    assert launched.acquire_input_buffer([[1, 1]]) == []
    assert zk.Model(model_path).acquire_input_buffer([]) == []
    for bad in ((), ([], []), ("abc",), ([["a", "b", "c"]],)):
        with pytest.raises(TypeError):
            launched.acquire_input_buffer(*bad)
    with pytest.raises(TypeError):
        launched.acquire_input_buffer(seqlens=[])
    assert launched.release_buffer(ins) is None and launched.release_buffer(outs) is None
    with pytest.raises(zk.ZkRuntimeError, match="^Model_NotLaunched occurred"):
        zk.Model(model_path).release_buffer([])


def test_a_buffer_released_twice_is_skipped(launch):
    launched = launch.model
    handle = launched.get_model_variant_handle(0)
    for release in (launched.release_buffer, handle.release_buffer):
        outs = launched.acquire_output_buffer([])
        assert release(outs) is None
        # The second release finds nothing to give back: no exception.
        assert release(outs) is None
        # The pool took the buffer back once, so the next two requests get
        # two buffers: giving one back leaves the other usable.
        first, second = launched.acquire_output_buffer([]), launched.acquire_output_buffer([])
        launched.release_buffer(first)
        second[0].set_buffer(np.zeros(second[0].size, dtype=np.int8))
        launched.release_buffer(second)


def test_a_buffer_of_an_earlier_launch_is_skipped(launch):
    acc, launched = launch.acc, launch.model
    old = launched.acquire_output_buffer([])
    launched.dispose()
    launched.launch(acc)
    # The new launch's pool never held it: nothing is given back, no
    # exception, and the new launch's buffers are not disturbed.
    fresh = launched.acquire_output_buffer([])
    assert launched.release_buffer(old) is None
    fresh[0].set_buffer(np.zeros(fresh[0].size, dtype=np.int8))
    assert launched.release_buffer(fresh) is None


def test_a_release_once_the_launch_ended_is_skipped(launch):
    """A model disposed, by itself or by its accelerator's end, was launched:
    a release finds its pool without the records (their memory went with
    the launch), skips each and raises nothing. Only a model never launched
    refuses a release."""
    for end in ("dispose", "the accelerator's end"):
        outs = launch.model.acquire_output_buffer([])
        if end == "dispose":
            launch.model.dispose()
        else:
            launch.acc = None
            gc.collect()
            launch.acc = zk.Accelerator()
        assert launch.model.release_buffer(outs) is None, end
        assert launch.model.get_model_variant_handle(0).release_buffer(outs) is None, end
        launch.model.launch(launch.acc)


def test_repositioning_refusals(launch):
    launched = launch.model
    ins, outs = launched.acquire_input_buffer([]), launched.acquire_output_buffer([])
    x = image(np.float32, SHAPE)
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        launched.reposition_inputs([x, x.copy()], ins)
    with pytest.raises(TypeError):
        launched.reposition_inputs([x.astype(np.float64)], ins)
    with pytest.raises(TypeError):
        launched.reposition_inputs([x, x.astype(np.uint8)], ins)
    ro = x.copy()
    ro.setflags(write=False)
    with pytest.raises(ValueError, match="^array is not writeable$"):
        launched.reposition_inputs([ro], ins)
    # The conversion takes bare addresses: an array shorter than what it
    # covers would be read, or written, past its end.
    with pytest.raises(ValueError, match="holds 511 elements; the conversion covers 512"):
        launched.reposition_inputs([x.reshape(-1)[:-1].copy()], ins)
    with pytest.raises(ValueError, match="covers 512"):
        launched.reposition_outputs(outs, [np.zeros(100, dtype=np.float32)])
    with pytest.raises(ValueError, match="covers 1024"):
        launched.reposition_inputs([x], ins, [[2, 1, 1]])
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        launched.reposition_outputs(outs, [np.zeros(SHAPE, dtype=np.float32)], [[1, 1]])
    # uint8 data takes the second overload.
    assert launched.reposition_inputs([image(np.uint8, SHAPE)], ins) is None
    assert launched.reposition_inputs(input=[x], input_buf=ins, seqlens=[]) is None
    launched.release_buffer(ins)
    launched.release_buffer(outs)


# What makes a Buffer record stale: every way its memory goes back.
def released(model, acc, buffers):
    model.release_buffer(buffers)


def disposed(model, acc, buffers):
    model.dispose()


def relaunched(model, acc, buffers):
    model.dispose()
    model.launch(acc)


@pytest.mark.parametrize("end", [released, disposed, relaunched])
def test_records_whose_memory_went_back_are_refused(launch, end):
    acc, launched = launch.acc, launch.model
    ins, outs = launched.acquire_input_buffer([]), launched.acquire_output_buffer([])
    end(launched, acc, ins + outs)
    x = image(np.float32, SHAPE)
    for call in (lambda: launched.reposition_inputs([x], ins),
                 lambda: launched.reposition_outputs(outs, [np.zeros(SHAPE, dtype=np.float32)]),
                 lambda: launched.infer_buffer(ins, outs, [], 0),
                 lambda: ins[0].set_buffer(np.zeros(4096, dtype=np.int8))):
        with pytest.raises(ValueError, match="no longer held"):
            call()


def test_records_outlive_their_model_and_accelerator(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path)
    model.launch(acc)
    ins = model.acquire_input_buffer([])
    ins[0].set_buffer(np.zeros(4096, dtype=np.int8))
    del acc
    gc.collect()
    with pytest.raises(ValueError, match="no longer held"):
        ins[0].set_buffer(np.zeros(4096, dtype=np.int8))
    again = zk.Accelerator()
    model.launch(again)
    fresh = model.acquire_input_buffer([])
    del model
    gc.collect()
    with pytest.raises(ValueError, match="no longer held"):
        fresh[0].set_buffer(np.zeros(4096, dtype=np.int8))
    del again


def test_a_record_grown_beyond_its_memory_is_refused(launch):
    launched = launch.model
    ins, outs = launched.acquire_input_buffer([]), launched.acquire_output_buffer([])
    outs[0].size += 1
    with pytest.raises(ValueError, match="exceeds its memory"):
        launched.infer_buffer(ins, outs, [], 0)
    made = zk.Buffer()
    made.size = 64  # no memory at all: the native call refuses it
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        launched.infer_buffer([made], launched.acquire_output_buffer([]), [], 0)


def test_records_of_another_model_are_refused_by_the_native_call(hardware, model_path):
    # The binding knows the memory, handed to Python by a model; only the
    # request, under the other model's lock, finds it is not its pool's.
    with _testing.card([hardware, hardware]) as cards:
        first, second = zk.Accelerator(0), zk.Accelerator(1)
        mine, theirs = zk.Model(model_path), zk.Model(model_path)
        mine.launch(first)
        theirs.launch(second)
        ins, outs = theirs.acquire_input_buffer([]), theirs.acquire_output_buffer([])
        own_outs = mine.acquire_output_buffer([])
        for call in (lambda: mine.infer_buffer(ins, own_outs, [], 0),
                     lambda: mine.infer_buffer([ins], [own_outs], [], 0),
                     lambda: mine.infer_buffer([], outs, [], 0)):  # a speed run into them
            with pytest.raises(zk.ZkRuntimeError, match="^MemoryPool_BufNotFound occurred"):
                call()
        theirs.release_buffer(ins + outs)
        mine.release_buffer(own_outs)
        mine.dispose()
        theirs.dispose()
        del mine, theirs, first, second
        gc.collect()
    assert cards.held() == [] and cards.faults() == []


def test_infer_buffer_racing_dispose_and_relaunch(launch):
    """Threads run requests on the records of the current launch while another
    gives those back, disposes (which frees their memory), launches again and
    publishes new records. The binding checks a record and then, with the
    interpreter lock released, makes the native request: the record may go in
    between. Each request runs on buffers its model's pool holds, or finds the
    model not launched, or is refused; none runs on memory that is freed or
    another holder's (the card would fail it, AddressSanitizer would see it)."""
    acc, model = launch.acc, launch.model

    def acquired():
        return model.acquire_input_buffer([]), model.acquire_output_buffer([])

    lock = threading.Lock()
    current = [acquired()]
    done = threading.Event()
    outcomes = Counter()

    def requests():
        while not done.is_set():
            with lock:
                ins, outs = current[0]
            try:
                model.infer_buffer(ins, outs, [], 0)
                outcome = "ran"
            except zk.ZkRuntimeError as e:
                outcome = str(e).split(" occurred")[0]
            except Exception as e:  # the binding's own check, or anything else
                outcome = "let go" if isinstance(e, ValueError) and "no longer held" in str(e) else repr(e)
            with lock:
                outcomes[outcome] += 1

    threads = [threading.Thread(target=requests) for _ in range(4)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(30):
            with lock:
                ins, outs = current[0]
            model.release_buffer(ins + outs)
            model.dispose()
            model.launch(acc)
            fresh = acquired()
            with lock:
                current[0] = fresh
    finally:
        done.set()
        for thread in threads:
            thread.join()
    assert set(outcomes) <= {"ran", "let go", "Model_NotLaunched", "MemoryPool_BufNotFound"}, outcomes

    # The last launch's records run, and give what they should.
    ins, outs = current[0]
    x = image(np.float32, SHAPE)
    model.reposition_inputs([x], ins)
    model.infer_buffer(ins, outs, [], 0)
    y = np.zeros(SHAPE, dtype=np.float32)
    model.reposition_outputs(outs, [y])
    np.testing.assert_array_equal(y, expected_float(x))
    model.release_buffer(ins + outs)


def test_npu_data_acquisition(model_path, launch):
    launched = launch.model
    data = launched.acquire_input_npu_data(list(SHAPE), 0, False)
    assert type(data) is zk.NPUData
    assert (data.shape(), data.data_type(), data.dev_no(), data.hardware_name()) == (
        list(SHAPE), zk.DataType.Float32, -1, "")
    view = np.asarray(data)
    assert (view.dtype, view.shape, view.strides) == (np.float32, SHAPE, (1024, 256, 4))
    int8 = launched.acquire_output_npu_data(shape=[1] + list(SHAPE), idx=0, upload=False, dtype=zk.DataType.Int8)
    assert memoryview(int8).format == "b" and memoryview(int8).shape == (1,) + SHAPE
    unlaunched = zk.Model(model_path)
    cases = [
        (lambda: unlaunched.acquire_input_npu_data(list(SHAPE), 0, True), "Model_NotLaunched"),
        # The fixture's input takes no float16 at all.
        (lambda: launched.acquire_input_npu_data(list(SHAPE), 0, False, zk.DataType.Float16),
         "Model_DtypeMismatched"),
        (lambda: launched.acquire_input_npu_data(list(SHAPE), 1, False), "Model_ShapeMismatched"),
        (lambda: launched.acquire_output_npu_data(list(SHAPE), 1, False), "Model_ShapeMismatched"),
    ]
    for call, name in cases:
        with pytest.raises(zk.ZkRuntimeError, match=f"^{name} occurred"):
            call()
    with pytest.raises(TypeError):
        launched.acquire_input_npu_data(list(SHAPE), 0)
    with pytest.raises(TypeError):
        zk.NPUData()


def test_npu_data_moves(launch):
    acc, launched = launch.acc, launch.model
    data = launched.acquire_input_npu_data(list(SHAPE), 0, False)
    np.asarray(data)[...] = image(np.float32, SHAPE)
    before = np.asarray(data)
    assert data.launch(acc) is None
    assert (data.dev_no(), data.hardware_name()) == (0, acc.get_device_name())
    # numpy would make an object array of what exports nothing: the export
    # itself is asked.
    with pytest.raises(zk.ZkRuntimeError, match="^InternalError occurred"):
        memoryview(data)
    with pytest.raises(zk.ZkRuntimeError, match="^InternalError occurred"):
        data.launch(acc)
    assert data.cpu() is None and data.cpu() is None
    np.testing.assert_array_equal(np.asarray(data), image(np.float32, SHAPE))
    assert before.shape == SHAPE  # the earlier view still reads the host copy

    other = launched.acquire_input_npu_data(list(SHAPE), 0, False)
    assert other.copy_from(data) is None
    np.testing.assert_array_equal(np.asarray(other), np.asarray(data))
    np.asarray(other)[...] = 0
    assert np.asarray(data).any()  # copy_from changes the object it is called on
    int8 = launched.acquire_input_npu_data(list(SHAPE), 0, False, zk.DataType.Int8)
    with pytest.raises(zk.ZkRuntimeError, match="^Model_DtypeMismatched occurred"):
        int8.copy_from(data)
    for bad in (None, 1):
        with pytest.raises(TypeError):
            data.copy_from(bad)
        with pytest.raises(TypeError):
            data.launch(bad)


def test_npu_data_outlives_its_accelerator(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path)
    model.launch(acc)
    on_card = model.acquire_input_npu_data(list(SHAPE), 0, True)
    on_host = model.acquire_input_npu_data(list(SHAPE), 0, False)
    view = np.asarray(on_host)
    del acc
    gc.collect()
    assert on_card.dev_no() == -1 and on_card.hardware_name() == ""
    with pytest.raises(zk.ZkRuntimeError, match="^InternalError occurred"):
        memoryview(on_card)
    with pytest.raises(zk.ZkRuntimeError):
        on_card.cpu()
    view[...] = 1  # the host copy lives with its data
    assert np.asarray(on_host).all()
    del model, on_card, on_host


def test_inference_on_npu_data_reaches_the_native_call(launch):
    # The fixture model is placed at fixed addresses, which NPU data cannot
    # take: every form reaches the native call and raises its refusal.
    launched = launch.model
    data = launched.acquire_input_npu_data(list(SHAPE), 0, False)
    out = launched.acquire_output_npu_data(list(SHAPE), 0, False)
    for call in (lambda: launched.infer_npu_data([data], []),
                 lambda: launched.infer_npu_data(inputs=[data], outputs=[out], cache_size=0)):
        with pytest.raises(zk.ZkRuntimeError, match="^Model_NotSupported occurred"):
            call()
    # Data shaped HWC fit the CHW forms no better; which check refuses them
    # first is the native call's.
    for call in (lambda: launched.infer_npu_data_chw([data], []),
                 lambda: launched.infer_npu_data_chw((data,), (out,))):
        with pytest.raises(zk.ZkRuntimeError):
            call()
    for bad in (([data], [], -1), ([image(np.float32, SHAPE)], []), ([data],), ("ab", [])):
        with pytest.raises(TypeError):
            launched.infer_npu_data(*bad)
