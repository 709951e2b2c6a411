#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "log_tap.h"
#include "scheduler_bench.h"
#include "slot_handout_peer.h"
#include "scheduler_peer.h"

namespace {

using namespace schedtest;
using emu::EventKind;
using spdlog::level::err;
using RT = kpx::RmemType;

constexpr uint64_t kPage = 0x1000;

// A relocatable model of one bundle on core 0 of cluster 0 whose slots move
// its input and output a page at a time; the core's program adds one from
// the input to the output of the run's slot, so that a wrong slot shows as a
// wrong output.
class SlotManaged : public ::testing::Test {
 protected:
  void SetUp() override { load(); }

  void load(int32_t configuredSlots = 1) {
    ModelSetup setup{{relocatableBundle(c00, in, out)}, {kSingle}, {c00}, true};
    setup.configuredSlots = configuredSlots;
    model = &bench.addModel(setup);
    model->view.programs[0] = {BundleProgram::kSectionImages,
                               {bench.wd.imemProgram(c00, addOneProgram("tarsa-rb", in, out, kActivationWord))},
                               false};
  }

  Task request(uint8_t seed, uint64_t id = 1) {
    return bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {{kPortSize}}, {c00}, id);
  }
  // Submits a request and checks what comes back.
  void runRequest(uint8_t seed) {
    Task task = request(seed);
    const TrackedBuffer result = task.outputBuffers[0][0];
    Submitted submitted = model->submit(std::move(task));
    ASSERT_TRUE(submitted.queued);
    EXPECT_TRUE(completion(submitted.done));
    EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, seed), 1));
  }
  // The model's queue refuses Tasks: a failure that ends the launch has
  // closed it before the Task that met the failure is failed.
  bool refusesTasks() {
    Submitted submitted = model->submit(request(1, 100));
    if (!submitted.queued) return true;
    EXPECT_EQ(submitted.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return false;
  }

  HangGuard guard;
  SchedulerBench bench;
  const uint64_t in = bench.wd.allocate(0x100000);
  const uint64_t out = in + 0x10000;
  BenchModel* model = nullptr;
};

// Every regular Task holds a slot of the handout; the worker writes its
// inputs into it before the core is locked only on these.
TEST(SchedulerRouting, OnlyBellmirCardsAndRelocatedModelsWithActivationOffsetsPreUpload) {
  HangGuard guard;
  struct Case {
    const char* device;
    bool relocatable;
    bool activationWord;
    bool preUploads;
  };
  const Case cases[] = {
      {"tarsa-rb", false, true, false},
      {"tarsa-rb", true, false, false},
      {"tarsa-rb", true, true, true},
      {"bellmir-ra", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << (c.relocatable ? ", relocated" : "")
                                    << (c.activationWord ? ", activation word" : ""));
    SchedulerBench bench(c.device);
    const uint64_t base = bench.wd.allocate(0x100000);
    kpx::Bundle bundle = c.relocatable ? relocatableBundle(c00, base, base + 0x10000) : bundleAt(c00, base);
    bundle.setRmemIds(c.activationWord ? std::vector<kpx::RmemId>{rmemId(RT::DramActivationOffset, 1)}
                                       : std::vector<kpx::RmemId>{});
    BenchModel& model = bench.addModel({{bundle}, {kSingle}, {c00}, c.relocatable});
    model.launch();
    EXPECT_EQ(NPUTaskSchedulerTestPeer::preUploads(model.scheduler()), c.preUploads);
  }
}

// A model whose worker writes no inputs still runs each Task in a slot the
// handout gives it: with slot 0 held, in the second slot's copy, and the
// slot is back once the Task has ended.
TEST(SchedulerRouting, ATaskOfAModelWithoutPreUploadRunsInTheSlotTheHandoutGivesIt) {
  HangGuard guard;
  SchedulerBench bench;
  const uint64_t base = bench.wd.allocate(0x100000);
  BenchModel& model = bench.addModel({{bundleAt(c00, base, {rmemId(RT::DramActivationOffset, 1)})}, {kSingle}, {c00}});
  model.view.programs[0] = {BundleProgram::kSectionImages,
                            {bench.wd.imemProgram(c00, addOneProgram("tarsa-rb", base, base + kOutputOffset, 1))},
                            false};
  model.launch();
  ASSERT_FALSE(NPUTaskSchedulerTestPeer::preUploads(model.scheduler()));
  ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(model.scheduler()), 2);
  const uint64_t secondOutput = base + kOutputOffset + model.activations.getActivationOffset(0, 1, false);
  ASSERT_NE(secondOutput, base + kOutputOffset);
  {
    const HeldSlot first(model.slots(), {{}, 0, false});
    ASSERT_EQ(first.slot(), (SlotHandout::Slot{SlotHandout::kEveryLane, 0}));
    Task task = bench.task(0, {{zktest::pattern(kPortSize, 5)}}, {{kPortSize}}, {c00}, 5);
    const TrackedBuffer result = task.outputBuffers[0][0];
    Submitted submitted = model.submit(std::move(task));
    ASSERT_TRUE(submitted.queued);
    EXPECT_TRUE(completion(submitted.done));
    EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 5), 1));
    EXPECT_EQ(bench.wd.deviceBytes(secondOutput, kPortSize), plus(zktest::pattern(kPortSize, 5), 1));
  }
  EXPECT_TRUE(freeSlotsAre(model.slots(), 2));
}

// A submitter routes its own Tasks as it pushes them; with one worker, the
// Tasks of each submitter still run in the order it pushed them, also with
// several submitting at once: when a submitter's last Task has completed,
// all its earlier ones have.
TEST(SchedulerRouting, OneWorkerRunsEachSubmittersTasksInTheOrderItPushedThem) {
  HangGuard guard;
  SchedulerBench bench;
  const uint64_t base = bench.wd.allocate(0x100000);
  BenchModel& model = bench.addOneSlotModel(base);
  model.view.programs[0] = {BundleProgram::kSectionImages,
                            {bench.wd.imemProgram(c00, addOneProgram("tarsa-rb", base, base + kOutputOffset))},
                            false};
  model.launch();
  ASSERT_EQ(NPUTaskSchedulerTestPeer::workerCount(model.scheduler()), 1u);
  for (const int submitters : {1, 3}) {
    SCOPED_TRACE(std::to_string(submitters) + " submitter(s)");
    constexpr int kTasks = 40;
    // Made on this thread: the bench's buffers are not for several threads.
    std::vector<std::vector<Task>> tasks(static_cast<size_t>(submitters));
    for (int t = 0; t < submitters; ++t) {
      for (int i = 0; i < kTasks; ++i) {
        tasks[static_cast<size_t>(t)].push_back(bench.task(0, {{zktest::pattern(kPortSize, static_cast<uint8_t>(i))}},
                                                           {{kPortSize}}, {c00},
                                                           static_cast<uint64_t>(t * kTasks + i + 1)));
      }
    }
    std::vector<std::vector<Submitted>> sent(static_cast<size_t>(submitters));
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t) {
      threads.emplace_back([&, t] {
        for (Task& task : tasks[static_cast<size_t>(t)])
          sent[static_cast<size_t>(t)].push_back(model.submit(std::move(task)));
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::vector<Submitted>& mine : sent) {
      for (const Submitted& one : mine) ASSERT_TRUE(one.queued);
      ASSERT_TRUE(completion(mine.back().done));
      for (int i = 0; i + 1 < kTasks; ++i) {
        EXPECT_EQ(mine[static_cast<size_t>(i)].done.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "task " << i << " had not run when the last one had";
        EXPECT_TRUE(completion(mine[static_cast<size_t>(i)].done));
      }
    }
  }
}

// A Task that found no free slot waits in the ready queue for a worker,
// which takes the slot a run gives back: a Task pushed after it, finding
// the slot free meanwhile, leaves the slot to it rather than running first.
// The worker is kept busy with a run that waits for its core, so that the
// first Task still waits in the ready queue when the slot comes free.
TEST(SchedulerRouting, ATaskPushedLaterLeavesAFreedSlotToOneAlreadyWaitingForIt) {
  HangGuard guard;
  SchedulerBench bench;
  const uint64_t base = bench.wd.allocate(0x100000);
  BenchModel& model = bench.addOneSlotModel(base);
  model.view.programs[0].chunks.clear();
  model.view.supplementaryPrograms[0] = {{{{bench.wd.chunk(c00, bench.wd.imemOf(c00), {0})}, {}}}};
  // Each run records the first input byte it saw, then adds one.
  std::mutex seenMutex;
  std::vector<uint8_t> seen;
  const emu::Program addOne = emu::programs::addOne(base, base + kOutputOffset, kPortSize);
  bench.card().attachProgram(c00, [&](emu::ProgramContext& context) {
    uint8_t first = 0;
    if (!context.read(base, &first, 1)) return false;
    {
      const std::lock_guard<std::mutex> lock(seenMutex);
      seen.push_back(first);
    }
    return addOne(context);
  });
  model.launch();
  ASSERT_EQ(NPUTaskSchedulerTestPeer::workerCount(model.scheduler()), 1u);
  ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(model.scheduler()), 1);

  ASSERT_TRUE(bench.card().claim(c00));
  std::optional<HeldSlot> held;
  held.emplace(model.slots(), SlotHandout::Ask{{}, 0, false});
  ASSERT_TRUE(held->slot());
  // The worker takes this run first, and waits for the core.
  Task supplementary = SchedulerBench::supplementaryTask(c00);
  Submitted busy = model.submit(std::move(supplementary));
  ASSERT_TRUE(busy.queued);
  // No slot: it waits in the ready queue, behind that run.
  Submitted first = model.submit(bench.task(0, {{zktest::pattern(kPortSize, 10)}}, {{kPortSize}}, {c00}, 1));
  ASSERT_TRUE(first.queued);
  held.reset();
  // The slot is free now, and the first Task still waits for it.
  Submitted second = model.submit(bench.task(0, {{zktest::pattern(kPortSize, 20)}}, {{kPortSize}}, {c00}, 2));
  ASSERT_TRUE(second.queued);
  ASSERT_TRUE(bench.card().release(c00));

  EXPECT_TRUE(completion(busy.done));
  EXPECT_TRUE(completion(first.done));
  EXPECT_TRUE(completion(second.done));
  const std::lock_guard<std::mutex> lock(seenMutex);
  // The supplementary run saw whatever the input held; then the Tasks in
  // the order they were pushed.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 1, seen.end()),
            (std::vector<uint8_t>{zktest::pattern(kPortSize, 10)[0], zktest::pattern(kPortSize, 20)[0]}));
  EXPECT_TRUE(freeSlotsAre(model.slots(), 1));
}

TEST_F(SlotManaged, TheInputsGoIntoTheTasksSlotBeforeTheCoreIsLockedAndTheSlotComesBack) {
  model->launch();
  ASSERT_TRUE(NPUTaskSchedulerTestPeer::preUploads(model->scheduler()));
  // Slot 0 is taken: the Task runs in slot 1, a page further.
  HeldSlots held(model->slots(), 1);
  Task task = request(9);
  const TrackedBuffer result = task.outputBuffers[0][0];
  Submitted submitted = model->submit(std::move(task));
  ASSERT_TRUE(submitted.queued);
  ASSERT_TRUE(completion(submitted.done));
  EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 9), 1));

  emu::Journal& journal = bench.card().journal();
  const auto uploads = eventsAt(journal, EventKind::Write, in + kPage);
  ASSERT_EQ(uploads.size(), 1u) << "the watchdog writes the inputs again";
  EXPECT_TRUE(eventsAt(journal, EventKind::Write, in).empty());
  EXPECT_EQ(eventsAt(journal, EventKind::Read, out + kPage).size(), 1u);
  emu::EventFilter claims;
  claims.kind = EventKind::Claim;
  claims.core = c00;
  const auto claim = journal.first(claims);
  ASSERT_TRUE(claim);
  EXPECT_LT(uploads[0].seq, claim->seq);
  EXPECT_TRUE(freeSlotsAre(model->slots(), 1));
}

// A model configured without activation slots refuses regular Tasks; a
// supplementary run, which writes no activations, takes no slot, and a run
// on pinned memory takes slot 0, whose copy its program names.
TEST_F(SlotManaged, SupplementaryAndPinnedTasksRunWhenTheModelHasNoSlots) {
  // The model of the fixture stays unlaunched; this one has no configured
  // slots.
  load(0);
  // Any run adds one at the compiled places.
  bench.card().attachProgram(c00, emu::programs::addOne(in, out, kPortSize));
  model->view.programs[0].chunks.clear();
  model->view.supplementaryPrograms[0] = {{{{bench.wd.chunk(c00, bench.wd.imemOf(c00), {0})}, {}}}};
  model->launch();
  std::optional<HeldSlot> held;
  held.emplace(model->slots(), SlotHandout::Ask{{}, 1, false});
  ASSERT_TRUE(held->slot());

  zktest::LogCapture log;
  Task normal = request(3);
  const std::shared_ptr<BufferStatus> failed = normal.outputBuffers[0][0].status;
  Submitted refused = model->submit(std::move(normal));
  ASSERT_TRUE(refused.queued);
  EXPECT_FALSE(completion(refused.done));
  EXPECT_EQ(failed->wait(), BufferStatus::kFailed);
  EXPECT_TRUE(log.contains(
      err,
      "This model was created with ModelConfig::setActivationSlots(0) (empty I/O): its input/output activations are "
      "not allocated in NPU DDR. Only NPUData and PinnedMemory inference are supported. Use the NPUData infer "
      "overloads or Model::inferPinnedMemory()."));

  // The model serves on. With slot 0 held too, the supplementary run
  // still runs; the pinned one waits for slot 0.
  std::optional<HeldSlot> first;
  first.emplace(model->slots(), SlotHandout::Ask{{}, 0, false});
  ASSERT_TRUE(first->slot());
  Task supplementary = SchedulerBench::supplementaryTask(c00);
  Submitted cache = model->submit(std::move(supplementary));
  ASSERT_TRUE(cache.queued);
  EXPECT_TRUE(completion(cache.done));

  InferInfo info;
  Task pinned = SchedulerBench::pinnedTask(info, c00);
  Submitted onPinned = model->submit(std::move(pinned));
  ASSERT_TRUE(onPinned.queued);
  SlotHandoutTestPeer::awaitWaiters(model->slots(), 1);
  EXPECT_EQ(onPinned.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  first.reset();
  EXPECT_TRUE(completion(onPinned.done));
  EXPECT_EQ(bench.card().runCount(c00), 2u);
  held.reset();
  EXPECT_TRUE(freeSlotsAre(model->slots(), 2));
}

// Two bundles that pass data through memory they share: bundle 0 adds one
// from A to B, bundle 1 from B to C. Each request's bundles must use one
// slot, or bundle 1 reads another request's B: so for a relocated model
// whose bundles share a block, and for a fixed-address one whose bundle 1
// reads where bundle 0 writes, on any card and whatever slot count the
// configuration names.
TEST(SchedulerSharedSlots, ARequestKeepsItsSlotAcrossItsBundlesAndReturnsItAfterTheLast) {
  for (const bool relocatable : {true, false}) {
    SCOPED_TRACE(relocatable ? "relocated" : "fixed-address");
    HangGuard guard;
    SchedulerBench bench;
    const uint64_t a = bench.wd.allocate(0x100000);
    const uint64_t b = a + kPage;
    // Below the fixed-address bundles' section at a + 2 pages, after which
    // their second slot starts.
    const uint64_t c = relocatable ? a + 2 * kPage : b + kPage / 2;
    ModelSetup setup;
    if (relocatable) {
      kpx::Bundle first = relocatableBundle(c00, a, b);
      kpx::Bundle second = relocatableBundle(c00, b, c);
      second.setRelocationInfo({zktest::makeRelocation({{b, kPage, 1}, {c, kPage, 1}})});
      setup = {{first, second}, {kSingle, kSingle}, {c00}, true};
    } else {
      kpx::Bundle first = bundleAt(c00, a, {rmemId(RT::DramActivationOffset, kActivationWord)});
      kpx::Bundle second = first;
      second.setInputs({input(kPortSize, {at(c00, b)}, kpx::IOType::InNPU)});
      second.setOutputs({output(kPortSize, {at(c00, c)})});
      setup = {{first, second}, {kSingle, kSingle}, {c00}, false};
      setup.configuredSlots = 0;
    }
    BenchModel& model = bench.addModel(setup);
    ASSERT_TRUE(model.activations.isSharedActivation());
    model.view.programs[0] = {BundleProgram::kSectionImages,
                              {bench.wd.imemProgram(c00, addOneProgram("tarsa-rb", a, b, kActivationWord))}, false};
    model.view.programs[1] = {BundleProgram::kSectionImages,
                              {bench.wd.imemProgram(c00, addOneProgram("tarsa-rb", b, c, kActivationWord))}, false};
    model.launch();
    ASSERT_TRUE(NPUTaskSchedulerTestPeer::preUploads(model.scheduler()));
    ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(model.scheduler()), 2);

    // Bundle 0 of a request carries its input; bundle 1 reads it from B.
    const auto bundle0 = [&](uint64_t id, uint8_t seed, int32_t last) {
      Task task = bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {}, {c00}, id);
      task.lastBundleIndex = last;
      return model.submit(std::move(task));
    };
    const auto bundle1 = [&](uint64_t id, TrackedBuffer& result) {
      Task task = bench.task(1, {}, {{kPortSize}}, {c00}, id);
      task.lastBundleIndex = 1;
      result = task.outputBuffers[0][0];
      return model.submit(std::move(task));
    };
    Submitted one = bundle0(1, 10, 1);
    ASSERT_TRUE(completion(one.done));
    Submitted two = bundle0(2, 20, 1);
    ASSERT_TRUE(completion(two.done));
    // Both slots are kept for the requests' second bundles: a third request
    // waits for one.
    Submitted three = bundle0(3, 30, 0);
    SlotHandoutTestPeer::awaitWaiters(model.slots(), 1);
    EXPECT_EQ(three.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    TrackedBuffer result1, result2;
    Submitted oneLast = bundle1(1, result1);
    ASSERT_TRUE(completion(oneLast.done));
    EXPECT_EQ(bench.wd.bytesOf(result1), plus(zktest::pattern(kPortSize, 10), 2));
    // Request 1's slot came back after its last bundle and went to request
    // 3, which gives it back after its only one.
    EXPECT_TRUE(completion(three.done));
    Submitted twoLast = bundle1(2, result2);
    ASSERT_TRUE(completion(twoLast.done));
    EXPECT_EQ(bench.wd.bytesOf(result2), plus(zktest::pattern(kPortSize, 20), 2));
    EXPECT_TRUE(freeSlotsAre(model.slots(), 2));
  }
}

// A request that stops between its bundles (a host layer failed, say)
// never posts its last bundle: ending it gives its kept slot to the request
// that waits, once; a request that holds no slot changes nothing.
// A relocatable model of two bundles on core 0 of cluster 0 whose blocks
// join them (bundle 0 writes B, which bundle 1 reads): a request keeps one
// slot across them. Each adds one. Not launched.
BenchModel& sharedPair(SchedulerBench& bench) {
  const uint64_t a = bench.wd.allocate(0x100000);
  const uint64_t b = a + kPage;
  const uint64_t c = a + 2 * kPage;
  kpx::Bundle first = relocatableBundle(c00, a, b);
  kpx::Bundle second = relocatableBundle(c00, b, c);
  second.setRelocationInfo({zktest::makeRelocation({{b, kPage, 1}, {c, kPage, 1}})});
  BenchModel& model = bench.addModel({{first, second}, {kSingle, kSingle}, {c00}, true});
  EXPECT_TRUE(model.activations.isSharedActivation());
  model.view.programs[0] = {BundleProgram::kSectionImages,
                            {bench.wd.imemProgram(c00, addOneProgram("tarsa-rb", a, b, kActivationWord))}, false};
  model.view.programs[1] = {BundleProgram::kSectionImages,
                            {bench.wd.imemProgram(c00, addOneProgram("tarsa-rb", b, c, kActivationWord))}, false};
  return model;
}

TEST(SchedulerSharedSlots, EndingARequestReturnsTheSlotItKeptForItsNextBundle) {
  HangGuard guard;
  SchedulerBench bench;
  BenchModel& model = sharedPair(bench);
  model.launch();
  ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(model.scheduler()), 2);
  const auto bundle0 = [&](uint64_t id) {
    Task task = bench.task(0, {{zktest::pattern(kPortSize, 1)}}, {}, {c00}, id);
    task.lastBundleIndex = 1;
    return model.submit(std::move(task));
  };
  Submitted one = bundle0(1);
  ASSERT_TRUE(completion(one.done));
  Submitted two = bundle0(2);
  ASSERT_TRUE(completion(two.done));
  Submitted three = bundle0(3);
  SlotHandoutTestPeer::awaitWaiters(model.slots(), 1);
  EXPECT_EQ(three.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  model.scheduler().endRequest(7);  // holds nothing
  EXPECT_EQ(SlotHandoutTestPeer::waiters(model.slots()), 1u);
  EXPECT_EQ(three.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  model.scheduler().endRequest(1);
  EXPECT_TRUE(completion(three.done));
  // Given back once: request 3 holds it now, and a second end of request 1
  // must not free it under request 3.
  model.scheduler().endRequest(1);
  EXPECT_TRUE(freeSlotsAre(model.slots(), 0));
  model.scheduler().endRequest(2);
  model.scheduler().endRequest(3);
  EXPECT_TRUE(freeSlotsAre(model.slots(), 2));
}

// A request's road may run its last step's bundle before too (bundles 0,
// 1, 0, 1): the slot it keeps across its bundles is kept until its last
// step has run, not given back after the first run of that bundle, where
// another request would take it while this one still has steps to run.
TEST(SchedulerSharedSlots, ARoadThatRunsItsLastBundleTwiceKeepsItsSlotThroughItsLastStep) {
  HangGuard guard;
  SchedulerBench bench;
  BenchModel& model = sharedPair(bench);
  model.roads = {{{0, 1, 0, 1}}};
  model.view.roads = model.roads;
  model.launch();
  ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(model.scheduler()), 2);
  // Step k of request `id`: bundle 0 takes the request's input, bundle 1
  // gives its result.
  const auto step = [&](uint64_t id, int32_t k, TrackedBuffer* result = nullptr) {
    const int32_t bundle = k % 2;
    Task task = bundle == 0 ? bench.task(0, {{zktest::pattern(kPortSize, static_cast<uint8_t>(id))}}, {}, {c00}, id)
                            : bench.task(1, {}, {{kPortSize}}, {c00}, id);
    task.lastBundleIndex = 1;
    task.onRoad = {0, k, 3};
    if (result != nullptr) *result = task.outputBuffers[0][0];
    return model.submit(std::move(task));
  };
  for (int32_t k = 0; k < 2; ++k) {
    Submitted one = step(1, k);
    ASSERT_TRUE(completion(one.done)) << "step " << k;
  }
  Submitted two = step(2, 0);
  ASSERT_TRUE(completion(two.done));
  // Request 1 has run bundle 1 once, with two steps to go: both slots are
  // kept, and a request of bundle 0 alone waits for one.
  Task lone = bench.task(0, {{zktest::pattern(kPortSize, 3)}}, {}, {c00}, 3);
  lone.onRoad = {0, 0, 0};
  Submitted three = model.submit(std::move(lone));
  SlotHandoutTestPeer::awaitWaiters(model.slots(), 1);
  EXPECT_EQ(three.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  TrackedBuffer result;
  Submitted oneAgain = step(1, 2);
  ASSERT_TRUE(completion(oneAgain.done));
  EXPECT_EQ(three.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  Submitted oneLast = step(1, 3, &result);
  ASSERT_TRUE(completion(oneLast.done));
  EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 1), 2));
  // Its slot came back after its last step and went to request 3.
  EXPECT_TRUE(completion(three.done));
  model.scheduler().endRequest(2);
  EXPECT_TRUE(freeSlotsAre(model.slots(), 2));
}

// The Tasks that share a batch item's buffers (one per RMEM value set)
// write its input once and read its output once: they run in one slot,
// although each would find a slot of its own free. While the test holds
// slot 0, the first part takes slot 1 and runs; a second part that took a
// slot of its own would take slot 0 once the test gives it back, and run
// there on an input nobody wrote.
TEST_F(SlotManaged, ThePartsOfAnItemShareItsSlot) {
  model->launch();
  Task first = request(9);
  {
    const quenlark::LockGuard held(first.dmaSync->mutex);
    first.dmaSync->expectedParts = 2;
  }
  Task second = request(9);
  second.inputBuffers = first.inputBuffers;
  second.outputBuffers = first.outputBuffers;
  second.dmaSync = first.dmaSync;
  const TrackedBuffer result = first.outputBuffers[0][0];
  Submitted parts[2];
  {
    HeldSlots held(model->slots(), 1);
    parts[0] = model->submit(std::move(first));
    ASSERT_TRUE(parts[0].queued);
    EXPECT_TRUE(completion(parts[0].done));
    parts[1] = model->submit(std::move(second));
    ASSERT_TRUE(parts[1].queued);
  }
  EXPECT_TRUE(completion(parts[1].done));
  EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 9), 1));
  // Both runs took the input from slot 1, a page on, and wrote there; slot
  // 0 saw no run.
  EXPECT_EQ(bench.card().runCount(c00), 2u);
  EXPECT_EQ(bench.wd.deviceBytes(out + kPage, kPortSize), plus(zktest::pattern(kPortSize, 9), 1));
  EXPECT_EQ(bench.wd.deviceBytes(out, kPortSize), std::vector<uint8_t>(kPortSize, 0));
  EXPECT_TRUE(freeSlotsAre(model->slots(), 2));
}

// A later part of an item waits for the item's slot in the item's hold, not
// in the queue of Tasks that wait for a slot: behind another request that
// waits for the slot the item holds, it would wait for ever. The test holds
// both slots while request 1's first part, request 2 and request 1's second
// part come in, then gives one back.
TEST_F(SlotManaged, ALaterPartNeverWaitsBehindAnotherItemForItsItemsSlot) {
  model->launch();
  const std::optional<SlotHandout::Slot> kept[2] = {model->slots().take({}), model->slots().take({})};
  ASSERT_TRUE(kept[0] && kept[1]);
  Task first = request(3, 1);
  {
    const quenlark::LockGuard held(first.dmaSync->mutex);
    first.dmaSync->expectedParts = 2;
  }
  Task second = request(3, 1);
  second.inputBuffers = first.inputBuffers;
  second.outputBuffers = first.outputBuffers;
  second.dmaSync = first.dmaSync;
  const TrackedBuffer firstResult = first.outputBuffers[0][0];
  Task other = request(4, 2);
  const TrackedBuffer otherResult = other.outputBuffers[0][0];
  Submitted submitted[3] = {model->submit(std::move(first)), model->submit(std::move(other)),
                            model->submit(std::move(second))};
  for (const Submitted& one : submitted) ASSERT_TRUE(one.queued);
  model->slots().giveBack(*kept[0]);
  for (Submitted& one : submitted) EXPECT_TRUE(completion(one.done));
  EXPECT_EQ(bench.wd.bytesOf(firstResult), plus(zktest::pattern(kPortSize, 3), 1));
  EXPECT_EQ(bench.wd.bytesOf(otherResult), plus(zktest::pattern(kPortSize, 4), 1));
  model->slots().giveBack(*kept[1]);
  EXPECT_TRUE(freeSlotsAre(model->slots(), 2));
}

// A fixed-address model whose second bundle reads the first one's output on
// the card, placed on two cores that each keep its activations in memory of
// their own (each core's base in `bases`): slot k of one core and slot k of
// the other are different memory. Each bundle adds one.
BenchModel& handOverModelOnTwoCores(SchedulerBench& bench, std::vector<uint64_t>& bases) {
  const std::vector<CoreId> cores{c00, c01};
  // Each core's own memory, where the card's description starts it; the
  // bundles' places in it alike.
  for (const CoreId& core : cores) bases.push_back(bench.allocateOn(core, 0x100000));
  const auto place = [&](uint64_t offset) {
    return std::vector<kpx::Target>{at(c00, bases[0] + offset), at(c01, bases[1] + offset)};
  };
  const uint64_t a = 0, b = kPage, c = kPage + kPage / 2;
  kpx::Bundle first = zktest::makeBundle({coreOf(c00), coreOf(c01)});
  first.setInputs({input(kPortSize, place(a))});
  first.setOutputs({output(kPortSize, place(b))});
  first.setSectionBinaries({zktest::makeSection(kpx::SectionIdentifier::DDR, 0x1000, place(2 * kPage))});
  first.setRmemIds({rmemId(RT::DramActivationOffset, kActivationWord)});
  kpx::Bundle second = first;
  second.setInputs({input(kPortSize, place(b), kpx::IOType::InNPU)});
  second.setOutputs({output(kPortSize, place(c))});
  ModelSetup setup{{first, second}, {kSingle, kSingle}, cores, false};
  setup.configuredSlots = 2;
  BenchModel& model = bench.addModel(setup);
  for (size_t k = 0; k < 2; ++k) {
    const uint64_t base = bases[k];
    const CoreId core = cores[k];
    model.view.programs[0].kind = BundleProgram::kSectionImages;
    model.view.programs[0].chunks.push_back(
        bench.wd.imemProgram(core, addOneProgram("tarsa-rb", base + a, base + b, kActivationWord)));
    model.view.programs[1].kind = BundleProgram::kSectionImages;
    model.view.programs[1].chunks.push_back(
        bench.wd.imemProgram(core, addOneProgram("tarsa-rb", base + b, base + c, kActivationWord)));
  }
  model.launch();
  return model;
}

// A request holds a slot of one core from its first bundle to its last,
// and all its Tasks run there; each core hands out its own slots, so that
// the model's two slots hold four requests at once. A first Task is granted
// the first free core: another user holds c00 while requests 3 and 4 come,
// so that they run on c01.
TEST(SchedulerCoreSlots, EachCoreHandsOutItsOwnSlotsToTheRequestsItRuns) {
  HangGuard guard;
  SchedulerBench bench;
  const std::vector<CoreId> cores{c00, c01};
  std::vector<uint64_t> bases;
  BenchModel& model = handOverModelOnTwoCores(bench, bases);
  ASSERT_TRUE(model.activations.isSharedActivation());
  ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(model.scheduler()), 2);
  ASSERT_EQ(NPUTaskSchedulerTestPeer::laneCount(model.scheduler()), 2u);
  ASSERT_NE(NPUTaskSchedulerTestPeer::lanesAt(model.scheduler(), c00, kSingle),
            NPUTaskSchedulerTestPeer::lanesAt(model.scheduler(), c01, kSingle));

  // Bundle 0 of a request carries its input; its two parts (RMEM value
  // sets) share it, and run where its hold is.
  const auto bundle0 = [&](uint64_t id, uint8_t seed, int parts) {
    Task task = bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {}, cores, id);
    task.lastBundleIndex = 1;
    std::vector<Submitted> submitted;
    for (Task& part : SchedulerBench::partsOf(task, parts)) submitted.push_back(model.submit(std::move(part)));
    submitted.insert(submitted.begin(), model.submit(std::move(task)));
    return submitted;
  };
  const auto bundle1 = [&](uint64_t id, TrackedBuffer& result) {
    Task task = bench.task(1, {}, {{kPortSize}}, cores, id);
    task.lastBundleIndex = 1;
    result = task.outputBuffers[0][0];
    return model.submit(std::move(task));
  };
  const auto runs = [&bench] { return std::vector<uint64_t>{bench.card().runCount(c00), bench.card().runCount(c01)}; };

  // Four requests hold a slot each: the first of each locks a free core
  // and takes a slot of that core's, until both slots of both cores are
  // held. Request 1's two parts run on one core.
  std::vector<size_t> coreOfRequest;
  for (uint64_t id = 1; id <= 4; ++id) {
    SCOPED_TRACE(testing::Message() << "request " << id);
    if (id == 3) {
      ASSERT_TRUE(bench.card().claim(c00));
    }
    const std::vector<uint64_t> before = runs();
    for (Submitted& part : bundle0(id, static_cast<uint8_t>(10 * id), id == 1 ? 2 : 1)) {
      ASSERT_TRUE(part.queued);
      ASSERT_TRUE(completion(part.done));
    }
    const std::vector<uint64_t> after = runs();
    const uint64_t parts = id == 1 ? 2 : 1;
    ASSERT_TRUE((after[0] == before[0] + parts && after[1] == before[1]) ||
                (after[1] == before[1] + parts && after[0] == before[0]))
        << "runs on c00 " << after[0] - before[0] << ", on c01 " << after[1] - before[1];
    coreOfRequest.push_back(after[0] > before[0] ? 0 : 1);
  }
  ASSERT_TRUE(bench.card().release(c00));
  EXPECT_EQ(coreOfRequest, (std::vector<size_t>{0, 0, 1, 1}));
  // A fifth waits for one of them: for one of c00's, the core it is
  // granted.
  std::vector<Submitted> fifth = bundle0(5, 50, 1);
  SlotHandoutTestPeer::awaitWaiters(model.slots(), 1);
  EXPECT_EQ(fifth[0].done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Each request's last bundle runs on its core and reads what its first
  // left there, in its slot.
  for (uint64_t id = 1; id <= 4; ++id) {
    SCOPED_TRACE(testing::Message() << "request " << id);
    const std::vector<uint64_t> before = runs();
    TrackedBuffer result;
    Submitted last = bundle1(id, result);
    ASSERT_TRUE(completion(last.done));
    EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, static_cast<uint8_t>(10 * id)), 2));
    const size_t k = coreOfRequest[id - 1];
    EXPECT_GT(runs()[k], before[k]);
    // Request 1's slot went to the fifth.
    if (id == 1) {
      EXPECT_TRUE(completion(fifth[0].done));
    }
  }
  TrackedBuffer result;
  Submitted last = bundle1(5, result);
  ASSERT_TRUE(completion(last.done));
  EXPECT_EQ(bench.wd.bytesOf(result), plus(zktest::pattern(kPortSize, 50), 2));
  EXPECT_TRUE(freeSlotsAre(model.slots(), 2));
}

// Another user of the card holds c01 while c00's slots are held by requests
// still on their way (their inputs are still being converted, and they hold
// no core meanwhile). A request that may run on either core is granted c00,
// finds no slot there, lets the core go and waits for one of c00's, never
// for one of c01's, whose core it cannot have: it runs on c00 as soon as a
// request there ends. A wait for c01 would end at the card's claim cap
// with the request failed and the model's queue closed.
TEST(SchedulerCoreSlots, ACoreAnotherUserHoldsDelaysNoRequestTheOtherCoreServes) {
  HangGuard guard;
  SchedulerBench bench;
  bench.card().setClaimPolicy({emu::ClaimWait::Wait, std::chrono::milliseconds(2000)});
  const std::vector<CoreId> cores{c00, c01};
  std::vector<uint64_t> bases;
  BenchModel& model = handOverModelOnTwoCores(bench, bases);
  ASSERT_TRUE(NPUTaskSchedulerTestPeer::preUploads(model.scheduler()));
  ASSERT_TRUE(bench.card().claim({c01}));

  // A Task of the bundle for the request; with `input`, bundle 0's input
  // is still being converted, and `input` settles it.
  const auto request = [&](int32_t bundle, uint64_t id, std::vector<CoreId> candidates, TrackedBuffer* result,
                           std::shared_ptr<BufferStatus>* input = nullptr) {
    Task task = bundle == 0 ? bench.task(0, {{zktest::pattern(kPortSize, static_cast<uint8_t>(10 * id))}}, {},
                                         std::move(candidates), id)
                            : bench.task(1, {}, {{kPortSize}}, std::move(candidates), id);
    task.lastBundleIndex = 1;
    if (result != nullptr) *result = task.outputBuffers[0][0];
    if (input != nullptr) {
      *input = task.inputBuffers[0][0].status;
      (*input)->state = BufferStatus::kPending;
    }
    return model.submit(std::move(task));
  };
  // Requests 1 and 2 for c00 alone, their inputs not yet converted: each
  // takes one of c00's slots as it is pushed and waits for its input.
  std::vector<std::shared_ptr<BufferStatus>> inputs;
  std::vector<Submitted> firsts;
  for (uint64_t id = 1; id <= 2; ++id) {
    std::shared_ptr<BufferStatus> status;
    Submitted submitted = request(0, id, {c00}, nullptr, &status);
    ASSERT_TRUE(submitted.queued);
    inputs.push_back(status);
    firsts.push_back(std::move(submitted));
  }
  ASSERT_EQ(model.slots().take({{NPUTaskSchedulerTestPeer::lanesAt(model.scheduler(), c00, kSingle)},
                                SlotHandout::kAnySlot,
                                false}),
            std::nullopt);

  // Request 3 may run on either core; c00 is free, its slots are not.
  Submitted third = request(0, 3, cores, nullptr);
  ASSERT_TRUE(third.queued);
  std::shared_future<bool> thirdDone = third.done.share();
  std::atomic<bool> thirdEnded{false};
  std::thread watcher([&] {
    thirdDone.wait();
    thirdEnded = true;
  });
  EXPECT_TRUE(SlotHandoutTestPeer::awaitWaitersUnless(model.slots(), 1, thirdEnded))
      << "request 3 did not wait for a slot of c00's";
  EXPECT_EQ(bench.card().runCount(c00), 0u);

  // Request 1's input comes: it runs on c00, and once its last bundle has
  // run its slot goes to request 3, which runs there too.
  inputs[0]->settle(BufferStatus::kDone);
  EXPECT_TRUE(completion(firsts[0].done));
  TrackedBuffer results[4];
  Submitted last1 = request(1, 1, cores, &results[1]);
  EXPECT_TRUE(completion(last1.done));
  EXPECT_EQ(thirdDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(thirdDone.get());
  watcher.join();
  inputs[1]->settle(BufferStatus::kDone);
  EXPECT_TRUE(completion(firsts[1].done));
  for (uint64_t id = 2; id <= 3; ++id) {
    Submitted last = request(1, id, cores, &results[id]);
    EXPECT_TRUE(completion(last.done));
  }
  for (uint64_t id = 1; id <= 3; ++id)
    EXPECT_EQ(bench.wd.bytesOf(results[id]), plus(zktest::pattern(kPortSize, static_cast<uint8_t>(10 * id)), 2))
        << "request " << id;
  EXPECT_EQ(bench.card().runCount(c00), 6u);
  EXPECT_EQ(bench.card().runCount(c01), 0u);

  // The model serves on: with c01 back, a request may run on either.
  ASSERT_TRUE(bench.card().release(c01));
  Submitted fourth = request(0, 4, cores, nullptr);
  EXPECT_TRUE(completion(fourth.done));
  Submitted lastOfFourth = request(1, 4, cores, &results[0]);
  EXPECT_TRUE(completion(lastOfFourth.done));
  EXPECT_EQ(bench.wd.bytesOf(results[0]), plus(zktest::pattern(kPortSize, 40), 2));
  EXPECT_TRUE(freeSlotsAre(model.slots(), 2));
}

// Whether a Task's result was still pending when each of the lines was
// logged: a failure that ends the launch says so before the Task's
// submitter can hear of it.
class PendingAtLines final : public zktest::LogListener {
 public:
  PendingAtLines(std::vector<std::string> lines, std::shared_ptr<BufferStatus> result)
      : lines_(std::move(lines)), result_(std::move(result)), attachment_(*this) {}
  void onLog(const spdlog::details::log_msg& msg) override {
    const std::string line(msg.payload.data(), msg.payload.size());
    if (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) return;
    std::lock_guard lock(mutex_);
    pendingAt_.emplace_back(line, result_->state.load() == BufferStatus::kPending);
  }
  // (line, pending) in the order logged.
  std::vector<std::pair<std::string, bool>> seen() {
    std::lock_guard lock(mutex_);
    return pendingAt_;
  }

 private:
  const std::vector<std::string> lines_;
  const std::shared_ptr<BufferStatus> result_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> pendingAt_;
  zktest::LogAttachment attachment_;
};

TEST_F(SlotManaged, AFatalFailureFailsTheTaskClosesTheQueueAndLeavesNoSlotOrCoreBehind) {
  struct Case {
    const char* name;
    std::function<void(SchedulerBench&, Task&)> arrange;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"a lock that can't be had",
       [](SchedulerBench& b, Task&) { b.cardDriver().failCall(emu::DriverCall::LockCore, 1); },
       {"Failed to lock a core for bundle 0 in core mode 0x0: 49."}},
      {"no watchdog for the locked core", [](SchedulerBench&, Task& t) { t.candidateCores = {c01}; },
       {"No NPUWatchdog is in charge of core 0x10002 with core mode 0x0. The target cores of bundle 0 do not match "
        "the created watchdogs."}},
      {"a fatal watchdog failure",
       [](SchedulerBench& b, Task&) { b.card().setRunFate(c00, 1, emu::CoreFate::Fail); },
       {"A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->launch();
    Task task = request(5);
    c.arrange(bench, task);
    const std::shared_ptr<BufferStatus> result = task.outputBuffers[0][0].status;
    zktest::LogCapture log;
    PendingAtLines order(c.messages, result);
    Submitted submitted = model->submit(std::move(task));
    ASSERT_TRUE(submitted.queued);
    EXPECT_FALSE(completion(submitted.done));
    EXPECT_EQ(result->wait(), BufferStatus::kFailed);
    EXPECT_TRUE(refusesTasks());
    for (const std::string& message : c.messages)
      EXPECT_TRUE(log.contains(err, message)) << fmt::format("{}", fmt::join(log.messages(err), "\n"));
    for (const auto& [line, pending] : order.seen()) EXPECT_TRUE(pending) << "logged after the Task failed: " << line;
    EXPECT_TRUE(freeSlotsAre(model->slots(), 2));
    for (const CoreId core : {c00, c01}) EXPECT_FALSE(bench.card().isClaimed(core));
    // Launched again, the model runs.
    ASSERT_EQ(model->dispose(), StatusCode::OK);
    model->launch();
    runRequest(7);
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
}

// An input that its producer failed (the request's conversion ran out of
// memory) fails its Task alone: the slot and the core come back before the
// submitter hears, and the model runs the next request without a new
// launch.
TEST_F(SlotManaged, AFailedInputFailsItsTaskAloneAndTheModelServesOn) {
  model->launch();
  Task task = request(5);
  task.inputBuffers[0][0].status->state = BufferStatus::kFailed;
  const std::shared_ptr<BufferStatus> result = task.outputBuffers[0][0].status;
  zktest::LogCapture log;
  Submitted submitted = model->submit(std::move(task));
  ASSERT_TRUE(submitted.queued);
  EXPECT_FALSE(completion(submitted.done));
  EXPECT_EQ(result->wait(), BufferStatus::kFailed);
  EXPECT_TRUE(log.contains(err, "Input 0 of bundle 0 failed before it could be written."));
  EXPECT_FALSE(log.contains(
      err, "A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it"));
  EXPECT_TRUE(freeSlotsAre(model->slots(), 2));
  for (const CoreId core : {c00, c01}) EXPECT_FALSE(bench.card().isClaimed(core));
  runRequest(7);
  runRequest(8);
  ASSERT_EQ(model->dispose(), StatusCode::OK);
}

TEST_F(SlotManaged, DisposingFailsTheWaitingTasksAndReturnsEvenWithEverySlotTaken) {
  model->launch();
  std::vector<std::shared_ptr<BufferStatus>> results;
  std::vector<Submitted> waiting;
  {
    HeldSlots held(model->slots(), 2);
    for (uint8_t seed = 1; seed <= 3; ++seed) {
      Task task = request(seed, seed);
      results.push_back(task.outputBuffers[0][0].status);
      waiting.push_back(model->submit(std::move(task)));
      ASSERT_TRUE(waiting.back().queued);
    }
    std::future<StatusCode> disposed = std::async(std::launch::async, [this] { return model->dispose(); });
    ASSERT_EQ(disposed.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the scheduler waits for a slot";
    EXPECT_EQ(disposed.get(), StatusCode::OK);
    for (size_t i = 0; i < waiting.size(); ++i) {
      EXPECT_FALSE(completion(waiting[i].done));
      EXPECT_EQ(results[i]->wait(), BufferStatus::kFailed);
    }
    // The handout went with the launch.
    held.drop();
  }
  // A new launch starts with every slot free.
  model->launch();
  EXPECT_TRUE(freeSlotsAre(model->slots(), 2));
  runRequest(4);
}

TEST(SchedulerShutdown, DisposingFailsTheReadyTasksBeforeItWaitsForTheRunningOne) {
  HangGuard guard;
  SchedulerBench bench;
  const uint64_t base = bench.wd.allocate(0x100000);
  BenchModel& model = bench.addModel({{bundleAt(c00, base)}, {kSingle}, {c00}});
  bench.card().attachProgram(c00, emu::programs::addOne(base, base + kOutputOffset, kPortSize));
  model.launch();
  ASSERT_EQ(NPUTaskSchedulerTestPeer::workerCount(model.scheduler()), 1u);
  // Somebody else holds the core: the one worker waits for it.
  ASSERT_TRUE(bench.card().claim(c00));
  std::vector<Submitted> submitted;
  std::vector<std::shared_ptr<BufferStatus>> results;
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    Task task = bench.task(0, {{zktest::pattern(kPortSize, seed)}}, {{kPortSize}}, {c00}, seed);
    results.push_back(task.outputBuffers[0][0].status);
    submitted.push_back(model.submit(std::move(task)));
  }
  while (bench.cardDriver().callCount(emu::DriverCall::LockCore) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::future<StatusCode> disposed = std::async(std::launch::async, [&model] { return model.dispose(); });
  for (size_t i = 1; i < submitted.size(); ++i) {
    EXPECT_FALSE(completion(submitted[i].done));
    EXPECT_EQ(results[i]->wait(), BufferStatus::kFailed);
  }
  EXPECT_EQ(disposed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(bench.card().release(c00));
  EXPECT_TRUE(completion(submitted[0].done));
  EXPECT_EQ(disposed.get(), StatusCode::OK);
}

}  // namespace
