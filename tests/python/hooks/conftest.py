import gc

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
