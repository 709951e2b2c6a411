import pytest

import zkruntime


def log_a_warning_and_an_error():
    # The count-based form warns that it is deprecated, then refuses 0.
    assert zkruntime.ModelConfig().set_single_core_mode(0) is False


@pytest.mark.parametrize("level, letters", [
    (zkruntime.LogLevel.Debug, "WE"),
    (zkruntime.LogLevel.Warn, "WE"),
    (zkruntime.LogLevel.Err, "E"),
    (zkruntime.LogLevel.Fatal, ""),
    (zkruntime.LogLevel.Off, ""),
    # Values without a member reach the logger as its own level numbers.
    (zkruntime.LogLevel(0), "WE"),
    (zkruntime.LogLevel(-1), ""),
    (zkruntime.LogLevel(100), ""),
], ids=repr)
def test_level_decides_what_is_logged(native_log, level, letters):
    zkruntime.set_log_level(level)
    log_a_warning_and_an_error()
    lines = native_log().splitlines()
    # Each line starts with the level's letter.
    assert "".join(line[0] for line in lines) == letters
    if "E" in letters:
        assert lines[-1].endswith("Invalid `num_cores` value: 0. The value must be >= 1 to enable single-core mode.")


def test_level_stays_until_changed(native_log):
    zkruntime.set_log_level(zkruntime.LogLevel.Off)
    log_a_warning_and_an_error()
    log_a_warning_and_an_error()
    assert native_log() == ""
    zkruntime.set_log_level(zkruntime.LogLevel.Warn)
    log_a_warning_and_an_error()
    assert len(native_log().splitlines()) == 2
