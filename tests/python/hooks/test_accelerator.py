"""Accelerator on emulated cards."""
import gc

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from conftest import close_clean
from test_inference import expected_float, image


def open_files(cards):
    return [line for line in cards.held() if "open file" in line]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((0,), {}),
    (("auto",), {}),
    (("auto", 0), {}),
    ((), {"device_name": "auto"}),
    ((), {"device_name": "auto", "dev_no": 0}),
    (("auto",), {"dev_no": 0}),
])
def test_constructor_forms_open_the_one_card(card, hardware, args, kwargs):
    acc = zk.Accelerator(*args, **kwargs)
    assert acc.get_device_name() == hardware
    assert len(open_files(card)) == 1
    del acc
    assert open_files(card) == []


@pytest.mark.parametrize("name", ["family", "device", "upper"])
def test_device_names(card, hardware, name):
    device_name = {"family": hardware.split("-")[0], "device": hardware, "upper": hardware.upper()}[name]
    assert zk.Accelerator(device_name).get_device_name() == hardware


def test_device_number_selects_the_card():
    with _testing.card(["tarsa-rb"] * 3) as cards:
        for number in range(3):
            acc = zk.Accelerator(number)
            assert [line.split(":")[0] for line in open_files(cards)] == [f"card {number} (tarsa-rb)"]
            del acc
        acc = zk.Accelerator("tarsa", dev_no=2)
        assert open_files(cards)[0].startswith("card 2 ")
        del acc
        with pytest.raises(zk.ZkRuntimeError):
            zk.Accelerator(3)
    assert cards.held() == [] and cards.faults() == []


def test_two_kinds_of_card_need_a_name():
    with _testing.card(["tarsa-rb", "bellmir-ra"]) as cards:
        assert sorted(zk.get_available_devices()) == ["bellmir-ra", "tarsa-rb"]
        with pytest.raises(zk.ZkRuntimeError):
            zk.Accelerator()
        names = [zk.Accelerator(name).get_device_name() for name in ("tarsa-rb", "bellmir")]
        assert names == ["tarsa-rb", "bellmir-ra"]
        gc.collect()
    close_clean(cards)


@pytest.mark.parametrize("args, kwargs", [
    ((), {"dev_no": 0}),
    ((0.0,), {}),
    ((None,), {}),
    ((b"auto",), {"dev_no": 0.0}),
    (("auto", 0, 0), {}),
    (("auto",), {"dev_no": None}),
    (("auto",), {"device": 0}),
    ((2**31,), {}),
])
def test_arguments_that_fit_no_constructor(card, args, kwargs):
    with pytest.raises(TypeError):
        zk.Accelerator(*args, **kwargs)
    assert open_files(card) == []


def test_failure_raises_and_makes_nothing(card, hardware, native_log):
    absent = "bellmir-ra" if hardware == "tarsa-rb" else "tarsa-rb"
    for args in (("no-such-card",), (1,), ("auto", -1), (absent,)):
        with pytest.raises(zk.ZkRuntimeError) as raised:
            zk.Accelerator(*args)
        assert raised.value.args[0].endswith("for more details.")
        assert "Accelerator not created." in native_log()
    assert open_files(card) == []


def test_no_card_at_all_raises():
    with _testing.card([]) as cards:
        assert zk.get_available_devices() == []
        with pytest.raises(zk.ZkRuntimeError, match="^Acc_DeviceNotFound occurred"):
            zk.Accelerator()
    assert cards.held() == []


def test_objects_take_no_attributes(card):
    acc = zk.Accelerator()
    with pytest.raises(AttributeError):
        acc.anything = 1
    assert [name for name in vars(zk.Accelerator) if not name.startswith("_")] == [
        "get_device_name", "allocate_pinned_memory"]


def test_cards_left_in_use_fail_only_the_test_that_left_them(hardware, model_path):
    """Cards an accelerator still holds stay in place for it when the test
    ends, and the test fails; the next test's cards open beside them, and
    each accelerator keeps to its own card."""
    cards = _testing.card(hardware)
    kept = zk.Accelerator()
    model = zk.Model(model_path)
    model.launch(kept)
    with pytest.raises(RuntimeError, match="still has an emulated card open"):
        cards.close()
    assert not cards.is_open()
    assert cards.held() != []

    fresh = _testing.card(hardware)
    acc = zk.Accelerator()
    assert acc.get_device_name() == hardware
    x = image()
    assert np.array_equal(model.infer([x])[0], expected_float(x))
    del acc
    # Nothing of the kept accelerator's model reached the new card.
    close_clean(fresh)
    assert np.array_equal(model.infer([x])[0], expected_float(x))
    model.dispose()
    del kept
    gc.collect()
    assert cards.held() == []
