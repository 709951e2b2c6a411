#include "model/model_impl.h"

#include <algorithm>
#include <exception>
#include <new>

#include <spdlog/spdlog.h>

#include "qcommon/tracer.h"

namespace quenlark {

namespace {

// Numbers every model ever constructed, failed creations included.
std::atomic<int32_t> modelCounter{1};

}  // namespace

ModelImpl::ModelImpl(const std::string& path, const ModelConfig& modelConfig)
    : modelId(modelCounter.fetch_add(1)), modelPath(path), config(modelConfig) {}

ModelImpl::~ModelImpl() {
  // Whatever dispose reports has been logged; the model goes regardless.
  static_cast<void>(dispose());
}

std::unique_ptr<ModelImpl> ModelImpl::create(const std::string& path, const ModelConfig& config,
                                             StatusCode& status) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "create model");
  std::unique_ptr<ModelImpl> model;
  // The model file is outside input: whatever it makes a callee throw ends
  // here as a status.
  try {
    model = std::make_unique<ModelImpl>(path, config);
    status = model->load();
    if (status == StatusCode::OK) status = model->narrowToForcedBundle();
    if (status == StatusCode::OK) status = model->checkFile();
    if (status == StatusCode::OK) status = model->resolveCores();
    if (status == StatusCode::OK) status = model->matchConfig();
    if (status == StatusCode::OK) status = model->narrowToCoreModes();
    if (status == StatusCode::OK) status = model->initializeActivations();
    if (status == StatusCode::OK) status = model->describeBundles();
    if (status == StatusCode::OK) status = model->describeVariants();
    if (status == StatusCode::OK) status = model->checkAsyncPipeline();
    if (status == StatusCode::OK) model->finishCreation();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while creating the model from \"{}\".", path);
    status = StatusCode::BadAlloc;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Failed to create the model from \"{}\": {}", path, e.what());
    status = StatusCode::InternalError;
  }
  if (status != StatusCode::OK) return nullptr;
  SPDLOG_INFO("Model constructed. ({}) ", path);
  return model;
}

std::vector<InternalCoreMode> ModelImpl::getCoreModes() const {
  std::vector<InternalCoreMode> modes;
  for (const ResolvedBundleConfig& resolved : resolvedConfigs) modes.push_back(resolved.coreMode);
  std::sort(modes.begin(), modes.end());
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  return modes;
}

std::optional<ModelVariant> ModelImpl::getModelVariantHandle(int32_t index, StatusCode& status) {
  const auto count = static_cast<int64_t>(modelDescs.size());
  if (index < 0 || index >= count) {
    SPDLOG_ERROR(
        "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
        index, count - 1);
    status = StatusCode::Model_InvalidVariantIdx;
    return std::nullopt;
  }
  status = StatusCode::OK;
  return ModelVariant{index, this};
}

}  // namespace quenlark
