"""Variant handles from Python on emulated cards: what they answer, which
indices the model refuses, the data path of each variant of a model with
several, and a handle that outlives its model."""
import gc

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from test_inference import SHAPE, image

native = _testing.native

# The questions a handle answers as the model does for variant 0.
QUESTIONS = ["get_model_input_shape", "get_model_output_shape", "get_input_scale", "get_output_scale",
             "get_input_buffer_info", "get_output_buffer_info", "get_model_input_data_type",
             "get_model_output_data_type"]


def plain(value):
    """A getter's result as values that compare: records become tuples."""
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, zk.Scale):
        return (value.scale, value.is_uniform, value.scale_list, value.zero_point, value.is_asymmetric)
    if isinstance(value, zk.BufferInfo):
        return (value.shape(), value.original_shape(), value.reshaped_shape(), value.max_cache_size)
    return value


def answers(obj):
    """What a model (of variant 0) or a handle (of its variant) answers."""
    return {q: plain(getattr(obj, q)()) for q in QUESTIONS}


def test_the_handle_of_variant_0_answers_as_the_model(card, model_path):
    model = zk.Model(model_path)
    first, second = model.get_model_variant_handle(0), model.get_model_variant_handle(0)
    assert type(first) is zk.ModelVariantHandle and first is not second
    assert first.get_variant_idx() == second.get_variant_idx() == 0
    assert answers(first) == answers(second) == answers(model)
    shapes = first.get_model_input_shape()
    assert type(shapes) is list and type(shapes[0]) is tuple and shapes == [SHAPE]
    # What came back is a copy: changing it changes nothing in the model.
    first.get_input_scale()[0].scale = 9.0
    first.get_output_buffer_info()[0].height = 99
    assert answers(first) == answers(model)
    # Launched and disposed, it answers the same.
    acc = zk.Accelerator()
    model.launch(acc)
    assert answers(first) == answers(model)
    model.dispose()
    assert answers(first) == answers(model)


def test_indices_the_model_refuses(card, model_path):
    model = zk.Model(model_path)
    for idx in (-1, model.get_num_model_variants(), 2**31 - 1, -2**31):
        with pytest.raises(zk.ZkRuntimeError, match="^Model_InvalidVariantIdx occurred"):
            model.get_model_variant_handle(idx)
    for bad in ((2**31,), (-2**31 - 1,), ("0",), (0.0,), (), (0, 0)):
        with pytest.raises(TypeError):
            model.get_model_variant_handle(*bad)
    with pytest.raises(TypeError):
        model.get_model_variant_handle(idx=0)


def test_the_data_path_through_a_handle(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path)
    model.launch(acc)
    handle = model.get_model_variant_handle(0)
    x = image(np.float32, SHAPE, seed=3)
    ins, outs = handle.acquire_input_buffer([]), handle.acquire_output_buffer([])
    assert [type(b) for b in ins + outs] == [zk.Buffer, zk.Buffer]
    assert handle.acquire_input_buffer([[1, 1]]) == []
    assert handle.reposition_inputs([x], ins) is None
    assert model.infer_buffer(ins, outs, [], 0) is None
    y = np.zeros(SHAPE, dtype=np.float32)
    assert handle.reposition_outputs(outs, [y]) is None
    np.testing.assert_array_equal(y.reshape(-1), np.asarray(model.infer([x])[0]).reshape(-1))
    # The same refusals as the model's own methods.
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        handle.reposition_inputs([x, x.copy()], ins)
    with pytest.raises(TypeError):
        handle.reposition_inputs([x.astype(np.float64)], ins)
    with pytest.raises(ValueError, match="holds 511 elements; the conversion covers 512"):
        handle.reposition_inputs([x.reshape(-1)[:-1].copy()], ins)
    assert handle.reposition_inputs([image(np.uint8, SHAPE)], ins) is None
    # Buffers go back to the model's one pool through either; once back,
    # their records are refused.
    assert model.release_buffer(ins) is None and handle.release_buffer(outs) is None
    with pytest.raises(ValueError, match="no longer held"):
        handle.reposition_outputs(outs, [y])

    data = handle.acquire_input_npu_data(list(SHAPE), 0, False, zk.DataType.Float32)
    assert type(data) is zk.NPUData and data.shape() == list(SHAPE)
    out = handle.acquire_output_npu_data(shape=list(SHAPE), idx=0, upload=False, dtype=zk.DataType.Int8)
    assert memoryview(out).format == "b"
    # A handle has only the forms that name the data type.
    with pytest.raises(TypeError):
        handle.acquire_input_npu_data(list(SHAPE), 0, False)
    with pytest.raises(zk.ZkRuntimeError, match="^Model_ShapeMismatched occurred"):
        handle.acquire_input_npu_data(list(SHAPE), 1, False, zk.DataType.Float32)
    del data, out
    model.dispose()
    unlaunched = zk.Model(model_path)
    with pytest.raises(zk.ZkRuntimeError, match="^Model_NotLaunched occurred"):
        unlaunched.get_model_variant_handle(0).release_buffer([])
    del model, handle, acc


# A relocatable model of three variants, each its own bundle: the shapes and
# the scales differ, so a call that reaches another variant's layout or
# scales shows in the values.
VARIANTS = [((2, 4, 64), 4.0, 0.5), ((4, 4, 64), 0.125, 2.0), ((2, 8, 64), 0.5, 0.25)]


def test_each_variant_runs_its_data_through_its_handle(interpreter_card, tmp_path, hardware):
    path = str(tmp_path / f"{hardware}-variants.kpx")
    _testing.write_relocatable_model(path, hardware, VARIANTS)
    acc = zk.Accelerator()
    model = zk.Model(path)
    model.launch(acc)
    assert model.get_num_model_variants() == len(VARIANTS)
    for idx, (shape, input_scale, output_scale) in enumerate(VARIANTS):
        handle = model.get_model_variant_handle(idx)
        assert handle.get_model_input_shape() == [shape]
        npu = (np.arange(int(np.prod(shape))) * 7 + idx) % 41 - 20
        x = (npu * input_scale).astype(np.float32).reshape(shape)
        # The card adds one to every NPU value.
        expected = ((npu + 1) * output_scale).astype(np.float32).reshape(shape)

        ins, outs = handle.acquire_input_buffer([]), handle.acquire_output_buffer([])
        handle.reposition_inputs([x], ins)
        # The shapes select the variant the request runs.
        assert model.infer_buffer(ins, outs, [list(shape)], 0) is None
        y = np.full(shape, -7, dtype=np.float32)
        handle.reposition_outputs(outs, [y])
        handle.release_buffer(ins)
        handle.release_buffer(outs)
        np.testing.assert_array_equal(y, expected, err_msg=f"variant {idx}")
        np.testing.assert_array_equal(native.infer_buffer_of_variant(model, idx, [x])[0], y,
                                      err_msg=f"variant {idx}, native")
        np.testing.assert_array_equal(np.asarray(model.infer([x[None]])[0]).reshape(shape), y,
                                      err_msg=f"variant {idx}, infer")
        del handle
    model.dispose()
    del model, acc


def test_a_handle_whose_model_is_gone_raises(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path)
    model.launch(acc)
    handle = model.get_model_variant_handle(0)
    outs = handle.acquire_output_buffer([])
    x = image(np.float32, SHAPE)
    del model
    gc.collect()
    # Its index is its own; everything else was the model's.
    assert handle.get_variant_idx() == 0
    calls = [lambda q=q: getattr(handle, q)() for q in QUESTIONS] + [
        lambda: handle.acquire_input_buffer([]),
        lambda: handle.acquire_output_buffer([]),
        lambda: handle.acquire_input_npu_data(list(SHAPE), 0, False, zk.DataType.Float32),
        lambda: handle.acquire_output_npu_data(list(SHAPE), 0, False, zk.DataType.Float32),
        lambda: handle.release_buffer(outs),
        lambda: handle.reposition_inputs([x], []),
        lambda: handle.reposition_outputs(outs, [np.zeros(SHAPE, dtype=np.float32)]),
        lambda: handle.reposition_inputs([image(np.uint8, SHAPE)], []),
    ]
    for call in calls:
        with pytest.raises(zk.ZkRuntimeError, match="^Model_NotAlive occurred"):
            call()
    # The buffers it handed out went with the model.
    with pytest.raises(ValueError, match="no longer held"):
        outs[0].set_buffer(np.zeros(4096, dtype=np.int8))
    del handle, acc
