"""The handle classes as the shipped module registers them; what they do on a
card is tested through the test-only module (hooks/)."""
import pytest

import zkruntime as zk

# Members of Model in the order they are tried and listed.
MODEL_MEMBERS = [
    "__init__", "launch", "dispose", "is_target", "get_core_mode", "target_cores", "get_num_model_variants",
    "get_model_input_shape", "get_model_output_shape", "get_input_scale", "get_output_scale",
    "get_input_buffer_info", "get_output_buffer_info", "get_model_input_data_type", "get_model_output_data_type",
    "get_identifier", "get_model_path", "get_device_names", "get_cache_infos",
]


def members(cls):
    return [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]


def test_members_in_their_order():
    assert members(zk.Model) == MODEL_MEMBERS
    assert members(zk.Accelerator) == ["__init__", "get_device_name"]
    for cls in (zk.NDArrayFloat, zk.NDArrayInt8, zk.NDArrayUint8):
        assert [name for name in vars(cls) if name in ("__getitem__", "__len__", "__init__")] == [
            "__init__", "__getitem__", "__len__"]


@pytest.mark.parametrize("cls", [zk.Accelerator, zk.Model, zk.NDArrayFloat, zk.NDArrayInt8, zk.NDArrayUint8])
def test_no_docstring_no_base_no_instance_dictionary(cls):
    assert cls.__doc__ is None
    assert cls.__bases__[0].__name__ == "pybind11_object"
    assert "__dict__" not in vars(cls)


@pytest.mark.parametrize("cls", [zk.NDArrayFloat, zk.NDArrayInt8, zk.NDArrayUint8])
def test_arrays_are_made_only_by_native_calls(cls):
    with pytest.raises(TypeError, match=f"^zkruntime.{cls.__name__}: No constructor defined!$"):
        cls()


def test_without_a_card_no_accelerator_opens(native_log):
    # No card is installed on the machines the tests run on.
    for args in ((), (0,), ("auto",), ("tarsa", 1)):
        with pytest.raises(zk.ZkRuntimeError, match=r"occurred\.\nPlease visit "):
            zk.Accelerator(*args)
    assert "Accelerator not created." in native_log()


def test_a_model_needs_a_model_file(tmp_path):
    with pytest.raises(zk.ZkRuntimeError):
        zk.Model(str(tmp_path / "missing.kpx"))
    with pytest.raises(zk.ZkRuntimeError):
        zk.Model(str(tmp_path / "missing.kpx"), zk.ModelConfig())
