/*
 * Builds the fixtures that scheduler tests run on: launched models on an emulated card, Tasks to
 * feed them, and helpers that wait for completions or occupy activation slots. A BenchModel fills
 * its view first; launch() then registers it, which calls back into createScheduler() and yields
 * the queue that submit() pushes to. dispose() undoes this and drops both pointers, so later
 * submissions are refused. SchedulerBench owns the models and the card they share, while a
 * HangGuard watches the whole test from a thread of its own.
 */
#include "scheduler_bench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace schedtest {

HangGuard::HangGuard(std::chrono::seconds limit) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "a test";
  // The thread starts in the constructor's body, when the mutex, condition variable and flag it
  // uses already exist. The name is looked up beforehand, on the thread that runs the test, and
  // moved in.
  thread_ = std::thread([this, limit, name = std::move(name)] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a spurious wakeup, and also a guard destroyed before this thread first
    // waits: done_ is then already true and the wait returns at once.
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "%s has not finished after %lld s: it hangs.\n", name.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  });
}

HangGuard::~HangGuard() {
  {
    // Setting the flag under the mutex keeps it from falling between the watcher's check of done_
    // and its sleep, where the notification would be lost and the join would last until the limit
    // aborts the process.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

BenchModel::BenchModel(AcceleratorImpl& acc, ModelSetup setup) : acc_(acc) {
  model = zktest::writeAndRead(zktest::makeModel(std::move(setup.bundles)));
  const Platform& platform = *acc.platform();
  for (const kpx::Bundle& bundle : model.getBundles()) {
    // Starts as an error, so that a descriptor that leaves the status unset fails the expectation
    // below.
    StatusCode status = StatusCode::InternalError;
    descs.emplace_back(bundle, platform, status);
    EXPECT_EQ(status, StatusCode::OK);
    descs.back().buildIndexTables();  // as a launch does
  }
  // Needs the finished descriptors, since the room for inputs and outputs is computed from them.
  EXPECT_EQ(activations.initialize(model, setup.relocatable, setup.requestedSlots, platform, ioRoomsOf(descs)), StatusCode::OK);
  RequestRoad& everyBundle = roads.emplace_back();
  for (size_t b = 0; b < descs.size(); ++b) everyBundle.bundles.push_back(static_cast<int32_t>(b));
  view.roads = roads;
  view.opDescs = descs;
  view.bundles = model.getBundles();
  view.bundleCoreModes = std::move(setup.coreModes);
  view.targetCores = std::move(setup.targetCores);
  view.activationLayout = &activations;
  view.relocatable = setup.relocatable;
  view.supportBatchLLM = setup.supportBatchLLM;
  view.configuredActivationSlots = setup.configuredSlots;
  // One default entry per bundle. A test that needs a real program replaces its entry between
  // addModel() and launch().
  view.programs.assign(descs.size(), BundleProgram{});
  view.supplementaryPrograms.assign(descs.size(), SupplementaryPrograms{});
  noPatches_.resize(descs.size());
  pinned_.initStartPatches = &noPatches_;
  pinned_.imemPatches = &noPatches_;
  view.pinnedImages = &pinned_;
  view.mutex = &mutex_;
  view.memoryPool = &pool_;
}

BenchModel::~BenchModel() {
  if (launched_) {
    EXPECT_EQ(dispose(), StatusCode::OK);
  }
}

StatusCode BenchModel::dispose() {
  if (!launched_) return StatusCode::OK;
  // Cleared before the accelerator is called, so a second dispose(), or the destructor after an
  // explicit one, returns without disposing twice.
  launched_ = false;
  scheduler_ = nullptr;
  queue_ = nullptr;
  const StatusCode status = acc_.dispose(this);
  acc_.forgetModel(this);
  return status;
}

std::unique_ptr<ModelScheduler> BenchModel::createScheduler(AcceleratorImpl& acc) {
  auto scheduler = std::make_unique<NPUTaskScheduler>(view, acc, *this);
  // The caller gets ownership; the raw pointer kept here serves the accessors until dispose()
  // resets it.
  scheduler_ = scheduler.get();
  return scheduler;
}

void BenchModel::launch() {
  const Result<TaskQueue<Task>*> registered = acc_.registerModel(this);
  ASSERT_EQ(registered.status(), StatusCode::OK);
  queue_ = *registered;
  ASSERT_NE(scheduler_, nullptr);
  // Reached only when both assertions hold. After a failed registration the flag stays false and
  // the destructor does not try to dispose.
  launched_ = true;
}

Submitted BenchModel::submit(Task task) {
  // The bench's models run one road, every bundle in index order, on which
  // a request begins and ends where its Tasks say: a Task is at the step of
  // its bundle, through that of its request's last.
  if (task.onRoad.road == RoadStep::kLoneBundle && !task.supplementary)
    task.onRoad = {0, task.bundleIndex, task.lastBundleIndex};
  Submitted submitted;
  // The future must be taken before the push, which moves the Task and its promise away.
  submitted.done = task.completion.get_future();
  submitted.queued = queue_ != nullptr && queue_->push(std::move(task)) == TaskQueue<Task>::kPushed;
  // A refused Task stays here and goes with its promise: its future then
  // holds a broken promise, which is no completion.
  return submitted;
}

SchedulerBench::SchedulerBench(const std::string& device, emu::CardDriverOptions options) : wd(device, options) {}

SchedulerBench::~SchedulerBench() { models_.clear(); }

BenchModel& SchedulerBench::addModel(ModelSetup setup) {
  // Each model lives behind its own pointer, so the returned reference, and the address registered
  // with the accelerator, stay good when the vector grows.
  return *models_.emplace_back(std::make_unique<BenchModel>(acc(), std::move(setup)));
}

uint64_t SchedulerBench::allocateOn(CoreId core, uint64_t size) {
  const Platform& platform = *acc().platform();
  return wd.allocate(size, platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
                               .getCoreInfo(static_cast<Platform::Core>(core.core))
                               .getAddress(Platform::MemorySection::DDR));
}

BenchModel& SchedulerBench::addOneSlotModel(uint64_t base) {
  ModelSetup setup{{bundleAt(c00, base)}, {kSingle}, {c00}};
  setup.requestedSlots = 1;
  return addModel(std::move(setup));
}

Task SchedulerBench::pinnedTask(InferInfo& info, CoreId core) {
  info.pinnedMemory = true;
  Task pinned;
  pinned.inferInfo = &info;
  pinned.coreMode = kSingle;
  pinned.candidateCores = {core};
  pinned.dmaSync = std::make_shared<DmaSyncManager>();
  return pinned;
}

Task SchedulerBench::supplementaryTask(CoreId core) {
  Task supplementary;
  supplementary.supplementary = true;
  supplementary.coreMode = kSingle;
  supplementary.candidateCores = {core};
  supplementary.dmaSync = std::make_shared<DmaSyncManager>();
  return supplementary;
}

std::vector<Task> SchedulerBench::partsOf(Task& task, int parts) {
  {
    // Call this before submitting any of the parts: the count belongs to the DmaSyncManager they
    // all share, and its mutex guards the write.
    const quenlark::LockGuard held(task.dmaSync->mutex);
    task.dmaSync->expectedParts = parts;
  }
  std::vector<Task> others;
  // Counts from 1 because the given task is itself the first part: parts = 2 yields one more Task,
  // parts = 1 none. Each new part has its own completion, so every one must be awaited separately.
  for (int p = 1; p < parts; ++p) {
    Task part;
    part.requestId = task.requestId;
    part.bundleIndex = task.bundleIndex;
    part.lastBundleIndex = task.lastBundleIndex;
    part.onRoad = task.onRoad;
    part.coreMode = task.coreMode;
    part.candidateCores = task.candidateCores;
    part.inputBuffers = task.inputBuffers;
    part.outputBuffers = task.outputBuffers;
    part.dmaSync = task.dmaSync;
    others.push_back(std::move(part));
  }
  return others;
}

Task SchedulerBench::task(int32_t bundle, const std::vector<std::vector<std::vector<uint8_t>>>& inputs,
                          const std::vector<std::vector<uint64_t>>& outputSizes, std::vector<CoreId> candidates,
                          uint64_t requestId, uint8_t mode) {
  Task task = wd.task(bundle, inputs, outputSizes, mode);
  task.candidateCores = std::move(candidates);
  task.requestId = requestId;
  return task;
}

bool completion(std::future<bool>& done) {
  if (!done.valid()) {
    ADD_FAILURE() << "no completion to wait for";
    return false;
  }
  // Well below the HangGuard's default of 60 s, so a lost completion shows up as an ordinary
  // failure before the process is aborted.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the Task was not completed within 10 s";
    return false;
  }
  try {
    // get() uses up the future: a second call for the same one reports that there is no completion
    // to wait for. After a timeout the future is still valid.
    return done.get();
  } catch (const std::future_error& e) {
    ADD_FAILURE() << "the Task was dropped unsettled: " << e.what();
    return false;
  }
}

::testing::AssertionResult freeSlotsAre(SlotHandout& handout, int32_t count) {
  std::vector<SlotHandout::Slot> taken;
  while (const std::optional<SlotHandout::Slot> slot = handout.take({{}, SlotHandout::kAnySlot, false}))
    taken.push_back(*slot);
  // Given back only after the count is complete; returning each slot inside the loop would let it
  // be taken again without end. Until then, a Task running alongside finds these slots occupied.
  for (const SlotHandout::Slot& slot : taken) handout.giveBack(slot);
  if (taken.size() == static_cast<size_t>(count)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << taken.size() << " slots are free, not " << count;
}

HeldSlots::HeldSlots(SlotHandout& handout, int32_t count) : handout_(handout) {
  for (int32_t i = 0; i < count; ++i) {
    // take() does not wait here, so a missing slot is a test failure and the object simply holds
    // fewer than asked.
    const std::optional<SlotHandout::Slot> slot = handout.take({{}, SlotHandout::kAnySlot, false});
    if (slot) slots_.push_back(*slot);
    else ADD_FAILURE() << "no slot " << i << " to hold";
  }
}

void HeldSlots::release() {
  for (const SlotHandout::Slot& slot : slots_) handout_.giveBack(slot);
  // Emptying the list makes release() repeatable: the destructor calls it again and gives nothing
  // back twice.
  slots_.clear();
}

kpx::Bundle relocatableBundle(CoreId core, uint64_t in, uint64_t out) {
  kpx::Bundle bundle = zktest::makeBundle({coreOf(core)});
  bundle.setInputs({input(kPortSize, {at(core, in)})});
  bundle.setOutputs({output(kPortSize, {at(core, out)})});
  bundle.setRmemIds({rmemId(kpx::RmemType::DramActivationOffset, kActivationWord)});
  // Both blocks span 0x1000 bytes from their address, so `in` and `out` must lie at least that far
  // apart to keep from overlapping.
  bundle.setRelocationInfo({zktest::makeRelocation({{in, 0x1000, 1}, {out, 0x1000, 1}})});
  return bundle;
}

}  // namespace schedtest
