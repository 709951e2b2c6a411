// Launch and dispose of the exported model handle.
#include <spdlog/spdlog.h>

#include "model/forwarders/forwarding.h"
#include "model/model_impl.h"
#include "quenlark/model.h"

namespace quenlark {

StatusCode Model::launch(Accelerator& acc) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  AcceleratorImpl* accImpl = acc.getImpl();
  // The pointer is dereferenced for launch below, so it has to be tested first. On this path the
  // model is left untouched and the caller can try again with a valid accelerator.
  if (accImpl == nullptr) {
    SPDLOG_ERROR("The accelerator handle holds no device (it was moved from or never created).");
    return StatusCode::Driver_NotInitialized;
  }
  return impl_->launch(*accImpl);
}

StatusCode Model::dispose() {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->dispose();
}

}  // namespace quenlark
