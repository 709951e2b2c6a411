// The global-core road of a layer-graph request. The executor's state is not
// prepared by any launch yet (initializeGCExecutorManager is a no-op), so the
// road is never taken; its body comes with the executor.

#include <spdlog/spdlog.h>

#include "model/model_impl.h"

namespace quenlark {

bool ModelImpl::gcExecutorPrepared() const { return false; }

std::vector<kestrel::Tensor> ModelImpl::runModelByGC(const std::vector<kestrel::Tensor>& /*inputs*/,
                                                     int32_t /*cacheSize*/,
                                                     const std::vector<BatchParam>& /*batchParams*/,
                                                     int32_t /*variantIdx*/, StatusCode& sc) {
  SPDLOG_ERROR("The global-core executor of this model is not prepared.");
  sc = StatusCode::NotImplemented;
  return {};
}

}  // namespace quenlark
