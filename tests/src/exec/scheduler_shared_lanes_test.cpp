// Places of different core modes may share activation memory: a Multi run
// on a cluster's global core writes the memory of the cluster's cores,
// where Single runs of those cores hold their slots too. The lobby's lock
// attempts count against every place whose slots they may take, so that
// no more are out for a memory than it has slots free.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "device/submitter_run.h"
#include "scheduler_bench.h"
#include "scheduler_peer.h"

namespace schedulersharedlanestest {
namespace {

using namespace schedtest;

// A bundle over the cores in the mode, its places from `base` on.
kpx::Bundle bundleOn(const std::vector<CoreId>& cores, uint8_t mode, uint64_t base) {
  std::vector<kpx::CoreConfig> configs;
  std::vector<kpx::Target> inputs, outputs;
  for (size_t i = 0; i < cores.size(); ++i) {
    configs.push_back(coreOf(cores[i], static_cast<kpx::CoreMode>(mode)));
    inputs.push_back(at(cores[i], base + 0x10000 * i));
    outputs.push_back(at(cores[i], base + 0x8000 + 0x10000 * i));
  }
  kpx::Bundle bundle = zktest::makeBundle(configs);
  bundle.setInputs({input(kPortSize, inputs)});
  bundle.setOutputs({output(kPortSize, outputs)});
  // Where a second activation slot goes, and the word that moves a run to it.
  bundle.setSectionBinaries({zktest::makeSection(kpx::SectionIdentifier::DDR, 0x1000, {at(cores[0], base + 0x100000)})});
  bundle.setRmemIds({rmemId(kpx::RmemType::DramActivationOffset, kActivationWord)});
  return bundle;
}

// A Single bundle on c01 and c10 and a Multi bundle on the clusters' global
// cores, each cluster with one local core: the Multi place of cluster 0
// writes c01's memory, the Single place c01 holds its slots there. Every
// worker's turn is taken by a run handed back to this thread, so that the
// lobby's attempts stay counted, waiting for a turn. With one slot free in
// c01's memory, a request of each mode comes that may take it: the Single
// one gets an attempt, the Multi one none while that attempt is out.
TEST(SchedulerSharedLanes, AttemptsForOneMemoryAreNoMoreThanItsFreeSlotsWhateverTheirMode) {
  HangGuard guard;
  SchedulerBench bench;
  const std::vector<CoreId> targets{c01, c0g, c10, c1g};
  ModelSetup setup{{bundleOn({c01, c10}, kSingle, 0x800100000), bundleOn(targets, kMulti, 0x800400000)},
                   {kSingle, kMulti},
                   targets};
  setup.configuredSlots = 2;
  BenchModel& model = bench.addModel(setup);
  model.launch();
  NPUTaskScheduler& scheduler = model.scheduler();
  ASSERT_EQ(NPUTaskSchedulerTestPeer::slotCount(scheduler), 2);
  const SlotHandout::Lanes ofC01 = NPUTaskSchedulerTestPeer::lanesAt(scheduler, c01, kSingle);
  const SlotHandout::Lanes ofC10 = NPUTaskSchedulerTestPeer::lanesAt(scheduler, c10, kSingle);
  ASSERT_NE(ofC01, 0u);
  ASSERT_NE(ofC01, ofC10);
  ASSERT_EQ(NPUTaskSchedulerTestPeer::lanesAt(scheduler, c0g, kMulti), ofC01);
  ASSERT_EQ(NPUTaskSchedulerTestPeer::lanesAt(scheduler, c1g, kMulti), ofC10);

  std::vector<std::unique_ptr<SubmitterRun>> handedBack;
  std::vector<Submitted> supplementary;
  for (size_t i = 0; i < NPUTaskSchedulerTestPeer::workerCount(scheduler); ++i) {
    handedBack.push_back(std::make_unique<SubmitterRun>());
    Task task = SchedulerBench::supplementaryTask(c01);
    task.submitterRun = handedBack.back().get();
    supplementary.push_back(model.submit(std::move(task)));
    ASSERT_TRUE(handedBack.back()->held());
  }
  // Slot 0 of c01's memory alone is free.
  std::vector<SlotHandout::Slot> held;
  for (const SlotHandout::Lanes lanes : {ofC01, ofC10, ofC10})
    if (const std::optional<SlotHandout::Slot> slot = model.slots().take({{lanes}, SlotHandout::kAnySlot, false}))
      held.push_back(*slot);
  ASSERT_EQ(held.size(), 3u);
  ASSERT_EQ(held.front().slot, 0);
  model.slots().giveBack(held.front());
  held.front() = *model.slots().take({{ofC01}, 1, false});

  std::vector<Submitted> waiting;
  waiting.push_back(model.submit(bench.task(0, {{zktest::pattern(kPortSize, 1)}}, {}, {c01, c10}, 1)));
  EXPECT_EQ(NPUTaskSchedulerTestPeer::waitingForTurn(scheduler), 1u);
  waiting.push_back(model.submit(bench.task(1, {{zktest::pattern(kPortSize, 2)}}, {}, {c0g, c1g}, 2, kMulti)));
  EXPECT_EQ(NPUTaskSchedulerTestPeer::waitingForTurn(scheduler), 1u) << "a second attempt for c01's one free slot";

  // The dispose fails both waiters, then the handed-back runs give their
  // turns back: nothing has run.
  std::thread disposer([&] { EXPECT_EQ(model.dispose(), StatusCode::OK); });
  for (Submitted& request : waiting) {
    ASSERT_TRUE(request.queued);
    EXPECT_FALSE(completion(request.done));
  }
  handedBack.clear();
  disposer.join();
  for (Submitted& run : supplementary) EXPECT_FALSE(completion(run.done));
  EXPECT_EQ(bench.cardDriver().callCount(emu::DriverCall::LockCore), 0u);
}

}  // namespace
}  // namespace schedulersharedlanestest
