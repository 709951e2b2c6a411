"""What is left when the owner goes first: an error or a still-valid object,
never a crash (this runs under AddressSanitizer too)."""
import gc

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

from test_model import SHAPE


def test_a_model_outlives_its_accelerator(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path)
    model.launch(acc)
    del acc
    gc.collect()
    # The card disposed the model as the accelerator went; the model is
    # still a model.
    assert model.get_model_input_shape() == [SHAPE]
    assert model.dispose() is None
    again = zk.Accelerator()
    model.launch(again)
    model.dispose()
    del again


def test_a_launched_model_dropped_after_its_accelerator(card, model_path):
    acc = zk.Accelerator()
    model = zk.Model(model_path)
    model.launch(acc)
    del acc
    gc.collect()
    del model
    gc.collect()


def test_a_model_launched_again_elsewhere(model_path, hardware):
    with _testing.card([hardware, hardware]) as cards:
        first, second = zk.Accelerator(0), zk.Accelerator(1)
        model = zk.Model(model_path)
        model.launch(first)
        del first
        gc.collect()
        model.launch(second)
        held = [line for line in cards.held() if line.startswith("card 1") and "block" in line]
        assert held
        del model, second
        gc.collect()
    assert cards.held() == [] and cards.faults() == []


def test_numpy_views_outlive_the_native_array():
    array = _testing.ndarray_uint8([4, 4], list(range(16)))
    view = np.asarray(array)[1:3]
    del array
    gc.collect()
    assert view.tolist() == [[4, 5, 6, 7], [8, 9, 10, 11]]
