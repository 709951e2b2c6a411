#pragma once

// Launched models on an emulated card as the task scheduler meets them: each
// model registers with the card's accelerator, which creates its scheduler
// through the model, as the model core's does; Tasks go into the model's
// queue and come back through their completions. A hang guard ends the
// process when a test does not finish in time, so that a deadlock fails the
// run instead of stalling it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/memory_pool.h"
#include "exec/npu_task_scheduler.h"
#include "exec/pinned_image_cache.h"
#include "watchdog_bench.h"

namespace schedtest {

using namespace wdtest;

// Ends the process, naming the test, when it has not finished in time.
class HangGuard {
 public:
  explicit HangGuard(std::chrono::seconds limit = std::chrono::seconds(60));
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// What a model is made of.
struct ModelSetup {
  std::vector<kpx::Bundle> bundles;
  std::vector<uint8_t> coreModes;
  std::vector<CoreId> targetCores;
  bool relocatable = false;
  int32_t requestedSlots = 2;
  bool supportBatchLLM = false;
  // ModelConfig::getActivationSlots.
  int32_t configuredSlots = 1;
};

// A submitted Task: whether the queue took it, and its completion.
struct Submitted {
  bool queued = false;
  std::future<bool> done;
};

// A model as the model core keeps it for its scheduler: the bundles read
// back from a model file, one descriptor each, the activation slots, the
// view, and an empty pinned-memory preparation (a pinned request runs the
// core's attached program on no relocated image).
class BenchModel : public quenlark::AcceleratedModel {
 public:
  BenchModel(AcceleratorImpl& acc, ModelSetup setup);
  // Disposes of the model when it is still launched.
  ~BenchModel() override;

  StatusCode dispose();
  StatusCode disposeFrom(AcceleratorImpl&) override { return dispose(); }
  std::string filePath() const override { return "scheduler-bench.kpx"; }
  std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl& acc) override;

  // Registers the model with the accelerator, which creates its scheduler.
  void launch();
  bool launched() const { return launched_; }
  NPUTaskScheduler& scheduler() { return *scheduler_; }
  // The launch's slot handout.
  SlotHandout& slots() { return *scheduler_->slotHandout(); }
  Submitted submit(Task task);

  kpx::Model model;
  std::vector<NPUOpDesc> descs;
  ActivationLayout activations;
  // The one road of the layout's: every bundle in index order.
  std::vector<RequestRoad> roads;
  WatchdogModelView view;

 private:
  AcceleratorImpl& acc_;
  TaskQueue<Task>* queue_ = nullptr;
  NPUTaskScheduler* scheduler_ = nullptr;
  bool launched_ = false;
  PinnedImageCache pinned_;
  std::vector<ProgramRelocations> noPatches_;
  Mutex mutex_;
  MemoryPool pool_;
};

class SchedulerBench {
 public:
  explicit SchedulerBench(const std::string& device = "tarsa-rb", emu::CardDriverOptions options = {});
  // Disposes of every model before the card's final check.
  ~SchedulerBench();

  emu::CardModel& card() { return wd.card(); }
  Driver& driver() { return wd.driver(); }
  emu::CardDriver& cardDriver() { return wd.cardDriver(); }
  AcceleratorImpl& acc() { return wd.acc.acc(); }

  BenchModel& addModel(ModelSetup setup);
  // A model of one bundle on core c00 whose inputs start at `base`, with
  // one activation slot.
  BenchModel& addOneSlotModel(uint64_t base);
  // Device memory of `size` bytes at the start of the core's own memory
  // (its DDR window), where a model's places on that core lie.
  uint64_t allocateOn(CoreId core, uint64_t size);
  // A Task on pinned memory (`info` says so, and must outlive it) for `core`.
  static Task pinnedTask(InferInfo& info, CoreId core);
  // A supplementary run (no inputs, outputs or slot) on `core`.
  static Task supplementaryTask(CoreId core);
  // The other `parts - 1` Tasks of a request whose `parts` Tasks share the
  // task's buffers (RMEM value sets of one bundle), each running them once;
  // the task is told how many there are.
  static std::vector<Task> partsOf(Task& task, int parts);
  // A Task of the model's bundle (WatchdogBench::task) for the candidate
  // cores and request.
  Task task(int32_t bundle, const std::vector<std::vector<std::vector<uint8_t>>>& inputs,
            const std::vector<std::vector<uint64_t>>& outputSizes, std::vector<CoreId> candidates,
            uint64_t requestId = 1, uint8_t mode = kSingle);

  // The card, its driver, device memory and host buffers.
  WatchdogBench wd;

 private:
  std::vector<std::unique_ptr<BenchModel>> models_;
};

// The completion, which must come within ten seconds.
bool completion(std::future<bool>& done);

// The slots of the handout that are free on every lane: exactly `count` can
// be taken now, without waiting. They are all given back.
::testing::AssertionResult freeSlotsAre(SlotHandout& handout, int32_t count);

// Holds slots of the handout on every lane from the test's thread until
// release(), as a run on the caller's thread does.
class HeldSlots {
 public:
  HeldSlots(SlotHandout& handout, int32_t count);
  ~HeldSlots() { release(); }
  void release();
  // Forgets the slots: their handout went with its launch.
  void drop() { slots_.clear(); }

 private:
  SlotHandout& handout_;
  std::vector<SlotHandout::Slot> slots_;
};

// A relocatable bundle on the core whose activations lie in blocks of their
// own: a 64-byte input at `in` and output at `out`, each in a page-sized
// block, so that slot k of each lies k pages further when the model's
// bundles share no block; one DramActivationOffset RMEM word moves both.
kpx::Bundle relocatableBundle(CoreId core, uint64_t in, uint64_t out);
constexpr uint32_t kActivationWord = 2;

}  // namespace schedtest
