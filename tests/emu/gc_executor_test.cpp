// The card-side global-core executor, driven the way the host's global-core
// road drives it: scenarios linked by the project's builder placed in model
// memory, the ten cores claimed, the executor and the start block written
// into each global core, the global cores started and waited for. Results
// are read from card memory and the journal.

#include "emu/gc_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_ids.h"
#include "emu/gc_executor_image.h"
#include "emu/isa.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "global_core/gc_abi.h"
#include "global_core/scenario_linking.h"
#include "hwdep/hw_dep.h"

namespace {

using namespace devtest;
using namespace std::chrono_literals;
using emu::CoreFate;
using emu::EventKind;
using emu::Origin;
using emu::WaitResult;
using emu::gc::executorAbiText;
using emu::gc::executorImage;
using emu::gc::kStartBlockIndex;
using quenlark::StatusCode;
using zktest::WayIn;
namespace gcs = quenlark::gc_scenario;
namespace isa = emu::isa;
using Kind = gcs::HLOp::Kind;
using Section = quenlark::constant::platform::MemorySection;
using Blobs = std::vector<std::vector<uint8_t>>;

constexpr uint32_t kShift = 4;  // the default interface's address shift
constexpr uint64_t kTenSeconds = 10'000'000'000;

const quenlark::Platform& tarsa() {
  static const quenlark::Platform platform("tarsa-rb");
  return platform;
}

uint64_t addressOf(CoreId core, Section section) {
  return tarsa()
      .getClusterInfo(static_cast<quenlark::constant::platform::Cluster>(core.cluster))
      .getCoreInfo(static_cast<quenlark::constant::platform::Core>(core.core))
      .getAddress(section);
}

const gcs::GcAbi& abi() {
  static const gcs::GcAbi parsed = gcs::parseAbi(executorAbiText());
  return parsed;
}

Blobs link(const std::vector<std::vector<gcs::HLOp>>& lists) {
  Blobs blobs;
  for (const gcs::LinkedScenario& linked : gcs::buildScenarios({abi(), lists})) blobs.push_back(linked.blob);
  return blobs;
}

gcs::HLOp onCore(uint32_t core, std::vector<uint8_t> image) {
  gcs::HLOp op;
  op.kind = Kind::RunLocalOnCore;
  op.core = core;
  op.payload = std::move(image);
  return op;
}

gcs::HLOp imageRun(Kind kind, std::vector<uint8_t> image) {
  gcs::HLOp op;
  op.kind = kind;
  op.payload = std::move(image);
  return op;
}

gcs::HLOp sync() {
  gcs::HLOp op;
  op.kind = Kind::Sync;
  return op;
}

gcs::HLOp copyData(uint64_t src, uint64_t dst, uint32_t size) {
  gcs::HLOp op;
  op.kind = Kind::CopyData;
  op.src = src;
  op.dst = dst;
  op.size = size;
  return op;
}

// An INITSTART-like image: an RMEM write of the running core, then each of
// `bytes` bytes at `from` plus one, stored at `to`.
std::vector<uint8_t> addOneImage(uint64_t from, uint64_t to, uint32_t bytes, uint32_t rmemIndex, uint32_t value) {
  isa::ProgramBuilder program("tarsa-rb");
  program.rmem(rmemIndex, value).source(from).target(to).addOne(bytes).marker();
  return isa::bytesOf(program.close());
}

// The op layouts, one line per field, to compare two readings of a text.
std::string layoutsText(const gcs::GcAbi& abi) {
  std::string text;
  for (const auto& [name, layout] : abi.ops) {
    text += name + " " + std::to_string(layout.words) + "\n";
    for (const gcs::AbiField& f : layout.fields)
      text += " " + f.name + " " + std::to_string(f.bit) + " " + std::to_string(f.width) + " " +
              (f.has_value ? std::to_string(f.value) : "-") + "\n";
  }
  return text;
}

std::vector<uint8_t> bytesOfWords(const std::array<uint32_t, 3>& words) {
  std::vector<uint8_t> bytes;
  for (const uint32_t word : words)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
  return bytes;
}

// The host's side of the road, through the accelerator's Driver: the
// executor placed in model memory at launch, then per run the scenario
// images uploaded, the ten cores claimed in core mode Global8, the executor
// and the start block written into each global core, the global cores
// started and each one waited for, the claim released, the images freed.
class HostRoad {
 public:
  struct Options {
    std::vector<uint8_t> executor = executorImage();
    uint32_t startBlockIndex = kStartBlockIndex;
    // Changes the start block of global core i before it is written.
    std::function<void(size_t, std::array<uint32_t, 3>&)> editStartBlock{};
    uint64_t timeoutNs = kTenSeconds;
  };

  HostRoad(zktest::EmulatedAccelerator& acc, Options options) : acc_(acc), options_(std::move(options)) {
    EXPECT_EQ(driver().allocateModelMemory(options_.executor.size(), &executor_, 0), StatusCode::OK);
    EXPECT_TRUE(put(executor_, options_.executor));
  }
  explicit HostRoad(zktest::EmulatedAccelerator& acc) : HostRoad(acc, Options{}) {}
  ~HostRoad() { EXPECT_EQ(driver().freeModelMemory(executor_), StatusCode::OK); }

  uint64_t executorAddress() const { return executor_; }
  const std::vector<uint64_t>& scenarioAddresses() const { return scenarios_; }

  // One run; whether each global core finished in time, in order.
  std::vector<bool> run(const Blobs& blobs, const std::vector<CoreId>& gcs) {
    scenarios_.clear();
    for (const auto& blob : blobs) {
      uint64_t address = 0;
      EXPECT_EQ(driver().allocateModelMemory(blob.size(), &address, 0), StatusCode::OK);
      EXPECT_TRUE(put(address, blob));
      scenarios_.push_back(address);
    }
    CoreId locked = kErrorCore;
    uint64_t previous = 0, id = 0;
    const std::vector<CoreId> ten = {c00, c01, c02, c03, c0g, c10, c11, c12, c13, c1g};
    EXPECT_EQ(driver().lockCore(ten, &locked, 4, &previous, &id), StatusCode::OK);
    for (size_t i = 0; i < gcs.size(); ++i) {
      EXPECT_TRUE(put(addressOf(gcs[i], Section::IMEM), options_.executor));
      std::array<uint32_t, 3> block = {static_cast<uint32_t>(scenarios_.at(i) >> kShift),
                                       static_cast<uint32_t>(executor_ >> kShift), 0};
      if (options_.editStartBlock) options_.editStartBlock(i, block);
      EXPECT_TRUE(put(addressOf(gcs[i], Section::RMEM) + 4 * uint64_t{options_.startBlockIndex}, bytesOfWords(block)));
    }
    EXPECT_EQ(driver().postInferCQ(gcs, 0), StatusCode::OK);
    std::vector<bool> finished;
    for (const CoreId& gc : gcs)
      finished.push_back(driver().waitCore(gc, options_.timeoutNs, zktest::statusRegisterOf(acc_.card(), gc)));
    EXPECT_EQ(driver().unlockCore(locked, 4), StatusCode::OK);
    for (const uint64_t address : scenarios_) EXPECT_EQ(driver().freeModelMemory(address), StatusCode::OK);
    return finished;
  }

  bool put(uint64_t address, const std::vector<uint8_t>& bytes) {
    zktest::HostBuffer buffer(driver(), bytes.size());
    buffer.fill(bytes);
    return driver().writeMemoryBuffer(address, 0, bytes.size(), buffer.data()) == bytes.size();
  }

 private:
  quenlark::Driver& driver() { return acc_.driver(); }

  zktest::EmulatedAccelerator& acc_;
  Options options_;
  uint64_t executor_ = 0;
  std::vector<uint64_t> scenarios_;
};

// A tarsa card with the executor on its global cores, the interpreter on
// its local cores and a block of model memory for the data.
struct ExecutorCard {
  explicit ExecutorCard(WayIn way = WayIn::CardDriver, bool interrupts = true)
      : acc("tarsa-rb", options(interrupts), way), executor(acc.card()) {
    for (const CoreId core : {c00, c01, c02, c03, c10, c11, c12, c13})
      card().attachProgram(core, emu::programs::interpreter());
    EXPECT_EQ(acc.driver().allocateModelMemory(0x10000, &data, 0), StatusCode::OK);
  }
  ~ExecutorCard() { EXPECT_EQ(acc.driver().freeModelMemory(data), StatusCode::OK); }

  static emu::CardDriverOptions options(bool interrupts) {
    emu::CardDriverOptions options;
    options.interrupts = interrupts;
    return options;
  }
  emu::CardModel& card() { return acc.card(); }
  std::vector<uint8_t> bytes(uint64_t address, size_t size) {
    std::vector<uint8_t> v(size);
    EXPECT_TRUE(card().read(address, v.data(), size));
    return v;
  }
  uint32_t word(uint64_t address) {
    uint32_t value = 0;
    EXPECT_TRUE(card().read(address, &value, 4));
    return value;
  }
  void fill(uint64_t address, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(card().write(address, bytes.data(), bytes.size()));
  }
  // The ops of the global core's scenarios as its executor took them up.
  std::vector<std::string> opsOf(CoreId gc) {
    std::vector<std::string> names;
    for (const auto& event : card().journal().select({.kind = EventKind::ScenarioOp, .core = gc}))
      names.push_back(event.detail.substr(0, event.detail.find(' ')));
    return names;
  }
  std::vector<std::string> faultReasons() {
    std::vector<std::string> reasons;
    for (const emu::AccessFault& fault : acc.takeFaults()) reasons.push_back(fault.reason);
    return reasons;
  }
  // Where the global core's executor took up the first op of the name.
  uint64_t opSeq(CoreId gc, const std::string& name) {
    for (const auto& event : card().journal().select({.kind = EventKind::ScenarioOp, .core = gc}))
      if (event.detail.substr(0, event.detail.find(' ')) == name) return event.seq;
    ADD_FAILURE() << "no " << name;
    return 0;
  }
  uint64_t seqOf(const emu::EventFilter& filter) {
    const auto event = card().journal().first(filter);
    EXPECT_TRUE(event.has_value());
    return event ? event->seq : 0;
  }

  zktest::EmulatedAccelerator acc;
  emu::gc::Executor executor;
  uint64_t data = 0;
};

std::vector<uint8_t> plusOne(std::vector<uint8_t> bytes, int times = 1) {
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(b + times);
  return bytes;
}

struct Way {
  WayIn way;
  bool interrupts;
};

class GcExecutorWaysTest : public testing::TestWithParam<Way> {};

// Two operations on one executor: a Single-mode one on a local core, closed
// by its sync, and a Global4-mode one on the global core itself; the second
// reads what the first wrote.
TEST_P(GcExecutorWaysTest, TwoOperationsRunInOrderOnTheRightCores) {
  ExecutorCard c(GetParam().way, GetParam().interrupts);
  const uint64_t in = c.data, mid = c.data + 0x1000, out = c.data + 0x2000;
  const auto input = zktest::pattern(64, 9);
  c.fill(in, input);
  c.card().setLatency(c00, 20ms);  // the global image must wait for it
  const auto first = addOneImage(in, mid, 64, 3, 0x1111);
  const auto second = addOneImage(mid, out, 64, 5, 0x2222);
  const Blobs blobs = link({{onCore(0, first), sync(), imageRun(Kind::RunGlobal, second)}});
  c.card().journal().clear();
  {
    HostRoad host(c.acc);
    EXPECT_EQ(host.run(blobs, {c0g}), std::vector<bool>{true});
    // The executor is back in the global core's IMEM after the global image ran there.
    const auto image = executorImage();
    EXPECT_EQ(c.bytes(addressOf(c0g, Section::IMEM), image.size()), image);

    const auto& journal = c.card().journal();
    // What the host wrote, the executor read: the start block, then the scenario.
    const uint64_t startBlock = addressOf(c0g, Section::RMEM) + 4 * kStartBlockIndex;
    const auto blockRead = journal.first({.kind = EventKind::Read, .origin = Origin::Executor, .address = startBlock});
    ASSERT_TRUE(blockRead.has_value());
    EXPECT_EQ(blockRead->size, 12u);
    // The device class writes small blocks of on-chip memory through its
    // mapping of it, which leaves no event.
    if (GetParam().way == WayIn::CardDriver) {
      const auto blockWrite = journal.last({.kind = EventKind::Write, .origin = Origin::Host, .address = startBlock});
      ASSERT_TRUE(blockWrite.has_value());
      EXPECT_LT(blockWrite->seq, blockRead->seq);
    }
    EXPECT_EQ(c.bytes(startBlock, 12), bytesOfWords({static_cast<uint32_t>(host.scenarioAddresses()[0] >> kShift),
                                                      static_cast<uint32_t>(host.executorAddress() >> kShift), 0}));
    const auto scenarioRead =
        journal.first({.kind = EventKind::Read, .origin = Origin::Executor, .address = host.scenarioAddresses()[0]});
    ASSERT_TRUE(scenarioRead.has_value());
    EXPECT_EQ(scenarioRead->size, blobs[0].size());
    const auto reload = journal.first({.kind = EventKind::Read, .origin = Origin::Executor,
                                       .address = host.executorAddress()});
    ASSERT_TRUE(reload.has_value());
    EXPECT_EQ(reload->size, image.size());
  }
  EXPECT_EQ(c.bytes(out, 64), plusOne(input, 2));
  EXPECT_EQ(c.opsOf(c0g), (std::vector<std::string>{"SET_IMEM_DMA_SIZE", "RUN_LOCAL_ON_CORE", "WAIT_LOCAL",
                                                    "RUN_GLOBAL", "HALT"}));
  // Each image ran where its RMEM write landed: the local core's, then the global core's.
  EXPECT_EQ(c.word(addressOf(c00, Section::RMEM) + 4 * 3), 0x1111u);
  EXPECT_EQ(c.word(addressOf(c0g, Section::RMEM) + 4 * 5), 0x2222u);
  EXPECT_EQ(c.word(addressOf(c01, Section::RMEM) + 4 * 3), 0u);
  // The local core's image went to its IMEM before its start, and the
  // global image waited for the local core's end.
  const auto& journal = c.card().journal();
  const uint64_t loaded = c.seqOf({.kind = EventKind::Write, .origin = Origin::Executor,
                                   .address = addressOf(c00, Section::IMEM)});
  const uint64_t started = c.seqOf({.kind = EventKind::Start, .core = c00});
  const uint64_t completed = c.seqOf({.kind = EventKind::Complete, .core = c00});
  EXPECT_LT(c.opSeq(c0g, "RUN_LOCAL_ON_CORE"), loaded);
  EXPECT_LT(loaded, started);
  EXPECT_EQ(c.bytes(addressOf(c00, Section::IMEM), first.size()), first);
  EXPECT_LT(completed, c.opSeq(c0g, "RUN_GLOBAL"));
  EXPECT_EQ(journal.count({.kind = EventKind::Start, .core = c0g}), 1u) << "the global image ran inside the executor's run";
  EXPECT_EQ(c.executor.finishedRuns(c0g), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, GcExecutorWaysTest,
                         testing::Values(Way{WayIn::CardDriver, true}, Way{WayIn::CardDriver, false},
                                         Way{WayIn::DeviceFiles, true}),
                         [](const testing::TestParamInfo<Way>& way) {
                           return std::string(way.param.way == WayIn::CardDriver ? "CardDriver" : "DeviceFiles") +
                                  (way.param.interrupts ? "Interrupts" : "Polling");
                         });

// Both clusters' executors: each runs a local image, meets the other at the
// sync, then a cluster image reads what the other cluster's local core
// wrote, which only the handshake makes safe.
struct DualRun {
  explicit DualRun(ExecutorCard& card) : c(card) {
    c.fill(in0, input0);
    c.fill(in1, input1);
    blobs = link({{onCore(0, addOneImage(in0, out0, 64, 1, 0xA0)), sync(),
                   imageRun(Kind::ClusterRun, addOneImage(out1, final0, 64, 2, 0xC0))},
                  {onCore(1, addOneImage(in1, out1, 64, 1, 0xA1)), sync(),
                   imageRun(Kind::ClusterRun, addOneImage(out0, final1, 64, 2, 0xC1))}});
  }
  void expectCluster0Done() { EXPECT_EQ(c.bytes(final1, 64), plusOne(input0, 2)); }
  void expectCluster1Done() { EXPECT_EQ(c.bytes(final0, 64), plusOne(input1, 2)); }

  ExecutorCard& c;
  const uint64_t in0 = c.data, in1 = c.data + 0x100, out0 = c.data + 0x200, out1 = c.data + 0x300;
  const uint64_t final0 = c.data + 0x400, final1 = c.data + 0x500;
  const std::vector<uint8_t> input0 = zktest::pattern(64, 1), input1 = zktest::pattern(64, 2);
  Blobs blobs;
};

TEST(GcExecutorTest, BothExecutorsMeetAtTheirHandshakes) {
  ExecutorCard c;
  DualRun dual(c);
  c.card().setLatency(c00, 30ms);
  HostRoad host(c.acc);
  EXPECT_EQ(host.run(dual.blobs, {c0g, c1g}), (std::vector<bool>{true, true}));
  dual.expectCluster0Done();
  dual.expectCluster1Done();
  const std::vector<std::string> expected = {"SET_IMEM_DMA_SIZE", "RUN_LOCAL_ON_CORE", "SYNC_CLUSTER", "RUN_CLUSTER",
                                             "SYNC_CLUSTER", "HALT"};
  EXPECT_EQ(c.opsOf(c0g), expected);
  EXPECT_EQ(c.opsOf(c1g), expected);
  // Cluster 1's executor went on only after cluster 0's slow local core.
  EXPECT_LT(c.seqOf({.kind = EventKind::Complete, .core = c00}), c.opSeq(c1g, "RUN_CLUSTER"));
  EXPECT_EQ(c.word(addressOf(c11, Section::RMEM) + 4), 0xA1u) << "cluster 1's image ran on its local core 1";
  EXPECT_EQ(c.word(addressOf(c1g, Section::RMEM) + 8), 0xC1u);
}

// The host waits for each global core in turn: a global core that never
// reports its end times out, the other is waited for all the same and its
// work is complete; the next run on the same card goes through.
TEST(GcExecutorTest, AHungExecutorTimesOutWhileTheOtherCompletes) {
  ExecutorCard c;
  c.card().setWaitCap(300ms);
  DualRun dual(c);
  c.executor.setEndFate(c0g, 1, CoreFate::Hang);
  HostRoad host(c.acc);
  EXPECT_EQ(host.run(dual.blobs, {c0g, c1g}), (std::vector<bool>{false, true}));
  dual.expectCluster0Done();
  dual.expectCluster1Done();
  const auto waits = c.card().journal().select({.kind = EventKind::Wait});
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].core, c0g);
  EXPECT_EQ(waits[0].value, kTenSeconds) << "the timeout the host asked for";
  EXPECT_EQ(waits[0].size, static_cast<uint64_t>(WaitResult::TimedOut));
  EXPECT_EQ(waits[1].core, c1g);
  EXPECT_EQ(waits[1].size, static_cast<uint64_t>(WaitResult::Done));
  EXPECT_EQ(c.executor.finishedRuns(c0g), 0u);
  EXPECT_EQ(c.executor.finishedRuns(c1g), 1u);

  // Started again, the hung global core serves the next run.
  c.card().setWaitCap(std::nullopt);
  EXPECT_EQ(host.run(dual.blobs, {c0g, c1g}), (std::vector<bool>{true, true}));
  EXPECT_EQ(c.executor.finishedRuns(c0g), 1u);
}

// A global core that never runs its executor at all (the card's own fate
// for it): another executor that needs no handshake with it completes; one
// that does waits at its handshake, as on the card, and times out too.
TEST(GcExecutorTest, AGlobalCoreThatNeverRunsHoldsUpOnlyItsPartner) {
  ExecutorCard c;
  c.card().setWaitCap(300ms);
  DualRun dual(c);
  HostRoad host(c.acc);
  // Two single scenarios, each for one executor alone.
  const auto alone = [&](uint64_t from, uint64_t to) {
    return link({{onCore(2, addOneImage(from, to, 64, 0, 1)), sync()}})[0];
  };
  c.card().setRunFate(c0g, 1, CoreFate::Hang);
  EXPECT_EQ(host.run({alone(dual.in0, dual.out0), alone(dual.in1, dual.out1)}, {c0g, c1g}),
            (std::vector<bool>{false, true}));
  EXPECT_EQ(c.bytes(dual.out1, 64), plusOne(dual.input1));
  EXPECT_EQ(c.opsOf(c0g), std::vector<std::string>{});

  c.card().setRunFate(c0g, 1, CoreFate::Hang);
  EXPECT_EQ(host.run(dual.blobs, {c0g, c1g}), (std::vector<bool>{false, false}));
  const auto ops = c.opsOf(c1g);
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops.back(), "SYNC_CLUSTER") << "cluster 1's executor waits at its first handshake";
  EXPECT_EQ(c.bytes(dual.final0, 64), std::vector<uint8_t>(64, 0));

  // The next claim pairs the executors afresh.
  c.card().setWaitCap(std::nullopt);
  EXPECT_EQ(host.run(dual.blobs, {c0g, c1g}), (std::vector<bool>{true, true}));
  dual.expectCluster0Done();
  dual.expectCluster1Done();
}

// Executors that meet at different kinds of handshake wait for good, as
// on the card, and say so.
TEST(GcExecutorTest, MismatchedHandshakesLeaveBothWaiting) {
  ExecutorCard c;
  c.card().setWaitCap(200ms);
  const auto image = addOneImage(c.data, c.data + 0x100, 16, 0, 1);
  // Linked one by one, so the builder's own check of the pair does not refuse them.
  Blobs blobs;
  for (const auto& list : {std::vector<gcs::HLOp>{sync(), imageRun(Kind::ClusterRun, image)},
                           std::vector<gcs::HLOp>{imageRun(Kind::ClusterRun, image), sync()}}) {
    const auto layout = gcs::StartInfoLayout{};
    blobs.push_back(gcs::LinkScenario(abi(), list, true, layout, false).blob);
  }
  HostRoad host(c.acc);
  EXPECT_EQ(host.run(blobs, {c0g, c1g}), (std::vector<bool>{false, false}));
  // Each says where it waits and where the other does.
  const auto reasons = c.faultReasons();
  const auto said = [&](const std::string& text) {
    return std::any_of(reasons.begin(), reasons.end(),
                       [&](const std::string& reason) { return reason.find(text) != std::string::npos; });
  };
  EXPECT_EQ(reasons.size(), 2u);
  EXPECT_TRUE(said("gc executor 1fffe: at SYNC_CLUSTER the other cluster's executor waits at the start of a RUN_CLUSTER"))
      << testing::PrintToString(reasons);
  EXPECT_TRUE(said("gc executor 2fffe: at the start of a RUN_CLUSTER the other cluster's executor waits at SYNC_CLUSTER"))
      << testing::PrintToString(reasons);
}

// What makes a run fail: the global core's status shows the error at once,
// with a fault of the card saying why, and the card serves the next run.
TEST(GcExecutorTest, FailuresEndTheRunWithAnErrorAndAReason) {
  struct Case {
    std::string name;
    std::function<void(ExecutorCard&)> arrange;  // faults of the card or the executor
    std::function<Blobs(ExecutorCard&)> blobs;   // empty: the good scenario
    HostRoad::Options host;
    std::string reason;  // in the executor's fault; empty: no fault
  };
  const auto good = [](ExecutorCard& c) {
    return link({{onCore(0, addOneImage(c.data, c.data + 0x100, 64, 0, 1)), sync()}});
  };
  const auto brokenText = [] {
    HostRoad::Options options;
    options.executor = executorImage("{\"ops\": [");
    return options;
  };
  const auto startBlock = [](std::function<void(std::array<uint32_t, 3>&)> edit) {
    HostRoad::Options options;
    options.editStartBlock = [edit](size_t, std::array<uint32_t, 3>& block) { edit(block); };
    return options;
  };
  const std::vector<Case> cases = {
      {"a local run fails", [](ExecutorCard& c) { c.card().setRunFate(c00, 1, CoreFate::Fail); }, {}, {},
       "the run of local core 0 failed"},
      {"the executor ends failed", [](ExecutorCard& c) { c.executor.setEndFate(c0g, 1, CoreFate::Fail); }, {}, {},
       ""},
      {"the global core fails", [](ExecutorCard& c) { c.card().setRunFate(c0g, 1, CoreFate::Fail); }, {}, {}, ""},
      {"an interface text that is not one", {}, {}, brokenText(), "interface: the interface text is not one JSON"},
      {"a scenario address in no block", {}, {}, startBlock([](auto& block) { block[0] = 1; }),
       "the scenario at 0x10 lies in no block"},
      {"a start block with a third word", {}, {}, startBlock([](auto& block) { block[2] = 7; }),
       "start block word 2 is 0x7, not 0"},
      {"an unknown command word",
       {},
       [&](ExecutorCard& c) {
         Blobs blobs = good(c);
         blobs[0][3] = 0x00;  // the first op's opcode
         return blobs;
       },
       {},
       "scenario: 0 ops match at word 0"},
      {"a slot past the image",
       {},
       [&](ExecutorCard& c) {
         Blobs blobs = good(c);
         blobs[0].resize(64);  // the command area alone
         return blobs;
       },
       {},
       "scenario: RUN_LOCAL_ON_CORE: slot of 128 bytes at 64"},
      {"a local core the cluster lacks",
       {},
       [](ExecutorCard& c) { return link({{onCore(7, addOneImage(c.data, c.data, 1, 0, 1))}}); },
       {},
       "no local core 7"},
      {"a copy outside the card's memory",
       {},
       [](ExecutorCard&) { return link({{copyData(0x10, 0x20, 0x40)}}); },
       {},
       "a copy from 0x10 to 0x20 outside the card's memory"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ExecutorCard c;
    c.card().setWaitCap(2s);
    if (test.arrange) test.arrange(c);
    const Blobs blobs = test.blobs ? test.blobs(c) : good(c);
    {
      HostRoad host(c.acc, test.host);
      EXPECT_EQ(host.run(blobs, {c0g}), std::vector<bool>{false});
    }
    const auto wait = c.card().journal().last({.kind = EventKind::Wait, .core = c0g});
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->size, static_cast<uint64_t>(WaitResult::Failed));
    const auto reasons = c.faultReasons();
    if (test.reason.empty()) {
      EXPECT_EQ(reasons, std::vector<std::string>{});
    } else {
      bool found = false;
      for (const auto& reason : reasons) found = found || reason.find(test.reason) != std::string::npos;
      EXPECT_TRUE(found) << testing::PrintToString(reasons);
    }
    // The same card serves the next run.
    c.card().setWaitCap(std::nullopt);
    HostRoad host(c.acc);
    EXPECT_EQ(host.run(good(c), {c0g}), std::vector<bool>{true});
    EXPECT_EQ(c.bytes(c.data + 0x100, 64), plusOne(c.bytes(c.data, 64)));
  }
}

// A run started again while its executor waits on a hung local core: the
// old run gives up, the new one runs.
TEST(GcExecutorTest, ARunStartedAgainGivesUpTheOldOne) {
  ExecutorCard c;
  c.card().setWaitCap(100ms);
  const auto input = zktest::pattern(32, 4);
  c.fill(c.data, input);
  const Blobs blobs = link({{onCore(3, addOneImage(c.data, c.data + 0x100, 32, 0, 1)), sync()}});
  c.card().setRunFate(c03, 1, CoreFate::Hang);
  HostRoad host(c.acc);
  EXPECT_EQ(host.run(blobs, {c0g}), std::vector<bool>{false});
  // The cap ends the hung run's wait; the run that must complete waits as
  // long as it asks, however busy the machine.
  c.card().setWaitCap(std::nullopt);
  EXPECT_EQ(host.run(blobs, {c0g}), std::vector<bool>{true});
  EXPECT_EQ(c.bytes(c.data + 0x100, 32), plusOne(input));
  EXPECT_EQ(c.executor.finishedRuns(c0g), 1u);
  EXPECT_EQ(c.opsOf(c0g), (std::vector<std::string>{"SET_IMEM_DMA_SIZE", "RUN_LOCAL_ON_CORE", "WAIT_LOCAL",
                                                    "SET_IMEM_DMA_SIZE", "RUN_LOCAL_ON_CORE", "WAIT_LOCAL",
                                                    "HALT"}));
}

// The ops the host does not produce today, on the card all the same: a
// copy, and local runs from the start-info block of a batch.
TEST(GcExecutorTest, CopiesAndStartInfoRunsMoveWhatTheySay) {
  ExecutorCard c;
  const auto input = zktest::pattern(128, 5);
  c.fill(c.data, input);
  // Each local core's image reads its RMEM word 0 (the batch's payload) as
  // the length of its move.
  const auto image = [&](uint64_t to) {
    isa::ProgramBuilder program("tarsa-rb");
    program.lengthFromRmem(0).source(c.data + 0x100).target(to).addOne(0).marker();
    return isa::bytesOf(program.close());
  };
  const uint64_t images = c.data + 0x800;
  c.fill(images, image(c.data + 0x200));
  c.fill(images + 0x100, image(c.data + 0x300));
  gcs::HLOp local;
  local.kind = Kind::RunLocal;
  local.payload = {32, 0, 0, 0};  // RMEM word 0: 32 bytes
  local.imem_dma_size = 128;
  local.core_imem_addr = {images, 0, images + 0x100, 0};
  HostRoad host(c.acc);
  EXPECT_EQ(host.run(link({{copyData(c.data, c.data + 0x100, 128), local, sync()}}), {c0g}), std::vector<bool>{true});
  EXPECT_EQ(c.bytes(c.data + 0x100, 128), input);
  const std::vector<uint8_t> expected = plusOne(std::vector<uint8_t>(input.begin(), input.begin() + 32));
  EXPECT_EQ(c.bytes(c.data + 0x200, 32), expected) << "local core 0";
  EXPECT_EQ(c.bytes(c.data + 0x300, 32), expected) << "local core 2";
  // The start-info block follows the payload in the local core's RMEM.
  EXPECT_EQ(c.word(addressOf(c02, Section::RMEM) + 4), 128u);
  EXPECT_EQ(c.word(addressOf(c02, Section::RMEM) + 4 * 2), static_cast<uint32_t>(images >> kShift));
  EXPECT_EQ(c.word(addressOf(c02, Section::RMEM) + 4 * 4), static_cast<uint32_t>((images + 0x100) >> kShift));
  EXPECT_EQ(c.card().journal().count({.kind = EventKind::Start, .core = c01}), 0u);
  EXPECT_EQ(c.opsOf(c0g), (std::vector<std::string>{"COPY_DATA", "RUN_LOCAL", "WAIT_LOCAL", "HALT"}));
}

// The executor reads its scenarios by the interface its image carries, so
// the builder can be checked against other layouts.
TEST(GcExecutorTest, AnotherInterfaceInTheImageIsTheOneUsed) {
  ExecutorCard c;
  nlohmann::json document = nlohmann::json::parse(executorAbiText());
  document["rmem"]["scenario_chunk"] = 3;
  document["rmem"]["scenario_dram_info"] = 40;
  for (auto& op : document["ops"])
    for (auto& field : op["fields"])
      if (field["name"] == "opcode") field["value"] = field["value"].get<uint32_t>() ^ 0x3F;
  const std::string text = document.dump();
  const gcs::GcAbi other = gcs::parseAbi(text);
  const auto input = zktest::pattern(64, 6);
  c.fill(c.data, input);
  const std::vector<gcs::HLOp> list = {onCore(1, addOneImage(c.data, c.data + 0x100, 64, 0, 1)), sync(),
                                       onCore(2, addOneImage(c.data + 0x100, c.data + 0x200, 64, 0, 1)), sync()};
  HostRoad::Options options;
  options.executor = executorImage(text);
  options.startBlockIndex = 40;
  HostRoad host(c.acc, options);
  EXPECT_EQ(host.run({gcs::buildScenarios({other, {list}})[0].blob}, {c0g}), std::vector<bool>{true});
  EXPECT_EQ(c.bytes(c.data + 0x200, 64), plusOne(input, 2));
}

// The interface a model file carries for the emulated executor reads back
// as the host reads it, and its image opens with the executor's word.
TEST(GcExecutorTest, TheExecutorsInterfaceAndImage) {
  const auto document = nlohmann::json::from_msgpack(emu::gc::executorAbiMessagePack());
  EXPECT_EQ(document.dump(), executorAbiText());
  EXPECT_EQ(document["rmem"]["scenario_dram_info"], kStartBlockIndex);
  EXPECT_EQ(document["rmem"]["imem_dram_info"], emu::gc::kImemDramInfo);
  EXPECT_EQ(document["rmem"]["mode"], emu::gc::kMode);
  EXPECT_EQ(abi().ops.size(), 11u);
  EXPECT_EQ(abi().addr_shift, kShift);

  const auto image = executorImage("abc");
  ASSERT_EQ(image.size(), 16u);
  uint64_t head = 0;
  for (size_t b = 0; b < 8; ++b) head |= uint64_t{image[b]} << (8 * b);
  EXPECT_EQ(head, isa::word(isa::kExecutor, 3));
  EXPECT_EQ(std::string(image.begin() + 8, image.begin() + 11), "abc");
  EXPECT_EQ(emu::gc::executorImageSize(3), 16u);
  EXPECT_EQ(emu::gc::executorImageSize(8), 16u);
  EXPECT_EQ(emu::gc::executorImageSize(9), 24u);

  std::string why;
  const auto read = emu::gc::readExecutorInterface(executorAbiText(), why);
  ASSERT_TRUE(read.has_value()) << why;
  EXPECT_EQ(read->startBlockIndex, kStartBlockIndex);
  EXPECT_EQ(layoutsText(read->abi), layoutsText(abi()));
  EXPECT_EQ(read->abi.lc_start_info_offsets, abi().lc_start_info_offsets);
  EXPECT_EQ(read->abi.total_words, abi().total_words);

  struct Refusal {
    std::string text;
    std::string why;
  };
  const std::vector<Refusal> refusals = {
      {"[]", "the interface text is not one JSON object"},
      {std::string(40, '[') + std::string(40, ']'), "the interface text is not one JSON object"},
      {"{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}",
       "the interface text is nested deeper than a description"},
      {"{}", "no member abi_version"},
      {R"({"abi_version":"v","ops":[],"rmem":{"scenario_chunk":0,"scenario_dram_info":1},"draminfo":{"addr_shift":4}})",
       "a chunk of 0 words"},
      {R"({"abi_version":"v","ops":[],"rmem":{"scenario_chunk":1,"scenario_dram_info":-1},"draminfo":{"addr_shift":4}})",
       "scenario_dram_info is not a 32-bit unsigned number"},
      {R"({"abi_version":"v","ops":[],"rmem":{"scenario_chunk":1,"scenario_dram_info":1},"draminfo":{"addr_shift":32}})",
       "an address shift of 32"},
      {R"({"abi_version":"v","ops":[{"name":"HALT","words":1,"fields":[{"name":"x","bit":1}]}],"rmem":{},"draminfo":{}})",
       "no HALT field member width"},
  };
  for (const Refusal& refusal : refusals) {
    why.clear();
    EXPECT_FALSE(emu::gc::readExecutorInterface(refusal.text, why).has_value()) << refusal.text;
    EXPECT_EQ(why, refusal.why) << refusal.text;
  }
}

}  // namespace
