import pytest

import zkruntime


@pytest.fixture
def native_log(capfd):
    """Reads what the runtime has logged since the last read.

    The runtime logs to the process's standard output, below Python's own
    buffering, so it is captured at the file descriptor. The level is
    process-wide: each test starts at Info and leaves it there.
    """
    zkruntime.set_log_level(zkruntime.LogLevel.Info)
    capfd.readouterr()
    yield lambda: capfd.readouterr().out
    zkruntime.set_log_level(zkruntime.LogLevel.Info)
