"""Tests through the test-only build of the module and its `_testing` submodule."""
import sys

import numpy as np
import pytest

import zkruntime
from zkruntime import _testing

SITE = "https://docs.quenlark.com/zkruntime/"
MISMATCH = "Python version mismatch: module was compiled for Python {}, but the interpreter version is incompatible: {}."


def test_this_is_the_test_build():
    assert zkruntime.__file__.endswith("/lib/testing/zkruntime.so")


@pytest.mark.parametrize("interpreter, compiled_for, passes", [
    ("3.14", "3.14", True),
    ("3.14.1", "3.14", True),
    ("3.14.2 (main, Jan 1 2025, 00:00:00) [GCC 12.2.0]", "3.14", True),
    ("3.14.0rc1", "3.14", True),
    ("3.140.0", "3.14", False),
    ("3.13.2", "3.14", False),
    ("3.1", "3.14", False),
    ("", "3.14", False),
    ("3.11.2", "3.11", True),
    ("3.11", "3.1", False),
])
def test_interpreter_version_check(interpreter, compiled_for, passes):
    mismatch = _testing.interpreter_version_mismatch(interpreter, compiled_for)
    assert mismatch == (None if passes else MISMATCH.format(compiled_for, interpreter))


def test_running_interpreter_passes_the_check_it_was_compiled_for():
    compiled_for = "{}.{}".format(*sys.version_info[:2])
    assert _testing.interpreter_version_mismatch(sys.version, compiled_for) is None


@pytest.mark.parametrize("code, version, first_line, documented", [
    (9, "v1.5.0", "Model_NotLaunched occurred.", "v1.5"),
    (74, "v12.34.56", "Model_CacheNotFound occurred.", "v12.34"),
    (23, "v0.0.0", "InternalError occurred.", "latest"),
    (58, "v2", "Future_NotValid occurred.", "v2"),
    (31, "v1.5.0", "Unreachable occurred.", "v1.5"),
    (1000, "v1.5.0", "Unreachable occurred.", "v1.5"),
])
def test_error_message(code, version, first_line, documented):
    assert _testing.error_message(code, version) == (
        f"{first_line}\nPlease visit {SITE}{documented}/doxygen/html_en/group__CPPAPI.html for more details.")


def test_status_ok_never_raises():
    assert _testing.raise_status(0) is None


@pytest.mark.parametrize("code", [9, 42, 56, 31, 2**32 - 1])
def test_failed_status_raises_zk_runtime_error(code):
    with pytest.raises(zkruntime.ZkRuntimeError) as raised:
        _testing.raise_status(code)
    error = raised.value
    assert isinstance(error, RuntimeError)
    assert error.args == (_testing.error_message(code, zkruntime.version.__version__),)
    assert str(error).count("\n") == 1


def test_other_native_exceptions_are_not_zk_runtime_errors():
    with pytest.raises(RuntimeError, match="^link failed$") as raised:
        _testing.raise_runtime_error("link failed")
    assert type(raised.value) is RuntimeError


@pytest.fixture
def memory():
    """Eight bytes of host memory behind a Buffer whose size is 4."""
    memory = _testing.HostMemory(8)
    buffer = memory.buffer()
    buffer.size = 4
    return memory, buffer


@pytest.mark.parametrize("array, written", [
    (np.array([1, 2, 3, 4, 5], dtype=np.int8), [1, 2, 3, 4]),
    (np.array([255, 1, 2, 3], dtype=np.uint8), [0xFF, 1, 2, 3]),
    (np.arange(8, dtype=np.int8)[::2], [0, 2, 4, 6]),
    (np.arange(8, dtype=np.int8).reshape(2, 4).T, [0, 4, 1, 5]),
    ([7, -1, 2, 4], [7, 0xFF, 2, 4]),
    (np.array([1.9, -2.5, 3.0, 4.0]), [1, 0xFE, 3, 4]),
])
def test_set_buffer_copies_size_bytes_in_element_order(memory, array, written):
    memory, buffer = memory
    assert buffer.set_buffer(array) is None
    assert memory.contents() == bytes(written) + bytes(4)


@pytest.mark.parametrize("size, array, message", [
    (9, np.zeros(16, np.int8), "exceeds its memory of 8 bytes"),
    (2**64 - 1, np.zeros(16, np.int8), "exceeds its memory"),
    (4, np.zeros(3, np.int8), "array holds 3 bytes"),
    (8, np.zeros((2, 3), np.int8), "array holds 6 bytes"),
    (1, np.zeros(0, np.int8), "array holds 0 bytes"),
])
def test_set_buffer_refuses_to_write_outside_the_array_or_the_memory(memory, size, array, message):
    memory, buffer = memory
    buffer.size = size
    with pytest.raises(ValueError, match=message):
        buffer.set_buffer(array)
    assert memory.contents() == bytes(8)


def test_set_buffer_refuses_memory_that_has_gone():
    memory = _testing.HostMemory(8)
    buffer = memory.buffer()
    copy = memory.buffer()
    del memory
    for b in (buffer, copy):
        with pytest.raises(ValueError, match="no longer held"):
            b.set_buffer(np.zeros(8, np.int8))
