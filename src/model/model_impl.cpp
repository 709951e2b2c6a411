#include "model/model_impl.h"

#include <spdlog/spdlog.h>

#include "base/exception_status.h"
#include "qcommon/tracer.h"

namespace quenlark {

ModelImpl::ModelImpl(const std::string& path, const ModelConfig& modelConfig)
    : description_(path, modelConfig),
      requests_(description(), indexTables_),
      gcExecutor_(*this, description(), indexTables_, requests_.getActivationLayout()),
      graphWalk_(description(), indexTables_, requests_, gcExecutor_, *this),
      kvCaches_(description(), indexTables_, placement_),
      pinned_(description(), indexTables_, placement_, requests_) {}

ModelImpl::~ModelImpl() {
  // The variant handles first: once their running calls have returned they
  // find no model, while the model is still whole for those calls.
  handleLink_.cut();
  // Whatever dispose reports has been logged; the model goes regardless.
  static_cast<void>(dispose());
  // Last, while the model is still whole: an accelerator that ends on
  // another thread now may be disposing the model too, and it finishes
  // that before the model goes.
  cutTie();
}

std::unique_ptr<ModelImpl> ModelImpl::create(const std::string& path, const ModelConfig& config,
                                             StatusCode& status) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "create model");
  std::unique_ptr<ModelImpl> model;
  // The model file is outside input: whatever it makes a callee throw ends
  // here as a status.
  try {
    model = std::make_unique<ModelImpl>(path, config);
    // Nobody else can reach the model yet: creation alone writes the
    // description, and the hold is for the placement's records.
    LockGuard<SharedMutex> use(model->placement_.useMutex());
    status = model->description_.describe(model->requests_.getActivationLayout());
    if (status == StatusCode::OK) model->indexTables_.adopt(model->description_.npuOpDescs());
    if (status == StatusCode::OK && model->description_.relocatable())
      model->placement_.sizeRelocationRecords(model->description_.kpxModel().getBundles().size());
  } catch (...) {
    status = statusOfCurrentException("the creation of the model", path);
  }
  if (status != StatusCode::OK) return nullptr;
  SPDLOG_INFO("Model constructed. ({}) ", path);
  return model;
}

std::unique_ptr<ModelVariantHandle> ModelImpl::getModelVariantHandle(int32_t index, StatusCode& status) const {
  const auto count = static_cast<int64_t>(description().modelDescs().size());
  if (index < 0 || index >= count) {
    SPDLOG_ERROR(
        "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
        index, count - 1);
    status = StatusCode::Model_InvalidVariantIdx;
    return nullptr;
  }
  status = StatusCode::OK;
  return std::make_unique<ModelVariantHandle>(index, *this);
}

std::vector<CoreId> ModelImpl::getTargetCoreIds() const {
  SharedLockGuard use(placement_.useMutex());
  return placement_.targetCoreIds(description_);
}

bool ModelImpl::isTarget(CoreId core) const {
  SharedLockGuard use(placement_.useMutex());
  return placement_.isTarget(core, description_);
}

std::vector<CoreId> ModelImpl::getGlobalCoreIds() const {
  SharedLockGuard use(placement_.useMutex());
  return gcExecutor_.getGlobalCoreIds(placement_);
}

std::vector<CacheInfo> ModelImpl::getCacheInfos() const {
  SharedLockGuard use(placement_.useMutex());
  return cacheInfosOf(placement_.cacheEntries(description_));
}

std::unique_ptr<ModelScheduler> ModelImpl::createScheduler(AcceleratorImpl& acc) {
  return placement_.createScheduler(acc, *this);
}

void ModelImpl::onBufferReleased(uint64_t address) { placement_.onBufferReleased(address); }

}  // namespace quenlark
