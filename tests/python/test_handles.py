"""The handle classes as the shipped module registers them; what they do on a
card is tested through the test-only module (hooks/)."""
import inspect
import pydoc

import pytest

import zkruntime as zk

# Members of Model in the order they are tried and listed.
MODEL_MEMBERS = [
    "__init__", "launch", "dispose", "is_target", "get_core_mode", "target_cores",
    "infer", "infer_chw", "infer_to_float", "infer_chw_to_float", "infer_buffer", "infer_speedrun",
    "infer_async", "infer_async_chw", "infer_async_to_float", "infer_async_chw_to_float",
    "reposition_inputs", "reposition_outputs",
    "get_num_model_variants", "get_model_variant_handle", "get_model_input_shape", "get_model_output_shape",
    "get_input_scale", "get_output_scale", "get_input_buffer_info", "get_output_buffer_info",
    "get_model_input_data_type", "get_model_output_data_type",
    "acquire_input_buffer", "acquire_output_buffer", "acquire_input_npu_data", "acquire_output_npu_data",
    "infer_npu_data", "infer_npu_data_chw", "release_buffer",
    "get_identifier", "get_model_path", "get_device_names", "get_cache_infos",
    "dump_cache_memory", "load_cache_memory", "dump_cache_memory_by_name", "dump_cache_memory_by_layer_hash",
    "load_cache_memory_by_name", "load_cache_memory_by_layer_hash", "reset_fixed_tail_cache_memory",
    "filter_cache_tail", "move_cache_tail", "infer_pinned_memory",
]
# A variant handle answers for its variant what Model answers for variant 0,
# and has no constructor.
VARIANT_HANDLE_MEMBERS = [
    "__init__", "get_variant_idx", "get_model_input_shape", "get_model_output_shape", "get_input_buffer_info",
    "get_output_buffer_info", "get_input_scale", "get_output_scale", "get_model_input_data_type",
    "get_model_output_data_type",
    "acquire_input_buffer", "acquire_output_buffer", "acquire_input_npu_data", "acquire_output_npu_data",
    "release_buffer", "reposition_inputs", "reposition_outputs",
]
PINNED_MEMORY_MEMBERS = ["__init__", "shape", "size", "is_available"]
NPU_DATA_MEMBERS = ["__init__", "launch", "cpu", "copy_from", "shape", "data_type", "dev_no", "hardware_name"]
FUTURE_MEMBERS = ["__init__", "wait_for", "get"]
# How many overloads each name of Model has, in the order they are tried.
MODEL_OVERLOADS = {"infer": 8, "infer_chw": 6, "infer_buffer": 2, "infer_async": 3, "infer_async_chw": 3,
                   "reposition_inputs": 2, "acquire_input_npu_data": 2, "acquire_output_npu_data": 2,
                   "dump_cache_memory": 2, "load_cache_memory": 2, "infer_pinned_memory": 2}


def members(cls):
    return [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]


def test_members_in_their_order():
    assert members(zk.Model) == MODEL_MEMBERS
    assert members(zk.Accelerator) == ["__init__", "get_device_name", "allocate_pinned_memory"]
    assert members(zk.PinnedMemoryFloat) == members(zk.PinnedMemoryUint8) == PINNED_MEMORY_MEMBERS
    assert members(zk.NPUData) == NPU_DATA_MEMBERS
    assert members(zk.FutureFloat) == members(zk.FutureInt8) == FUTURE_MEMBERS
    for name, count in MODEL_OVERLOADS.items():
        # pybind11 lists each overload's signature, numbered, in its doc.
        assert getattr(zk.Model, name).__doc__.count(f"\n{count}. {name}(") == 1, name
        assert f"\n{count + 1}. {name}(" not in getattr(zk.Model, name).__doc__, name
    assert members(zk.ModelVariantHandle) == VARIANT_HANDLE_MEMBERS
    # The float32 form of reposition_inputs is tried before the uint8 form;
    # the NPU-data forms always name the data type, so there is one of each.
    handle = zk.ModelVariantHandle
    assert "\n2. reposition_inputs(" in handle.reposition_inputs.__doc__
    assert "\n3. reposition_inputs(" not in handle.reposition_inputs.__doc__
    for name in ("acquire_input_npu_data", "acquire_output_npu_data"):
        assert "Overloaded function" not in getattr(handle, name).__doc__, name
        assert "dtype: zkruntime.DataType" in getattr(handle, name).__doc__, name
    for cls in (zk.NDArrayFloat, zk.NDArrayInt8, zk.NDArrayUint8):
        assert [name for name in vars(cls) if name in ("__getitem__", "__len__", "__init__")] == [
            "__init__", "__getitem__", "__len__"]


@pytest.mark.parametrize("cls", [zk.Accelerator, zk.Model, zk.NDArrayFloat, zk.NDArrayInt8, zk.NDArrayUint8,
                                 zk.PinnedMemoryFloat, zk.PinnedMemoryUint8, zk.NPUData, zk.FutureFloat, zk.FutureInt8, zk.ModelVariantHandle])
def test_no_docstring_no_base_no_instance_dictionary(cls):
    assert cls.__doc__ is None
    assert cls.__bases__[0].__name__ == "pybind11_object"
    assert "__dict__" not in vars(cls)


@pytest.mark.parametrize("cls", [zk.NDArrayFloat, zk.NDArrayInt8, zk.NDArrayUint8, zk.PinnedMemoryFloat,
                                 zk.PinnedMemoryUint8, zk.NPUData, zk.ModelVariantHandle])
def test_arrays_are_made_only_by_native_calls(cls):
    with pytest.raises(TypeError, match=f"^zkruntime.{cls.__name__}: No constructor defined!$"):
        cls()


def test_signatures_name_the_python_classes():
    # get_model_variant_handle is registered with Model, before the handle's
    # class: its signature must still name the Python class, and self must be
    # the Model class, not a bare object.
    getter = zk.Model.get_model_variant_handle
    assert getter.__doc__.startswith(
        "get_model_variant_handle(self: zkruntime.Model, arg0: int) -> zkruntime.ModelVariantHandle\n")
    assert "-> zkruntime.ModelVariantHandle" in pydoc.render_doc(getter)
    # Every method of the handle takes the handle's Python class.
    for name in VARIANT_HANDLE_MEMBERS[1:]:
        doc = getattr(zk.ModelVariantHandle, name).__doc__
        assert f"{name}(self: zkruntime.ModelVariantHandle" in doc, name
    # No C++ name anywhere in what help() shows of the module.
    for name, obj in vars(zk).items():
        if inspect.isclass(obj) or inspect.isroutine(obj):
            text = pydoc.render_doc(obj)
            assert "::" not in text and "zkpy" not in text, name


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
