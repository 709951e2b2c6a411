// The exported handle of NPU-resident data: each call goes to the shared
// datum, or is refused for a handle without one.

#include "quenlark/npu_data.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "model/npu_data/npu_data_impl.h"

namespace quenlark {

namespace {

// Logs as well as tests, so callers only have to choose what to return for an empty handle.
bool present(const std::shared_ptr<NPUDataImpl>& impl) {
  if (impl) return true;
  SPDLOG_ERROR("This NPUData is empty. Check the status code of the acquiring call.");
  return false;
}

}  // namespace

NPUData::NPUData(std::shared_ptr<NPUDataImpl> impl) : impl_(std::move(impl)) {}

StatusCode NPUData::launch(const Accelerator& accelerator) {
  if (!present(impl_)) return StatusCode::InternalError;
  // Must precede the dereference below. An accelerator without an implementation gives the same
  // status as an empty handle, and only the log tells them apart.
  if (accelerator.getImpl() == nullptr) {
    SPDLOG_ERROR("The Accelerator to launch NPUData on holds no card.");
    return StatusCode::InternalError;
  }
  return impl_->launch(*accelerator.getImpl());
}

StatusCode NPUData::cpu() { return present(impl_) ? impl_->cpu() : StatusCode::InternalError; }

StatusCode NPUData::copyFrom(const NPUData& other) {
  // The || stops at the first empty side, so two empty handles leave one log line, not two.
  if (!present(impl_) || !present(other.impl_)) return StatusCode::InternalError;
  return impl_->copyFrom(*other.impl_);
}

const std::vector<int64_t>& NPUData::shape() const {
  // Static because the method returns a reference, and an empty handle has no shape of its own to
  // refer to.
  static const std::vector<int64_t> kNoShape;
  return present(impl_) ? impl_->shape() : kNoShape;
}

DataType NPUData::dataType() const { return present(impl_) ? impl_->dataType() : DataType::Error; }

int NPUData::devNo() const { return present(impl_) ? impl_->devNo() : -1; }

std::string NPUData::deviceName() const { return present(impl_) ? impl_->deviceName() : std::string(); }

void* NPUData::rawData(StatusCode& sc) const {
  if (!present(impl_)) {
    // impl_ is not called on this path, so sc has to be set here.
    sc = StatusCode::InternalError;
    return nullptr;
  }
  return impl_->rawData(sc);
}

}  // namespace quenlark
