import re

import zkruntime


def test_module_is_the_shared_library():
    assert zkruntime.__file__.endswith("zkruntime.so")


def test_version_texts():
    v = zkruntime.version
    assert v.__version__ == "v1.5.0"
    assert re.fullmatch(r"[0-9a-f]{8}", v.__git_version__)
    assert v.__vendor__ == ""
    assert v.__product__ == ""


def test_log_levels_and_setter():
    values = {name: int(getattr(zkruntime.LogLevel, name)) for name in ("Debug", "Info", "Warn", "Err", "Fatal", "Off")}
    assert values == {"Debug": 1, "Info": 2, "Warn": 3, "Err": 4, "Fatal": 5, "Off": 6}
    zkruntime.set_log_level(zkruntime.LogLevel.Warn)
    zkruntime.set_log_level(zkruntime.LogLevel.Info)
