// The global-core road of a layer-graph request: the model's executor part
// runs it when launch prepared an executor.

#include "model/model_impl.h"

namespace quenlark {

bool ModelImpl::gcExecutorPrepared() const { return gcExecutor_.isPrepared(); }

std::vector<kestrel::Tensor> ModelImpl::runModelByGC(const std::vector<kestrel::Tensor>& inputs,
                                                     int32_t /*cacheSize*/,
                                                     const std::vector<BatchParam>& batchParams, int32_t variantIdx,
                                                     StatusCode& sc) {
  return gcExecutor_.runModelByGC(placement_, inputs, batchParams, variantIdx, sc);
}

}  // namespace quenlark
