// Launch and dispose: binding a created model to an accelerator and
// letting it go again.

#include <algorithm>
#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/every_step.h"
#include "async/pipeline/async_pipeline.h"
#include "base/exception_status.h"
#include "device/device.h"
#include "model/description/core_mode_resolution.h"
#include "model/model_impl.h"
#include "qcommon/tracer.h"

namespace quenlark {

namespace {

// The runtime's one handler's status and line for an exception caught
// earlier.
StatusCode statusOf(const std::exception_ptr& thrown, std::string_view what, std::string_view subject) {
  try {
    std::rethrow_exception(thrown);
  } catch (...) {
    return statusOfCurrentException(what, subject);
  }
}

}  // namespace

StatusCode ModelImpl::launch(AcceleratorImpl& acc) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "launch");
  // No request runs while the model changes hands.
  LockGuard<SharedMutex> use(placement_.useMutex());
  if (placement_.isLaunched()) {
    SPDLOG_ERROR(
        "Model has already been launched on the `Accelerator`. Please check the usage of your model object.");
    return StatusCode::Model_AlreadyLaunched;
  }
  bool attached = false;
  StatusCode status = StatusCode::OK;
  // Whatever a step throws ends the launch like a failure: the model must
  // not stay registered with the accelerator, nor keep the memory and cores
  // it claimed, once it goes.
  std::exception_ptr thrown;
  try {
    status = placeOnAccelerator(acc, attached);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (status == StatusCode::OK && !thrown) {
    placement_.markLaunched();
    SPDLOG_INFO("Model launched.");
    return StatusCode::OK;
  }
  // Everything goes back before the failure is described: the description
  // is a log line, and a log sink may throw in its turn.
  std::exception_ptr lost;
  if (attached) lost = giveBackLaunch();
  if (thrown) status = statusOf(thrown, "the launch of the model", description_.modelPath);
  if (lost) {
    const StatusCode release = statusOf(lost, "the release of what the launch took", description_.modelPath);
    if (status == StatusCode::OK) status = release;
  }
  return status;
}

std::exception_ptr ModelImpl::giveBackLaunch() {
  EveryStep steps;
  // The executor's memory first, while the model still has its accelerator.
  // Both run on this thread, within the launch's hold.
  steps.run([this]() ZK_NO_THREAD_SAFETY_ANALYSIS { releaseGCExecutorManager(); });
  steps.run([this]() ZK_NO_THREAD_SAFETY_ANALYSIS { placement_.abandon(*this); });
  return steps.takeFirst();
}

StatusCode ModelImpl::placeOnAccelerator(AcceleratorImpl& acc, bool& attached) {
  if (acc.platform() == nullptr || !kpx::isSupportedHardware(description_.kpxModel(), *acc.platform())) {
    SPDLOG_ERROR("Model targets device(s) \"{}\", but the accelerator is \"{}\".",
                 fmt::join(getCompatibleDeviceNames(description_.kpxModel().getTargetHardware()), ", "),
                 acc.config().deviceName);
    return StatusCode::Model_IsNotSupportedHardware;
  }
  placement_.attach(acc);
  attached = true;
  StatusCode status = placement_.placeOnDevice(*this, description_, indexTables_, requests_.getActivationLayout());
  // The card now holds the buffers the index tables describe, so they cost
  // no more than what the model already holds (index_tables.h).
  if (status == StatusCode::OK) indexTables_.buildAll();
  if (status == StatusCode::OK) status = prepareHostSide();
  if (status == StatusCode::OK && description_.config.getAsyncPipelineEnabled())
    status = async_.createAsyncPipeline(placement_);
  return status;
}

StatusCode ModelImpl::prepareHostSide() {
  StatusCode status = placement_.buildBundleTargetCoreIds(description_);
  if (status != StatusCode::OK) return status;
  status = placement_.initializeNPUBinBuffers(description_);
  if (status == StatusCode::OK) status = placement_.initPinnedInferBundlePrepManager(description_);
  if (status == StatusCode::OK) status = placement_.loadHostSectionBinaries(description_);
  if (status == StatusCode::OK) status = initializeGCExecutorManager();
  return status;
}

StatusCode ModelImpl::initializeGCExecutorManager() { return gcExecutor_.initializeGCExecutorManager(placement_); }

void ModelImpl::releaseGCExecutorManager() { gcExecutor_.releaseGCExecutorManager(placement_); }

StatusCode ModelImpl::dispose() {
  StatusCode stopped = StatusCode::OK;
  {
    // Held shared: the requests that run hold it too.
    SharedLockGuard use(placement_.useMutex());
    stopped = stopRuns(nullptr);
  }
  // Requests still running finish first: they use the queue, the pool and
  // the scheduler that go here.
  LockGuard<SharedMutex> use(placement_.useMutex());
  const StatusCode status = disposeHeld();
  return status != StatusCode::OK ? status : stopped;
}

void ModelImpl::stopFrom(AcceleratorImpl& acc) {
  // Not waited for: whoever holds the use lock alone, or waits for it, is
  // the model's own dispose, which stopped it first, or a launch, which the
  // accelerator's end then meets in disposeFrom. Waiting here would hold
  // off the stop of the models after this one.
  if (!placement_.useMutex().try_lock_shared()) return;
  static_cast<void>(stopRuns(&acc));
  placement_.useMutex().unlock_shared();
}

StatusCode ModelImpl::stopRuns(const AcceleratorImpl* only) {
  // The scheduler starts no lock from the call on: the requests still
  // running end without waiting for cores another user holds, their Tasks
  // that wait for a core failed, and the locks already under way end
  // within the card's cap. The asynchronous jobs those Tasks fail read
  // Model_AsyncPipelineNotAlive, as every job that ends once the dispose
  // began does: the pipeline takes no new job first.
  try {
    if (!placement_.isLaunched()) return StatusCode::OK;
    // Launched elsewhere meanwhile: not that accelerator's to stop.
    if (only != nullptr && placement_.getAccelerator() != only) return StatusCode::OK;
    if (AsyncPipeline* pipeline = async_.asyncPipeline(placement_)) pipeline->jobManager().stopAccepting();
    placement_.getAccelerator()->stopScheduler(this);
    SPDLOG_INFO("Disposing the model: no further run of it starts.");
    return StatusCode::OK;
  } catch (...) {
    // The scheduler stops at its end all the same.
    return statusOfCurrentException("the stop of the model's scheduler", description_.modelPath);
  }
}

StatusCode ModelImpl::disposeFrom(AcceleratorImpl& acc) {
  LockGuard<SharedMutex> use(placement_.useMutex());
  // Disposed and launched elsewhere meanwhile: that launch is not this
  // accelerator's to end.
  if (placement_.getAccelerator() != &acc) return StatusCode::OK;
  return disposeHeld();
}

StatusCode ModelImpl::disposeHeld() {
  try {
    return disposeSteps();
  } catch (...) {
    return statusOfCurrentException("the dispose of the model", description_.modelPath);
  }
}

StatusCode ModelImpl::disposeSteps() {
  npuData_.unbindAll(this);
  if (!placement_.isLaunched()) return StatusCode::OK;
  // The jobs in flight still use the queue, the scheduler and the pool,
  // which the accelerator takes next; the layer-graph jobs also read the
  // launched flag, so it changes only once the workers have ended. No
  // request can start meanwhile: this lock holds them off.
  async_.stopAsyncPipeline(placement_);
  placement_.markNotLaunched();
  // No request runs now, and nothing of the accelerator's reads the
  // executor's memory: it goes first, while the pool still holds its buffer.
  releaseGCExecutorManager();
  return placement_.detach(*this);
}

namespace {

// The accelerator's part of a dispose, which ends the model's scheduler and
// frees its device memory. What it throws on the way (a driver's, a log
// sink's) comes, for a model it holds, once it has taken the model's queue,
// scheduler and memory records out of its registries, and the scheduler has
// ended as the exception left: so the rest of the give-back still runs, and
// the model can be launched again.
StatusCode disposeOnAccelerator(AcceleratorImpl& accelerator, AcceleratedModel& model) {
  try {
    return accelerator.dispose(&model);
  } catch (...) {
    return statusOfCurrentException("the release of the model from its accelerator");
  }
}

}  // namespace

StatusCode LaunchPlacement::detach(AcceleratedModel& model) {
  launched = false;
  const StatusCode status = disposeOnAccelerator(*accelerator, model);
  if (status != StatusCode::OK) {
    SPDLOG_WARN("Model disposed. (status code: {})", static_cast<uint32_t>(status));
  } else {
    SPDLOG_INFO("Model disposed.");
  }
  releaseLaunchState();
  // Only now: the pool's host memory went back through the accelerator.
  accelerator->forgetModel(&model);
  return status;
}

void LaunchPlacement::releaseLaunchState() {
  // What the launch changed of the description was its own; the
  // description's answers hold again.
  movedBundles.clear();
  movedCacheEntries.clear();
  chosenCoreIds.reset();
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

void LaunchPlacement::abandon(AcceleratedModel& model) {
  AcceleratorImpl& acc = *accelerator;
  EveryStep steps;
  steps.run([&acc, &model] {
    const std::vector<AcceleratedModel*> registered = acc.launchedModels();
    if (std::find(registered.begin(), registered.end(), &model) != registered.end() || acc.hasTaskQueue(&model) ||
        acc.hasScheduler(&model)) {
      // Its status adds nothing to the launch's own failure.
      static_cast<void>(acc.dispose(&model));
    }
  });
  // Memory of a placement that did not get as far as the registration.
  steps.run([&acc, &model] { acc.releaseModelMemory(&model); });
  // On this thread, within the launch's hold.
  steps.run([this]() ZK_NO_THREAD_SAFETY_ANALYSIS { releaseLaunchState(); });
  steps.run([&acc, &model] { acc.forgetModel(&model); });
  accelerator = nullptr;
  steps.rethrowFirst();
}

}  // namespace quenlark
