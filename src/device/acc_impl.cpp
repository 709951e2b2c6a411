#include "device/acc_impl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/env_var.h"
#include "base/result.h"
#include "device/host_buffer.h"
#include "device/task_completion.h"

namespace quenlark {

namespace {

constexpr const char* kVisibleDevices = "ZKRUNTIME_VISIBLE_DEVICES";

// The driver index the caller's device number stands for, or
// Driver_NotInitialized (after the message) when the visible-device list
// does not allow it.
Result<int> mapThroughVisibleDevices(int devNo) {
  if (!getEnvBool(kVisibleDevices)) return devNo;
  // Positions in the list would name cards of different kinds at once.
  if (scanDevTypes().size() > 1) {
    SPDLOG_ERROR("`ZKRUNTIME_VISIBLE_DEVICES` is not supported in multiple devices.");
    return StatusCode::Driver_NotInitialized;
  }
  StatusCode status = StatusCode::OK;
  const std::vector<int> visible = getVisibleDevicesFromEnv(status);
  if (status != StatusCode::OK) return StatusCode::Driver_NotInitialized;
  if (devNo >= 0 && static_cast<size_t>(devNo) < visible.size()) return visible[static_cast<size_t>(devNo)];
  const char* raw = std::getenv(kVisibleDevices);
  SPDLOG_ERROR(
      "Device #{} is not visible (ZKRUNTIME_VISIBLE_DEVICES='{}'). Please make sure that "
      "`ZKRUNTIME_VISIBLE_DEVICES` is properly set.",
      devNo, raw != nullptr ? raw : "");
  return StatusCode::Driver_NotInitialized;
}

// How a chunked transfer reports a piece that moved the wrong byte count:
// the status, and the message that takes (moved, expected).
struct PieceFailure {
  StatusCode status;
  const char* message;
};

// Moves `count` bytes through one bounce buffer of `bounceSize` bytes, in
// pieces of at most that size: `movePiece(bounce, done, piece)` moves the
// piece starting `done` bytes in and returns the byte count it moved. The
// first piece that moves another count ends the transfer.
template <typename MovePiece>
StatusCode movePieces(Driver& driver, uint64_t count, uint64_t bounceSize, const PieceFailure& failure,
                      MovePiece movePiece) {
  if (count == 0) return StatusCode::OK;
  HostBuffer bounce(driver);
  if (const StatusCode status = bounce.allocate(bounceSize); status != StatusCode::OK) return status;
  for (uint64_t done = 0; done < count;) {
    const uint64_t piece = std::min(bounceSize, count - done);
    const uint64_t moved = movePiece(bounce.bytes(), done, piece);
    if (moved != piece) {
      SPDLOG_ERROR(fmt::runtime(failure.message), moved, piece);
      return failure.status;
    }
    done += piece;
  }
  return StatusCode::OK;
}

}  // namespace

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::create(const std::string& name, int devNo, StatusCode& status) {
  const DeviceConfig config = resolveDeviceConfig(name, status);
  if (status != StatusCode::OK) return nullptr;

  const Result<int> driverIndex = mapThroughVisibleDevices(devNo);
  if (!driverIndex) {
    status = driverIndex.status();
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
  if (const StatusCode built = impl->buildPlatform(); built != StatusCode::OK) {
    status = built;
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
  // Kept without a description when it cannot be built (logged): launching
  // a model on such an accelerator finds none and fails.
  static_cast<void>(buildPlatform());
}

StatusCode AcceleratorImpl::buildPlatform() {
  // The hardware description reports a name it does not carry, or a blob it
  // cannot read, by exception; here that ends as a status.
  try {
    platform_.emplace(std::string(config_.hardwareName));
    return StatusCode::OK;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Failed to build the hardware description \"{}\": {}", config_.hardwareName, e.what());
    platform_.reset();
    return StatusCode::Driver_NotInitialized;
  }
}

AcceleratorImpl::~AcceleratorImpl() {
  // Every model that still uses the card, a model whose dispose runs on
  // another thread now included: that dispose outlasts its entry in the
  // launched-model list, but not its tie.
  std::vector<std::shared_ptr<ModelTie>> ties;
  {
    LockGuard lock(mutex_);
    ties = ties_;
  }
  // Every model stops first: the requests of each then end within one cap
  // of this call, not once the models before it are disposed.
  for (const std::shared_ptr<ModelTie>& tie : ties) {
    SharedLockGuard hold(tie->mutex());
    if (AcceleratedModel* const model = tie->model()) model->stopFrom(*this);
  }
  // Outside the lock: a model's dispose stops its pipeline, which may still
  // be calling in here. Through the tie: a model whose end runs on another
  // thread now waits for this call before it goes, or has gone and is cut.
  // Either way the model's own dispose is over when the call returns, since
  // both hold the model's use lock alone.
  for (const std::shared_ptr<ModelTie>& tie : ties) {
    SharedLockGuard hold(tie->mutex());
    AcceleratedModel* const model = tie->model();
    // Destruction cannot fail; a model that could not be disposed has said
    // why, and what it left registered goes with the members below.
    if (model != nullptr) static_cast<void>(model->disposeFrom(*this));
  }

  // The users' buffers that outlive the card: pinned memory, then the
  // NPU-resident data.
  releaseSurvivingPinnedMemory();
  invalidateNPUData();

  // A scheduler left behind by a model that did not unregister is ended
  // here, while everything its threads may reach is still whole: its queue,
  // closed first, lets the intake thread end.
  std::map<AcceleratedModel*, std::unique_ptr<ModelScheduler>> leftover;
  {
    LockGuard lock(mutex_);
    for (auto& [model, queue] : taskQueues_) queue->close();
    leftover.swap(schedulers_);
  }
  leftover.clear();
}

void AcceleratorImpl::registerNPUData(const std::shared_ptr<ResidentData>& data) {
  LockGuard lock(mutex_);
  npuData_.emplace(data.get(), data);
}

void AcceleratorImpl::unregisterNPUData(ResidentData* data) {
  LockGuard lock(mutex_);
  if (npuData_.erase(data) != 0) npuDataGone_.notify_all();
}

size_t AcceleratorImpl::npuDataCount() {
  LockGuard lock(mutex_);
  return npuData_.size();
}

void AcceleratorImpl::invalidateNPUData() {
  std::vector<std::shared_ptr<ResidentData>> alive;
  {
    LockGuard lock(mutex_);
    // Held here until each is invalidated, so that none goes meanwhile.
    // Those whose last handle is going now cannot be held: their release
    // is under way and unregisters them at its end.
    for (auto it = npuData_.begin(); it != npuData_.end();) {
      if (std::shared_ptr<ResidentData> data = it->second.lock()) {
        alive.push_back(std::move(data));
        it = npuData_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!alive.empty()) {
    SPDLOG_WARN("Accelerator destroyed with {} NPU-resident NPUData still alive; they are no longer usable.",
                alive.size());
  }
  // Outside the mutex: invalidation waits for the data's users, which may
  // be calling in here.
  for (const std::shared_ptr<ResidentData>& data : alive) data->invalidate();
  alive.clear();
  waitForNPUDataGone();
}

void AcceleratorImpl::waitForNPUDataGone() ZK_NO_THREAD_SAFETY_ANALYSIS {
  mutex_.lock();
  npuDataGone_.wait(mutex_, [this]() ZK_NO_THREAD_SAFETY_ANALYSIS { return npuData_.empty(); });
  mutex_.unlock();
}

Result<TaskQueue<Task>*> AcceleratorImpl::registerModel(AcceleratedModel* model) {
  LockGuard lock(mutex_);
  if (std::find(models_.begin(), models_.end(), model) != models_.end() || taskQueues_.count(model) != 0 ||
      schedulers_.count(model) != 0) {
    SPDLOG_ERROR("Model is already placed on this device.");
    return StatusCode::InternalError;
  }
  models_.push_back(model);
  const std::shared_ptr<ModelTie>& tie = model->tie();
  if (std::find(ties_.begin(), ties_.end(), tie) == ties_.end()) ties_.push_back(tie);
  auto& queue = taskQueues_[model];
  queue = std::make_unique<TaskQueue<Task>>();
  queue->open();
  // Nothing to replace: the model had no scheduler.
  installScheduler(model);
  return queue.get();
}

void AcceleratorImpl::forgetModel(AcceleratedModel* model) {
  LockGuard lock(mutex_);
  std::erase(ties_, model->tie());
}

size_t AcceleratorImpl::tiedModelCount() {
  LockGuard lock(mutex_);
  return ties_.size();
}

void AcceleratorImpl::recordModelMemory(AcceleratedModel* model, MemoryRecord record) {
  LockGuard lock(mutex_);
  modelMemory_[model].push_back(record);
}

StatusCode AcceleratorImpl::dispose(AcceleratedModel* model) {
  StatusCode remembered = StatusCode::OK;
  // Kept until the scheduler has ended: its intake thread pops the queue.
  std::unique_ptr<TaskQueue<Task>> queue;
  std::unique_ptr<ModelScheduler> scheduler;
  std::vector<MemoryRecord> memory;
  {
    LockGuard lock(mutex_);
    if (const auto it = taskQueues_.find(model); it == taskQueues_.end()) {
      SPDLOG_ERROR("Failed to get task queue.");
      remembered = StatusCode::Acc_TaskQueueNotFound;
    } else {
      queue = std::move(it->second);
      taskQueues_.erase(it);
      queue->close();
      // The intake thread may take some of these concurrently; each task is
      // failed by whichever side popped it.
      for (;;) {
        Task task;
        if (queue->pop(task) != StatusCode::OK) break;
        // Never completed while queued; its outputs fail all the same.
        try {
          failTask(task);
        } catch (const std::future_error&) {
        }
      }
    }

    if (const auto it = std::find(models_.begin(), models_.end(), model); it == models_.end()) {
      SPDLOG_ERROR("Failed to dispose model.");
      remembered = StatusCode::Acc_NoSuchModel;
    } else {
      models_.erase(it);
    }

    scheduler = takeScheduler(model);
    memory = takeModelMemory(model);
  }

  const StatusCode removed = scheduler ? StatusCode::OK : StatusCode::Acc_NoSuchModel;
  if (scheduler) {
    scheduler->joinIntake();
    scheduler.reset();
  }
  // Only now that no task of the model can run any more.
  freePieces(memory);
  return remembered != StatusCode::OK ? remembered : removed;
}

void AcceleratorImpl::disposeAll() {
  for (;;) {
    AcceleratedModel* model = nullptr;
    {
      LockGuard lock(mutex_);
      if (models_.empty()) return;
      model = models_.back();
    }
    // dispose always takes the model off the list, so this ends.
    if (dispose(model) != StatusCode::OK) SPDLOG_ERROR("Failed to dispose model, {}", model->filePath());
  }
}

NPUWatchdog* AcceleratorImpl::findWatchdog(AcceleratedModel* model, CoreId core, uint8_t mode) {
  LockGuard lock(mutex_);
  const auto it = schedulers_.find(model);
  return it == schedulers_.end() ? nullptr : it->second->findWatchdog(core, mode);
}

StatusCode AcceleratorImpl::lockCoreFor(const AcceleratedModel* model, const std::vector<CoreId>& cores, uint8_t mode,
                                        CoreId* locked, uint64_t* previousToken, uint64_t* token) {
  ModelScheduler* scheduler = nullptr;
  {
    LockGuard lock(mutex_);
    // Only looked up: the key is the model's address.
    const auto it = schedulers_.find(const_cast<AcceleratedModel*>(model));
    if (it == schedulers_.end()) return StatusCode::Model_NotLaunched;
    scheduler = it->second.get();
  }
  // Outside the mutex: the lock may wait for another user of the card.
  return scheduler->lockOutside(cores, mode, locked, previousToken, token);
}

void AcceleratorImpl::stopScheduler(AcceleratedModel* model) {
  LockGuard lock(mutex_);
  const auto it = schedulers_.find(model);
  if (it != schedulers_.end()) it->second->stop();
}

void AcceleratorImpl::endRequest(AcceleratedModel* model, uint64_t requestId) {
  LockGuard lock(mutex_);
  const auto it = schedulers_.find(model);
  if (it != schedulers_.end()) it->second->endRequest(requestId);
}

SlotHandout* AcceleratorImpl::slotHandout(const AcceleratedModel* model) {
  LockGuard lock(mutex_);
  // Only looked up: the key is the model's address.
  const auto it = schedulers_.find(const_cast<AcceleratedModel*>(model));
  return it == schedulers_.end() ? nullptr : it->second->slotHandout();
}

std::unique_ptr<ModelScheduler> AcceleratorImpl::installScheduler(AcceleratedModel* model) {
  std::unique_ptr<ModelScheduler> created = model->createScheduler(*this);
  std::unique_ptr<ModelScheduler>& slot = schedulers_[model];
  std::swap(slot, created);
  return created;
}

std::unique_ptr<ModelScheduler> AcceleratorImpl::takeScheduler(AcceleratedModel* model) {
  const auto it = schedulers_.find(model);
  if (it == schedulers_.end()) return nullptr;
  std::unique_ptr<ModelScheduler> taken = std::move(it->second);
  schedulers_.erase(it);
  return taken;
}

StatusCode AcceleratorImpl::removeScheduler(AcceleratedModel* model) {
  std::unique_ptr<ModelScheduler> scheduler;
  {
    LockGuard lock(mutex_);
    scheduler = takeScheduler(model);
  }
  if (!scheduler) return StatusCode::Acc_NoSuchModel;
  scheduler->joinIntake();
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
  auto* const out = static_cast<uint8_t*>(host);
  const PieceFailure failure{StatusCode::Driver_FailedToReadMemoryBuffer,
                             "Failed to dump From NPU - readMemoryBuffer read {} bytes, expected {} bytes."};
  return movePieces(*driver_, count, kBounceBufferSize, failure, [&](uint8_t* bounce, uint64_t done, uint64_t piece) {
    const uint64_t moved = driver_->readMemoryBuffer(base, offset + done, piece, bounce);
    if (moved == piece) std::memcpy(out + done, bounce, piece);
    return moved;
  });
}

StatusCode AcceleratorImpl::loadToNPU(const void* host, uint64_t base, uint64_t offset, uint64_t count) {
  const auto* const in = static_cast<const uint8_t*>(host);
  const PieceFailure failure{StatusCode::Driver_FailedToWriteMemoryBuffer,
                             "Failed to load to NPU - writeMemoryBuffer wrote {} bytes, expected {} bytes."};
  return movePieces(*driver_, count, kBounceBufferSize, failure, [&](uint8_t* bounce, uint64_t done, uint64_t piece) {
    std::memcpy(bounce, in + done, piece);
    return driver_->writeMemoryBuffer(base, offset + done, piece, bounce);
  });
}

StatusCode AcceleratorImpl::resetNPUMemory(uint64_t base, uint64_t offset, uint64_t count) {
  const uint64_t size = std::min(kBounceBufferSize, count);
  const PieceFailure failure{StatusCode::Driver_FailedToWriteMemoryBuffer,
                             "Failed to reset NPU memory - writeMemoryBuffer wrote {} bytes, expected {} bytes."};
  return movePieces(*driver_, count, size, failure, [&](uint8_t* bounce, uint64_t done, uint64_t piece) {
    // Zeroed once; every piece writes the same zeros.
    if (done == 0) std::memset(bounce, 0, size);
    return driver_->writeMemoryBuffer(base, offset + done, piece, bounce);
  });
}

std::vector<AcceleratedModel*> AcceleratorImpl::launchedModels() {
  LockGuard lock(mutex_);
  return models_;
}

bool AcceleratorImpl::hasTaskQueue(AcceleratedModel* model) {
  LockGuard lock(mutex_);
  return taskQueues_.count(model) != 0;
}

TaskQueue<Task>* AcceleratorImpl::taskQueue(AcceleratedModel* model) {
  LockGuard lock(mutex_);
  const auto it = taskQueues_.find(model);
  return it == taskQueues_.end() ? nullptr : it->second.get();
}

bool AcceleratorImpl::hasScheduler(AcceleratedModel* model) {
  LockGuard lock(mutex_);
  return schedulers_.count(model) != 0;
}

std::vector<MemoryRecord> AcceleratorImpl::modelMemory(AcceleratedModel* model) {
  LockGuard lock(mutex_);
  const auto it = modelMemory_.find(model);
  return it == modelMemory_.end() ? std::vector<MemoryRecord>{} : it->second;
}

}  // namespace quenlark
