import gc
import traceback

import pytest

from zkruntime import _testing

# The cards every class is tried on: the two chip families.
HARDWARE = ["tarsa-rb", "bellmir-ra"]


def close_clean(cards):
    """Closes emulated cards once everything on them is gone, and checks
    that nothing stays held on them and nothing touched them wrongly."""
    gc.collect()
    cards.close()
    assert cards.held() == []
    assert cards.faults() == []


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Once a failed step is reported, lets go of what its frames hold: a
    failed test's traceback keeps its locals (models, accelerators) alive
    past its teardown, and cards an accelerator still holds cannot close,
    which would fail every later test at set-up. Let go, the card fixture's
    end collects them and the failure stays the test's own."""
    yield
    if call.excinfo is None:
        return
    traceback.clear_frames(call.excinfo.tb)
    tb = call.excinfo.tb
    while tb is not None:
        # The report read each frame's locals into a dict that the frame
        # keeps and clearing leaves alone; read again, it holds none.
        tb.tb_frame.f_locals  # pylint: disable=pointless-statement
        tb = tb.tb_next


@pytest.fixture(params=HARDWARE)
def hardware(request):
    return request.param


@pytest.fixture
def card(hardware):
    """One emulated card of the hardware, in place of the system's devices
    for the test; the test lets go of everything it opened on it."""
    cards = _testing.card(hardware)
    yield cards
    close_clean(cards)


@pytest.fixture
def model_path(tmp_path, hardware):
    """The fixture model for the hardware, written by the project's kpx writer."""
    path = str(tmp_path / f"{hardware}.kpx")
    _testing.write_model(path, hardware)
    return path


@pytest.fixture
def interpreter_card(hardware):
    """One emulated card of the hardware whose cores run the programs of the
    relocatable add-one models (`_testing.write_relocatable_model`)."""
    cards = _testing.card(hardware, interpreter=True)
    yield cards
    close_clean(cards)


def pytest_collection_finish():
    """Leaves what exists once the tests are collected (pytest, numpy, the
    modules, the test items) out of every later collection: the card
    fixture collects at the end of each test, and going over all of that
    each time was half of the run. What the tests make is collected as
    before."""
    gc.collect()
    gc.freeze()
