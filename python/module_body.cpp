#include "module_body.h"

#include "registration.h"

namespace zkpy {

// The order is part of the interface: where a name has several overloads the
// first registered that accepts the arguments runs, and a type is registered
// before the functions that take it.
void defineModule(pybind11::module_& m) {
  registerVersionSubmodule(m);
  registerCluster(m);
  registerCore(m);
  registerCoreAllocationPolicy(m);
  registerScale(m);
  registerCoreId(m);
  registerBuffer(m);
  registerCoreMode(m);
  registerBufferInfo(m);
  registerModelConfig(m);
  registerLogLevel(m);
  registerSetLogLevel(m);
  registerCacheType(m);
  registerCacheInfo(m);
  registerDataType(m);
  registerBatchParam(m);
  registerTracingFunctions(m);
  registerGetModelSummary(m);
  registerDeviceQueries(m);
  registerAccelerator(m);
  registerHostArrays(m);
  registerPinnedMemory(m);
  registerNPUData(m);
  registerFutures(m);
  registerModel(m);
  registerModelVariantHandle(m);
  registerZkRuntimeError(m);
}

}  // namespace zkpy
