#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "qcommon/fs_utils.h"
#include "scoped_env.h"
#include "watchdog_bench.h"

namespace {

using namespace wdtest;
using emu::EventKind;
using spdlog::level::err;
using RT = kpx::RmemType;

// A program that adds the run's number to `length` bytes from `in` to
// `out`, both moved by the RMEM word when one is given, so that each part
// leaves its own mark.
emu::Program addRunIndex(uint64_t in, uint64_t out, uint64_t length, std::optional<uint32_t> offsetWord = {}) {
  return [=](emu::ProgramContext& context) {
    uint32_t offset = 0;
    if (offsetWord && !context.read(context.section("RMEM")->address + 4 * *offsetWord, &offset, 4)) return false;
    std::vector<uint8_t> bytes(length);
    if (!context.read(in + offset, bytes.data(), length)) return false;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(b + context.runIndex());
    return context.write(out + offset, bytes.data(), length);
  };
}

size_t hostBuffersTaken(emu::Journal& journal, uint64_t after) {
  emu::EventFilter filter;
  filter.kind = EventKind::HostBuffer;
  filter.after = after;
  size_t taken = 0;
  for (const emu::Event& event : journal.select(filter)) taken += event.value == 1;
  return taken;
}

TEST(WatchdogParts, ABackwardScenarioWalksTheSlicesFromTheEnd) {
  constexpr uint32_t kSlice = 16;
  // Tarsa moves only the first slice in place: its transfers start at the
  // head of a host buffer of the driver's. Bellmir moves every slice in place.
  for (const auto& [device, staged] : {std::pair{"tarsa-rb", size_t{4}}, std::pair{"bellmir-rb", size_t{0}}}) {
    SCOPED_TRACE(device);
    WatchdogBench bench(device);
    const uint64_t base = bench.allocate(0x100000);
    kpx::Bundle bundle = zktest::makeBundle({coreOf(c00)});
    bundle.setInferenceScenario(kpx::InferenceScenario::BackwardLSTM);
    bundle.setInputs({input(kSlice, {at(c00, base)})});
    bundle.setOutputs({output(kSlice, {at(c00, base + kOutputOffset)}, kpx::IOType::TotalHidden)});
    bench.load({bundle}, {kSingle}, {c00});
    bench.card().attachProgram(c00, addRunIndex(base, base + kOutputOffset, kSlice));
    const auto watchdog = bench.watchdog(kSingle, {c00});

    const std::vector<uint8_t> in = zktest::pattern(3 * kSlice, 40);
    Task task = bench.task(0, {{in}}, {{3 * kSlice}});
    task.partCount = 3;
    const uint64_t before = bench.journal().events().back().seq;
    ASSERT_TRUE(bench.run(*watchdog, task));
    // Part p ran slice 2 - p as run p + 1.
    std::vector<uint8_t> want;
    for (uint8_t s = 0; s < 3; ++s) {
      const std::vector<uint8_t> slice(in.begin() + s * kSlice, in.begin() + (s + 1) * kSlice);
      const std::vector<uint8_t> marked = plus(slice, static_cast<uint8_t>(3 - s));
      want.insert(want.end(), marked.begin(), marked.end());
    }
    EXPECT_EQ(bench.bytesOf(task.outputBuffers[0][0]), want);
    EXPECT_EQ(task.outputBuffers[0][0].status->state, BufferStatus::kDone);
    EXPECT_EQ(hostBuffersTaken(bench.journal(), before), staged);
  }
}

TEST(WatchdogParts, AStateIsWrittenBackIntoTheSlotItWasReadFrom) {
  WatchdogBench bench;
  const uint64_t base = bench.allocate(0x100000);
  constexpr uint32_t kOffsetWord = 1;
  kpx::Bundle bundle = bundleAt(c00, base, {rmemId(RT::DramActivationOffset, kOffsetWord)});
  bundle.setInferenceScenario(kpx::InferenceScenario::LSTM);
  bundle.getInputs()[0].ioType = kpx::IOType::Cell;
  bundle.getOutputs()[0].ioType = kpx::IOType::Cell;
  // A step input beside the state, split by part.
  constexpr uint64_t kStepInput = 0x800;
  bundle.getInputs().push_back(input(16, {at(c00, base + kStepInput)}));
  bench.load({bundle}, {kSingle}, {c00});
  bench.card().attachProgram(c00, addRunIndex(base, base + kOutputOffset, kPortSize, kOffsetWord));
  const auto watchdog = bench.watchdog(kSingle, {c00});

  // The scheduler pre-uploaded the state into slot 1.
  const uint64_t offset = bench.activationOffset(0, 1, true);
  const std::vector<uint8_t> state = zktest::pattern(kPortSize, 60);
  Task task = bench.task(0, {{state}, {zktest::pattern(3 * 16, 61)}}, {{kPortSize}});
  task.partCount = 3;
  task.inputsPreUploaded = true;
  ASSERT_EQ(bench.driver().writeMemoryBuffer(base + offset, 0, kPortSize, task.inputBuffers[0][0].buffer.data),
            kPortSize);
  ASSERT_TRUE(bench.run(*watchdog, task, 1));
  // Runs 1, 2 and 3 each added their number to the state before them.
  EXPECT_EQ(bench.bytesOf(task.outputBuffers[0][0]), plus(state, 6));
  // The pre-upload and two write-backs of the state, all in the slot;
  // slot 0 is not touched.
  EXPECT_EQ(eventsAt(bench.journal(), EventKind::Write, base + offset).size(), 3u);
  EXPECT_TRUE(eventsAt(bench.journal(), EventKind::Write, base).empty());
  // The step input of parts 1 and 2 goes into the slot too.
  EXPECT_EQ(eventsAt(bench.journal(), EventKind::Write, base + kStepInput + offset).size(), 2u);
  EXPECT_TRUE(eventsAt(bench.journal(), EventKind::Write, base + kStepInput).empty());
}

TEST(WatchdogParts, TasksSharingADmaSyncManagerWriteTheirInputsAndReadTheirOutputsOnce) {
  WatchdogBench bench;
  const uint64_t base = bench.loadAddOneModel();
  const auto watchdog = bench.watchdog(kSingle, {c00});

  // One group of three Tasks, one per RMEM value set, on shared buffers.
  Task group = bench.task(0, {{zktest::pattern(kPortSize, 80)}}, {{kPortSize}});
  auto sync = std::make_shared<DmaSyncManager>();
  {
    const quenlark::LockGuard held(sync->mutex);
    sync->expectedParts = 3;
  }
  std::vector<Task> tasks(3);
  std::vector<std::future<bool>> done;
  for (Task& task : tasks) {
    task.inputBuffers = group.inputBuffers;
    task.outputBuffers = group.outputBuffers;
    task.dmaSync = sync;
    done.push_back(task.completion.get_future());
  }
  std::vector<std::thread> workers;
  std::vector<StatusCode> results(3, StatusCode::InternalError);
  for (size_t i = 0; i < 3; ++i) {
    workers.emplace_back([&, i] {
      const Lock held = bench.lock({c00});
      results[i] = watchdog->runTask(tasks[i], 0, held.previous, held.id);
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i], StatusCode::OK);
    EXPECT_TRUE(done[i].get());
  }
  EXPECT_EQ(eventsAt(bench.journal(), EventKind::Write, base).size(), 1u);
  EXPECT_EQ(eventsAt(bench.journal(), EventKind::Read, base + kOutputOffset).size(), 1u);
  {
    const quenlark::LockGuard held(sync->mutex);
    EXPECT_EQ(sync->completedParts, 3);
    EXPECT_TRUE(sync->outputsRetrieved);
  }
  EXPECT_EQ(group.outputBuffers[0][0].status->state, BufferStatus::kDone);
  EXPECT_EQ(bench.bytesOf(group.outputBuffers[0][0]), plus(zktest::pattern(kPortSize, 80), 1));
}

TEST(WatchdogDump, EachPartWritesTheModelsRangeAndOversizedRangesAreRefused) {
  const std::string directory = qcommon::createTempDirectory("zk_watchdog_dump_", 8);
  ASSERT_FALSE(directory.empty());
  {
    zktest::ScopedEnv env("ZKRUNTIME_DEV_DUMP_DDR_BIN", "0;" + directory);
    WatchdogBench bench;
    const uint64_t base = bench.loadAddOneModel();
    const auto watchdog = bench.watchdog(kSingle, {c00});
    Task task = bench.task(0, {{zktest::pattern(kPortSize, 90)}}, {{kPortSize}});
    ASSERT_TRUE(bench.run(*watchdog, task));
    // From the input to the end of the section.
    std::vector<uint8_t> dumped;
    ASSERT_TRUE(qcommon::readBinaryFile(directory + "/bundle_0_0.bin", dumped));
    EXPECT_EQ(dumped, bench.deviceBytes(base, 0x3000));
  }
  for (const uint64_t excess : {0, 1}) {
    SCOPED_TRACE(excess);
    zktest::ScopedEnv env("ZKRUNTIME_DEV_DUMP_DDR_BIN", "0;" + directory);
    WatchdogBench bench;
    const uint64_t base = bench.allocate(0x100000);
    kpx::Bundle bundle = bundleAt(c00, base);
    bundle.getSectionBinaries()[0].payloadSize = NPUWatchdog::kMaxDumpSize + excess - 0x2000;
    bench.load({bundle}, {kSingle}, {c00});
    const auto watchdog = bench.watchdog(kSingle, {c00});
    // The size passes the check, and the allocation says which size it was.
    if (excess == 0) bench.cardDriver().failCall(emu::DriverCall::AllocateHostMemory, 1);
    zktest::LogCapture log;
    watchdog->dumpDDRBin(0, directory + "/big.bin");
    EXPECT_TRUE(log.contains(err, excess == 0 ? "Failed to allocate host memory of size, 1048575999"
                                              : "dumpDDRBin: dump size is too big, 1048576000"));
    EXPECT_FALSE(std::filesystem::exists(directory + "/big.bin"));
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
