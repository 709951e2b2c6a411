import numpy as np
import pytest

import zkruntime as zk

U32 = (0, 2**32 - 1)
U64 = (0, 2**64 - 1)
I32 = (-2**31, 2**31 - 1)
I8 = (-128, 127)

BUFFER_INFO_FIELDS = [
    "original_height", "original_width", "original_channel", "reshaped_height", "reshaped_width", "reshaped_channel",
    "height", "width", "channel", "max_height", "max_width", "max_channel", "max_cache_size",
]

# class: what a new object reads, field by field
DEFAULTS = {
    zk.Scale: {"scale_list": [], "scale": 0.0, "is_uniform": False, "zero_points": [], "zero_point": 0,
               "is_asymmetric": False},
    zk.CoreId: {"cluster": zk.Cluster.Error, "core": zk.Core.Error},
    zk.Buffer: {"size": 0},
    zk.BufferInfo: dict.fromkeys(BUFFER_INFO_FIELDS, 0),
    zk.BatchParam: {"sequence_length": 0, "cache_size": 0, "cache_id": 0},
    zk.CacheInfo: {"cache_type": zk.CacheType.Error, "name": "", "layer_hash": "", "size": 0, "num_batches": 0},
}

# (class, integer field, the field's range)
INTEGER_FIELDS = (
    [(zk.BufferInfo, field, U32) for field in BUFFER_INFO_FIELDS]
    + [(zk.BatchParam, field, I32) for field in ("sequence_length", "cache_size", "cache_id")]
    + [(zk.Scale, "zero_point", I8), (zk.Buffer, "size", U64), (zk.CacheInfo, "size", U64),
       (zk.CacheInfo, "num_batches", U64)]
)


@pytest.mark.parametrize("cls", DEFAULTS, ids=lambda cls: cls.__name__)
def test_defaults(cls):
    obj = cls()
    assert {field: getattr(obj, field) for field in DEFAULTS[cls]} == DEFAULTS[cls]
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("cls, field, bounds", INTEGER_FIELDS, ids=lambda x: getattr(x, "__name__", str(x)))
def test_integer_fields_take_exactly_their_range(cls, field, bounds):
    obj = cls()
    low, high = bounds
    for value in (low, high):
        setattr(obj, field, value)
        assert getattr(obj, field) == value
    for bad in (low - 1, high + 1, 1.5, "1", None):
        with pytest.raises(TypeError):
            setattr(obj, field, bad)
        assert getattr(obj, field) == high


def test_scale_fields():
    s = zk.Scale()
    s.scale = 1
    assert s.scale == 1.0 and type(s.scale) is float
    s.scale = 0.1
    assert s.scale == 0.10000000149011612
    s.is_uniform = True
    assert s.is_uniform is True
    with pytest.raises(TypeError):
        s.scale = "0.5"


@pytest.mark.parametrize("field, good, bad", [
    ("scale_list", [0.25, 0.5], [0.25, "x"]),
    ("zero_points", [-128, 0, 127], [1, 128]),
])
def test_vector_fields_are_copied_in_and_out(field, good, bad):
    s = zk.Scale()
    setattr(s, field, good)
    read = getattr(s, field)
    read.append(read[0])
    assert getattr(s, field) == good
    setattr(s, field, read)
    assert getattr(s, field) == read
    with pytest.raises(TypeError):
        setattr(s, field, bad)
    assert getattr(s, field) == read
    setattr(s, field, tuple(good))
    assert getattr(s, field) == good


def test_uniform_scale_answers_every_index():
    s = zk.Scale()
    s.is_uniform, s.scale = True, 0.5
    assert [s[0], s[7], s[-1], s[2**31 - 1]] == [0.5] * 4


def test_per_channel_scale_answers_its_channels_only():
    s = zk.Scale()
    s.scale_list = [0.25, 0.5]
    assert (s[0], s[1]) == (0.25, 0.5)
    for index in (2, -1, 2**31 - 1):
        with pytest.raises(IndexError):
            s[index]
    with pytest.raises(TypeError):
        s[2**31]
    assert list(s) == [0.25, 0.5]
    with pytest.raises(IndexError):
        zk.Scale()[0]


def core_id(cluster, core):
    c = zk.CoreId()
    c.cluster, c.core = cluster, core
    return c


def test_core_id_enum_fields_take_their_enumeration_only():
    c = zk.CoreId()
    for field, bad in (("cluster", 65536), ("cluster", zk.Core.Core0), ("core", 1), ("core", None)):
        with pytest.raises(TypeError):
            setattr(c, field, bad)
    assert (c.cluster, c.core) == (zk.Cluster.Error, zk.Core.Error)
    c.cluster = zk.Cluster(-1)
    assert c.cluster.value == -1


def test_core_id_equality_and_order():
    a = core_id(zk.Cluster.Cluster0, zk.Core.Core1)
    assert a == core_id(zk.Cluster.Cluster0, zk.Core.Core1) and a is not core_id(zk.Cluster.Cluster0, zk.Core.Core1)
    assert a != core_id(zk.Cluster.Cluster0, zk.Core.Core2)
    assert a != "Cluster0" and not (a == None)  # noqa: E711
    ids = [core_id(zk.Cluster.Cluster1, zk.Core.Core0), core_id(zk.Cluster.Cluster0, zk.Core.Core2), a]
    assert [(c.cluster, c.core) for c in sorted(ids)] == [
        (zk.Cluster.Cluster0, zk.Core.Core1), (zk.Cluster.Cluster0, zk.Core.Core2), (zk.Cluster.Cluster1, zk.Core.Core0)]
    # Signed: a negative cluster comes first; within a cluster All, GlobalCore and Error follow Core3.
    assert core_id(zk.Cluster(-1), zk.Core.Error) < a
    assert core_id(zk.Cluster.Cluster0, zk.Core.Core3) < core_id(zk.Cluster.Cluster0, zk.Core.All)
    assert core_id(zk.Cluster.Cluster1, zk.Core.Core0) > a
    for op in (lambda: a <= a, lambda: a < 1):
        with pytest.raises(TypeError):
            op()
    with pytest.raises(TypeError):
        {a}
    assert zk.CoreId.__hash__ is None


def test_buffer_info_sizes_and_shapes():
    info = zk.BufferInfo()
    info.height, info.width, info.channel = 2, 3, 4
    info.original_height, info.original_width, info.original_channel = 5, 6, 7
    info.reshaped_height, info.reshaped_width, info.reshaped_channel = 8, 9, 10
    assert (info.size(), info.original_size(), info.reshaped_size()) == (24, 210, 720)
    assert (info.shape(), info.shape_chw()) == ((2, 3, 4), (4, 2, 3))
    assert (info.original_shape(), info.original_shape_chw()) == ((5, 6, 7), (7, 5, 6))
    assert (info.reshaped_shape(), info.reshaped_shape_chw()) == ((8, 9, 10), (10, 8, 9))
    assert zk.BufferInfo().original_size() == 0


def test_buffer_info_products_wrap_at_32_bits():
    info = zk.BufferInfo()
    info.height = info.width = info.channel = 65536
    assert info.size() == 0
    info.height, info.width, info.channel = 2**32 - 1, 2, 1
    assert info.size() == 2**32 - 2


def test_cache_info_fields():
    c = zk.CacheInfo()
    c.cache_type = zk.CacheType.Batch
    c.name, c.layer_hash = "ключ/k_cache", "00ff00ff00ff00ff"
    assert (c.cache_type, c.name, c.layer_hash) == (zk.CacheType.Batch, "ключ/k_cache", "00ff00ff00ff00ff")
    for field, bad in (("cache_type", 1), ("cache_type", zk.DataType.Int8), ("name", 5), ("layer_hash", None)):
        with pytest.raises(TypeError):
            setattr(c, field, bad)


def test_buffer_without_memory():
    b = zk.Buffer()
    assert b.set_buffer(np.arange(4, dtype=np.int8)) is None  # nothing to copy
    b.size = 4
    with pytest.raises(ValueError, match="no memory"):
        b.set_buffer(np.arange(4, dtype=np.int8))
    with pytest.raises(TypeError):
        b.set_buffer(object())
    # The memory is reached only through set_buffer and the native calls.
    assert not hasattr(b, "data")
    with pytest.raises(TypeError):
        memoryview(b)
