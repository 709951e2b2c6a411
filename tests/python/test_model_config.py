import numpy as np
import pytest

import zkruntime as zk

C0, C1 = zk.Cluster.Cluster0, zk.Cluster.Cluster1
M = zk.CoreMode
P = zk.CoreAllocationPolicy


def core_id(cluster, core):
    c = zk.CoreId()
    c.cluster, c.core = cluster, core
    return c


def ids(config):
    return [(c.cluster, c.core) for c in config.core_ids]


def state(config):
    return {
        "mode": config.get_core_mode(), "policy": config.get_core_allocation_policy(),
        "clusters": config.clusters, "core_ids": ids(config), "cores": config.get_num_cores(),
        "bundle": config.get_forced_npu_bundle_index(), "pipeline": config.get_async_pipeline_enabled(),
        "slots": config.get_activation_slots(),
    }


DEFAULT = {"mode": M.Auto, "policy": P.Manual, "clusters": [], "core_ids": [], "cores": 0, "bundle": -1,
           "pipeline": False, "slots": -1}


def test_default_configuration():
    assert state(zk.ModelConfig()) == DEFAULT


def configured():
    """A configuration that every mode setter changes, with a bundle and the pipeline set."""
    config = zk.ModelConfig()
    assert config.set_multi_core_mode([C1])
    assert config.force_single_npu_bundle(3)
    config.set_async_pipeline_enabled(True)
    return config


# setter, arguments, the fields it sets (the rest stays as `configured()` left it)
SUCCESSFUL_SETTERS = [
    ("set_auto_core_mode", [], {"mode": M.Auto, "policy": P.Manual, "clusters": [], "slots": -1}),
    ("set_single_core_mode", [3], {"mode": M.Single, "policy": P.Auto, "cores": 3}),
    ("set_single_core_mode", [[core_id(C1, zk.Core.Core2), core_id(C0, zk.Core.Core1), core_id(C0, zk.Core.Core1)]],
     {"mode": M.Single, "core_ids": [(C0, zk.Core.Core1), (C1, zk.Core.Core2)], "cores": 2, "slots": 4}),
    ("set_single_core_mode", [(core_id(C0, zk.Core.Core3),)],
     {"mode": M.Single, "core_ids": [(C0, zk.Core.Core3)], "cores": 1, "slots": 2}),
    ("set_multi_core_mode", [[C0, C1]], {"mode": M.Multi, "clusters": [C0, C1], "slots": 4}),
    ("set_multi_core_mode", [[C1, C0, C1]], {"mode": M.Multi, "clusters": [C1, C0, C1], "slots": 6}),
    ("set_global_core_mode", [[C0]], {"mode": M.Global, "clusters": [C0], "slots": 2}),
    ("set_global4_core_mode", [(C1, C0)], {"mode": M.Global4, "clusters": [C1, C0], "slots": 4}),
    ("set_global8_core_mode", [], {"mode": M.Global8, "clusters": [], "slots": 2}),
]


@pytest.mark.parametrize("setter, args, changes", SUCCESSFUL_SETTERS)
def test_mode_setters(setter, args, changes):
    config = configured()
    expected = {**state(config), "core_ids": [], "cores": 0, **changes}
    assert getattr(config, setter)(*args) is True
    # No mode setter touches the forced bundle or the pipeline flag.
    assert state(config) == expected


REFUSED = [
    ("set_single_core_mode", [0], "Invalid `num_cores` value: 0. The value must be >= 1 to enable single-core mode."),
    ("set_single_core_mode", [-5], "Invalid `num_cores` value: -5."),
    ("set_single_core_mode", [[]], "Invalid core IDs: `core_ids` must not be empty."),
    ("set_single_core_mode", [[core_id(C0, zk.Core.GlobalCore)]],
     "Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode."),
    ("set_single_core_mode", [[core_id(C0, zk.Core.Core0), core_id(C1, zk.Core.All)]],
     "Invalid core ID: `Core::All` is not a valid core."),
    ("set_single_core_mode", [[core_id(C0, zk.Core(0))]], "Invalid core ID: Core 0 is not a valid core."),
    ("set_single_core_mode", [[zk.CoreId()]], "Invalid cluster: 7fff0000 is not a valid cluster."),
    ("set_multi_core_mode", [[]], "Invalid clusters: `clusters` must not be empty."),
    ("set_multi_core_mode", [[C0, zk.Cluster.Error]], "Invalid cluster: 7fff0000 is not a valid cluster."),
    ("set_global_core_mode", [[zk.Cluster(-1)]], "Invalid cluster: ffffffff is not a valid cluster."),
    ("set_global4_core_mode", [[]], "Invalid clusters: `clusters` must not be empty."),
    ("force_single_npu_bundle", [-2], "Invalid `npu_bundle_index` value: -2. It must be a non-negative integer"),
]


@pytest.mark.parametrize("setter, args, message", REFUSED)
def test_refused_settings_answer_false_log_and_change_nothing(native_log, setter, args, message):
    config = configured()
    before = state(config)
    assert getattr(config, setter)(*args) is False
    assert state(config) == before
    errors = [line for line in native_log().splitlines() if line.startswith("E")]
    assert len(errors) == 1 and message in errors[0]


def test_forced_bundle_index():
    config = zk.ModelConfig()
    for index in (-1, 0, 2**31 - 1):
        assert config.force_single_npu_bundle(index) is True
        assert config.get_forced_npu_bundle_index() == index


def test_activation_slots_refuse_negative_counts_silently(native_log):
    config = zk.ModelConfig()
    assert config.set_activation_slots(5) is None
    assert config.get_activation_slots() == 5
    assert config.set_activation_slots(-1) is None
    assert config.get_activation_slots() == 5
    assert "Invalid activation slot num: -1. Must be >= 0." in native_log()
    config.set_activation_slots(0)
    assert config.get_activation_slots() == 0


@pytest.mark.parametrize("flag, expected", [
    (True, True), (False, False), (np.bool_(True), True), (None, False), (2, True), (0.0, False),
])
def test_async_pipeline_flag(flag, expected):
    config = zk.ModelConfig()
    config.set_async_pipeline_enabled(not expected)
    config.set_async_pipeline_enabled(flag)
    assert config.get_async_pipeline_enabled() is expected


def test_count_constructor_is_deprecated(native_log):
    assert state(zk.ModelConfig(2)) == {**DEFAULT, "mode": M.Single, "policy": P.Auto, "cores": 2, "slots": 1}
    assert [line[0] for line in native_log().splitlines()] == ["W", "W"]
    # A count below 1 keeps the defaults the count form starts from.
    assert zk.ModelConfig(0).get_core_mode() == M.Auto
    assert [line[0] for line in native_log().splitlines()] == ["W", "W", "E"]


@pytest.mark.parametrize("call", [
    lambda c: c.set_single_core_mode("Cluster0"),
    lambda c: c.set_single_core_mode(1.0),
    lambda c: c.set_single_core_mode(2**31),
    lambda c: c.set_single_core_mode([core_id(C0, zk.Core.Core0), C0]),
    lambda c: c.set_single_core_mode(num_cores=1),
    lambda c: c.set_multi_core_mode([65536]),
    lambda c: c.set_multi_core_mode(C0),
    lambda c: c.set_multi_core_mode(b"\x00"),
    lambda c: c.set_global4_core_mode([zk.Core.Core0]),
    lambda c: c.force_single_npu_bundle(-2**31 - 1),
    lambda c: c.force_single_npu_bundle(0.0),
    lambda c: c.set_activation_slots("1"),
    lambda c: c.set_async_pipeline_enabled("yes"),
    lambda c: c.set_async_pipeline_enabled([]),
    lambda c: c.set_global8_core_mode(C0),
])
def test_wrong_argument_types_raise_type_error_and_change_nothing(call):
    config = configured()
    before = state(config)
    with pytest.raises(TypeError):
        call(config)
    assert state(config) == before


@pytest.mark.parametrize("argument", [2**31, 1.5, "2", [2], None])
def test_constructor_refuses_other_arguments(argument):
    with pytest.raises(TypeError):
        zk.ModelConfig(argument)


def test_lists_are_copies_and_read_only():
    config = zk.ModelConfig()
    config.set_single_core_mode([core_id(C0, zk.Core.Core1)])
    read = config.core_ids
    read[0].core = zk.Core.Core3
    read.append(core_id(C1, zk.Core.Core0))
    assert ids(config) == [(C0, zk.Core.Core1)]
    clusters = config.clusters
    clusters.append(C0)
    assert config.clusters == []
    for name in ("core_ids", "clusters"):
        with pytest.raises(AttributeError):
            setattr(config, name, [])
    # A later setter replaces the stored ids; what was read stays intact.
    config.set_global8_core_mode()
    assert (read[0].cluster, read[0].core) == (C0, zk.Core.Core3)
