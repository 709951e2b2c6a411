#pragma once

#include <pybind11/pybind11.h>

// What the module body registers, one function per step of its fixed order.
namespace zkpy {

void registerVersionSubmodule(pybind11::module_& m);

void registerCluster(pybind11::module_& m);
void registerCore(pybind11::module_& m);
void registerCoreAllocationPolicy(pybind11::module_& m);
void registerCoreMode(pybind11::module_& m);
void registerLogLevel(pybind11::module_& m);
void registerCacheType(pybind11::module_& m);
void registerDataType(pybind11::module_& m);

void registerScale(pybind11::module_& m);
void registerCoreId(pybind11::module_& m);
void registerBuffer(pybind11::module_& m);
void registerBufferInfo(pybind11::module_& m);
void registerCacheInfo(pybind11::module_& m);
void registerBatchParam(pybind11::module_& m);

void registerModelConfig(pybind11::module_& m);

void registerSetLogLevel(pybind11::module_& m);
// start_tracing_events and stop_tracing_events.
void registerTracingFunctions(pybind11::module_& m);
void registerGetModelSummary(pybind11::module_& m);
// get_available_devices and both forms of get_available_device_numbers.
void registerDeviceQueries(pybind11::module_& m);

void registerAccelerator(pybind11::module_& m);
// NDArrayFloat, NDArrayInt8 and NDArrayUint8.
void registerHostArrays(pybind11::module_& m);
// PinnedMemoryFloat and PinnedMemoryUint8.
void registerPinnedMemory(pybind11::module_& m);
void registerNPUData(pybind11::module_& m);
// FutureFloat and FutureInt8.
void registerFutures(pybind11::module_& m);
void registerModel(pybind11::module_& m);
void registerModelVariantHandle(pybind11::module_& m);

void registerZkRuntimeError(pybind11::module_& m);

}  // namespace zkpy
