#include <gtest/gtest.h>

#include "log_capture.h"
#include "watchdog_bench.h"

namespace {

using namespace wdtest;
using emu::EventKind;
using spdlog::level::err;
using RT = kpx::RmemType;

constexpr uint32_t kOffsetWord = 2;
constexpr uint32_t kLengthWord = 5;
constexpr uint32_t kCacheWord = 7;

// One bundle on core 0 of cluster 0 of a tarsa-rb card, whose program adds
// one to as many input bytes as the request's sequence length says, at the
// activation offset of the run's slot: a wrong slot, RMEM word or address
// shows as a wrong output.
class WatchdogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    base = bench.allocate(0x100000);
    bench.load({bundleAt(c00, base,
                         {rmemId(RT::DramActivationOffset, kOffsetWord), rmemId(RT::SequenceLength, kLengthWord),
                          rmemId(RT::CacheTailStart, kCacheWord)})},
               {kSingle}, {c00});
    program = bench.imemProgram(c00, addOneProgram("tarsa-rb", base, base + kOutputOffset, kOffsetWord, kLengthWord));
    bench.view.programs[0] = {BundleProgram::kSectionImages, {program}, false};
    watchdog = bench.watchdog(kSingle, {c00});
  }

  // A request of `length` bytes.
  Task request(uint32_t length, uint8_t seed = 3) {
    Task task = bench.task(0, {{pattern(seed)}}, {{kPortSize}});
    task.requestRmemValues = {0, length, 0};
    return task;
  }
  static std::vector<uint8_t> pattern(uint8_t seed) { return zktest::pattern(kPortSize, seed); }
  // The output the program makes of the input for the length.
  static std::vector<uint8_t> expected(uint8_t seed, uint32_t length) {
    std::vector<uint8_t> bytes(kPortSize, 0);
    const std::vector<uint8_t> in = plus(pattern(seed), 1);
    std::copy(in.begin(), in.begin() + length, bytes.begin());
    return bytes;
  }
  size_t imemWrites() {
    emu::EventFilter filter;
    filter.kind = EventKind::Write;
    filter.address = bench.imemOf(c00);
    return bench.journal().count(filter);
  }

  WatchdogBench bench;
  uint64_t base = 0;
  BinaryChunk program;
  std::unique_ptr<NPUWatchdog> watchdog;
};

TEST_F(WatchdogRun, ATaskRunsAndTheJournalShowsEveryStepInOrder) {
  Task task = request(48);
  ASSERT_TRUE(bench.run(*watchdog, task));
  EXPECT_EQ(bench.bytesOf(task.outputBuffers[0][0]), expected(3, 48));
  EXPECT_EQ(task.outputBuffers[0][0].status->state, BufferStatus::kDone);
  EXPECT_FALSE(bench.card().isClaimed(c00));

  emu::Journal& journal = bench.journal();
  const auto inputs = eventsAt(journal, EventKind::Write, base);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].size, kPortSize);
  // One RMEM write for the core, words 2 to 5: the slot's offset (0) and
  // the length; word 7 is not written by a regular run.
  emu::EventFilter rmemWrites;
  rmemWrites.kind = EventKind::Write;
  rmemWrites.section = "RMEM";
  const auto rmem = journal.select(rmemWrites);
  ASSERT_EQ(rmem.size(), 1u) << fmt::format("{}", fmt::join(journal.describe(rmemWrites), "\n"));
  EXPECT_EQ(rmem[0].address, bench.rmemOf(c00) + 4 * kOffsetWord);
  EXPECT_EQ(rmem[0].size, 16u);
  EXPECT_EQ(bench.deviceBytes(bench.rmemOf(c00) + 4 * kLengthWord, 4), wordBytes(48));
  const auto programWrites = eventsAt(journal, EventKind::Write, bench.imemOf(c00));
  ASSERT_EQ(programWrites.size(), 1u);

  emu::EventFilter ofCore;
  ofCore.core = c00;
  ofCore.kind = EventKind::Start;
  const auto start = journal.first(ofCore);
  ofCore.kind = EventKind::Wait;
  const auto wait = journal.first(ofCore);  // on the core's own status register, or the card records a fault
  ofCore.kind = EventKind::Release;
  const auto release = journal.first(ofCore);
  const auto outputs = eventsAt(journal, EventKind::Read, base + kOutputOffset);
  ASSERT_TRUE(start && wait && release);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_LT(inputs[0].seq, rmem[0].seq);
  EXPECT_LT(rmem[0].seq, programWrites[0].seq);
  EXPECT_LT(programWrites[0].seq, start->seq);
  EXPECT_LT(start->seq, wait->seq);
  // The cores go before the last download, so the next holder can start.
  EXPECT_LT(wait->seq, release->seq);
  EXPECT_LT(release->seq, outputs[0].seq);
}

TEST_F(WatchdogRun, TheSchedulersSlotMovesInputsOutputsAndTheActivationWord) {
  const uint64_t offset = bench.activationOffset(0, 1, true);
  ASSERT_NE(offset, 0u);
  Task task = request(64, 9);
  // The scheduler writes the first part's inputs into the slot before it
  // locks a core.
  ASSERT_EQ(bench.driver().writeMemoryBuffer(base + offset, 0, kPortSize, task.inputBuffers[0][0].buffer.data),
            kPortSize);
  task.inputsPreUploaded = true;
  ASSERT_TRUE(bench.run(*watchdog, task, 1));
  EXPECT_EQ(bench.bytesOf(task.outputBuffers[0][0]), expected(9, 64));
  EXPECT_EQ(eventsAt(bench.journal(), EventKind::Write, base + offset).size(), 1u);
  EXPECT_EQ(eventsAt(bench.journal(), EventKind::Read, base + kOutputOffset + offset).size(), 1u);
  EXPECT_TRUE(eventsAt(bench.journal(), EventKind::Write, base).empty());
  EXPECT_EQ(bench.deviceBytes(bench.rmemOf(c00) + 4 * kOffsetWord, 4), wordBytes(static_cast<uint32_t>(offset)));
}

TEST_F(WatchdogRun, OnlyAForeignLockReloadsNotAnUnusedOneOfItsCallers) {
  Task first = request(16);
  ASSERT_TRUE(bench.run(*watchdog, first));
  EXPECT_EQ(imemWrites(), 1u);
  // Unbroken chain: the program is still on the core.
  Task second = request(32, 5);
  ASSERT_TRUE(bench.run(*watchdog, second));
  EXPECT_EQ(imemWrites(), 1u);
  EXPECT_EQ(bench.bytesOf(second.outputBuffers[0][0]), expected(5, 32));
  // Somebody else held the core in between.
  ASSERT_TRUE(bench.card().takeForeignClaim({c00}));
  Task third = request(64, 7);
  ASSERT_TRUE(bench.run(*watchdog, third));
  EXPECT_EQ(imemWrites(), 2u);
  EXPECT_EQ(bench.bytesOf(third.outputBuffers[0][0]), expected(7, 64));

  // A lock its caller gives back unused (the scheduler's, for a request
  // another core served) is as good as the watchdog's own.
  const auto lockUnused = [&] {
    const Lock held = bench.lock({c00});
    watchdog->keepUnusedLock(held.previous, held.id);
    ASSERT_EQ(bench.driver().unlockCore(c00, kSingle), StatusCode::OK);
  };
  lockUnused();
  lockUnused();
  Task fourth = request(64, 3);
  ASSERT_TRUE(bench.run(*watchdog, fourth));
  EXPECT_EQ(imemWrites(), 2u);
  EXPECT_EQ(bench.bytesOf(fourth.outputBuffers[0][0]), expected(3, 64));
  // One after somebody else's still finds the core changed.
  ASSERT_TRUE(bench.card().takeForeignClaim({c00}));
  lockUnused();
  Task fifth = request(64, 4);
  ASSERT_TRUE(bench.run(*watchdog, fifth));
  EXPECT_EQ(imemWrites(), 3u);
  EXPECT_EQ(bench.bytesOf(fifth.outputBuffers[0][0]), expected(4, 64));
}

// A supplementary program takes the regular one's place in instruction
// memory; the next regular run loads the regular one again, also when the
// supplementary run failed and when the request's values are the last
// one's, and the run after that loads nothing.
TEST_F(WatchdogRun, TheRunAfterASupplementaryOneLoadsTheRegularProgram) {
  // A cache program that copies without adding, with its RMEM arguments for
  // the cache words.
  emu::isa::ProgramBuilder copy("tarsa-rb");
  copy.marker().source(base).target(base + kOutputOffset).copy(kPortSize);
  const BinaryChunk cacheProgram = bench.chunk(c00, bench.imemOf(c00), copy.close());
  bench.view.supplementaryPrograms[0] = {{{{cacheProgram}, {static_cast<uint8_t>(RT::CacheTailStart)}}}};
  const auto imemHolds = [&](const BinaryChunk& chunk) {
    return bench.deviceBytes(bench.imemOf(c00), chunk.size) ==
           std::vector<uint8_t>(chunk.data, chunk.data + chunk.size);
  };
  // The bytes beyond the length keep what earlier runs left.
  const auto answered = [&](const Task& task, uint8_t seed) {
    const std::vector<uint8_t> out = bench.bytesOf(task.outputBuffers[0][0]);
    return std::vector<uint8_t>(out.begin(), out.begin() + 16) == plus(zktest::pattern(16, seed), 1);
  };

  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the supplementary run fails" : "the supplementary run ends well");
    Task before = request(16, 7);
    ASSERT_TRUE(bench.run(*watchdog, before));
    const size_t writes = imemWrites();
    ASSERT_TRUE(imemHolds(program));

    Task cache;
    cache.supplementary = true;
    cache.rmemArgs = {0xC0FFEE};
    cache.dmaSync = std::make_shared<DmaSyncManager>();
    if (fails) bench.card().setRunFate(c00, 1, emu::CoreFate::Fail);
    ASSERT_EQ(bench.run(*watchdog, cache, -1, fails ? StatusCode::Acc_NPUTimeout : StatusCode::OK), !fails);
    EXPECT_EQ(bench.deviceBytes(bench.rmemOf(c00) + 4 * kCacheWord, 4), wordBytes(0xC0FFEE));
    // Only the cache program was written, and it stays.
    EXPECT_EQ(imemWrites(), writes + 1);
    EXPECT_TRUE(imemHolds(cacheProgram));
    if (!fails) {
      // The cache program ran.
      EXPECT_EQ(bench.deviceBytes(base + kOutputOffset, kPortSize), pattern(7));
    }

    // The same values as the request before the supplementary run.
    Task after = request(16, 11);
    ASSERT_TRUE(bench.run(*watchdog, after));
    EXPECT_EQ(imemWrites(), writes + 2);
    EXPECT_TRUE(imemHolds(program));
    EXPECT_TRUE(answered(after, 11));
    Task next = request(16, 13);
    ASSERT_TRUE(bench.run(*watchdog, next));
    EXPECT_EQ(imemWrites(), writes + 2);
    EXPECT_TRUE(answered(next, 13));
  }
}

TEST_F(WatchdogRun, AFailureSettlesTheTaskAndReleasesTheCore) {
  struct Case {
    const char* name;
    std::function<void(WatchdogBench&, Task&)> arrange;
    StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"a failed input", [](WatchdogBench&, Task& t) { t.inputBuffers[0][0].status->state = BufferStatus::kFailed; },
       StatusCode::Driver_FailedToWriteMemoryBuffer,
       "Input 0 (buffer 0) of bundle 0 failed before it could be written."},
      {"a short input write",
       [](WatchdogBench& b, Task&) { b.cardDriver().shortenTransfer(emu::DriverCall::WriteMemory, 1, 10); },
       StatusCode::Driver_FailedToWriteMemoryBuffer, ""},
      {"a short RMEM write",
       [](WatchdogBench& b, Task&) { b.cardDriver().shortenTransfer(emu::DriverCall::WriteMemory, 2, 3); },
       StatusCode::Driver_FailedToWriteMemoryBuffer, "Failed to write RMEM of core 0x10001: 3 of 16 bytes written."},
      {"a program that is not written",
       [](WatchdogBench& b, Task&) { b.cardDriver().failCall(emu::DriverCall::WriteMemory, 3); },
       StatusCode::Driver_FailedToWriteMemoryBuffer, "Failed to write the program of bundle 0."},
      {"a start that fails", [](WatchdogBench& b, Task&) { b.cardDriver().failCall(emu::DriverCall::PostInfer, 1); },
       StatusCode::Driver_FailedToPostInfer, "Failed to start bundle 0 on core 0x10001."},
      {"a short output read",
       [](WatchdogBench& b, Task&) { b.cardDriver().shortenTransfer(emu::DriverCall::ReadMemory, 1, 10); },
       StatusCode::Driver_FailedToReadMemoryBuffer, ""},
      // Each transfer stays within what the card holds for its buffer, a
      // byte short of the request's 64 here.
      {"an input larger than its room", [](WatchdogBench& b, Task&) { b.descs[0].inputRooms[0] = 63; },
       StatusCode::Driver_FailedToWriteMemoryBuffer,
       fmt::format("An input of 64 bytes at 0x{:x} is more than the 63 bytes the card holds for it.", base)},
      {"an output larger than its room", [](WatchdogBench& b, Task&) { b.descs[0].outputRooms[0] = 63; },
       StatusCode::Driver_FailedToReadMemoryBuffer,
       fmt::format("An output of 64 bytes at 0x{:x} is more than the 63 bytes the card holds for it.",
                   base + kOutputOffset)},
      {"no parts", [](WatchdogBench&, Task& t) { t.partCount = 0; }, StatusCode::InternalError,
       "A Task of bundle 0 has 0 parts."},
      {"a bundle the model lacks", [](WatchdogBench&, Task& t) { t.bundleIndex = 1; }, StatusCode::InternalError,
       "Bundle 1 does not run on the watchdog of core 0x10001 in core mode 0."},
      {"too few request values", [](WatchdogBench&, Task& t) { t.requestRmemValues.resize(1); },
       StatusCode::InternalError, "RMEM word 5 of bundle 0 needs request value 1; the Task carries 1."},
  };
  const std::vector<uint64_t> inputRooms = bench.descs[0].inputRooms, outputRooms = bench.descs[0].outputRooms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.descs[0].inputRooms = inputRooms;
    bench.descs[0].outputRooms = outputRooms;
    Task task = request(64);
    c.arrange(bench, task);
    zktest::LogCapture log;
    EXPECT_FALSE(bench.run(*watchdog, task, 0, c.code));
    EXPECT_EQ(task.outputBuffers[0][0].status->state, BufferStatus::kFailed);
    EXPECT_FALSE(bench.card().isClaimed(c00));
    if (!c.message.empty()) {
      EXPECT_TRUE(log.contains(err, c.message)) << fmt::format("{}", fmt::join(log.messages(err), "\n"));
    }
  }
  // The watchdog serves on.
  bench.descs[0].inputRooms = inputRooms;
  bench.descs[0].outputRooms = outputRooms;
  Task task = request(64, 21);
  ASSERT_TRUE(bench.run(*watchdog, task));
  EXPECT_EQ(bench.bytesOf(task.outputBuffers[0][0]), expected(21, 64));
}

// Slots are taken before cores, by whoever locks them: a regular Task that
// comes without one writes nothing and ends failed, its core released.
TEST_F(WatchdogRun, ARegularTaskWithoutASlotIsRefused) {
  Task task = request(64);
  zktest::LogCapture log;
  EXPECT_FALSE(bench.run(*watchdog, task, -1, StatusCode::InternalError));
  EXPECT_TRUE(log.contains(err, "A Task of bundle 0 came to the watchdog of core 0x10001 without an activation slot."));
  EXPECT_EQ(task.outputBuffers[0][0].status->state, BufferStatus::kFailed);
  EXPECT_TRUE(eventsAt(bench.journal(), EventKind::Write, base).empty());
  EXPECT_FALSE(bench.card().isClaimed(c00));
}

TEST_F(WatchdogRun, AFailedFinalReleaseFailsTheTask) {
  Task task = request(64);
  bench.cardDriver().failCall(emu::DriverCall::UnlockCore, 1);
  EXPECT_FALSE(bench.run(*watchdog, task, 0, StatusCode::Driver_FailedToUnlockCore));
  EXPECT_EQ(task.outputBuffers[0][0].status->state, BufferStatus::kFailed);
  // Nothing else is read once the release has failed.
  EXPECT_TRUE(eventsAt(bench.journal(), EventKind::Read, base + kOutputOffset).empty());
  EXPECT_EQ(bench.driver().unlockCore(c00, kSingle), StatusCode::OK);
}

TEST(WatchdogRmem, AnInvalidRmemTypeFailsTheRunAndWordsOfTypesNotWrittenKeepTheirZeros) {
  for (const RT type : {RT::SkipLastLayers, static_cast<RT>(22)}) {
    WatchdogBench bench;
    const uint64_t base = bench.allocate(0x100000);
    bench.load({bundleAt(c00, base, {rmemId(RT::CacheMoveSrc, 1), rmemId(type, 3)})}, {kSingle}, {c00});
    const auto watchdog = bench.watchdog(kSingle, {c00});
    Task task = bench.task(0, {{zktest::pattern(kPortSize, 1)}}, {{kPortSize}});
    zktest::LogCapture log;
    EXPECT_FALSE(bench.run(*watchdog, task, 0, StatusCode::Model_InvalidRmemType));
    EXPECT_TRUE(log.contains(err, fmt::format("Failed to write RMEM: Invalid RmemType, 0x{:x}",
                                              static_cast<uint8_t>(type))));
    EXPECT_EQ(watchdog->rmemImages()[0].words[0], 0u);
  }
}

TEST(WatchdogRmem, BaseAndOffsetWordsAreWrittenAgainOnlyForAnotherSlotOrBundle) {
  WatchdogBench bench;
  const uint64_t base = bench.allocate(0x100000);
  bench.view.dramBaseOffset = 0x5000;
  bench.load({bundleAt(c00, base, {rmemId(RT::DramBaseOffset, 0), rmemId(RT::DramActivationOffset, 1)})},
             {kSingle}, {c00});
  bench.view.programs[0] = {BundleProgram::kSectionImages, {}, false};
  const auto watchdog = bench.watchdog(kSingle, {c00});
  emu::EventFilter rmemWrites;
  rmemWrites.kind = EventKind::Write;
  rmemWrites.section = "RMEM";
  const auto runOnSlot = [&](int32_t slot) {
    Task task = bench.task(0, {{zktest::pattern(kPortSize, 1)}}, {{kPortSize}});
    task.inputsPreUploaded = true;
    EXPECT_TRUE(bench.run(*watchdog, task, slot));
    return bench.journal().count(rmemWrites);
  };
  EXPECT_EQ(runOnSlot(0), 1u);
  EXPECT_EQ(bench.deviceBytes(bench.rmemOf(c00), 4), wordBytes(0x5000));
  EXPECT_EQ(runOnSlot(0), 1u);
  EXPECT_EQ(runOnSlot(1), 2u);
  const uint64_t offset = bench.activationOffset(0, 1, true);
  EXPECT_EQ(bench.deviceBytes(bench.rmemOf(c00) + 4, 4), wordBytes(static_cast<uint32_t>(offset)));
}

}  // namespace
