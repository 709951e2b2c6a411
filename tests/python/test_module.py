import importlib
import re
import subprocess
import sys

import pytest

import zkruntime

# Everything the module registers, in its order (types before the functions
# that take them, overloads in the order they are tried).
REGISTERED = [
    "version", "Cluster", "Core", "CoreAllocationPolicy", "Scale", "CoreId", "Buffer", "CoreMode", "BufferInfo",
    "ModelConfig", "LogLevel", "set_log_level", "CacheType", "CacheInfo", "DataType", "BatchParam",
    "start_tracing_events", "stop_tracing_events", "get_model_summary", "get_available_devices",
    "get_available_device_numbers", "Accelerator", "NDArrayFloat", "NDArrayInt8", "NDArrayUint8",
    "PinnedMemoryFloat", "PinnedMemoryUint8", "NPUData",
    "FutureFloat", "FutureInt8", "Model", "ModelVariantHandle", "ZkRuntimeError",
]


def test_module_is_the_shared_library():
    assert zkruntime.__file__.endswith("/lib/zkruntime.so")
    assert zkruntime.__name__ == "zkruntime"
    assert zkruntime.__doc__ is None


def test_registration_order_and_nothing_else():
    names = [name for name in vars(zkruntime) if not name.startswith("__")]
    assert names == REGISTERED


def test_version_submodule():
    v = zkruntime.version
    assert v.__name__ == "zkruntime.version"
    assert v.__version__ == "v1.5.0"
    assert re.fullmatch(r"[0-9a-f]{8}", v.__git_version__)
    assert (v.__vendor__, v.__product__) == ("", "")
    for name in ("__version__", "__git_version__", "__vendor__", "__product__"):
        assert not hasattr(zkruntime, name)
    # Entered in the table of loaded modules: importing it finds the same object.
    import zkruntime.version as imported
    assert imported is v
    assert sys.modules["zkruntime.version"] is v


def test_import_leaves_numpy_alone():
    # numpy is loaded the first time an array crosses, not at import.
    code = "import sys, zkruntime; print('numpy' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "False\n"


def test_second_import_returns_the_loaded_module():
    error_type = zkruntime.ZkRuntimeError
    assert importlib.import_module("zkruntime") is zkruntime
    assert zkruntime.ZkRuntimeError is error_type


def test_exception_type():
    error = zkruntime.ZkRuntimeError
    assert error.__module__ == "zkruntime" and error.__name__ == "ZkRuntimeError"
    assert error.__bases__ == (RuntimeError,)
    assert error.__doc__ is None


def test_no_class_takes_attributes_of_its_own():
    for cls in (zkruntime.Scale, zkruntime.CoreId, zkruntime.Buffer, zkruntime.BufferInfo, zkruntime.ModelConfig,
                zkruntime.CacheInfo, zkruntime.BatchParam):
        assert cls.__doc__ is None
        with pytest.raises(AttributeError):
            cls().not_a_field = 1


@pytest.mark.parametrize("call", [
    lambda: zkruntime.set_log_level(6),
    lambda: zkruntime.set_log_level(zkruntime.Core.Core0),
    lambda: zkruntime.set_log_level(level=zkruntime.LogLevel.Off),
    lambda: zkruntime.start_tracing_events(path="x"),
    lambda: zkruntime.get_model_summary(3),
    lambda: zkruntime.get_available_device_numbers(name="auto"),
    lambda: zkruntime.get_available_device_numbers(None),
])
def test_module_functions_refuse_arguments_they_do_not_take(call):
    with pytest.raises(TypeError):
        call()


def test_tracing_keeps_the_first_file_until_stopped(tmp_path):
    first, second = tmp_path / "first.json", tmp_path / "second.json"
    assert zkruntime.start_tracing_events(str(first))
    try:
        assert zkruntime.start_tracing_events(str(second))
        assert not second.exists()
    finally:
        zkruntime.stop_tracing_events()
    text = first.read_text()
    assert text.startswith("[\n") and text.endswith("\n]\n")
    zkruntime.stop_tracing_events()
    assert first.read_text() == text


def test_tracing_without_a_file(tmp_path):
    assert zkruntime.start_tracing_events(None) is False
    assert zkruntime.start_tracing_events("/nonexistent-directory/trace.json") is False
    trace = tmp_path / "trace.json"
    try:
        assert zkruntime.start_tracing_events(str(trace))
        # No path while tracing is on: True, and the open file stays.
        assert zkruntime.start_tracing_events(None) is True
    finally:
        zkruntime.stop_tracing_events()
    assert trace.read_text().startswith("[\n")


def test_model_summary_of_a_missing_file_is_empty(tmp_path):
    assert zkruntime.get_model_summary(str(tmp_path / "missing.kpx")) == ""


def test_device_queries():
    devices = zkruntime.get_available_devices()
    assert isinstance(devices, list) and all(isinstance(name, str) for name in devices)
    numbers = zkruntime.get_available_device_numbers()
    assert all(isinstance(n, int) for n in numbers)
    assert zkruntime.get_available_device_numbers("auto") == numbers
    assert zkruntime.get_available_device_numbers(device_name="auto") == numbers
