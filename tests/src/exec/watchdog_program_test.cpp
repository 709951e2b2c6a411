#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "device/memory_pool.h"
#include "exec/pinned_image_cache.h"
#include "graph/infer_info.h"
#include "log_capture.h"
#include "relocation/initstart_rmem.h"
#include "watchdog_bench.h"

namespace {

using namespace wdtest;
using emu::EventKind;
using spdlog::level::err;
using RT = kpx::RmemType;

constexpr uint32_t kStartLengthWord = 5;

// Runs the INIT_START program in the core's IMEM (which sets RMEM words),
// then adds one to as many bytes as RMEM word 5 says.
emu::Program initStartThenAddOne(uint64_t in, uint64_t out) {
  const emu::Program initStart = emu::programs::interpreter();
  return [=](emu::ProgramContext& context) {
    if (!initStart(context)) return false;
    uint32_t length = 0;
    if (!context.read(context.section("RMEM")->address + 4 * kStartLengthWord, &length, 4)) return false;
    std::vector<uint8_t> bytes(length);
    if (!context.read(in, bytes.data(), length)) return false;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(b + 1);
    return context.write(out, bytes.data(), length);
  };
}

// The values the program's RMEM writes carry, by RMEM word index, as the
// card reads them.
std::map<uint32_t, uint32_t> rmemWritesOf(const std::vector<uint8_t>& program, const std::string& hardware) {
  std::map<uint32_t, uint32_t> values;
  std::vector<uint64_t> words(program.size() / 8);
  std::memcpy(words.data(), program.data(), words.size() * 8);
  for (size_t k = 1; k < words.size(); ++k)
    if (emu::isa::opcodeOf(words[k]) == emu::isa::kRmemWrite)
      values[emu::isa::rmemIndex(words[k], hardware)] = static_cast<uint32_t>(words[k - 1]);
  return values;
}

size_t hostRmemWrites(WatchdogBench& bench) {
  emu::EventFilter filter;
  filter.kind = EventKind::Write;
  filter.section = "RMEM";
  filter.origin = emu::Origin::Host;
  return bench.journal().count(filter);
}

TEST(WatchdogInitStart, TheRequestsValuesTravelInsideTheProgramOnEveryHardware) {
  for (const std::string hardware : {"tarsa-rb", "bellmir-ra", "bellmir-rb"}) {
    SCOPED_TRACE(hardware);
    WatchdogBench bench(hardware);
    const uint64_t base = bench.allocate(0x100000);
    bench.view.dramBaseOffset = 0x1234;
    bench.load({bundleAt(c00, base, {rmemId(RT::DramBaseOffset, 0), rmemId(RT::SequenceLength, kStartLengthWord)})},
               {kSingle}, {c00});
    // The compiler's program, with RMEM writes for both words put in.
    std::vector<uint8_t> program;
    ASSERT_EQ(insertInitstartRmem(emu::isa::bytesOf(emu::isa::ProgramBuilder(hardware).marker().filler().close()),
                                  {{0, 0}, {kStartLengthWord, 0}}, hardware, program),
              kInitStartOk);
    const BinaryChunk chunk{bench.hostBytes(program), program.size(), c00, bench.imemOf(c00)};
    bench.view.programs[0] = {BundleProgram::kImemInitStart, {chunk}, true};
    bench.card().attachProgram(c00, initStartThenAddOne(base, base + kOutputOffset));
    const auto watchdog = bench.watchdog(kSingle, {c00});

    Task task = bench.task(0, {{zktest::pattern(kPortSize, 4)}}, {{kPortSize}});
    task.requestRmemValues = {0, 40};
    ASSERT_TRUE(bench.run(*watchdog, task));
    // The program the cores loaded carries them; the launch's copy, which
    // the card's executor copies from meanwhile, keeps what it had.
    EXPECT_EQ(rmemWritesOf(bench.deviceBytes(chunk.address, chunk.size), hardware),
              (std::map<uint32_t, uint32_t>{{0, 0x1234}, {kStartLengthWord, 40}}));
    EXPECT_EQ(rmemWritesOf(std::vector<uint8_t>(chunk.data, chunk.data + chunk.size), hardware),
              (std::map<uint32_t, uint32_t>{{0, 0}, {kStartLengthWord, 0}}));
    std::vector<uint8_t> want = plus(zktest::pattern(kPortSize, 4), 1);
    std::fill(want.begin() + 40, want.end(), 0);
    EXPECT_EQ(bench.bytesOf(task.outputBuffers[0][0]), want);
    EXPECT_EQ(hostRmemWrites(bench), 0u);
    EXPECT_EQ(bench.deviceBytes(bench.rmemOf(c00) + 4 * kStartLengthWord, 4), wordBytes(40));

    // The next requests of the bundle, the cores still the watchdog's own:
    // the program writes its words over RMEM whenever it starts, so a new
    // value goes into it and it is loaded again; the same value again loads
    // nothing. No value is ever written to RMEM itself.
    emu::EventFilter loads;
    loads.kind = EventKind::Write;
    loads.address = bench.imemOf(c00);
    const size_t loaded = bench.journal().count(loads);
    for (const auto& [length, load] : {std::pair<uint32_t, size_t>{24, 1}, {24, 0}, {40, 1}}) {
      SCOPED_TRACE(testing::Message() << "length " << length);
      const std::vector<uint8_t> in = zktest::pattern(kPortSize, static_cast<uint8_t>(length + load));
      Task next = bench.task(0, {{in}}, {{kPortSize}});
      next.requestRmemValues = {0, length};
      const size_t before = bench.journal().count(loads);
      ASSERT_TRUE(bench.run(*watchdog, next));
      // Exactly as many bytes moved as the request's value says; the
      // output's memory holds an earlier run's bytes after them.
      const std::vector<uint8_t> out = bench.bytesOf(next.outputBuffers[0][0]);
      const std::vector<uint8_t> moved = plus(in, 1);
      EXPECT_EQ(std::mismatch(out.begin(), out.end(), moved.begin()).first - out.begin(), length);
      EXPECT_EQ(bench.journal().count(loads), before + load);
    }
    EXPECT_EQ(bench.journal().count(loads), loaded + 2);
    EXPECT_EQ(hostRmemWrites(bench), 0u);
  }
}

// A compiler's program that writes some of the bundle's words itself: the
// run's values go into those writes, and the words it does not write reach
// RMEM from the host, run after run. Its write of a word whose value no
// run gives (a cache tail start) keeps the compiler's value.
TEST(WatchdogInitStart, WordsTheProgramDoesNotWriteReachRmemFromTheHost) {
  constexpr uint32_t kTailWord = 9;
  for (const std::string hardware : {"tarsa-rb", "bellmir-ra"}) {
    SCOPED_TRACE(hardware);
    WatchdogBench bench(hardware);
    const uint64_t base = bench.allocate(0x100000);
    bench.view.dramBaseOffset = 0x1234;
    bench.load({bundleAt(c00, base,
                         {rmemId(RT::DramBaseOffset, 0), rmemId(RT::SequenceLength, kStartLengthWord),
                          rmemId(RT::CacheTailStart, kTailWord)})},
               {kSingle}, {c00});
    const BinaryChunk chunk = bench.chunk(
        c00, bench.imemOf(c00),
        emu::isa::ProgramBuilder(hardware).rmem(kStartLengthWord, 3).rmem(kTailWord, 7).marker().close());
    bench.view.programs[0] = {BundleProgram::kImemInitStart, {chunk}, true};
    bench.card().attachProgram(c00, initStartThenAddOne(base, base + kOutputOffset));
    const auto watchdog = bench.watchdog(kSingle, {c00});
    for (const uint32_t length : {40u, 40u, 24u}) {
      SCOPED_TRACE(testing::Message() << "length " << length);
      const std::vector<uint8_t> in = zktest::pattern(kPortSize, static_cast<uint8_t>(length));
      Task task = bench.task(0, {{in}}, {{kPortSize}});
      task.requestRmemValues = {0, length, 0};
      const size_t before = hostRmemWrites(bench);
      ASSERT_TRUE(bench.run(*watchdog, task));
      EXPECT_EQ(rmemWritesOf(bench.deviceBytes(chunk.address, chunk.size), hardware),
                (std::map<uint32_t, uint32_t>{{kStartLengthWord, length}, {kTailWord, 7}}));
      EXPECT_EQ(bench.deviceBytes(bench.rmemOf(c00), 4), wordBytes(0x1234));
      EXPECT_GT(hostRmemWrites(bench), before);
      const std::vector<uint8_t> out = bench.bytesOf(task.outputBuffers[0][0]);
      const std::vector<uint8_t> moved = plus(in, 1);
      EXPECT_EQ(std::mismatch(out.begin(), out.end(), moved.begin()).first - out.begin(), length);
    }
  }
}

TEST(WatchdogInitStart, AProgramTheScanRefusesFailsTheRun) {
  const std::string hardware = "tarsa-rb";
  struct Case {
    const char* name;
    std::vector<uint64_t> words;
    int rc;
  };
  const Case cases[] = {
      {"no marker", {emu::isa::kFiller, emu::isa::word(emu::isa::kClose, 0), 0}, 2},
      {"an RMEM write first",
       {emu::isa::rmemWrite(kStartLengthWord, hardware), emu::isa::word(emu::isa::kMarker, 0),
        emu::isa::word(emu::isa::kClose, 0)},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogBench bench(hardware);
    const uint64_t base = bench.allocate(0x100000);
    bench.load({bundleAt(c00, base, {rmemId(RT::SequenceLength, kStartLengthWord)})}, {kSingle}, {c00});
    bench.view.programs[0] = {BundleProgram::kImemInitStart, {bench.chunk(c00, bench.imemOf(c00), c.words)}, true};
    const auto watchdog = bench.watchdog(kSingle, {c00});
    Task task = bench.task(0, {{zktest::pattern(kPortSize, 4)}}, {{kPortSize}});
    task.requestRmemValues = {40};
    zktest::LogCapture log;
    EXPECT_FALSE(bench.run(*watchdog, task, 0, StatusCode::Driver_FailedToWriteMemoryBuffer));
    EXPECT_TRUE(log.contains(err, fmt::format("[10001] Failed to update RMEM into initstart (rc={})", c.rc)));
    EXPECT_EQ(task.outputBuffers[0][0].status->state, BufferStatus::kFailed);
    EXPECT_FALSE(bench.card().isClaimed(c00));
  }
}

TEST(WatchdogMapped, OutputsAreConvertedFromTheCardsMappingIntoTheCallersArray) {
  WatchdogBench bench("bellmir-ra");
  const uint64_t base = bench.loadAddOneModel();
  const auto watchdog = bench.watchdog(kSingle, {c00});

  InferInfo info;
  info.format = MemoryFormat::HWC;
  info.inputSeqlensHwc = {{1, 1, 1}};
  info.outputSeqlensHwc = {{1, 1, 1}};
  info.inputDataType = DataType::Int8;
  info.outputDataType = DataType::Float32;
  info.mappedMemory = true;
  const std::vector<uint8_t> in = zktest::pattern(kPortSize, 100);
  Task task = bench.task(0, {{in}}, {{kPortSize * sizeof(float)}});
  task.inferInfo = &info;
  // The scheduler put the inputs in place through the mapping.
  task.inputsPreUploaded = true;
  ASSERT_EQ(bench.driver().writeMemoryBuffer(base, 0, kPortSize, in.data()), kPortSize);
  ASSERT_TRUE(bench.run(*watchdog, task, 0));

  std::vector<float> values(kPortSize);
  std::memcpy(values.data(), task.outputBuffers[0][0].buffer.data, kPortSize * sizeof(float));
  const std::vector<uint8_t> npu = plus(in, 1);
  for (size_t i = 0; i < kPortSize; ++i) EXPECT_EQ(values[i], static_cast<float>(static_cast<int8_t>(npu[i]))) << i;
  // The caller waits for the Task, not for the buffer.
  EXPECT_EQ(task.outputBuffers[0][0].status->state, BufferStatus::kPending);
  emu::EventFilter syncs;
  syncs.kind = EventKind::Sync;
  syncs.address = base + kOutputOffset;
  const auto sync = bench.journal().last(syncs);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->value, 0u);
  EXPECT_EQ(sync->size, kPortSize);
}

// Host buffers of the Driver's for the model's pool.
class DriverAllocator : public HostAllocator {
 public:
  explicit DriverAllocator(Driver& driver) : driver_(driver) {}
  StatusCode allocateHostMemory(void** buffer, uint64_t size) override {
    return driver_.allocateHostMemory(buffer, size);
  }
  StatusCode freeHostMemory(void* buffer) override { return driver_.freeHostMemory(buffer); }

 private:
  Driver& driver_;
};

std::map<uint64_t, RelocEntry> entriesOf(const std::map<uint64_t, emu::isa::AddressSites>& sites) {
  std::map<uint64_t, RelocEntry> entries;
  for (const auto& [address, at] : sites) {
    RelocEntry& entry = entries[address];
    entry.lowWordIndices = {at.lowWords.begin(), at.lowWords.end()};
    entry.highWordIndices = {at.highWords.begin(), at.highWords.end()};
    entry.highByte1Indices = {at.highByte1.begin(), at.highByte1.end()};
    entry.highByte0Indices = {at.highByte0.begin(), at.highByte0.end()};
  }
  return entries;
}

// A relocatable bundle run on the caller's pinned buffers: its INIT_START
// program in IMEM calls an instruction block in device memory, which adds
// one from the input to the output. Both carry compile-time addresses that
// only a relocation to the pinned buffers makes right.
class WatchdogPinned : public ::testing::Test {
 protected:
  static constexpr uint64_t kCompiledInput = 0x880000000;
  static constexpr uint64_t kCompiledOutput = kCompiledInput + kOutputOffset;
  static constexpr uint64_t kCompiledBlock = 0x890000000;

  void SetUp() override {
    bench.load({bundleAt(c00, kCompiledInput)}, {kSingle}, {c00});
    emu::isa::ProgramBuilder block(hardware);
    block.marker().source(kCompiledInput).target(kCompiledOutput).addOne(kPortSize);
    const std::vector<uint64_t> blockWords = block.close();
    emu::isa::ProgramBuilder initStart(hardware);
    initStart.marker().source(kCompiledBlock).call();
    const std::vector<uint64_t> initWords = initStart.close();
    initStartAddress = bench.imemOf(c00);

    PinnedBundleRelocation& data = cache.bundles.emplace_back()[c00];
    data.pinnedBuffers = {{kCompiledInput, {kCompiledInput}}, {kCompiledOutput, {kCompiledOutput}}};
    data.imemBlocks[kCompiledBlock] = emu::isa::bytesOf(blockWords);
    data.imemReferences[kCompiledBlock] = {kCompiledBlock};
    data.initStartChunks[initStartAddress] = emu::isa::bytesOf(initWords);
    initStartPatches[0][initStartAddress].relocEntries = entriesOf(initStart.sites());
    imemPatches[0][kCompiledBlock].relocEntries = entriesOf(block.sites());
    cache.initStartPatches = &initStartPatches;
    cache.imemPatches = &imemPatches;
    bench.view.pinnedImages = &cache;
    bench.view.mutex = &modelMutex;
    bench.view.memoryPool = &pool;
    bench.card().attachProgram(c00, emu::programs::interpreter());
    watchdog = bench.watchdog(kSingle, {c00});
  }
  void TearDown() override {
    // What the model core releases with its pinned-memory data.
    for (const PinnedImage& image : cache.bundles[0][c00].images) {
      for (const BinaryChunk& chunk : image.program.chunks) EXPECT_EQ(pool.freeHostMemory(chunk.data), StatusCode::OK);
      for (const uint64_t address : image.deviceAllocations)
        EXPECT_EQ(bench.driver().freeModelMemory(address), StatusCode::OK);
    }
    watchdog.reset();
    pool.reset(nullptr);
  }

  // A pinned request on the buffers: its result.
  StatusCode runOn(uint64_t in, uint64_t out) {
    InferInfo info;
    info.pinnedMemory = true;
    info.pinnedAddresses = {in, out};
    Task task;
    task.inferInfo = &info;
    task.dmaSync = std::make_shared<DmaSyncManager>();
    const Lock held = bench.lock({c00});
    return watchdog->runTask(task, 0, held.previous, held.id);
  }
  size_t count(EventKind kind, std::optional<uint64_t> address = std::nullopt) {
    emu::EventFilter filter;
    filter.kind = kind;
    filter.address = address;
    return bench.journal().count(filter);
  }

  const std::string hardware = "bellmir-ra";
  WatchdogBench bench{hardware};
  PinnedImageCache cache;
  std::vector<ProgramRelocations> initStartPatches{1};
  std::vector<ProgramRelocations> imemPatches{1};
  Mutex modelMutex;
  DriverAllocator allocator{bench.driver()};
  MemoryPool pool{&allocator};
  uint64_t initStartAddress = 0;
  std::unique_ptr<NPUWatchdog> watchdog;
};

TEST_F(WatchdogPinned, TheProgramIsRelocatedOncePerListOfPinnedAddressesAndLoadedOnlyWhenReplaced) {
  const uint64_t in = bench.allocate(0x1000);
  const uint64_t out = bench.allocate(0x1000);
  const std::vector<uint8_t> first = zktest::pattern(kPortSize, 50);
  ASSERT_EQ(bench.driver().writeMemoryBuffer(in, 0, kPortSize, first.data()), kPortSize);
  const size_t blocks = count(EventKind::BlockAllocate);
  ASSERT_EQ(runOn(in, out), StatusCode::OK);
  EXPECT_EQ(bench.deviceBytes(out, kPortSize), plus(first, 1));
  ASSERT_EQ(cache.bundles[0][c00].images.size(), 1u);
  EXPECT_EQ(count(EventKind::BlockAllocate), blocks + 1);
  EXPECT_EQ(count(EventKind::Write, initStartAddress), 1u);

  // The same buffers again, right after: nothing to build, nothing to load.
  const std::vector<uint8_t> second = zktest::pattern(kPortSize, 70);
  ASSERT_EQ(bench.driver().writeMemoryBuffer(in, 0, kPortSize, second.data()), kPortSize);
  ASSERT_EQ(runOn(in, out), StatusCode::OK);
  EXPECT_EQ(bench.deviceBytes(out, kPortSize), plus(second, 1));
  EXPECT_EQ(cache.bundles[0][c00].images.size(), 1u);
  EXPECT_EQ(count(EventKind::BlockAllocate), blocks + 1);
  EXPECT_EQ(count(EventKind::Write, initStartAddress), 1u);

  // Other buffers: a second image, loaded in place of the first.
  const uint64_t other = bench.allocate(0x1000);
  ASSERT_EQ(runOn(in, other), StatusCode::OK);
  EXPECT_EQ(bench.deviceBytes(other, kPortSize), plus(second, 1));
  EXPECT_EQ(cache.bundles[0][c00].images.size(), 2u);
  EXPECT_EQ(count(EventKind::Write, initStartAddress), 2u);
  EXPECT_NE(cache.bundles[0][c00].images[0].id, cache.bundles[0][c00].images[1].id);
}

TEST_F(WatchdogPinned, ARelocationThatFailsKeepsNothing) {
  const uint64_t in = bench.allocate(0x1000);
  const uint64_t out = bench.allocate(0x1000);
  bench.cardDriver().failCall(emu::DriverCall::AllocateModelMemory, 1);
  zktest::LogCapture log;
  EXPECT_EQ(runOn(in, out), StatusCode::Driver_FailedToAllocateModelMemory);
  EXPECT_TRUE(log.contains(err, "Failed to allocate model memory for IMEM relocation"));
  EXPECT_TRUE(cache.bundles[0][c00].images.empty());
  EXPECT_FALSE(bench.card().isClaimed(c00));

  // A short write of the relocated block gives back its device memory.
  bench.cardDriver().shortenTransfer(emu::DriverCall::WriteMemory, 2, 8);  // after the RMEM word
  const size_t frees = count(EventKind::BlockFree);
  EXPECT_EQ(runOn(in, out), StatusCode::Driver_FailedToWriteMemoryBuffer);
  EXPECT_TRUE(cache.bundles[0][c00].images.empty());
  EXPECT_EQ(count(EventKind::BlockFree), frees + 1);
  EXPECT_EQ(pool.bufferCount(), 0u);
}

}  // namespace
