/*
 * Tests AcceleratorImpl through fakes of its driver, models and schedulers: registration and
 * disposal of models, records of their device memory, watchdog lookup, chunked transfers and
 * destruction. The fakes share one Journal, so a test can compare the order of teardown and the
 * exact sizes of transfers with what it expects. Registering a model makes the accelerator ask it
 * for a scheduler and hand out a task queue; disposing ends the intake, fails the tasks left over
 * and frees the recorded memory. Later tests swap in a scheduler with a real thread to show that
 * teardown does not deadlock.
 */
#include "device/acc_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "device/sleep_device.h"
#include "core_ids.h"

using quenlark::AcceleratedModel;
using quenlark::AcceleratorImpl;
using quenlark::BufferStatus;
using quenlark::CoreId;
using quenlark::DeviceFamily;
using quenlark::MemoryRecord;
using quenlark::ModelScheduler;
using quenlark::NPUWatchdog;
using quenlark::Result;
using quenlark::StatusCode;
using quenlark::Task;
using quenlark::TaskQueue;

namespace {

using namespace devtest;

// Everything the fakes below saw, in order.
struct Journal {
  // Taken by add() for the events. The fake driver fills the other fields without it, so those are
  // meaningful only for transfers and frees made one after another.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<uint64_t> freedModelMemory;
  // Sizes asked for, noted before a refusal is decided, so a failed allocation appears here too.
  std::vector<uint64_t> bounceSizes;
  // Counts attempts to free, including those the driver refuses.
  int bounceFrees = 0;
  struct Transfer {
    bool write;
    // The count requested, not the count moved: a piece cut short is still recorded at full size.
    uint64_t base, offset, count;
  };
  std::vector<Transfer> transfers;
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }
};

// Device memory as one flat host array at device address kBase, with
// injectable short transfers and allocation failures.
class FakeDriver : public quenlark::Driver {
 public:
  // Subtracted from base plus offset to index the host array, so a transfer at kBase with offset
  // 0x10 starts at element 0x10. Addresses below it would fall outside the array.
  static constexpr uint64_t kBase = 0x40000000;
  // With the default size of 0 the array stays empty and transfers are recorded without copying
  // any bytes, which is enough for tests that look only at teardown.
  explicit FakeDriver(std::shared_ptr<Journal> journal, uint64_t size = 0)
      : journal_(std::move(journal)), memory_(size) {}
  // The journal is held by shared pointer, so this last entry can still be read after the
  // accelerator and its driver are gone.
  ~FakeDriver() override { journal_->add("driver destroyed"); }

  uint64_t getMemoryAlignment() override { return 4096; }
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) override {
    // Recorded before the check below, which makes the count of transfers the number of this one,
    // starting at 1. A shortAt_ of 0 therefore never matches.
    journal_->transfers.push_back({true, base, offset, count});
    // Half the bytes are reported as written, but none are copied.
    if (shortAt_ == journal_->transfers.size()) return count / 2;
    if (!memory_.empty()) std::memcpy(memory_.data() + (base + offset - kBase), src, count);
    return count;
  }
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) override {
    journal_->transfers.push_back({false, base, offset, count});
    // A short read reports nothing at all, unlike a short write, so the two failures give
    // different figures in the error messages.
    if (shortAt_ == journal_->transfers.size()) return 0;
    if (!memory_.empty()) std::memcpy(dst, memory_.data() + (base + offset - kBase), count);
    return count;
  }
  StatusCode allocateHostMemory(void** ptr, uint64_t size) override {
    journal_->bounceSizes.push_back(size);
    if (failHostAllocation_) return StatusCode::Driver_FailedToAllocateHostMemory;
    return Driver::allocateHostMemory(ptr, size);
  }
  StatusCode freeHostMemory(void* ptr) override {
    ++journal_->bounceFrees;
    if (keepHostMemory_) {
      // The refused buffer is owned by kept_ from here on and is released with std::free when the
      // driver is destroyed, so the refusal leaks nothing.
      kept_.emplace_back(ptr, &std::free);
      return StatusCode::Driver_FailedToFreeHostMemory;
    }
    return Driver::freeHostMemory(ptr);
  }
  StatusCode freeModelMemory(uint64_t address) override {
    journal_->freedModelMemory.push_back(address);
    return StatusCode::OK;
  }

  std::vector<uint8_t>& memory() { return memory_; }
  // The number runs over reads and writes together and counts from the last time the journal's
  // transfers were cleared, not from this call.
  void shortenTransfer(size_t nth) { shortAt_ = nth; }
  void failHostAllocation() { failHostAllocation_ = true; }
  // Host buffers are refused back from now on, and kept until the driver goes.
  void keepHostMemory() { keepHostMemory_ = true; }

 private:
  std::shared_ptr<Journal> journal_;
  std::vector<uint8_t> memory_;
  size_t shortAt_ = 0;
  bool failHostAllocation_ = false;
  bool keepHostMemory_ = false;
  std::vector<std::unique_ptr<void, decltype(&std::free)>> kept_;
};

class FakeScheduler : public ModelScheduler {
 public:
  FakeScheduler(std::string name, std::shared_ptr<Journal> journal) : name_(std::move(name)), journal_(journal) {}
  ~FakeScheduler() override { journal_->add(name_ + " scheduler destroyed"); }
  // The pointer handed out is this scheduler under another type. Tests may compare it with null
  // but must not use it as a watchdog.
  NPUWatchdog* findWatchdog(CoreId core, uint8_t mode) override {
    // Stands in for the one watchdog of core (0, 0) in mode 1.
    return core == c00 && mode == 1 ? reinterpret_cast<NPUWatchdog*>(this) : nullptr;
  }
  void joinIntake() override { journal_->add(name_ + " intake joined"); }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
};

// A model that, like the model core's, unregisters itself through the
// accelerator when disposed.
class FakeModel : public AcceleratedModel {
 public:
  FakeModel(std::string name, std::shared_ptr<Journal> journal) : name_(std::move(name)), journal_(journal) {}
  // Without this call acc_ stays null, and dispose() only notes the event and leaves the model
  // registered.
  void attach(AcceleratorImpl* acc) { acc_ = acc; }
  StatusCode dispose() {
    journal_->add(name_ + " disposed");
    if (acc_ == nullptr) return StatusCode::OK;
    // Cleared before calling out, so a second dispose() finds null and returns without reaching
    // the accelerator again.
    AcceleratorImpl* acc = std::exchange(acc_, nullptr);
    // The status is kept from this call, because forgetModel follows whether or not the disposal
    // succeeded.
    const StatusCode status = acc->dispose(this);
    acc->forgetModel(this);
    return status;
  }
  // Ignores the accelerator passed in and relies on the attached one, so a model that was never
  // attached answers OK and remains registered.
  StatusCode disposeFrom(AcceleratorImpl&) override { return dispose(); }
  std::string filePath() const override { return "/models/" + name_ + ".kpx"; }
  std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl&) override {
    journal_->add(name_ + " scheduler created");
    return std::make_unique<FakeScheduler>(name_, journal_);
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  AcceleratorImpl* acc_ = nullptr;
};

class AcceleratorImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four MiB is room enough for the largest transfer tried on this fixture, 2.5 MiB plus a small
    // offset.
    auto driver = std::make_unique<FakeDriver>(journal_, 4 << 20);
    // A borrowed pointer, taken before ownership moves to the accelerator; it is valid only as
    // long as acc_ lives.
    driver_ = driver.get();
    acc_ = std::make_unique<AcceleratorImpl>("bellmir-rb", std::move(driver), DeviceFamily::Bellmir);
  }

  // Created with the fixture, since SetUp already passes it to the driver.
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  FakeDriver* driver_ = nullptr;
  std::unique_ptr<AcceleratorImpl> acc_;
};

// A task with one output buffer per given state.
Task makeTask(const std::vector<uint8_t>& states, std::vector<std::shared_ptr<BufferStatus>>& statuses) {
  Task task;
  // All buffers go into one inner list, so the states given become one group of outputs.
  task.outputBuffers.emplace_back();
  for (uint8_t state : states) {
    auto status = std::make_shared<BufferStatus>();
    status->state = state;
    // The test and the task share each status object, so the state can still be read after the
    // task has moved into the queue. Repeated calls append to the same list, in the order the
    // tasks were made.
    statuses.push_back(status);
    task.outputBuffers.back().push_back({quenlark::Buffer{}, status});
  }
  return task;
}

TEST_F(AcceleratorImplTest, DisposeFailsQueuedTasksAndTearsTheModelDown) {
  FakeModel model("m", journal_);
  // The result holds the queue only on success, so the status is checked before it is
  // dereferenced.
  const Result<TaskQueue<Task>*> registered = acc_->registerModel(&model);
  ASSERT_EQ(registered.status(), StatusCode::OK);
  TaskQueue<Task>* queue = *registered;
  ASSERT_NE(queue, nullptr);
  acc_->recordModelMemory(&model, {c00, 0x1000});
  acc_->recordModelMemory(&model, {c10, 0x9000});

  std::vector<std::shared_ptr<BufferStatus>> statuses;
  std::vector<std::future<bool>> futures;
  const std::vector<std::vector<uint8_t>> outputs = {
      {BufferStatus::kPending, BufferStatus::kDone}, {BufferStatus::kFailed}, {BufferStatus::kPending}};
  for (const auto& states : outputs) {
    Task task = makeTask(states, statuses);
    futures.push_back(task.completion.get_future());
    ASSERT_EQ(queue->push(std::move(task)), TaskQueue<Task>::kPushed);
  }
  // A waiter on a pending output is woken by the failure.
  std::thread waiter([status = statuses[0]] {
    // Holds its own shared pointer to the first status, so the object outlives the task that
    // dispose fails. If the state changed without a notification, the join below might never
    // return.
    std::unique_lock<std::mutex> lock(status->mutex);
    status->cv.wait(lock, [&] { return status->state != BufferStatus::kPending; });
  });

  zktest::LogCapture log;
  EXPECT_EQ(acc_->dispose(&model), StatusCode::OK);
  waiter.join();
  EXPECT_EQ(log.count(spdlog::level::err), 0u);
  // Each queued task completes with false, even the one whose only output had already failed.
  for (auto& future : futures) EXPECT_FALSE(future.get());
  std::vector<uint8_t> states;
  for (const auto& s : statuses) states.push_back(s->state);
  // Pending outputs turn to failed, while finished ones keep their state: the four entries start
  // as pending, done, failed, pending and end as failed, done, failed, failed.
  EXPECT_EQ(states, (std::vector<uint8_t>{BufferStatus::kFailed, BufferStatus::kDone, BufferStatus::kFailed,
                                          BufferStatus::kFailed}));
  // The intake is joined before the scheduler is destroyed. There is no "m disposed" entry because
  // the accelerator's own dispose does not call back into the model.
  EXPECT_EQ(journal_->events,
            (std::vector<std::string>{"m scheduler created", "m intake joined", "m scheduler destroyed"}));
  // Addresses are freed in the order they were recorded, across different cores.
  EXPECT_EQ(journal_->freedModelMemory, (std::vector<uint64_t>{0x1000, 0x9000}));
  EXPECT_TRUE(acc_->launchedModels().empty());
  EXPECT_FALSE(acc_->hasTaskQueue(&model));
  EXPECT_FALSE(acc_->hasScheduler(&model));
  EXPECT_TRUE(acc_->modelMemory(&model).empty());
}

// What a model's requests may touch is what was recorded for it: adjoining
// pieces count as one range, a gap or another model's memory does not.
TEST_F(AcceleratorImplTest, ModelMemoryHoldsExactlyTheRecordedPieces) {
  FakeModel model("m", journal_), other("other", journal_);
  acc_->recordModelMemory(&model, {c00, 0x10000, 0x1000});
  acc_->recordModelMemory(&model, {c00, 0x11000, 0x1000});  // adjoins the first
  acc_->recordModelMemory(&model, {c10, 0x20000, 0x100});
  acc_->recordModelMemory(&other, {c00, 0x12000, 0x1000});  // adjoins, but another model's
  struct Case {
    const char* what;
    FakeModel* model;
    uint64_t address;
    uint64_t size;
    bool held;
  };
  // The pieces at 0x10000 and 0x11000 join up to 0x12000, so 0x10800 with size 0x1000 ends at
  // 0x11800 and is held. In the wrapping case, address plus size overflows to 0xffff, which a
  // plain comparison of end addresses would take for a range within bounds. An empty range is held
  // at any address, as it touches nothing.
  const Case cases[] = {
      {"inside one piece", &model, 0x10010, 0x100, true},
      {"the whole of one piece", &model, 0x20000, 0x100, true},
      {"across adjoining pieces", &model, 0x10800, 0x1000, true},
      {"both adjoining pieces to the byte", &model, 0x10000, 0x2000, true},
      {"one byte past them", &model, 0x10000, 0x2001, false},
      {"into another model's piece", &model, 0x11800, 0x1000, false},
      {"one byte before a piece", &model, 0xffff, 0x10, false},
      {"between pieces", &model, 0x18000, 0x10, false},
      {"past a piece's end", &model, 0x20080, 0x100, false},
      {"wrapping the address space", &model, 0x10000, 0xffffffffffffffff, false},
      {"nothing at all", &model, 0x90000, 0, true},
      {"another model's own piece", &other, 0x12000, 0x1000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acc_->holdsModelMemory(c.model, c.address, c.size), c.held) << c.what;
  // A model the accelerator holds nothing for has nothing to touch.
  FakeModel stranger("stranger", journal_);
  // Even a single byte that belongs to a known model is refused to one without records.
  EXPECT_FALSE(acc_->holdsModelMemory(&stranger, 0x10000, 1));
  acc_->releaseModelMemory(&model);
  acc_->releaseModelMemory(&other);
  // The same range was held before the release, so this shows that the records themselves are
  // gone.
  EXPECT_FALSE(acc_->holdsModelMemory(&model, 0x10010, 0x100));
}

TEST_F(AcceleratorImplTest, DisposeOfAnUnknownModelReportsBothMisses) {
  FakeModel placed("placed", journal_), stranger("stranger", journal_), leftover("leftover", journal_);
  ASSERT_TRUE(acc_->registerModel(&placed).ok());
  // Memory recorded for a model that never got registered is still freed.
  acc_->recordModelMemory(&leftover, {c00, 0x5000});

  struct Case {
    FakeModel* model;
    std::vector<uint64_t> freed;
  };
  // Both models give the same status and messages; they differ only in the memory freed, nothing
  // for the stranger and 0x5000 for the leftover.
  for (const Case& c : {Case{&stranger, {}}, Case{&leftover, {0x5000}}}) {
    journal_->freedModelMemory.clear();
    zktest::LogCapture log;
    EXPECT_EQ(acc_->dispose(c.model), StatusCode::Acc_NoSuchModel);
    EXPECT_EQ(log.messages(spdlog::level::err),
              (std::vector<std::string>{"Failed to get task queue.", "Failed to dispose model."}));
    EXPECT_EQ(journal_->freedModelMemory, c.freed);
  }
  // Failed disposals of other models must leave the registered one with its list entry, queue and
  // scheduler.
  EXPECT_EQ(acc_->launchedModels(), (std::vector<AcceleratedModel*>{&placed}));
  EXPECT_TRUE(acc_->hasTaskQueue(&placed));
  EXPECT_TRUE(acc_->hasScheduler(&placed));

  // Twice disposed: the second finds nothing.
  EXPECT_EQ(acc_->dispose(&placed), StatusCode::OK);
  EXPECT_EQ(acc_->dispose(&placed), StatusCode::Acc_NoSuchModel);
}

TEST_F(AcceleratorImplTest, ARegisteredModelIsNotRegisteredAgain) {
  FakeModel model("m", journal_);
  const Result<TaskQueue<Task>*> registered = acc_->registerModel(&model);
  ASSERT_TRUE(registered.ok());
  TaskQueue<Task>* queue = *registered;
  ASSERT_NE(queue, nullptr);
  zktest::LogCapture log;
  EXPECT_EQ(acc_->registerModel(&model).status(), StatusCode::InternalError);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Model is already placed on this device."));
  // The first registration stands untouched: one entry, one live scheduler,
  // the same open queue.
  EXPECT_EQ(acc_->launchedModels().size(), 1u);
  EXPECT_EQ(journal_->events, (std::vector<std::string>{"m scheduler created"}));
  // A push is accepted only while the queue is open, so this shows that the refused registration
  // did not close it. The dispose below then takes the task away.
  EXPECT_EQ(queue->push(Task{}), TaskQueue<Task>::kPushed);
  EXPECT_EQ(acc_->dispose(&model), StatusCode::OK);
}

TEST_F(AcceleratorImplTest, WatchdogsComeFromTheModelsScheduler) {
  FakeModel model("m", journal_), other("other", journal_);
  ASSERT_TRUE(acc_->registerModel(&model).ok());
  EXPECT_NE(acc_->findWatchdog(&model, c00, 1), nullptr);
  // Model, core and mode must all match; each of these three lookups changes one of them and gets
  // null.
  EXPECT_EQ(acc_->findWatchdog(&model, c00, 0), nullptr);
  EXPECT_EQ(acc_->findWatchdog(&model, c10, 1), nullptr);
  EXPECT_EQ(acc_->findWatchdog(&other, c00, 1), nullptr);
  EXPECT_EQ(acc_->removeScheduler(&other), StatusCode::Acc_NoSuchModel);
  // Takes away the scheduler alone, after which the lookup that succeeded above returns null.
  EXPECT_EQ(acc_->removeScheduler(&model), StatusCode::OK);
  EXPECT_EQ(acc_->findWatchdog(&model, c00, 1), nullptr);
  // The queue and list entry remain; dispose now misses only the scheduler.
  EXPECT_EQ(acc_->dispose(&model), StatusCode::Acc_NoSuchModel);
  // The error from dispose does not stop the rest of the teardown: the queue is removed all the
  // same.
  EXPECT_FALSE(acc_->hasTaskQueue(&model));
}

TEST_F(AcceleratorImplTest, DisposeAllTakesModelsFromTheBack) {
  FakeModel a("a", journal_), b("b", journal_), c("c", journal_);
  for (FakeModel* m : {&a, &b, &c}) ASSERT_TRUE(acc_->registerModel(m).ok());
  // Drops the entries from registration, so that only the teardown is compared.
  journal_->events.clear();
  acc_->disposeAll();
  EXPECT_TRUE(acc_->launchedModels().empty());
  // The last model registered goes first, and each is finished before the next begins. No
  // "disposed" entries appear, so disposeAll works on the accelerator's records without calling
  // the models' own dispose().
  EXPECT_EQ(journal_->events,
            (std::vector<std::string>{"c intake joined", "c scheduler destroyed", "b intake joined",
                                      "b scheduler destroyed", "a intake joined", "a scheduler destroyed"}));
}

TEST(AcceleratorImplDestructionTest, DisposesModelsInListOrderThenDropsTheDriverLast) {
  auto journal = std::make_shared<Journal>();
  // Declared outside the block because the accelerator's destructor calls back into the models,
  // which must therefore outlive it.
  FakeModel a("a", journal), b("b", journal), stray("stray", journal);
  {
    AcceleratorImpl acc("tarsa-rb", std::make_unique<FakeDriver>(journal), DeviceFamily::Tarsa);
    for (FakeModel* m : {&a, &b}) {
      ASSERT_TRUE(acc.registerModel(m).ok());
      // Lets the model reach the accelerator from disposeFrom and unregister itself; the stray
      // below goes without it.
      m->attach(&acc);
    }
    acc.recordModelMemory(&b, {c10, 0x2000});
    // A model that stays registered without unregistering itself: its
    // scheduler and queue go with the accelerator, its memory is not freed.
    ASSERT_TRUE(acc.registerModel(&stray).ok());
    acc.recordModelMemory(&stray, {c00, 0x3000});
    journal->events.clear();
  }
  // Destruction walks the list from the front, unlike disposeAll. The stray is asked to dispose,
  // but its scheduler is destroyed without a joinIntake call, and the driver goes after every
  // scheduler.
  EXPECT_EQ(journal->events,
            (std::vector<std::string>{"a disposed", "a intake joined", "a scheduler destroyed", "b disposed",
                                      "b intake joined", "b scheduler destroyed", "stray disposed",
                                      "stray scheduler destroyed", "driver destroyed"}));
  // Only the piece of b, which unregistered itself, was freed.
  EXPECT_EQ(journal->freedModelMemory, (std::vector<uint64_t>{0x2000}));
}

// Runs `work` on a thread of its own. One that has not ended after ten
// seconds is taken for a deadlock, which would hang the test program: it
// ends here instead.
void expectEnds(const char* what, const std::function<void()>& work) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread runner([&] {
    work();
    ended.set_value();
  });
  // The wait is on the future rather than on the thread, because std::thread offers no join with a
  // time limit.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end: the accelerator deadlocked with a scheduler thread.\n", what);
    // Leaving the function instead would destroy a thread that is still joinable, which calls
    // std::terminate, and joining it would wait forever. _Exit ends the process without running
    // destructors that might block as well.
    std::_Exit(1);
  }
  runner.join();
}

// A scheduler whose intake thread runs the tasks it pops (completes them
// with true) and, once its queue has ended, asks the accelerator for a
// watchdog, as the scheduler's workers do: ending it while holding the
// accelerator's mutex would deadlock.
class IntakeScheduler : public ModelScheduler {
 public:
  IntakeScheduler(AcceleratorImpl& acc, AcceleratedModel* model) {
    // Looked up during construction, so the queue must already exist when registerModel asks the
    // model for its scheduler.
    TaskQueue<Task>* queue = acc.taskQueue(model);
    intake_ = std::thread([&acc, model, queue] {
      Task task;
      while (queue->pop(task) == StatusCode::OK) task.completion.set_value(true);
      // The answer is null either way, since this scheduler has no watchdogs. What matters is that
      // the call returns, because it needs the accelerator's mutex.
      EXPECT_EQ(acc.findWatchdog(model, c00, 1), nullptr);
    });
  }
  ~IntakeScheduler() override {
    // Covers a scheduler destroyed without joinIntake; after a joinIntake the thread is no longer
    // joinable and nothing is left to wait for.
    if (intake_.joinable()) intake_.join();
  }
  NPUWatchdog* findWatchdog(CoreId, uint8_t) override { return nullptr; }
  // Returns only once the queue has ended and the thread's last lookup is done. It may be called
  // just once, as joining a thread that is not joinable throws std::system_error.
  void joinIntake() override { intake_.join(); }

 private:
  std::thread intake_;
};

// A model that leaves unregistering to whoever disposes of it.
class IntakeModel : public AcceleratedModel {
 public:
  // Reports success without telling the accelerator, so the model is still registered afterwards
  // and its scheduler is left for the accelerator to end.
  StatusCode disposeFrom(AcceleratorImpl&) override { return StatusCode::OK; }
  std::string filePath() const override { return "intake.kpx"; }
  std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl& acc) override {
    return std::make_unique<IntakeScheduler>(acc, this);
  }
};

TEST(AcceleratorImplDestructionTest, TheIntakeThreadAndDisposeShareTheQueuedTasks) {
  // The intake thread runs tasks while dispose drains the rest: every task
  // ends exactly once, and dispose ends the thread without holding the
  // mutex the thread asks for at its end.
  for (int round = 0; round < 20; ++round) {
    auto journal = std::make_shared<Journal>();
    AcceleratorImpl acc("bellmir-ra", std::make_unique<FakeDriver>(journal), DeviceFamily::Bellmir);
    IntakeModel model;
    const Result<TaskQueue<Task>*> registered = acc.registerModel(&model);
    ASSERT_TRUE(registered.ok());
    TaskQueue<Task>* queue = *registered;
    ASSERT_NE(queue, nullptr);
    std::vector<std::future<bool>> futures;
    // With 200 tasks queued while the thread is already popping, the share it completes before
    // dispose steps in varies from round to round.
    for (int i = 0; i < 200; ++i) {
      Task task;
      futures.push_back(task.completion.get_future());
      ASSERT_EQ(queue->push(std::move(task)), TaskQueue<Task>::kPushed);
    }
    expectEnds("dispose", [&] { EXPECT_EQ(acc.dispose(&model), StatusCode::OK); });
    for (auto& future : futures) {
      // Waiting with a limit turns a task that was lost into a failure instead of a hang.
      ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      // The value is not compared: it is true if the intake thread ran the task and false if
      // dispose failed it. A promise dropped without an answer would throw here.
      future.get();
    }
  }
}

TEST(AcceleratorImplSleepTest, ASimulatedCardWorksThroughTheDriverConstructor) {
  StatusCode status = StatusCode::InternalError;
  auto sleep = quenlark::SleepDevice::create(1.0, status);
  ASSERT_NE(sleep, nullptr);
  zktest::LogCapture log;
  // The name is given in capitals and is expected back in lower case, while the family stays as
  // passed instead of following from the name.
  AcceleratorImpl acc("TARSA-RB", std::move(sleep), DeviceFamily::Sleep);
  EXPECT_EQ(log.count(spdlog::level::err), 0u);
  EXPECT_EQ(acc.config().deviceName, "tarsa-rb");
  EXPECT_EQ(acc.config().family, DeviceFamily::Sleep);
  // An accelerator built directly on a driver was not opened by number, and -1 marks that.
  EXPECT_EQ(acc.deviceNumber(), -1);
  ASSERT_NE(acc.platform(), nullptr);

  // Model memory and chunked transfers round-trip through the simulated card.
  constexpr uint64_t kCount = (5u << 20) / 2 + 123;
  uint64_t address = 0;
  // The extra 0x100 bytes make room for the offset used below. The count is 2621563 bytes, so each
  // transfer takes two full pieces of 1 MiB and a tail of 524411.
  ASSERT_EQ(acc.allocateModelMemory(kCount + 0x100, &address, 0), StatusCode::OK);
  std::vector<uint8_t> data(kCount), back(kCount, 0xEE);
  // The first term repeats every 256 bytes; the shifted one moves the pattern on by one from each
  // 4096-byte block to the next, so byte 0 is 0 and byte 4096 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  EXPECT_EQ(acc.loadToNPU(data.data(), address, 0x100, kCount), StatusCode::OK);
  EXPECT_EQ(acc.dumpFromNPU(back.data(), address, 0x100, kCount), StatusCode::OK);
  EXPECT_EQ(back, data);
  // The simulated card keeps each write under its address, so the same
  // pieces read back what reset wrote.
  EXPECT_EQ(acc.resetNPUMemory(address, 0x100, kCount), StatusCode::OK);
  EXPECT_EQ(acc.dumpFromNPU(back.data(), address, 0x100, kCount), StatusCode::OK);
  EXPECT_EQ(back, std::vector<uint8_t>(kCount, 0));
  EXPECT_EQ(acc.freeModelMemory(address), StatusCode::OK);

  void* host = nullptr;
  ASSERT_EQ(acc.allocateHostMemory(&host, 4096), StatusCode::OK);
  // The buffer must start on a 4096-byte boundary, not merely be that large.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host) % 4096, 0u);
  EXPECT_EQ(acc.freeHostMemory(host), StatusCode::OK);
}

TEST(AcceleratorImplSleepTest, ANameThatDoesNotResolveLeavesNoDescription) {
  StatusCode status = StatusCode::OK;
  zktest::LogCapture log;
  // Construction completes even though the name is unknown; the failure shows only in the null
  // platform, the empty device name and the log.
  AcceleratorImpl acc("no-such-card", quenlark::SleepDevice::create(1.0, status), DeviceFamily::Sleep);
  EXPECT_EQ(acc.platform(), nullptr);
  EXPECT_TRUE(acc.config().deviceName.empty());
  EXPECT_EQ(acc.config().family, DeviceFamily::Sleep);
  EXPECT_GE(log.count(spdlog::level::err), 2u);  // the unknown name, the missing description
}

enum class Op { Dump, Load, Reset };

struct ChunkCase {
  const char* what;
  Op op;
  // Applies to the card's address only; the host buffer is used from its first byte.
  uint64_t offset;
  uint64_t count;
  // Empty for a count of 0, where the driver must not be called at all.
  std::vector<uint64_t> pieces;  // sizes, in order
  uint64_t bounce;               // 0: none allocated
};

class ChunkedTransferTest : public AcceleratorImplTest, public ::testing::WithParamInterface<ChunkCase> {
 protected:
  StatusCode run(const ChunkCase& c, std::vector<uint8_t>& host) {
    switch (c.op) {
      case Op::Dump: return acc_->dumpFromNPU(host.data(), FakeDriver::kBase, c.offset, c.count);
      case Op::Load: return acc_->loadToNPU(host.data(), FakeDriver::kBase, c.offset, c.count);
      case Op::Reset: return acc_->resetNPUMemory(FakeDriver::kBase, c.offset, c.count);
    }
    // Reached only by a value outside the enum, and gives a status that no case accepts.
    return StatusCode::InternalError;
  }
};

constexpr uint64_t kMiB = 0x100000;

TEST_P(ChunkedTransferTest, SplitsIntoBouncePiecesAndMovesTheRightBytes) {
  const ChunkCase& c = GetParam();
  // The pattern repeats every 251 bytes, which does not divide 1 MiB: bytes one piece apart differ
  // by 149 modulo 251, so a piece taken from the wrong place shows up.
  for (size_t i = 0; i < driver_->memory().size(); ++i) driver_->memory()[i] = static_cast<uint8_t>(i % 251);
  // The host side is exactly `count` bytes: the offset applies to the card.
  std::vector<uint8_t> host(c.count);
  // Values run from 1 to 13 and are never 0, so loaded bytes cannot be confused with reset ones.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i % 13 + 1);
  // Kept as the expected content for a load.
  const std::vector<uint8_t> before = host;

  EXPECT_EQ(run(c, host), StatusCode::OK);
  std::vector<uint64_t> pieces;
  // Each piece must start where the one before ended, so gaps, overlaps and a changed order all
  // fail the comparison.
  uint64_t expectedOffset = c.offset;
  for (const auto& t : journal_->transfers) {
    EXPECT_EQ(t.write, c.op != Op::Dump);
    EXPECT_EQ(t.base, FakeDriver::kBase);
    EXPECT_EQ(t.offset, expectedOffset);
    expectedOffset += t.count;
    pieces.push_back(t.count);
  }
  EXPECT_EQ(pieces, c.pieces);
  // One buffer serves all pieces of a transfer, and a transfer of nothing allocates none.
  EXPECT_EQ(journal_->bounceSizes, c.bounce == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{c.bounce});
  EXPECT_EQ(journal_->bounceFrees, c.bounce == 0 ? 0 : 1);

  const uint8_t* card = driver_->memory().data() + c.offset;
  for (uint64_t i = 0; i < c.count; ++i) {
    const uint8_t expected =
        c.op == Op::Dump ? static_cast<uint8_t>((c.offset + i) % 251) : c.op == Op::Load ? before[i] : 0;
    const uint8_t actual = c.op == Op::Dump ? host[i] : card[i];
    if (actual != expected) {
      ADD_FAILURE() << "byte " << i << ": " << int(actual) << " != " << int(expected);
      // Stops at the first wrong byte, as a misplaced piece could otherwise report a million
      // failures.
      break;
    }
  }
  // Nothing outside the range changed on the card.
  if (c.op != Op::Dump && c.offset > 0) {
    // The byte just before the range still has its fill value; the index of -1 stays inside the
    // array because the offset is above 0.
    EXPECT_EQ(card[-1], static_cast<uint8_t>((c.offset - 1) % 251));
  }
}

// A transfer of 2.5 MiB is cut into 1048576, 1048576 and 524288 bytes. Dumps and loads take a full
// 1 MiB buffer even for one byte, while a reset takes no more than it needs, 100 bytes for a count
// of 100. The names become part of the test names, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ChunkedTransferTest,
    ::testing::Values(ChunkCase{"dump_nothing", Op::Dump, 0x10, 0, {}, 0},
                      ChunkCase{"load_nothing", Op::Load, 0, 0, {}, 0},
                      ChunkCase{"reset_nothing", Op::Reset, 0, 0, {}, 0},
                      ChunkCase{"dump_one_byte", Op::Dump, 0x7, 1, {1}, kMiB},
                      ChunkCase{"dump_two_and_a_half", Op::Dump, 0x10, 5 * kMiB / 2, {kMiB, kMiB, kMiB / 2}, kMiB},
                      ChunkCase{"load_two_and_a_half", Op::Load, 0x30, 5 * kMiB / 2, {kMiB, kMiB, kMiB / 2}, kMiB},
                      ChunkCase{"load_exactly_one", Op::Load, 0, kMiB, {kMiB}, kMiB},
                      ChunkCase{"reset_small_uses_a_small_buffer", Op::Reset, 0x20, 100, {100}, 100},
                      ChunkCase{"reset_three_pieces", Op::Reset, 0x1, 2 * kMiB + 5, {kMiB, kMiB, 5}, kMiB}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(AcceleratorImplTest, AFailedPieceEndsTheTransferAndFreesTheBounceBuffer) {
  struct Case {
    Op op;
    size_t shortPiece;
    StatusCode status;
    std::string message;
  };
  // The figures follow from the fake: a short read gives 0, and a short write gives half of the
  // piece. The third piece of the load is 524288 bytes, so 262144 are reported; the first of the
  // reset is 1048576, so 524288 are.
  const Case cases[] = {
      {Op::Dump, 2, StatusCode::Driver_FailedToReadMemoryBuffer,
       "Failed to dump From NPU - readMemoryBuffer read 0 bytes, expected 1048576 bytes."},
      {Op::Load, 3, StatusCode::Driver_FailedToWriteMemoryBuffer,
       "Failed to load to NPU - writeMemoryBuffer wrote 262144 bytes, expected 524288 bytes."},
      {Op::Reset, 1, StatusCode::Driver_FailedToWriteMemoryBuffer,
       "Failed to reset NPU memory - writeMemoryBuffer wrote 524288 bytes, expected 1048576 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Emptied in each round, because the driver finds the piece to shorten by the number of
    // transfers recorded so far.
    journal_->transfers.clear();
    journal_->bounceSizes.clear();
    journal_->bounceFrees = 0;
    driver_->shortenTransfer(c.shortPiece);
    std::vector<uint8_t> host(5 * kMiB / 2);
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    switch (c.op) {
      case Op::Dump: status = acc_->dumpFromNPU(host.data(), FakeDriver::kBase, 0, host.size()); break;
      case Op::Load: status = acc_->loadToNPU(host.data(), FakeDriver::kBase, 0, host.size()); break;
      case Op::Reset: status = acc_->resetNPUMemory(FakeDriver::kBase, 0, host.size()); break;
    }
    EXPECT_EQ(status, c.status);
    // The short piece is the last one tried; nothing is sent after it.
    EXPECT_EQ(journal_->transfers.size(), c.shortPiece);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{c.message});
    EXPECT_EQ(journal_->bounceSizes.size(), 1u);
    // The error path gives the buffer back too, exactly once.
    EXPECT_EQ(journal_->bounceFrees, 1);
  }

  // A bounce buffer that cannot be had is the whole answer.
  journal_->transfers.clear();
  // Stays in force for the rest of the test, so all three operations below are refused their
  // buffer and never reach a transfer.
  driver_->failHostAllocation();
  std::vector<uint8_t> host(16);
  EXPECT_EQ(acc_->dumpFromNPU(host.data(), FakeDriver::kBase, 0, 16), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_EQ(acc_->loadToNPU(host.data(), FakeDriver::kBase, 0, 16), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_EQ(acc_->resetNPUMemory(FakeDriver::kBase, 0, 16), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_TRUE(journal_->transfers.empty());
}

TEST_F(AcceleratorImplTest, ABounceBufferTheDriverKeepsLeavesTheTransfersResultAlone) {
  driver_->keepHostMemory();
  std::vector<uint8_t> host(3 * kMiB / 2, 7);
  zktest::LogCapture log;
  EXPECT_EQ(acc_->loadToNPU(host.data(), FakeDriver::kBase, 0, host.size()), StatusCode::OK);
  // The load of 1.5 MiB made two transfers, so this shortens the third, which is the first piece
  // of the dump.
  driver_->shortenTransfer(journal_->transfers.size() + 1);
  EXPECT_EQ(acc_->dumpFromNPU(host.data(), FakeDriver::kBase, 0, host.size()),
            StatusCode::Driver_FailedToReadMemoryBuffer);
  // Both transfers tried to return their buffer, the successful one and the failed one. Each
  // refusal adds a warning and leaves the status as it was.
  EXPECT_EQ(journal_->bounceFrees, 2);
  const auto warnings = log.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  for (const std::string& warning : warnings) {
    EXPECT_TRUE(warning.starts_with("Host buffer 0x")) << warning;
    EXPECT_TRUE(warning.ends_with(" was not given back to the device.")) << warning;
  }
}

TEST(AcceleratorImplDestructionTest, ALeftoverSchedulerIsEndedWithoutTheMutexWhileTheRestIsWhole) {
  auto journal = std::make_shared<Journal>();
  // Outlives the accelerator, whose intake thread still passes this address to findWatchdog while
  // the destruction runs.
  IntakeModel model;
  auto acc =
      std::make_unique<AcceleratorImpl>("bellmir-ra", std::make_unique<FakeDriver>(journal), DeviceFamily::Bellmir);
  ASSERT_TRUE(acc->registerModel(&model).ok());
  // The model stays registered, so the destruction ends its scheduler, whose
  // intake thread still asks the accelerator for a watchdog at its end.
  expectEnds("the destruction", [&] { acc.reset(); });
}

}  // namespace
