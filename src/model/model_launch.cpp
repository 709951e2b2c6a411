// Launch and dispose: binding a created model to an accelerator and
// letting it go again.

#include <algorithm>
#include <exception>
#include <new>
#include <shared_mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "device/device.h"
#include "model/core_mode_resolution.h"
#include "model/model_impl.h"
#include "qcommon/tracer.h"

namespace quenlark {

StatusCode ModelImpl::launch(AcceleratorImpl& acc) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "launch");
  // No request runs while the model changes hands.
  std::unique_lock<std::shared_mutex> use(useMutex);
  if (launched) {
    SPDLOG_ERROR(
        "Model has already been launched on the `Accelerator`. Please check the usage of your model object.");
    return StatusCode::Model_AlreadyLaunched;
  }
  if (acc.platform() == nullptr || !kpx::isSupportedHardware(kpxModel, *acc.platform())) {
    SPDLOG_ERROR("Model targets device(s) \"{}\", but the accelerator is \"{}\".",
                 fmt::join(getCompatibleDeviceNames(kpxModel.getTargetHardware()), ", "), acc.config().deviceName);
    return StatusCode::Model_IsNotSupportedHardware;
  }

  accelerator = &acc;
  memoryPool.reset(&acc);
  StatusCode status = StatusCode::OK;
  // Whatever a step throws ends the launch like a failure: the model must
  // not stay registered with the accelerator once it goes.
  try {
    taskQueue = placeOnDevice(acc, status);
    if (status == StatusCode::OK) status = prepareHostSide();
    if (status == StatusCode::OK && config.getAsyncPipelineEnabled()) status = createAsyncPipeline();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while launching the model \"{}\".", modelPath);
    status = StatusCode::BadAlloc;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Failed to launch the model \"{}\": {}", modelPath, e.what());
    status = StatusCode::InternalError;
  }
  if (status != StatusCode::OK) {
    abandonLaunch();
    return status;
  }
  launched = true;
  SPDLOG_INFO("Model launched.");
  return StatusCode::OK;
}

StatusCode ModelImpl::prepareHostSide() {
  StatusCode status = buildBundleTargetCoreIds();
  if (status != StatusCode::OK) return status;
  // The designations now name the relocated addresses.
  cacheEntries.clear();
  buildCacheEntries();
  status = initializeNPUBinBuffers();
  if (status == StatusCode::OK) status = initPinnedInferBundlePrepManager();
  if (status == StatusCode::OK) status = loadHostSectionBinaries();
  if (status == StatusCode::OK) status = initializeGCExecutorManager();
  return status;
}

// The global-core executor is prepared here once the model core runs
// models through it; until then every model runs on host scheduling.
StatusCode ModelImpl::initializeGCExecutorManager() { return StatusCode::OK; }

// The asynchronous pipeline is created here (its failure failing the
// launch) once the model core serves asynchronous requests; until then a
// model configured for it launches without one.
StatusCode ModelImpl::createAsyncPipeline() { return StatusCode::OK; }

StatusCode ModelImpl::dispose() {
  // Requests still running finish first: they use the queue, the pool and
  // the scheduler that go here.
  std::unique_lock<std::shared_mutex> use(useMutex);
  {
    std::lock_guard<std::mutex> lock(npuDataMutex);
    // NPU-resident data is told here that the model goes, once it exists.
    npuDataSet.clear();
  }
  if (!launched) return StatusCode::OK;
  launched = false;

  const StatusCode status = accelerator->dispose(this);
  if (status != StatusCode::OK) {
    SPDLOG_WARN("Model disposed. (status code: {})", static_cast<uint32_t>(status));
  } else {
    SPDLOG_INFO("Model disposed.");
  }
  releaseLaunchState();
  return status;
}

void ModelImpl::releaseLaunchState() {
  // The cores the accelerator chose for a fixed-address model were its
  // choice for that launch only.
  if (!relocatable && !resolvedConfigs.empty() &&
      resolvedConfigs.front().allocationPolicy == CoreAllocationPolicy::Auto)
    targetCoreIds = collectTargetCoreIds(kpxModel.getBundles(), resolvedConfigs, relocatable);
  bundleTargetCoreIds.clear();
  taskQueue = nullptr;
  freeHostSectionSets();
  freeNpuBinBuffers();
  freePinnedPrepEntries();
  // Its programs went with the host binaries; the rest points into the
  // model and is not read again before the next registration.
  watchdogView = {};
  memoryPool.reset(nullptr);
}

void ModelImpl::abandonLaunch() {
  const std::vector<AcceleratedModel*> registered = accelerator->launchedModels();
  if (std::find(registered.begin(), registered.end(), this) != registered.end() || accelerator->hasTaskQueue(this) ||
      accelerator->hasScheduler(this)) {
    // Its result adds nothing to the launch's own failure.
    static_cast<void>(accelerator->dispose(this));
  }
  // Memory of a placement that did not get as far as the registration.
  accelerator->releaseModelMemory(this);
  releaseLaunchState();
  accelerator = nullptr;
}

}  // namespace quenlark
