"""Model construction, lifecycle and introspection on emulated cards."""
import gc

import pytest

import zkruntime as zk
from zkruntime import _testing

from conftest import close_clean

# The fixture model: an image of 2 x 4 x 64 values in, as many scores out.
SHAPE = (2, 4, 64)
INPUT_SCALE, OUTPUT_SCALE = 0.5, 0.25
C0, C1 = zk.Cluster.Cluster0, zk.Cluster.Cluster1
LOCAL_CORES = [zk.Core.Core0, zk.Core.Core1, zk.Core.Core2, zk.Core.Core3]
# The cores each card has, and those the model runs on.
ALL_CORES = {
    "tarsa-rb": [(c, k) for c in (C0, C1) for k in LOCAL_CORES + [zk.Core.GlobalCore]],
    "bellmir-ra": [(C0, zk.Core.Core0), (C0, zk.Core.GlobalCore)],
}
TARGETS = {hw: [(c, k) for c, k in cores if k != zk.Core.GlobalCore] for hw, cores in ALL_CORES.items()}
# The devices that run a model of each card: a bellmir-ra model also runs on
# the card's USB form.
DEVICE_NAMES = {"tarsa-rb": ["tarsa-rb"], "bellmir-ra": ["bellmir-ra", "bellmir-ra-usb"]}


def core_id(cluster, core):
    c = zk.CoreId()
    c.cluster, c.core = cluster, core
    return c


def description(model):
    """Everything the model tells of itself, as plain values."""
    def scale(s):
        return (s.scale, s.is_uniform, s.scale_list, s.zero_point, s.is_asymmetric)

    def info(i):
        return (i.shape(), i.original_shape(), i.reshaped_shape(), i.max_cache_size)

    return {
        "target_cores": [(c.cluster, c.core) for c in model.target_cores],
        "variants": model.get_num_model_variants(),
        "input_shape": model.get_model_input_shape(),
        "output_shape": model.get_model_output_shape(),
        "input_scale": [scale(s) for s in model.get_input_scale()],
        "output_scale": [scale(s) for s in model.get_output_scale()],
        "input_buffer_info": [info(i) for i in model.get_input_buffer_info()],
        "output_buffer_info": [info(i) for i in model.get_output_buffer_info()],
        "input_data_type": model.get_model_input_data_type(),
        "output_data_type": model.get_model_output_data_type(),
        "path": model.get_model_path(),
        "device_names": model.get_device_names(),
        "cache_infos": model.get_cache_infos(),
        "core_mode": model.get_core_mode(),
    }


def expected_description(hardware, path):
    return {
        "target_cores": TARGETS[hardware],
        "variants": 1,
        "input_shape": [SHAPE],
        "output_shape": [SHAPE],
        # The runtime reports an input's scale as the user value per NPU
        # value, the file's the other way round; a uniform scale has no list.
        "input_scale": [(1 / INPUT_SCALE, True, [], 0, False)],
        "output_scale": [(OUTPUT_SCALE, True, [], 0, False)],
        "input_buffer_info": [(SHAPE, SHAPE, SHAPE, 0)],
        "output_buffer_info": [(SHAPE, SHAPE, SHAPE, 0)],
        "input_data_type": zk.DataType.Float32,
        "output_data_type": zk.DataType.Float32,
        "path": path,
        "device_names": DEVICE_NAMES[hardware],
        "cache_infos": [],
        "core_mode": zk.CoreMode.Single,
    }


def test_both_constructors_describe_the_model(card, hardware, model_path):
    # No card is needed to read a model; it answers the same before launch,
    # launched and after dispose.
    plain = zk.Model(model_path)
    configured = zk.Model(model_path, zk.ModelConfig())
    expected = expected_description(hardware, model_path)
    assert description(plain) == expected
    assert description(configured) == expected
    acc = zk.Accelerator()
    plain.launch(acc)
    assert description(plain) == expected
    plain.dispose()
    assert description(plain) == expected


def test_results_are_new_objects_of_their_types(card, model_path):
    model = zk.Model(model_path)
    shapes = model.get_model_input_shape()
    assert type(shapes) is list and type(shapes[0]) is tuple and all(type(d) is int for d in shapes[0])
    assert all(type(s) is zk.Scale for s in model.get_input_scale())
    assert all(type(i) is zk.BufferInfo for i in model.get_output_buffer_info())
    assert all(type(c) is zk.CoreId for c in model.target_cores)
    assert type(model.get_model_input_data_type()) is zk.DataType

    # Changing what came back changes nothing in the model.
    input_scale = model.get_input_scale()[0].scale
    model.get_input_scale()[0].scale = 9.0
    model.get_output_buffer_info()[0].height = 99
    cores = model.target_cores
    cores[0].core = zk.Core.Core3
    cores.clear()
    shapes.append(())
    assert model.get_input_scale()[0].scale == input_scale
    assert model.get_output_buffer_info()[0].height == SHAPE[0]
    assert len(model.target_cores) > 0 and model.target_cores[0].core == zk.Core.Core0
    assert model.get_model_input_shape() == [SHAPE]
    with pytest.raises(AttributeError):
        model.target_cores = []


def test_target_cores_are_the_cores_is_target_accepts(card, hardware, model_path):
    model = zk.Model(model_path)
    targets = [(c.cluster, c.core) for c in model.target_cores]
    assert targets == sorted(targets, key=lambda c: (int(c[0]), int(c[1])))
    cores = [(c, k) for c in (C0, C1) for k in LOCAL_CORES + [zk.Core.GlobalCore]]
    assert [c for c in cores if model.is_target(core_id(*c))] == targets


def test_identifiers_are_distinct_unsigned_numbers(card, model_path):
    first, second = zk.Model(model_path), zk.Model(model_path)
    for model in (first, second):
        assert 0 <= model.get_identifier() <= 2**32 - 1
    assert first.get_identifier() != second.get_identifier()


def test_configuration_is_the_native_models(card, hardware, model_path):
    config = zk.ModelConfig()
    config.set_single_core_mode([core_id(C0, zk.Core.Core0)])
    model = zk.Model(model_path, config)
    assert [(c.cluster, c.core) for c in model.target_cores] == [(C0, zk.Core.Core0)]
    # A configuration the file has no bundle for.
    assert config.set_multi_core_mode([C0])
    with pytest.raises(zk.ZkRuntimeError):
        zk.Model(model_path, config)


@pytest.mark.parametrize("args", [("missing",), ("not a model",), ("empty",)])
def test_a_path_without_a_model_raises(tmp_path, args):
    path = tmp_path / "model.kpx"
    if args[0] == "not a model":
        path.write_bytes(b"KPX\0" + bytes(60))
    elif args[0] == "empty":
        path.write_bytes(b"")
    with pytest.raises(zk.ZkRuntimeError):
        zk.Model(str(path))


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None,), {}),
    ((None, None), {}),
    (("x.kpx", None), {}),
    (("x.kpx", zk.ModelConfig(), 0), {}),
    ((), {"path": "x.kpx"}),
    (("x.kpx",), {"config": zk.ModelConfig()}),
])
def test_arguments_that_fit_no_constructor(args, kwargs):
    with pytest.raises(TypeError):
        zk.Model(*args, **kwargs)


def test_launch_and_dispose(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path)
    assert model.dispose() is None  # never launched
    assert model.launch(acc) is None
    with pytest.raises(zk.ZkRuntimeError, match="^Model_AlreadyLaunched occurred"):
        model.launch(acc)
    assert model.dispose() is None
    assert model.dispose() is None
    assert model.launch(acc) is None  # again after dispose
    for bad in ((None,), (), (acc, acc), (zk.ModelConfig(),)):
        with pytest.raises(TypeError):
            model.launch(*bad)
    with pytest.raises(TypeError):
        model.launch(acc=acc)
    with pytest.raises(TypeError):
        model.is_target(None)
    with pytest.raises(TypeError):
        model.dispose(acc)


def test_launch_on_a_card_the_model_does_not_target(tmp_path):
    path = str(tmp_path / "tarsa.kpx")
    _testing.write_model(path, "tarsa-rb")
    with _testing.card(["tarsa-rb", "bellmir-ra"]) as cards:
        model = zk.Model(path)
        bellmir = zk.Accelerator("bellmir-ra")
        with pytest.raises(zk.ZkRuntimeError, match="^Model_IsNotSupportedHardware occurred"):
            model.launch(bellmir)
        tarsa = zk.Accelerator("tarsa-rb")
        model.launch(tarsa)
        del model, bellmir, tarsa
    close_clean(cards)


def test_the_card_gets_everything_back(card, model_path):
    # What a launch takes on the card (memory blocks, claims, buffers) is
    # given back by dispose, and by dropping a launched model without one.
    acc = zk.Accelerator()
    idle = card.held()
    model = zk.Model(model_path)
    model.launch(acc)
    assert len(card.held()) > len(idle)
    model.dispose()
    assert card.held() == idle
    model.launch(acc)
    del model
    gc.collect()
    assert card.held() == idle
