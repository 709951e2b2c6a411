import copy
import pickle

import pytest

import zkruntime

INT32 = (-2**31, 2**31 - 1)
INT8 = (-128, 127)
UINT8 = (0, 255)

# name: (range of the integer Python sees, members in registration order)
ENUMS = {
    "Cluster": (INT32, [("Cluster0", 0x10000), ("Cluster1", 0x20000), ("Error", 0x7fff0000)]),
    "Core": (INT32, [("Core0", 1), ("Core1", 2), ("Core2", 3), ("Core3", 4), ("All", 0xfffc),
                     ("GlobalCore", 0xfffe), ("Error", 0xffff)]),
    "CoreAllocationPolicy": (INT32, [("Auto", 0), ("Manual", 1)]),
    "CoreMode": (UINT8, [("Single", 0), ("Multi", 1), ("Global", 2), ("Global4", 3), ("Global8", 4), ("Auto", 14),
                         ("Error", 15)]),
    "LogLevel": (INT8, [("Debug", 1), ("Info", 2), ("Warn", 3), ("Err", 4), ("Fatal", 5), ("Off", 6)]),
    "CacheType": (UINT8, [("Default", 0), ("Batch", 1), ("FixedTailCache", 2), ("Error", 15)]),
    "DataType": (UINT8, [("Float32", 0), ("Float16", 1), ("Int8", 2), ("Uint8", 3), ("BInt16", 4), ("Error", 15)]),
}

MEMBERS = [(enum, name, value) for enum, (_, members) in ENUMS.items() for name, value in members]


@pytest.mark.parametrize("enum", ENUMS)
def test_members_in_order_and_docstring(enum):
    E = getattr(zkruntime, enum)
    members = ENUMS[enum][1]
    assert [(name, member.value) for name, member in E.__members__.items()] == members
    assert E.__members__ is not E.__members__
    assert E.__doc__ == "Members:" + "".join("\n\n  " + name for name, _ in members)


@pytest.mark.parametrize("enum, name, value", MEMBERS)
def test_member_surface(enum, name, value):
    E = getattr(zkruntime, enum)
    member = getattr(E, name)
    assert type(member) is E
    assert (member.name, member.value, int(member), hash(member)) == (name, value, value, value)
    assert [10, 20][:value] == [10, 20][:member]  # usable as an index
    assert str(member) == f"{enum}.{name}"
    assert repr(member) == f"<{enum}.{name}: {value}>"
    assert E(value) == member and E(value) is not member
    assert E(value=value) == member
    assert member != value and member is not None and member != None  # noqa: E711
    assert pickle.loads(pickle.dumps(member)) == member
    assert copy.copy(member) == member and copy.deepcopy(member) == member
    # Members live in their enumeration only.
    assert not hasattr(zkruntime, name)


@pytest.mark.parametrize("enum", ENUMS)
def test_construction_within_the_range_only(enum):
    E = getattr(zkruntime, enum)
    (low, high), members = ENUMS[enum]
    names = {value: name for name, value in members}
    for value in (low, high):
        instance = E(value)
        assert instance.value == value and int(instance) == value and hash(instance) == hash(value)
        assert instance.name == names.get(value, "???")
        assert pickle.loads(pickle.dumps(instance)) == instance
    for bad in (low - 1, high + 1, 1.0, "1", None):
        with pytest.raises(TypeError):
            E(bad)


@pytest.mark.parametrize("make, name, value", [
    (lambda: zkruntime.CoreMode(5), "???", 5),
    (lambda: zkruntime.LogLevel(-1), "???", -1),
    (lambda: zkruntime.Cluster(-1), "???", -1),
    (lambda: zkruntime.Core(0), "???", 0),
    (lambda: zkruntime.CacheType(15), "Error", 15),
])
def test_values_without_or_with_a_name(make, name, value):
    instance = make()
    assert (instance.name, instance.value) == (name, value)
    assert repr(instance) == f"<{type(instance).__name__}.{name}: {value}>"


def test_equality_is_by_type_and_value():
    assert zkruntime.CacheType.Error != zkruntime.DataType.Error
    assert zkruntime.Cluster.Cluster0 != 65536
    assert int(zkruntime.Cluster.Cluster0) == 65536 == hash(zkruntime.Cluster.Cluster0)
    assert zkruntime.Core.All.value == 65532 and str(zkruntime.Core.All) == "Core.All"
    assert {zkruntime.CoreMode(1): "x"}[zkruntime.CoreMode.Multi] == "x"


def test_no_ordering_and_no_arithmetic():
    a, b = zkruntime.Core.Core0, zkruntime.Core.Core1
    for op in (lambda: a < b, lambda: a >= b, lambda: a + b, lambda: a | b, lambda: ~a):
        with pytest.raises(TypeError):
            op()


def test_value_and_name_are_read_only():
    member = zkruntime.DataType.Int8
    for attribute in ("value", "name"):
        with pytest.raises(AttributeError):
            setattr(member, attribute, 3)
    assert zkruntime.DataType.Int8.value == 2
