"""Inference on NPU-resident data from Python, on a relocatable model whose
programs the card runs at the addresses relocation gave them: every bound
form, on data kept on the host and on the card, gives what the native calls
and `infer` give on the same card."""
import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from test_buffers import Launch

native = _testing.native

# The writer's one variant.
SHAPE = (2, 4, 64)
INPUT_SCALE, OUTPUT_SCALE = 4.0, 0.5


def item(layout, seed):
    """One batch item in the layout, of values the input scale carries
    exactly (NPU values -20 to 20)."""
    npu = (np.arange(int(np.prod(SHAPE))) * 7 + seed) % 41 - 20
    hwc = (npu * INPUT_SCALE).astype(np.float32).reshape((1,) + SHAPE)
    return hwc if layout == "hwc" else np.ascontiguousarray(hwc.transpose(0, 3, 1, 2))


@pytest.fixture
def launch(interpreter_card, tmp_path, hardware):
    path = str(tmp_path / f"{hardware}-relocatable.kpx")
    _testing.write_relocatable_model(path, hardware)
    launch = Launch(path)
    yield launch
    launch.end()


def input_data(model, acc, x, on_card):
    """Input 0 holding x, moved to the card when asked."""
    data = model.acquire_input_npu_data(list(x.shape), 0, False)
    np.asarray(data)[...] = x
    if on_card:
        data.launch(acc)
    return data


# How a request is made: the outputs made by the call (a new list comes
# back) or given (filled in place, None comes back), positionally or by
# keyword, in lists or tuples, with or without the cache size.
def made(method, data, out):
    return method([data], [])


def made_by_keyword(method, data, out):
    return method(inputs=(data,), outputs=[], cache_size=0)


def given(method, data, out):
    assert method([data], [out]) is None
    return [out]


def given_by_keyword(method, data, out):
    assert method(inputs=[data], outputs=(out,), cache_size=0) is None
    return [out]


def given_with_cache_size(method, data, out):
    assert method((data,), [out], 0) is None
    return [out]


FORMS = [made, made_by_keyword, given, given_by_keyword, given_with_cache_size]


@pytest.mark.parametrize("layout", ["hwc", "chw"])
def test_every_form_gives_what_native_calls_and_infer_give(launch, layout):
    model, acc = launch.model, launch.acc
    chw = layout == "chw"
    method = model.infer_npu_data_chw if chw else model.infer_npu_data
    x = item(layout, seed=5)
    reference = np.asarray((model.infer_chw if chw else model.infer)([x])[0])
    # The card added one to every NPU value: relocation put the data's
    # addresses into its program.
    np.testing.assert_array_equal(reference, (x / INPUT_SCALE + 1) * OUTPUT_SCALE)
    np.testing.assert_array_equal(native.infer_float(model, [x], chw, 0)[0], reference)
    for on_card in (False, True):
        for outputs_given in (False, True):
            values = native.infer_npu_data(model, acc, [x], chw, on_card, outputs_given)
            np.testing.assert_array_equal(values[0].reshape(reference.shape), reference,
                                          err_msg=f"native, on card {on_card}, outputs given {outputs_given}")
        for form in FORMS:
            data = input_data(model, acc, x, on_card)
            out = model.acquire_output_npu_data(list(x.shape), 0, on_card)
            outputs = form(method, data, out)
            assert len(outputs) == 1 and type(outputs[0]) is zk.NPUData
            # Made outputs are one item, without the batch.
            assert outputs[0].shape() in (list(x.shape), list(x.shape[1:]))
            outputs[0].cpu()
            np.testing.assert_array_equal(np.asarray(outputs[0]).reshape(reference.shape), reference,
                                          err_msg=f"{form.__name__}, on card {on_card}")
            # The request read its input and left it as it was.
            data.cpu()
            np.testing.assert_array_equal(np.asarray(data), x)
            del data, out, outputs


def test_requests_in_a_row_follow_their_inputs(launch):
    # One input and one output reused: each request sees the values the
    # host wrote last, and its output is written over.
    model, acc = launch.model, launch.acc
    for on_card in (False, True):
        data = model.acquire_input_npu_data([1, *SHAPE], 0, False)
        out = model.acquire_output_npu_data([1, *SHAPE], 0, on_card)
        for seed in (1, 2, 3):
            x = item("hwc", seed)
            data.cpu()
            np.asarray(data)[...] = x
            if on_card:
                data.launch(acc)
            model.infer_npu_data([data], [out])
            copy = model.acquire_output_npu_data([1, *SHAPE], 0, False)
            copy.copy_from(out)
            np.testing.assert_array_equal(np.asarray(copy), np.asarray(model.infer([x])[0]),
                                          err_msg=f"seed {seed}, on card {on_card}")
        del data, out, copy


def test_an_output_feeds_the_next_request(launch):
    # On the host, the next request reads the user's values the first one
    # wrote, as a second infer of the first one's outputs does.
    model, acc = launch.model, launch.acc
    x = item("hwc", seed=9)
    first = model.infer_npu_data([input_data(model, acc, x, False)], [])
    second = model.infer_npu_data(first, [])
    twice = np.asarray(model.infer([np.asarray(model.infer([x])[0])])[0])
    np.testing.assert_array_equal(np.asarray(second[0]).reshape(twice.shape), twice)
    del first, second
