// The exported model handle: creation, moves and the model's answers about
// itself. Every answer comes from what creation recorded (variant 0 for the
// questions about one variant), launched or not.
#include "quenlark/model.h"

#include <utility>

#include "device/device.h"
#include "model/forwarders/forwarding.h"
#include "model/model_impl.h"

namespace quenlark {

namespace {

const std::vector<std::vector<int64_t>> kNoShapes;
const std::vector<BufferInfo> kNoBufferInfos;

}  // namespace

std::unique_ptr<Model> Model::create(const std::string& path, const ModelConfig& config, StatusCode& sc) {
  // The model keeps its own copy of the configuration.
  auto model = std::make_unique<Model>(ModelImpl::create(path, config, sc));
  if (sc != StatusCode::OK) return nullptr;
  return model;
}

std::unique_ptr<Model> Model::create(const std::string& path, StatusCode& sc) { return create(path, ModelConfig(), sc); }

Model::Model() = default;
Model::Model(std::unique_ptr<ModelImpl> impl) : impl_(std::move(impl)) {}
// Destroying the model disposes it, which releases it from its accelerator.
Model::~Model() = default;
Model::Model(Model&& other) noexcept = default;
// Takes the other model over before the one held goes, which keeps a model
// moved onto its own handle.
Model& Model::operator=(Model&& other) noexcept = default;

int32_t Model::getNumModelVariants() const {
  if (impl_ == nullptr) return 0;
  return static_cast<int32_t>(impl_->description().modelDescs().size());
}

const std::vector<std::vector<int64_t>>& Model::getModelInputShape() const {
  if (impl_ == nullptr || impl_->description().modelDescs().empty()) return kNoShapes;
  return impl_->description().modelDescs().front().getInputShapes();
}

const std::vector<std::vector<int64_t>>& Model::getModelOutputShape() const {
  if (impl_ == nullptr || impl_->description().modelDescs().empty()) return kNoShapes;
  return impl_->description().modelDescs().front().getOutputShapes();
}

std::vector<Scale> Model::getInputScale() const {
  if (impl_ == nullptr || impl_->description().modelDescs().empty()) return {};
  return impl_->description().getInputScale(0);
}

std::vector<Scale> Model::getOutputScale() const {
  if (impl_ == nullptr || impl_->description().modelDescs().empty()) return {};
  return impl_->description().getOutputScale(0);
}

DataType Model::getModelInputDataType() const {
  if (impl_ == nullptr || impl_->description().inputDataTypes().empty()) return DataType::Error;
  return impl_->description().inputDataTypes().front();
}

DataType Model::getModelOutputDataType() const {
  if (impl_ == nullptr || impl_->description().outputDataTypes().empty()) return DataType::Error;
  return impl_->description().outputDataTypes().front();
}

std::string Model::getModelPath() const {
  if (impl_ == nullptr) return {};
  return impl_->description().modelPath;
}

std::vector<std::string> Model::getDeviceNames() const {
  if (impl_ == nullptr) return {};
  return getCompatibleDeviceNames(impl_->description().kpxModel().getTargetHardware());
}

const std::vector<BufferInfo>& Model::getInputBufferInfo() const {
  if (impl_ == nullptr || impl_->description().inputBufferInfos().empty()) return kNoBufferInfos;
  return impl_->description().inputBufferInfos().front();
}

const std::vector<BufferInfo>& Model::getOutputBufferInfo() const {
  if (impl_ == nullptr || impl_->description().outputBufferInfos().empty()) return kNoBufferInfos;
  return impl_->description().outputBufferInfos().front();
}

int32_t Model::getIdentifier() const {
  if (impl_ == nullptr) return 0;
  return impl_->description().modelId;
}

std::vector<CacheInfo> Model::getCacheInfos() const {
  if (impl_ == nullptr) return {};
  return impl_->getCacheInfos();
}

bool Model::isTarget(CoreId core) const { return impl_ != nullptr && impl_->isTarget(core); }

std::vector<CoreId> Model::getTargetCores() const {
  if (impl_ == nullptr) return {};
  return impl_->getTargetCoreIds();
}

// The resolved core modes share CoreMode's numbers.
CoreMode Model::getCoreMode() const {
  if (impl_ == nullptr || impl_->description().resolvedConfigs().empty()) return CoreMode::Error;
  return static_cast<CoreMode>(impl_->description().resolvedConfigs().front().coreMode);
}

}  // namespace quenlark
