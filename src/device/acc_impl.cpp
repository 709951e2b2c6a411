#include "device/acc_impl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/env_var.h"

namespace quenlark {

namespace {

constexpr const char* kVisibleDevices = "ZKRUNTIME_VISIBLE_DEVICES";

// The driver index the caller's device number stands for, or nullopt (after
// the message) when the visible-device list does not allow it.
std::optional<int> mapThroughVisibleDevices(int devNo) {
  if (!getEnvBool(kVisibleDevices)) return devNo;
  // Positions in the list would name cards of different kinds at once.
  if (scanDevTypes().size() > 1) {
    SPDLOG_ERROR("`ZKRUNTIME_VISIBLE_DEVICES` is not supported in multiple devices.");
    return std::nullopt;
  }
  StatusCode status = StatusCode::OK;
  const std::vector<int> visible = getVisibleDevicesFromEnv(status);
  if (status != StatusCode::OK) return std::nullopt;
  if (devNo >= 0 && static_cast<size_t>(devNo) < visible.size()) return visible[static_cast<size_t>(devNo)];
  const char* raw = std::getenv(kVisibleDevices);
  SPDLOG_ERROR(
      "Device #{} is not visible (ZKRUNTIME_VISIBLE_DEVICES='{}'). Please make sure that "
      "`ZKRUNTIME_VISIBLE_DEVICES` is properly set.",
      devNo, raw != nullptr ? raw : "");
  return std::nullopt;
}

// A queued task that will never run: its submitter learns so through the
// future and through every output buffer still pending.
void failTask(Task& task) {
  try {
    task.completion.set_value(false);
  } catch (const std::future_error&) {
    // Already completed by its submitter's side; nothing to report.
  }
  for (auto& buffers : task.outputBuffers) {
    for (TrackedBuffer& buffer : buffers) {
      if (!buffer.status) continue;
      {
        std::lock_guard<std::mutex> lock(buffer.status->mutex);
        if (buffer.status->state != BufferStatus::kPending) continue;
        buffer.status->state = BufferStatus::kFailed;
      }
      buffer.status->cv.notify_all();
    }
  }
}

}  // namespace

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::create(const std::string& name, int devNo, StatusCode& status) {
  const DeviceConfig config = resolveDeviceConfig(name, status);
  if (status != StatusCode::OK) return nullptr;

  const std::optional<int> driverIndex = mapThroughVisibleDevices(devNo);
  if (!driverIndex) {
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }

  std::unique_ptr<Driver> driver = makeDriver(config, *driverIndex, status);
  if (!driver) {
    if (status == StatusCode::OK) status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }

  std::unique_ptr<AcceleratorImpl> impl(new AcceleratorImpl(std::move(driver), devNo, config));
  // The catalogue only names carried descriptions, but one that cannot be
  // read must still end in a status, not an exception.
  if (!impl->buildPlatform()) {
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  // The card's start-up register; what the write returns changes nothing.
  if (config.family == DeviceFamily::Tarsa) impl->driver_->writeRegister32(kTarsaStartupRegister, 0);

  status = StatusCode::OK;
  return impl;
}

AcceleratorImpl::AcceleratorImpl(std::unique_ptr<Driver> driver, int devNo, const DeviceConfig& config)
    : driver_(std::move(driver)), deviceNumber_(devNo), config_(config) {}

AcceleratorImpl::AcceleratorImpl(const std::string& name, std::unique_ptr<Driver> driver, DeviceFamily family)
    : driver_(std::move(driver)), deviceNumber_(-1) {
  StatusCode ignored = StatusCode::OK;
  config_ = resolveDeviceConfig(name, ignored);
  config_.family = family;
  buildPlatform();
}

bool AcceleratorImpl::buildPlatform() {
  try {
    platform_.emplace(std::string(config_.hardwareName));
    return true;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Failed to build the hardware description \"{}\": {}", config_.hardwareName, e.what());
    platform_.reset();
    return false;
  }
}

AcceleratorImpl::~AcceleratorImpl() {
  std::vector<AcceleratedModel*> models;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    models = models_;
  }
  // Outside the lock: a model's dispose stops its pipeline, which may still
  // be calling in here.
  for (AcceleratedModel* model : models) model->dispose();

  // Pinned-memory buffers and NPU-resident data that outlive the card are
  // released here, in that order, once those registries have users.

  // A scheduler left behind by a model that did not unregister joins its
  // intake thread when destroyed; a closed queue lets that thread end.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& [model, queue] : taskQueues_) queue->close();
}

TaskQueue<Task>* AcceleratorImpl::registerModel(AcceleratedModel* model, StatusCode& status) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (std::find(models_.begin(), models_.end(), model) != models_.end() || taskQueues_.count(model) != 0 ||
      schedulers_.count(model) != 0) {
    SPDLOG_ERROR("Model is already placed on this device.");
    status = StatusCode::InternalError;
    return nullptr;
  }
  models_.push_back(model);
  auto& queue = taskQueues_[model];
  queue = std::make_unique<TaskQueue<Task>>();
  queue->open();
  status = addScheduler(model);
  return queue.get();
}

void AcceleratorImpl::recordModelMemory(AcceleratedModel* model, MemoryRecord record) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  modelMemory_[model].push_back(record);
}

StatusCode AcceleratorImpl::dispose(AcceleratedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  StatusCode remembered = StatusCode::OK;

  const auto queueIt = taskQueues_.find(model);
  if (queueIt == taskQueues_.end()) {
    SPDLOG_ERROR("Failed to get task queue.");
    remembered = StatusCode::Acc_TaskQueueNotFound;
  } else {
    TaskQueue<Task>& queue = *queueIt->second;
    queue.close();
    // The intake thread may take some of these concurrently; each task is
    // failed by whichever side popped it.
    for (;;) {
      Task task;
      if (queue.pop(task) != StatusCode::OK) break;
      failTask(task);
    }
  }

  const auto modelIt = std::find(models_.begin(), models_.end(), model);
  if (modelIt == models_.end()) {
    SPDLOG_ERROR("Failed to dispose model.");
    remembered = StatusCode::Acc_NoSuchModel;
  }

  const StatusCode removed = removeScheduler(model);

  if (queueIt != taskQueues_.end()) taskQueues_.erase(queueIt);
  if (modelIt != models_.end()) models_.erase(modelIt);

  if (const auto memoryIt = modelMemory_.find(model); memoryIt != modelMemory_.end()) {
    for (const MemoryRecord& record : memoryIt->second) driver_->freeModelMemory(record.address);
    modelMemory_.erase(memoryIt);
  }
  return remembered != StatusCode::OK ? remembered : removed;
}

void AcceleratorImpl::disposeAll() {
  for (;;) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (models_.empty()) return;
    AcceleratedModel* model = models_.back();
    // dispose always takes the model off the list, so this ends.
    if (dispose(model) != StatusCode::OK) SPDLOG_ERROR("Failed to dispose model, {}", model->filePath());
  }
}

NPUWatchdog* AcceleratorImpl::findWatchdog(AcceleratedModel* model, CoreId core, uint8_t mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = schedulers_.find(model);
  return it == schedulers_.end() ? nullptr : it->second->findWatchdog(core, mode);
}

StatusCode AcceleratorImpl::addScheduler(AcceleratedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  schedulers_[model] = model->createScheduler(*this);
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::removeScheduler(AcceleratedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = schedulers_.find(model);
  if (it == schedulers_.end()) return StatusCode::Acc_NoSuchModel;
  it->second->joinIntake();
  schedulers_.erase(it);
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::allocateHostMemory(void** ptr, uint64_t size) {
  return driver_->allocateHostMemory(ptr, size);
}

StatusCode AcceleratorImpl::freeHostMemory(void* ptr) { return driver_->freeHostMemory(ptr); }

StatusCode AcceleratorImpl::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) {
  return driver_->allocateModelMemory(size, address, requested);
}

StatusCode AcceleratorImpl::freeModelMemory(uint64_t address) { return driver_->freeModelMemory(address); }

StatusCode AcceleratorImpl::dumpFromNPU(void* host, uint64_t base, uint64_t offset, uint64_t count) {
  if (count == 0) return StatusCode::OK;
  void* bounce = nullptr;
  if (const StatusCode st = driver_->allocateHostMemory(&bounce, kBounceBufferSize); st != StatusCode::OK) return st;
  auto* const out = static_cast<uint8_t*>(host);
  for (uint64_t done = 0; done < count;) {
    const uint64_t piece = std::min(kBounceBufferSize, count - done);
    const uint64_t moved = driver_->readMemoryBuffer(base, offset + done, piece, bounce);
    if (moved != piece) {
      SPDLOG_ERROR("Failed to dump From NPU - readMemoryBuffer read {} bytes, expected {} bytes.", moved, piece);
      driver_->freeHostMemory(bounce);
      return StatusCode::Driver_FailedToReadMemoryBuffer;
    }
    std::memcpy(out + done, bounce, piece);
    done += piece;
  }
  driver_->freeHostMemory(bounce);
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::loadToNPU(const void* host, uint64_t base, uint64_t offset, uint64_t count) {
  if (count == 0) return StatusCode::OK;
  void* bounce = nullptr;
  if (const StatusCode st = driver_->allocateHostMemory(&bounce, kBounceBufferSize); st != StatusCode::OK) return st;
  const auto* const in = static_cast<const uint8_t*>(host);
  for (uint64_t done = 0; done < count;) {
    const uint64_t piece = std::min(kBounceBufferSize, count - done);
    std::memcpy(bounce, in + done, piece);
    const uint64_t moved = driver_->writeMemoryBuffer(base, offset + done, piece, bounce);
    if (moved != piece) {
      SPDLOG_ERROR("Failed to load to NPU - writeMemoryBuffer wrote {} bytes, expected {} bytes.", moved, piece);
      driver_->freeHostMemory(bounce);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    done += piece;
  }
  driver_->freeHostMemory(bounce);
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::resetNPUMemory(uint64_t base, uint64_t offset, uint64_t count) {
  if (count == 0) return StatusCode::OK;
  const uint64_t size = std::min(kBounceBufferSize, count);
  void* bounce = nullptr;
  if (const StatusCode st = driver_->allocateHostMemory(&bounce, size); st != StatusCode::OK) return st;
  std::memset(bounce, 0, size);
  for (uint64_t done = 0; done < count;) {
    const uint64_t piece = std::min(size, count - done);
    const uint64_t moved = driver_->writeMemoryBuffer(base, offset + done, piece, bounce);
    if (moved != piece) {
      SPDLOG_ERROR("Failed to reset NPU memory - writeMemoryBuffer wrote {} bytes, expected {} bytes.", moved,
                   piece);
      driver_->freeHostMemory(bounce);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    done += piece;
  }
  driver_->freeHostMemory(bounce);
  return StatusCode::OK;
}

std::vector<AcceleratedModel*> AcceleratorImpl::launchedModels() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return models_;
}

bool AcceleratorImpl::hasTaskQueue(AcceleratedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return taskQueues_.count(model) != 0;
}

TaskQueue<Task>* AcceleratorImpl::taskQueue(AcceleratedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = taskQueues_.find(model);
  return it == taskQueues_.end() ? nullptr : it->second.get();
}

bool AcceleratorImpl::hasScheduler(AcceleratedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return schedulers_.count(model) != 0;
}

std::vector<MemoryRecord> AcceleratorImpl::modelMemory(AcceleratedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = modelMemory_.find(model);
  return it == modelMemory_.end() ? std::vector<MemoryRecord>{} : it->second;
}

}  // namespace quenlark
