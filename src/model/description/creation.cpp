// The steps of model creation, from the model file on disk to the
// descriptions of its bundles and variants.

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/env_var.h"
#include "device/device.h"
#include "model/description/core_mode_resolution.h"
#include "model/description/kpx_checks.h"
#include "model/description/model_description.h"
#include "model/description/model_strings.h"
#include "model/description/variant_graph_check.h"
#include "qcommon/tracer.h"

namespace quenlark {

namespace {

// The type a user exchanges an input or output in: the first of its user
// types that the NPU does not take as it is, else the NPU's own.
template <typename IO>
DataType userDataTypeOf(const IO& io) {
  for (const kpx::DataType type : io.userDataTypes)
    if (type != io.npuDataType) return static_cast<DataType>(type);
  return static_cast<DataType>(io.npuDataType);
}

std::vector<BufferInfo> bufferInfosOf(const std::vector<BufferDescriptor>& descriptors) {
  std::vector<BufferInfo> infos;
  infos.reserve(descriptors.size());
  for (const BufferDescriptor& descriptor : descriptors) infos.push_back(descriptor.info);
  return infos;
}

template <typename IO>
bool allInNPU(const std::vector<IO>& list) {
  return std::all_of(list.begin(), list.end(), [](const IO& io) { return io.ioType == kpx::IOType::InNPU; });
}

// Numbers every model ever constructed, failed creations included.
std::atomic<int32_t> modelCounter{1};

}  // namespace

ModelDescription::ModelDescription(const std::string& path, const ModelConfig& modelConfig)
    : modelId(modelCounter.fetch_add(1)), modelPath(path), config(modelConfig) {}

StatusCode ModelDescription::describe(ActivationLayout& activations) {
  StatusCode status = load();
  if (status == StatusCode::OK) status = narrowToForcedBundle();
  if (status == StatusCode::OK) status = checkFile();
  if (status == StatusCode::OK) status = resolveCores();
  if (status == StatusCode::OK) status = matchConfig();
  if (status == StatusCode::OK) status = narrowToCoreModes();
  // A relocatable model's bundles are expanded for its core modes, with its
  // activation slots, before they are described; the activations of a model
  // of fixed addresses are placed by what its described outputs take, for
  // the requests its variants make.
  if (status == StatusCode::OK) status = relocatable_ ? initializeActivations(activations) : describeBundles();
  if (status == StatusCode::OK) status = relocatable_ ? describeBundles() : describeVariants();
  if (status == StatusCode::OK && !relocatable_) status = initializeActivations(activations);
  if (status == StatusCode::OK) status = checkSectionPlacement(activations);
  if (status == StatusCode::OK && relocatable_) status = describeVariants();
  if (status == StatusCode::OK) status = checkAsyncPipeline();
  if (status == StatusCode::OK) finishCreation();
  return status;
}

StatusCode ModelDescription::load() {
  qcommon::globalEventTracer.addEvent("", "load kpx", 'B');
  // Section payloads stay in the model file.
  if (!kpxModel_.load(modelPath, true)) {
    SPDLOG_ERROR("Failed to load model.");
    return StatusCode::Model_FailedToLoadKPX;
  }
  qcommon::globalEventTracer.addEvent("", "load kpx", 'E');

  const std::string hardware = hardwareVersionToDeviceName(kpxModel_.getTargetHardware());
  if (hardware.empty()) {
    SPDLOG_ERROR("Target device of model is not supported.");
    return StatusCode::Model_IsNotSupportedHardware;
  }
  platform_.emplace(hardware);
  return StatusCode::OK;
}

StatusCode ModelDescription::narrowToForcedBundle() {
  const int index = config.getForcedNPUBundleIndex();
  if (index < 0) return StatusCode::OK;
  const std::vector<kpx::Bundle>& bundles = kpxModel_.getBundles();
  if (static_cast<size_t>(index) >= bundles.size()) {
    SPDLOG_ERROR(
        "The forced NPU bundle index ({}) in the model configuration is out of range. The KPX file \"{}\" contains {} "
        "NPU bundles, with the last index being {}.",
        index, modelPath, bundles.size(), static_cast<int64_t>(bundles.size()) - 1);
    return StatusCode::Model_KPXAndModelConfigNotMatch;
  }
  // The model's layer graphs span every bundle; the one bundle left gets the
  // default graph of a single NPU operation.
  kpxModel_.setBundles({bundles[static_cast<size_t>(index)]});
  kpxModel_.setMetadata({});
  return StatusCode::OK;
}

StatusCode ModelDescription::checkFile() {
  if (!checkKPX(kpxModel_)) return StatusCode::Model_BrokenKPX;
  std::set<kpx::CoreMode> modes;
  for (const kpx::Bundle& bundle : kpxModel_.getBundles())
    for (const kpx::CoreConfig& core : bundle.getCores()) modes.insert(core.coreMode);
  for (const kpx::CoreMode mode : modes)
    if (!checkKPXCoresAtEachMode(kpxModel_, mode)) return StatusCode::Model_BrokenKPX;
  return StatusCode::OK;
}

StatusCode ModelDescription::resolveCores() {
  std::vector<ModelConfig> configs(kpxModel_.getBundles().size(), config);
  if (config.getCoreMode() == CoreMode::Auto) {
    const StatusCode status = detectSupportedCoreMode(configs, kpxModel_, *platform_);
    if (status != StatusCode::OK) return status;
  }
  StatusCode status = StatusCode::OK;
  resolvedConfigs_ = resolveConfig(configs, kpxModel_, *platform_, status);
  if (status != StatusCode::OK) return status;
  relocatable_ = supportsRelocation(kpxModel_, resolvedConfigs_);
  return StatusCode::OK;
}

std::vector<InternalCoreMode> ModelDescription::getCoreModes() const {
  std::vector<InternalCoreMode> modes;
  for (const ResolvedBundleConfig& resolved : resolvedConfigs_) modes.push_back(resolved.coreMode);
  std::sort(modes.begin(), modes.end());
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  return modes;
}

StatusCode ModelDescription::matchConfig() {
  // A relocatable model runs wherever it is placed; one of fixed addresses
  // only where its file says.
  if (relocatable_) return StatusCode::OK;
  if (config.getActivationSlots() == 0) {
    SPDLOG_ERROR("ModelConfig::setActivationSlots(0) (empty I/O) requires a relocatable (KPXv7+) model.");
    return StatusCode::Model_NotSupported;
  }
  if (!doesKPXAndModelConfigMatch(kpxModel_, resolvedConfigs_.front())) {
    SPDLOG_ERROR(
        "The KPX file does not match the ModelConfig object. Please update the ModelConfig object if necessary.");
    return StatusCode::Model_KPXAndModelConfigNotMatch;
  }
  return StatusCode::OK;
}

StatusCode ModelDescription::narrowToCoreModes() {
  kpxModel_.setBundles(filterBundlesByCoreMode(std::move(kpxModel_.getBundles()), resolvedConfigs_));
  if (!checkKPX(kpxModel_)) {
    SPDLOG_ERROR(
        "The KPX file became invalid after filtering its bundles based on the core mode specified in ModelConfig. "
        "Please update the ModelConfig object if necessary.");
    return StatusCode::Model_KPXAndModelConfigNotMatch;
  }
  targetCoreIds_ = collectTargetCoreIds(kpxModel_.getBundles(), resolvedConfigs_, relocatable_);
  return StatusCode::OK;
}

StatusCode ModelDescription::initializeActivations(ActivationLayout& activations) {
  int32_t slots = resolvedConfigs_.front().activationSlots;
  for (const ResolvedBundleConfig& resolved : resolvedConfigs_) slots = std::min(slots, resolved.activationSlots);
  // A relocatable model's roads are known only once its expanded bundles
  // are described; it hands nothing over on the card.
  const StatusCode status =
      activations.initialize(kpxModel_, relocatable_, slots, *platform_,
                             relocatable_ ? IoRooms{} : ioRoomsOf(npuOpDescs_), requestRoads_);
  if (status != StatusCode::OK) return status;
  if (!relocatable_) return StatusCode::OK;
  // A model that runs only across all cores at once and moves no activation
  // needs no copies.
  const bool global8Only = getCoreModes() == std::vector<InternalCoreMode>{InternalCoreMode::Global8};
  if (global8Only && activations.getActivationMode() == 0) return StatusCode::OK;
  return expandModel(activations);
}

StatusCode ModelDescription::describeBundles() {
  // The descriptions refer to the bundles, which stay where they are from
  // here on.
  const std::vector<kpx::Bundle>& bundles = kpxModel_.getBundles();
  npuOpDescs_.reserve(bundles.size());
  for (const kpx::Bundle& bundle : bundles) {
    StatusCode status = StatusCode::OK;
    npuOpDescs_.emplace_back(bundle, *platform_, status);
    if (status != StatusCode::OK) return status;
  }
  buildCacheEntries();
  return StatusCode::OK;
}

void ModelDescription::buildCacheEntries() {
  for (const NPUOpDesc& op : npuOpDescs_) appendCacheEntries(op.cacheDesignations, cacheEntries_);
}

StatusCode ModelDescription::describeVariants() {
  const std::vector<kpx::Metadatum>& metadata = kpxModel_.getMetadata();
  if (metadata.empty()) {
    const StatusCode status = modelDescs_.emplace_back().init(std::nullopt, npuOpDescs_, 0, 0);
    if (status != StatusCode::OK) return status;
  }
  for (const kpx::Metadatum& entry : metadata) {
    const StatusCode status = modelDescs_.emplace_back().init(entry.payloadPath, npuOpDescs_, entry.offset, entry.size);
    if (status != StatusCode::OK) return status;
  }
  for (size_t v = 0; v < modelDescs_.size(); ++v) {
    const StatusCode status = checkVariantGraph(modelDescs_[v], npuOpDescs_, kpxModel_.getBundles(), v);
    if (status != StatusCode::OK) return status;
  }
  supportBatchLLM_ = std::any_of(modelDescs_.begin(), modelDescs_.end(),
                                [](const ModelDesc& desc) { return desc.getSupportBatchLLM(); });
  // Every request of a variant runs these bundles, in this order: the walk
  // of its layer graph, and a request of an NPU-only variant (its one
  // layer's). Other requests (on NPU-resident data, on pinned memory, a
  // cache's supplementary run) run one bundle each.
  for (const ModelDesc& desc : modelDescs_) {
    RequestRoad& road = requestRoads_.emplace_back();
    for (const OpDesc& op : desc.getOpDescs())
      if (!op.isUnsupported) road.bundles.push_back(op.bundleIndex);
  }

  // The checks above hold every bundle index of a layer within npuOpDescs.
  const kpx::Bundle& first = kpxModel_.getBundles().front();
  for (const ModelDesc& desc : modelDescs_) {
    const auto firstBundle = static_cast<size_t>(desc.getFirstSupportedOpDesc().bundleIndex);
    const auto lastBundle = static_cast<size_t>(desc.getLastSupportedOpDesc().bundleIndex);
    inputBufferInfos_.push_back(bufferInfosOf(npuOpDescs_[firstBundle].inputs));
    outputBufferInfos_.push_back(bufferInfosOf(npuOpDescs_[lastBundle].outputs));
    // The layers run on the host take and give float32.
    inputDataTypes_.push_back(desc.isNpuOnly() ? userDataTypeOf(first.getInputs().front()) : DataType::Float32);
    outputDataTypes_.push_back(desc.isNpuOnly() ? userDataTypeOf(first.getOutputs().front()) : DataType::Float32);
  }
  return StatusCode::OK;
}

StatusCode ModelDescription::checkAsyncPipeline() const {
  if (!config.getAsyncPipelineEnabled()) return StatusCode::OK;
  // Variants with layers on the host run their layer graphs on the
  // pipeline's second worker.
  const size_t modes = getCoreModes().size();
  if (modes > 1) {
    SPDLOG_ERROR(
        "Asynchronous inference is not supported for models whose bundles use different core modes ({} core modes "
        "found). Please disable the asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` "
        "before creating the model.",
        modes);
    return StatusCode::NotImplemented;
  }
  return StatusCode::OK;
}

void ModelDescription::finishCreation() {
  for (const kpx::Bundle& bundle : kpxModel_.getBundles()) {
    bundleInputsInNPU_.push_back(allInNPU(bundle.getInputs()));
    bundleOutputsInNPU_.push_back(allInNPU(bundle.getOutputs()));
  }
  // A model whose layer graph declares batched LLM requests carries a
  // global-core scenario.
  gcScenarioAvailable_ = supportBatchLLM_;
  if (getEnvBool("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING") && !gcScenarioAvailable_)
    SPDLOG_WARN(
        "GlobalCore scheduling is enabled, but this model has no GC executor scenario to run. Falling back to host "
        "scheduling.");
}

}  // namespace quenlark
