"""The host-array classes and the rule by which numpy arrays reach native calls."""
import ctypes
import gc

import numpy as np
import pytest

import zkruntime as zk
from zkruntime import _testing

# class, maker of a native array, dtype, buffer format
KINDS = [
    (zk.NDArrayFloat, _testing.ndarray_float, np.float32, "f"),
    (zk.NDArrayInt8, _testing.ndarray_int8, np.int8, "b"),
    (zk.NDArrayUint8, _testing.ndarray_uint8, np.uint8, "B"),
]
SHAPES = [(2, 3), (2, 3, 4), (5,), (), (0, 3), (1, 1, 1, 7)]


def native(make, dtype, shape):
    values = (np.arange(int(np.prod(shape)), dtype=np.int64) % 100).astype(dtype)
    return make(list(shape), values.tolist()), values.reshape(shape)


@pytest.mark.parametrize("cls, make, dtype, fmt", KINDS, ids=lambda k: getattr(k, "__name__", None))
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_numpy_views_the_array_without_a_copy(cls, make, dtype, fmt, shape):
    array, expected = native(make, dtype, shape)
    assert type(array) is cls
    view = np.asarray(array)
    assert view.dtype == dtype and view.shape == shape and view.flags.writeable and view.flags.c_contiguous
    itemsize = np.dtype(dtype).itemsize
    assert view.strides == tuple(int(np.prod(shape[i + 1:])) * itemsize for i in range(len(shape)))
    # numpy finds no shared memory where there are no elements: the address
    # tells then.
    again = np.asarray(array)
    assert np.shares_memory(view, again) if view.size else view.ctypes.data == again.ctypes.data
    np.testing.assert_array_equal(view, expected)

    memory = memoryview(array)
    assert (memory.format, memory.itemsize, memory.shape, memory.strides) == (fmt, itemsize, shape, view.strides)
    assert not memory.readonly and memory.c_contiguous and memory.nbytes == view.nbytes

    if view.size:
        view.reshape(-1)[-1] = 7
        assert array[view.size - 1] == 7
    assert len(array) == view.size


def test_float_array_of_two_by_three():
    array = _testing.ndarray_float([2, 3], [0.5, 1, 2, 3, 4, -1.25])
    view = np.asarray(array)
    assert (view.dtype, view.shape, view.strides) == (np.float32, (2, 3), (12, 4))
    view[1, 2] = 2.75
    assert array[5] == 2.75 and type(array[5]) is float
    assert [array[i] for i in range(6)] == [0.5, 1, 2, 3, 4, 2.75]


def test_elements_by_flat_position():
    array = _testing.ndarray_int8([2, 3, 4], list(range(-12, 12)))
    assert len(array) == 24
    assert array[23] == 11 and array[0] == -12
    assert list(array) == list(range(-12, 12))
    with pytest.raises(IndexError):
        array[24]
    for bad in (-1, 2**64, 1.0, "0", None):
        with pytest.raises(TypeError):
            array[bad]


def test_byte_ff_reads_by_signedness():
    assert _testing.ndarray_int8([1], [-1])[0] == -1
    assert np.asarray(_testing.ndarray_int8([1], [-1])).view(np.uint8)[0] == 0xFF
    assert _testing.ndarray_uint8([1], [255])[0] == 255


def test_views_keep_the_storage_alive():
    array = _testing.ndarray_float([64], list(range(64)))
    view = np.asarray(array)
    memory = memoryview(array)
    del array
    gc.collect()
    view += 1
    np.testing.assert_array_equal(view, np.arange(1, 65, dtype=np.float32))
    assert memory.tolist() == list(range(1, 65))


def test_the_empty_array_of_a_native_call_has_no_elements():
    # A native array that holds nothing (no shape, no memory) is exported as
    # an array without elements, not as a scalar at a null address.
    array = _testing.empty_ndarray_float()
    view = np.asarray(array)
    assert view.shape == (0,) and view.dtype == np.float32
    assert len(array) == 0 and list(array) == []


@pytest.mark.parametrize("cls", [zk.NDArrayFloat, zk.NDArrayInt8, zk.NDArrayUint8])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"zkruntime.{cls.__name__}: No constructor defined!$"):
        cls()


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


PyBUF_SIMPLE, PyBUF_WRITABLE, PyBUF_FORMAT, PyBUF_ND, PyBUF_STRIDES = 0, 0x1, 0x4, 0x8, 0x18
PyBUF_F_CONTIGUOUS = 0x40 | PyBUF_STRIDES


def get_buffer(obj, flags):
    view = PyBuffer()
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
    get(obj, ctypes.byref(view), flags)
    return view


def release_buffer(view):
    ctypes.pythonapi.PyBuffer_Release(ctypes.byref(view))


def test_buffer_requests_get_what_they_ask_for():
    array = _testing.ndarray_float([2, 3], [0] * 6)
    address = np.asarray(array).ctypes.data

    simple = get_buffer(array, PyBUF_SIMPLE | PyBUF_WRITABLE)
    assert (simple.buf, simple.len, simple.readonly, simple.ndim) == (address, 24, 0, 1)
    assert not simple.format and not simple.shape and not simple.strides
    release_buffer(simple)

    shaped = get_buffer(array, PyBUF_ND | PyBUF_FORMAT)
    assert (shaped.ndim, shaped.format, shaped.shape[0], shaped.shape[1]) == (2, b"f", 2, 3)
    assert not shaped.strides
    release_buffer(shaped)

    # Dense in row-major order: Fortran order only where at most one
    # dimension is longer than one.
    with pytest.raises(BufferError, match="not Fortran-contiguous"):
        get_buffer(array, PyBUF_F_CONTIGUOUS)
    column = get_buffer(_testing.ndarray_uint8([1, 5, 1], [0] * 5), PyBUF_F_CONTIGUOUS)
    assert [column.strides[i] for i in range(3)] == [5, 1, 1]
    release_buffer(column)


# The numpy-argument rule, through a native call that sees the views and adds
# one to every element through them.
IN_PLACE = {np.float32: _testing.hand_on_float, np.int8: _testing.hand_on_int8, np.uint8: _testing.hand_on_uint8}


@pytest.mark.parametrize("dtype", IN_PLACE, ids=lambda d: d.__name__)
def test_arrays_reach_the_call_in_place(dtype):
    arrays = [np.zeros((2, 3), dtype), np.arange(4, dtype=dtype), np.array(5, dtype)]
    seen = IN_PLACE[dtype](arrays)
    assert seen == [(a.ctypes.data, list(a.shape), a.size) for a in arrays]
    assert seen[2][1:] == ([], 1)
    for a, before in zip(arrays, ([0] * 6, [0, 1, 2, 3], [5])):
        assert a.reshape(-1).tolist() == [b + 1 for b in before]
    assert IN_PLACE[dtype](()) == []
    assert len(IN_PLACE[dtype]((np.zeros(1, dtype),))) == 1


@pytest.mark.parametrize("arrays", [
    [np.zeros(3, np.float64)],
    [np.zeros(3, np.float32), np.zeros(3, np.int8)],
    [[1.0, 2.0]],
    "abc",
    b"abc",
    np.float32(1),
    None,
], ids=["float64", "mixed", "list", "str", "bytes", "scalar", "None"])
def test_in_place_arguments_take_only_arrays_of_their_dtype(arrays):
    with pytest.raises(TypeError):
        _testing.hand_on_float(arrays)


def test_a_single_array_is_the_sequence_of_its_rows():
    array = np.zeros((3, 4), np.float32)
    seen = _testing.hand_on_float(array)
    assert seen == [(array.ctypes.data + 16 * row, [4], 4) for row in range(3)]
    assert (array == 1).all()


@pytest.mark.parametrize("kind", ["read-only", "strided", "reversed", "transposed"])
def test_arrays_that_cannot_be_handed_on_in_place_are_refused_before_the_call(kind):
    base = np.arange(12, dtype=np.float32).reshape(3, 4)
    first = np.zeros(4, np.float32)
    if kind == "read-only":
        bad, message = base.copy(), "array is not writeable"
        bad.flags.writeable = False
    else:
        bad = {"strided": base[:, ::2], "reversed": base[::-1], "transposed": base.T}[kind]
        message = "array is not C-contiguous"
    with pytest.raises(ValueError, match=f"^{message}$"):
        _testing.hand_on_float([first, bad])
    # No view reached the call: nothing was written.
    assert (first == 0).all() and (base == np.arange(12).reshape(3, 4)).all()


def test_converting_arguments_take_their_dtype_as_it_is():
    exact = np.arange(6, dtype=np.float32).reshape(2, 3)
    seen = _testing.hand_on_converted_float([exact])
    assert seen == [(exact.ctypes.data, [2, 3], 6)]
    assert exact.reshape(-1).tolist() == [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("given, shape", [
    (np.arange(6, dtype=np.float64).reshape(2, 3), [2, 3]),
    (np.arange(6, dtype=np.int64), [6]),
    ([[1, 2], [3, 4.5]], [2, 2]),
    (np.arange(12, dtype=np.float32).reshape(3, 4).T, [4, 3]),
    (np.arange(12, dtype=np.float32)[::-2], [6]),
], ids=["float64", "int64", "nested list", "transposed", "reversed"])
def test_converting_arguments_copy_anything_else_into_dense_arrays(given, shape):
    before = np.array(given, copy=True)
    seen = _testing.hand_on_converted_float([given])
    address, got_shape, size = seen[0]
    assert got_shape == shape and size == np.prod(shape)
    if isinstance(given, np.ndarray):
        assert address != given.ctypes.data
    # The call sees a copy: the caller's object is unchanged.
    np.testing.assert_array_equal(np.array(given), before)


def test_converting_arguments_and_read_only_arrays():
    converted = np.arange(4, dtype=np.float64)
    converted.flags.writeable = False
    assert _testing.hand_on_converted_float([converted])[0][1:] == ([4], 4)
    exact = np.arange(4, dtype=np.float32)
    exact.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        _testing.hand_on_converted_float([exact])


def test_converting_arguments_cast_unsafely_and_refuse_what_numpy_cannot_convert():
    values = np.array([1.9, -2.5, 300.0])
    assert _testing.hand_on_converted_int8([values])[0][1:] == ([3], 3)
    # An item is one array: a ragged nested list is no array.
    for bad in (["abc"], [object()], "abc", [[[1, 2], [3]]]):
        with pytest.raises(TypeError):
            _testing.hand_on_converted_int8(bad)
