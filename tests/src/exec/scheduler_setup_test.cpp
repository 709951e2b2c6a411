/*
 * Launches models on a test bench and checks what their schedulers have built: how many workers,
 * how many activation slots, and which watchdogs over which cores. Each model is described by its
 * bundles, one core mode per bundle and its target cores; launch() turns that into workers and
 * watchdogs, which the tests then read through the scheduler's test peer. Two tests cover setups
 * that cannot work, a core mode without workers and a watchdog that fails to build, and follow a
 * Task into the refusal or the failure. Log captures are opened before launch(), since the errors
 * they look for are logged during it.
 */
#include <gtest/gtest.h>

#include <utility>

#include "log_capture.h"
#include "scheduler_bench.h"
#include "scheduler_peer.h"

namespace {

using namespace schedtest;
using spdlog::level::err;

// Modes stay plain numbers here, so that the tables can also hold ones beyond these, such as 5, 7
// and 15.
constexpr uint8_t kGlobal4 = 3;
constexpr uint8_t kGlobal8 = 4;

// A bundle of the core mode over the cores, each with its own input and
// output placement, so that a watchdog of any of them can be built.
kpx::Bundle bundleOver(const std::vector<CoreId>& cores, uint8_t mode) {
  std::vector<kpx::CoreConfig> configs;
  std::vector<kpx::Target> inputs, outputs;
  for (size_t i = 0; i < cores.size(); ++i) {
    configs.push_back(coreOf(cores[i], static_cast<kpx::CoreMode>(mode)));
    // Each core gets a window of 0x10000, its outputs 0x8000 into it, so that no two placements
    // share an address: the second core has its inputs at 0x800110000 and its outputs at
    // 0x800118000.
    inputs.push_back(at(cores[i], 0x800100000 + 0x10000 * i));
    outputs.push_back(at(cores[i], 0x800108000 + 0x10000 * i));
  }
  kpx::Bundle bundle = zktest::makeBundle(configs);
  bundle.setInputs({input(kPortSize, inputs)});
  bundle.setOutputs({output(kPortSize, outputs)});
  // Where a second activation slot goes.
  bundle.setSectionBinaries({zktest::makeSection(kpx::SectionIdentifier::DDR, 0x1000, {at(cores[0], 0x800200000)})});
  return bundle;
}

TEST(SchedulerWorkers, TheCountFollowsRelocationTheFirstBundlesCoreModeTargetsAndSlots) {
  HangGuard guard;
  struct Case {
    bool relocatable;
    bool batchLLM;
    uint8_t mode;
    size_t targets;
    int32_t slots;
    size_t workers;
  };
  // Relocated models count slots, or targets with batch LLM: 3 targets and 2 slots give 2 or 3
  // workers. The others multiply the places a run can take by the slots: Single has a place per
  // target, 3 * 2 = 6; Multi and global-4 have one per five targets, rounded down, so 10 targets
  // give 2 * 2 = 4 and 9 give 1 * 2 = 2; global and global-8 have one for all 10, so 2. Modes
  // above global-8 get no worker.
  const Case cases[] = {
      {true, false, kSingle, 3, 2, 2},  {true, true, kSingle, 3, 2, 3},   {true, true, kGlobal, 10, 4, 10},
      {false, false, kSingle, 3, 2, 6}, {false, true, kSingle, 1, 1, 1},  {false, false, kMulti, 10, 2, 4},
      {false, false, kMulti, 9, 2, 2},  {false, false, kGlobal4, 10, 1, 2}, {false, false, kGlobal4, 5, 2, 2},
      {false, false, kGlobal, 10, 2, 2}, {false, false, kGlobal8, 10, 2, 2}, {false, false, 5, 10, 2, 0},
      {false, false, 15, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "relocatable " << c.relocatable << ", LLM " << c.batchLLM << ", mode "
                                    << int{c.mode} << ", " << c.targets << " targets, " << c.slots << " slots");
    WatchdogModelView view;
    view.relocatable = c.relocatable;
    view.supportBatchLLM = c.batchLLM;
    // The second bundle's mode is there to be ignored: were it used, the rows with mode 5 or 15
    // would not come out as 0.
    view.bundleCoreModes = {c.mode, kSingle};
    // The same core repeated will do, as the count goes by the number of entries and not by
    // distinct cores.
    view.targetCores.assign(c.targets, c00);
    EXPECT_EQ(NPUTaskScheduler::workerCountFor(view, c.slots), c.workers);
  }
}

TEST(SchedulerWorkers, ALaunchedModelStartsItsWorkersAndSlotsPerTargetCore) {
  HangGuard guard;
  SchedulerBench bench;
  // An activation RMEM id gives a model that is not relocated two slots.
  kpx::Bundle bundle = bundleOver({c00, c01, c02}, kSingle);
  bundle.setRmemIds({rmemId(kpx::RmemType::DramActivationOffset, 1)});
  BenchModel& model = bench.addModel({{bundle}, {kSingle}, {c00, c01, c02}});
  model.launch();
  EXPECT_EQ(NPUTaskSchedulerTestPeer::slotCount(model.scheduler()), 2);
  // One worker per core and slot: 3 * 2.
  EXPECT_EQ(NPUTaskSchedulerTestPeer::workerCount(model.scheduler()), 6u);
  EXPECT_FALSE(NPUTaskSchedulerTestPeer::preUploads(model.scheduler()));
  EXPECT_EQ(model.scheduler().status(), StatusCode::OK);
}

TEST(SchedulerWatchdogs, EachCoreModeGetsItsWatchdogsInCreationOrder) {
  HangGuard guard;
  using Watchdogs = std::vector<std::pair<uint8_t, std::vector<CoreId>>>;
  // Two clusters, of two local cores and of one, each with its global core. Single therefore
  // expects three watchdogs and Multi two.
  const std::vector<CoreId> clusters = {c00, c01, c0g, c10, c1g};
  struct Case {
    const char* name;
    std::vector<uint8_t> modes;  // one bundle each
    std::vector<CoreId> targets;
    Watchdogs expected;
  };
  const Case cases[] = {
      {"single: every core but the global ones", {kSingle}, clusters, {{kSingle, {c00}}, {kSingle, {c01}}, {kSingle, {c10}}}},
      {"multi: one per global core", {kMulti}, clusters, {{kMulti, {c0g}}, {kMulti, {c1g}}}},
      {"global-4: one per global core", {kGlobal4}, clusters, {{kGlobal4, {c0g}}, {kGlobal4, {c1g}}}},
      {"global: one over the global cores, sorted", {kGlobal}, {c1g, c00, c0g}, {{kGlobal, {c0g, c1g}}}},
      {"global-8: the same", {kGlobal8}, {c1g, c0g}, {{kGlobal8, {c0g, c1g}}}},
      {"single on global cores only: none", {kSingle}, {c0g, c1g}, {}},
      {"modes ascending, whatever the bundle order", {kMulti, kSingle}, {c00, c0g},
       {{kSingle, {c00}}, {kMulti, {c0g}}}},
      {"a mode above global-8: none", {5}, {c00}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerBench bench;
    ModelSetup setup;
    // A mode above global-8 reaches the scheduler through setup.coreModes alone; the bundle itself
    // is built with mode 0.
    for (const uint8_t mode : c.modes) setup.bundles.push_back(bundleOver(c.targets, mode > kGlobal8 ? 0 : mode));
    setup.coreModes = c.modes;
    setup.targetCores = c.targets;
    BenchModel& model = bench.addModel(setup);
    zktest::LogCapture log;
    model.launch();
    Watchdogs built;
    // Collected in the order they were created, so the comparison below checks the order as well
    // as the contents.
    for (const auto& watchdog : NPUTaskSchedulerTestPeer::watchdogs(model.scheduler()))
      built.emplace_back(watchdog->coreMode(), watchdog->cores());
    EXPECT_EQ(built, c.expected);
    for (const auto& [mode, cores] : c.expected) {
      EXPECT_EQ(model.scheduler().findWatchdog(cores.front(), mode)->cores(), cores);
      // The primary core alone finds it, in its own mode only.
      EXPECT_EQ(model.scheduler().findWatchdog(cores.front(), mode == kSingle ? kMulti : kSingle), nullptr);
      if (cores.size() > 1) {
        EXPECT_EQ(model.scheduler().findWatchdog(cores[1], mode), nullptr);
      }
      // A lookup through the accelerator, given the model, must end at the very same watchdog
      // object.
      EXPECT_EQ(bench.acc().findWatchdog(&model, cores.front(), mode), model.scheduler().findWatchdog(cores.front(), mode));
    }
    // An empty result alone is no error: Single over nothing but global cores builds no watchdog
    // and logs nothing, while mode 5 must log.
    EXPECT_EQ(log.count(err) != 0, c.modes.front() > kGlobal8) << fmt::format("{}", fmt::join(log.messages(err), "\n"));
  }
}

TEST(SchedulerWatchdogs, AModelNoWorkerCanRunRefusesItsTasks) {
  HangGuard guard;
  SchedulerBench bench;
  BenchModel& model = bench.addModel({{bundleOver({c00}, kSingle)}, {7}, {c00}});
  zktest::LogCapture log;
  model.launch();
  EXPECT_EQ(NPUTaskSchedulerTestPeer::workerCount(model.scheduler()), 0u);
  EXPECT_NE(model.scheduler().status(), StatusCode::OK);
  EXPECT_TRUE(log.contains(err, "No worker can run the tasks of this model (core mode 7 of bundle 0, 1 activation slot(s))."));
  // With no worker to take it, the Task is turned away at submit and not left in a queue.
  EXPECT_FALSE(model.submit(bench.task(0, {{zktest::pattern(kPortSize, 1)}}, {{kPortSize}}, {c00})).queued);
}

// Launch goes on without the watchdog and keeps the failure as the scheduler's status. The first
// Task is still queued, and fails only once its core is locked and no watchdog is found for it.
TEST(SchedulerWatchdogs, AWatchdogThatCannotBeBuiltIsLeftOutAndItsCoresTasksFail) {
  HangGuard guard;
  SchedulerBench bench;
  BenchModel& model = bench.addModel({{bundleOver({c00}, kSingle)}, {kSingle}, {c00}});
  zktest::LogCapture log;
  // The watchdog's first host buffer is refused.
  bench.cardDriver().failCall(emu::DriverCall::AllocateHostMemory, 1);
  model.launch();
  EXPECT_TRUE(NPUTaskSchedulerTestPeer::watchdogs(model.scheduler()).empty());
  EXPECT_EQ(model.scheduler().status(), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_TRUE(log.contains(err, "No watchdog for core 0x10001 in core mode 0: tasks locked on it will fail."));

  Task task = bench.task(0, {{zktest::pattern(kPortSize, 1)}}, {{kPortSize}}, {c00});
  // Taken before the Task is moved into submit(), as the output's status is still needed
  // afterwards.
  const std::shared_ptr<BufferStatus> out = task.outputBuffers[0][0].status;
  Submitted submitted = model.submit(std::move(task));
  ASSERT_TRUE(submitted.queued);
  EXPECT_FALSE(completion(submitted.done));
  // The output buffer is failed along with the Task, so that whoever waits on the buffer alone
  // wakes up too.
  EXPECT_EQ(out->wait(), BufferStatus::kFailed);
  EXPECT_TRUE(log.contains(err,
                           "No NPUWatchdog is in charge of core 0x10001 with core mode 0x0. The target cores of bundle 0 "
                           "do not match the created watchdogs."));
  // The core was unlocked again, and the model takes no more Tasks.
  EXPECT_FALSE(bench.card().isClaimed(c00));
  EXPECT_FALSE(model.submit(bench.task(0, {{zktest::pattern(kPortSize, 2)}}, {{kPortSize}}, {c00})).queued);
}

}  // namespace
