/*
 * Creates watchdogs over models on an emulated card and checks what creation works out from the
 * bundles, the core mode and the environment: address tables, RMEM images, queue bits and the
 * time-out. The later tests cover refused creation and the release of locked cores. Each case
 * loads its own bench before asking it for a watchdog, and no task is run, so the bundle addresses
 * need not be allocated.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "scoped_env.h"
#include "watchdog_bench.h"

namespace {

using namespace wdtest;
using spdlog::level::err;
using RT = kpx::RmemType;

constexpr uint64_t kDdr00 = 0x800000000;  // cluster 0 core 0's DDR window on tarsa-rb

// The input lands at 0x800100000 and the output at 0x800101000, the addresses the tables are
// checked against.
kpx::Bundle bundleOn00(std::vector<kpx::RmemId> ids) { return bundleAt(c00, kDdr00 + 0x100000, std::move(ids)); }

// The tables and images keep one entry per bundle, whatever its mode, so a bundle index can be
// used directly. Entry 1 belongs to the multi-core bundle and stays empty in a single-core
// watchdog.
TEST(WatchdogConstruction, TablesImagesAndQueueBitsCoverTheBundlesOfItsCoreModeOnly) {
  WatchdogBench bench;
  // The word indices are out of order on purpose: the image must span from the lowest to the
  // highest, not from the first to the last listed.
  kpx::Bundle relative = bundleOn00({rmemId(RT::SequenceLength, 3), rmemId(RT::CacheTailStart, 7),
                                     rmemId(RT::CacheSize, 4)});
  // A placement relative to the core's DDR window, beside an absolute one.
  relative.getInputs().push_back(input(16, {zktest::makeTarget(coreOf(c00), 0x1000)}));
  kpx::Bundle other = bundleOn00({rmemId(RT::SequenceLength, 1)});
  kpx::Bundle queued = bundleOn00({rmemId(RT::DramBaseOffset, 0), rmemId(RT::FramebufferCommandQueueFlag, 9)});
  bench.load({relative, other, queued}, {kSingle, kMulti, kSingle}, {c00, c01});
  const auto watchdog = bench.watchdog(kSingle, {c00});

  EXPECT_EQ(watchdog->primaryCore(), c00);
  const auto& tables = watchdog->addressTables();
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].statusRegisters, std::vector<uint64_t>{zktest::statusRegisterOf(bench.card(), c00)});
  EXPECT_EQ(tables[0].inputAddresses,
            (std::vector<std::vector<uint64_t>>{{kDdr00 + 0x100000}, {kDdr00 + 0x1000}}));
  EXPECT_EQ(tables[0].outputAddresses, (std::vector<std::vector<uint64_t>>{{kDdr00 + 0x101000}}));
  EXPECT_TRUE(tables[1].statusRegisters.empty());
  EXPECT_TRUE(tables[1].inputAddresses.empty());
  // Only bundle 2 has a command queue flag among its RMEM ids, and that sets its bit.
  EXPECT_EQ(watchdog->postThroughQueue(), (std::vector<bool>{false, false, true}));

  // Words 3, 7 and 4: words 3 to 7, zero-filled.
  const auto& images = watchdog->rmemImages();
  ASSERT_EQ(images.size(), 3u);
  ASSERT_NE(images[0].words, nullptr);
  // 7 - 3 + 1 = 5 words of 4 bytes, including words 5 and 6, which no id names.
  EXPECT_EQ(images[0].size, 20u);
  EXPECT_EQ(images[0].firstWordIndex, 3u);
  EXPECT_EQ(std::vector<uint32_t>(images[0].words, images[0].words + 5), std::vector<uint32_t>(5, 0));
  EXPECT_EQ(images[1].words, nullptr);
  EXPECT_EQ(images[1].size, 0u);
  // Two ids, words 0 and 9, still make an image of ten words, since the gap between them is part
  // of it.
  EXPECT_EQ(images[2].size, 40u);
  EXPECT_EQ(images[2].firstWordIndex, 0u);

  EXPECT_EQ(watchdog->rmemCores(), std::vector<CoreId>{c00});
  EXPECT_EQ(watchdog->rmemBases(), (std::map<CoreId, uint64_t>{{c00, bench.rmemOf(c00)}}));
  EXPECT_TRUE(watchdog->writeRmem());
  EXPECT_FALSE(watchdog->timeoutOverridden());
  // The default of ten seconds; this holds only while ZKRUNTIME_NPU_TIMEOUT_MS is unset where the
  // tests run.
  EXPECT_EQ(watchdog->timeoutNs(), 10'000'000'000ull);
}

// One word of another kind is enough to turn rewriting on, even beside an offset word, as the case
// with a batch id shows.
TEST(WatchdogConstruction, OnlyWordsBeyondTheBaseAndActivationOffsetsAreRewrittenPerRequest) {
  struct Case {
    std::vector<kpx::RmemId> ids;
    bool writeRmem;
  };
  const Case cases[] = {
      {{}, false},
      {{rmemId(RT::DramBaseOffset, 0)}, false},
      {{rmemId(RT::DramBaseOffset, 0), rmemId(RT::DramActivationOffset, 1)}, false},
      {{rmemId(RT::InputActivationOffset, 1), rmemId(RT::OutputActivationOffset, 2)}, false},
      {{rmemId(RT::DramActivationOffset, 1), rmemId(RT::BatchId, 2)}, true},
      {{rmemId(RT::CacheClearSize, 5)}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    WatchdogBench bench;
    bench.load({bundleOn00(cases[i].ids)}, {kSingle}, {c00});
    const auto watchdog = bench.watchdog(kSingle, {c00});
    EXPECT_EQ(watchdog->writeRmem(), cases[i].writeRmem);
    // The image depends only on whether the bundle has ids, so the offset-only cases have an image
    // although nothing is rewritten per request.
    EXPECT_EQ(watchdog->rmemImages()[0].words == nullptr, cases[i].ids.empty());
  }
}

// The watchdog is given c0g alone, yet its input and output addresses come from c00 and c01. The
// status register remains that of c0g, its primary core.
TEST(WatchdogConstruction, AMultiCoreWatchdogAddressesTheNumberedCoresOfItsCluster) {
  WatchdogBench bench;
  const kpx::CoreMode multi = kpx::CoreMode::Multi;
  kpx::Bundle bundle = zktest::makeBundle({coreOf(c00, multi), coreOf(c01, multi), coreOf(c0g, multi)});
  // There is no target on c0g: it takes no part in the address tables, so none is needed.
  bundle.setInputs({input(64, {at(c00, kDdr00 + 0x100000), at(c01, kDdr00 + 0x200000)})});
  bundle.setOutputs({output(64, {at(c00, kDdr00 + 0x101000), at(c01, kDdr00 + 0x201000)})});
  bundle.setRmemIds({rmemId(RT::SequenceLength, 2)});
  // c10 is a target core of the other cluster and must appear in neither the address cores nor the
  // RMEM cores.
  bench.load({bundle}, {kMulti}, {c00, c01, c0g, c10});
  const auto watchdog = bench.watchdog(kMulti, {c0g});

  const CoreAddressTable& table = watchdog->addressTables()[0];
  EXPECT_EQ(table.statusRegisters, std::vector<uint64_t>{zktest::statusRegisterOf(bench.card(), c0g)});
  EXPECT_EQ(table.inputAddresses, (std::vector<std::vector<uint64_t>>{{kDdr00 + 0x100000, kDdr00 + 0x200000}}));
  EXPECT_EQ(table.outputAddresses, (std::vector<std::vector<uint64_t>>{{kDdr00 + 0x101000, kDdr00 + 0x201000}}));
  EXPECT_EQ(addressCoresOf(kMulti, {c0g}, {c00, c01, c0g, c10}, c0g), (std::vector<CoreId>{c00, c01}));
  // Unlike the address cores, these include c0g.
  EXPECT_EQ(watchdog->rmemCores(), (std::vector<CoreId>{c00, c01, c0g}));
  EXPECT_EQ(watchdog->rmemBases(),
            (std::map<CoreId, uint64_t>{{c00, bench.rmemOf(c00)}, {c01, bench.rmemOf(c01)}, {c0g, bench.rmemOf(c0g)}}));
  // The image holds the primary core's words, counted from its own RMEM.
  EXPECT_EQ(watchdog->rmemImages()[0].firstWordIndex, 2u);
  EXPECT_EQ(watchdog->rmemImages()[0].size, 4u);
}

// Addresses are matched to cores by position, so a missing target could shift every later address
// to the wrong core. Creation must refuse with a broken-model status and name the core.
TEST(WatchdogConstruction, AWatchdogThatCouldPairBuffersWithTheWrongCoresIsNotBuilt) {
  const kpx::CoreMode multi = kpx::CoreMode::Multi;
  struct Case {
    const char* name;
    std::vector<CoreId> bundleCores;
    std::vector<kpx::Target> inputTargets;
    uint8_t mode;
    std::vector<CoreId> watchdogCores;
    std::string message;
  };
  // The first case leaves out c00, reported as 0x10001, and gives only c01 a target. The second
  // asks for c01, reported as 0x10002, while the bundle runs on c00 alone.
  const Case cases[] = {
      {"an input without a target on an address core", {c00, c01, c0g},
       {at(c01, kDdr00 + 0x200000)}, kMulti, {c0g},
       "The input 0 of the bundle has no target on core 0x10001."},
      {"a core the bundle does not run on", {c00}, {at(c00, kDdr00)}, kSingle, {c01},
       "Bundle 0 has no RMEM words for core 0x10002."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogBench bench;
    std::vector<kpx::CoreConfig> cores;
    const kpx::CoreMode mode = c.mode == kMulti ? multi : kpx::CoreMode::Single;
    for (const CoreId& core : c.bundleCores) cores.push_back(coreOf(core, mode));
    kpx::Bundle bundle = zktest::makeBundle(cores);
    bundle.setInputs({input(64, c.inputTargets)});
    bench.load({bundle}, {c.mode}, {c00, c01, c0g});
    zktest::LogCapture log;
    bench.watchdog(c.mode, c.watchdogCores, StatusCode::Model_BrokenKPX);
    EXPECT_TRUE(log.contains(err, c.message)) << fmt::format("{}", fmt::join(log.messages(err), "\n"));
  }
}

TEST(WatchdogConstruction, ARefusedHostBufferLeavesNothingBehindAndNoTimeOutIsRefused) {
  const std::vector<kpx::RmemId> ids = {rmemId(RT::SequenceLength, 1)};
  {
    // Past what nanoseconds hold: built all the same, waiting the longest
    // they hold.
    WatchdogBench bench;
    bench.load({bundleOn00(ids)}, {kSingle}, {c00});
    // The smallest whole number of milliseconds that overflows: times 1,000,000 it is
    // 18446744073710000000, just above UINT64_MAX, 18446744073709551615. One millisecond less
    // would still fit.
    zktest::ScopedEnv env("ZKRUNTIME_NPU_TIMEOUT_MS", "18446744073710");
    zktest::LogCapture log;
    const auto watchdog = bench.watchdog(kSingle, {c00});
    ASSERT_NE(watchdog, nullptr);
    EXPECT_TRUE(watchdog->timeoutOverridden());
    EXPECT_EQ(watchdog->timeoutNs(), UINT64_MAX);
    EXPECT_EQ(log.count(spdlog::level::warn), 1u);
  }
  // The word buffer, then the image.
  for (const uint64_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    WatchdogBench bench;
    bench.load({bundleOn00(ids)}, {kSingle}, {c00});
    // Set after load, so that the refusal meets the watchdog's creation. With the second
    // allocation refused, the first has already succeeded and must be given back before the bench
    // goes.
    bench.cardDriver().failCall(emu::DriverCall::AllocateHostMemory, nth);
    bench.watchdog(kSingle, {c00}, StatusCode::Driver_FailedToAllocateHostMemory);
  }
  {
    // The variable must be set before the watchdog is created; 1500 ms become 1,500,000,000 ns.
    zktest::ScopedEnv env("ZKRUNTIME_NPU_TIMEOUT_MS", "1500");
    WatchdogBench bench;
    bench.load({bundleOn00(ids)}, {kSingle}, {c00});
    const auto watchdog = bench.watchdog(kSingle, {c00});
    EXPECT_TRUE(watchdog->timeoutOverridden());
    EXPECT_EQ(watchdog->timeoutNs(), 1'500'000'000u);
  }
}

// Clusters are released one after the other, and a failure on the first must not keep the second
// locked. The failure is still what unlockCores returns.
TEST(WatchdogConstruction, UnlockingAGlobalWatchdogReleasesEveryCoreEvenAfterAFailure) {
  WatchdogBench bench;
  const kpx::CoreMode global = kpx::CoreMode::Global;
  kpx::Bundle bundle = zktest::makeBundle({coreOf(c0g, global), coreOf(c1g, global)});
  bundle.setInputs({input(64, {at(c0g, kDdr00 + 0x100000)})});
  bench.load({bundle}, {kGlobal}, {c0g, c1g});
  const auto watchdog = bench.watchdog(kGlobal, {c0g, c1g});
  // The lock takes every core of the card, not just the two the watchdog was created with, so the
  // release is checked on all of them.
  const std::vector<CoreId> everyCore = bench.card().cores();

  bench.lock(everyCore, kGlobal);
  EXPECT_EQ(watchdog->unlockCores(), StatusCode::OK);
  for (const CoreId& core : everyCore) EXPECT_FALSE(bench.card().isClaimed(core));

  // This second lock can be granted only because the first release freed all the cores.
  bench.lock(everyCore, kGlobal);
  // Fails the first unlock call, which is the one for cluster 0; c00 therefore stays claimed below
  // while the cores of cluster 1 are free.
  bench.cardDriver().failCall(emu::DriverCall::UnlockCore, 1);
  EXPECT_EQ(watchdog->unlockCores(), StatusCode::Driver_FailedToUnlockCore);
  EXPECT_TRUE(bench.card().isClaimed(c00));
  EXPECT_FALSE(bench.card().isClaimed(c1g));
  EXPECT_FALSE(bench.card().isClaimed(c13));
  EXPECT_EQ(watchdog->unlockCores(), StatusCode::Driver_FailedToUnlockCore);  // cluster 1 is free already
  // The repeated call frees cluster 0 even though it returns an error, so the status alone does
  // not tell which cores are still held.
  EXPECT_FALSE(bench.card().isClaimed(c00));
}

}  // namespace
