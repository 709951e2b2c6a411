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
  defineModelInference(model);
  defineModelAsyncInference(model);
  defineModelUint8Inference(model);
  defineModelRepositioning(model);
  defineModelVariantQueries(model);
  defineModelAcquisition(model);
  defineModelNPUDataInference(model);
  defineModelReleaseBuffer(model);
  defineModelDescriptionQueries(model);
  defineModelCaches(model);
  defineModelPinnedInference(model);
}

}  // namespace zkpy
