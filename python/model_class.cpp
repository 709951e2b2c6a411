#include "model_members.h"
#include "registration.h"

namespace zkpy {

// The member order is part of the interface: the overloads of a name are
// tried in it.
void registerModel(pybind11::module_& m) {
  ModelClass model(m, "Model");
  defineModelLifecycle(model);
  defineModelCoreQueries(model);
  defineModelTargetCores(model);
  // Synchronous inference (float32 and int8 inputs, buffers, speed runs),
  // asynchronous inference, synchronous inference of uint8 inputs and
  // repositioning come here, in this order.
  defineModelVariantQueries(model);
  // Buffer and NPU-data acquisition, inference on NPU data and
  // release_buffer come here, in this order.
  defineModelDescriptionQueries(model);
  // The KV-cache methods and pinned-memory inference come here, in this
  // order.
}

}  // namespace zkpy
