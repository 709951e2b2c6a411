// Several threads on one tarsa device at once: transfers, window copies,
// registers, host buffers, model memory, claims, starts and waits.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "emu/programs.h"
#include "tarsa_test_support.h"

namespace {

using namespace tarsatest;

constexpr int kThreads = 4;
// Must stay at 31 or below: the data seed is thread * 31 + round, so 25 rounds give each thread
// its own range of seeds, such as 31 to 55 for thread 1.
constexpr int kRounds = 25;
constexpr size_t kConcurrentIoBytes = 128;
constexpr uint64_t kScratchRegisters = 0x10302000;

// A core's position here also selects its input and output slot, both when the programs are
// attached and in each round.
const std::vector<CoreId> kNumberedCores{
    {Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}, {Cluster::Cluster0, Core::Core2},
    {Cluster::Cluster0, Core::Core3}, {Cluster::Cluster1, Core::Core0}, {Cluster::Cluster1, Core::Core1},
    {Cluster::Cluster1, Core::Core2}, {Cluster::Cluster1, Core::Core3}};

// The parameter is true for completion by interrupt and false for polling.
class TarsaConcurrencyTest : public TarsaCardTest, public ::testing::WithParamInterface<bool> {};

// One round of everything a scheduler worker does on its own; returns what
// went wrong, empty when nothing did.
std::string round(TarsaDevice& device, emu::CardModel& card, int thread, int round, uint8_t* host, uint64_t block,
                  uint64_t io) {
  // With the offset of 0x100 the transfer ends at 0x2100, inside the 0x4000 byte block each thread
  // allocates.
  const size_t size = 0x2000;
  const auto bytes = pattern(size, static_cast<uint8_t>(thread * 31 + round));
  std::copy(bytes.begin(), bytes.end(), host);
  if (device.writeMemoryBuffer(block, 0x100, size, host) != size) return "write";
  // Cleared so that a read which reports success but copies nothing fails the comparison.
  std::fill(host, host + size, 0);
  if (device.readMemoryBuffer(block, 0x100, size, host) != size) return "read";
  if (!std::equal(bytes.begin(), bytes.end(), host)) return "read back";

  // Threads are 0x100000 apart and rounds cycle through four places 0x800 apart, so the 512 byte
  // copies of different threads never overlap.
  const uint64_t ram = kRam + 0x100000 * static_cast<uint64_t>(thread) + 0x800 * static_cast<uint64_t>(round % 4);
  std::copy(bytes.begin(), bytes.begin() + 512, host);
  if (device.writeMemoryBuffer(ram, 0, 512, host) != 512) return "window write";
  std::fill(host, host + 512, 0);
  if (device.readMemoryBuffer(ram, 0, 512, host) != 512 || !std::equal(bytes.begin(), bytes.begin() + 512, host))
    return "window read back";

  // Each thread has its own register. Thread 3 in round 7 writes 0x3007 to 0x1030200C, so a value
  // from another thread or round stands out.
  const uint64_t scratch = kScratchRegisters + 4 * static_cast<uint64_t>(thread);
  const uint32_t word = 0x1000u * static_cast<uint32_t>(thread) + static_cast<uint32_t>(round);
  if (device.writeRegister32(scratch, word) != 4 || device.readRegister32(scratch) != word) return "register";

  CoreId core{Cluster::Error, Core::Error};
  uint64_t previous = 0, id = 0;
  // All eight cores are requested, and the device picks one. Four threads hold at most one each,
  // so there are more cores than claims.
  if (device.lockCore(kNumberedCores, &core, 0, &previous, &id) != StatusCode::OK) return "lock";
  const size_t index = static_cast<size_t>(std::find(kNumberedCores.begin(), kNumberedCores.end(), core) -
                                           kNumberedCores.begin());
  // Holding the claim is what makes this slot exclusive. Cluster1 Core0 has index 4, so its input
  // is at io + 0x4000 and its output at io + 0x4800, the addresses its program was built with.
  const uint64_t in = io + index * 0x1000, out = in + 0x800;
  std::copy(bytes.begin(), bytes.begin() + kConcurrentIoBytes, host);
  if (device.writeMemoryBuffer(in, 0, kConcurrentIoBytes, host) != kConcurrentIoBytes) return "input";
  uint64_t status = 0;
  for (const emu::CoreRegisters& registers : card.addressMap().cores)
    if (registers.core == core) status = registers.status;
  if (device.postInfer({core}) != StatusCode::OK) return "start";
  if (!device.waitCore(core, 2000000000, status)) return "wait";
  if (device.readMemoryBuffer(out, 0, kConcurrentIoBytes, host) != kConcurrentIoBytes) return "output";
  // The program adds one to each byte, and the cast makes 255 wrap to 0. Input left in the host
  // buffer cannot pass, as it differs by one.
  for (size_t i = 0; i < kConcurrentIoBytes; ++i)
    if (host[i] != static_cast<uint8_t>(bytes[i] + 1)) return "output value";
  if (device.unlockCore(core, 0) != StatusCode::OK) return "unlock";
  return {};
}

TEST_P(TarsaConcurrencyTest, ThreadsShareOneDevice) {
  const bool interrupts = GetParam();
  auto device = open(interrupts ? dmaCard(0) : positionedCard(1));
  ASSERT_EQ(device->isInterruptMode(), interrupts);
  uint64_t io = 0;
  ASSERT_EQ(device->allocateModelMemory(0x10000, &io, 0), StatusCode::OK);
  // Programs are attached before any thread starts. Eight slots of 0x1000 take 0x8000 of the
  // 0x10000 bytes allocated.
  for (size_t i = 0; i < kNumberedCores.size(); ++i) {
    const uint64_t in = io + i * 0x1000, out = in + 0x800;
    card.attachProgram(kNumberedCores[i], emu::programs::addOne(in, out, kConcurrentIoBytes));
  }

  // Sized in advance, so each thread writes only its own element and no lock is needed; the
  // strings are read after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      void* host = nullptr;
      uint64_t block = 0;
      if (device->allocateHostMemory(&host, 0x4000) != StatusCode::OK ||
          device->allocateModelMemory(0x4000, &block, 0) != StatusCode::OK) {
        failures[t] = "allocation";
        return;
      }
      for (int r = 0; r < kRounds && failures[t].empty(); ++r)
        failures[t] = round(*device, card, t, r, static_cast<uint8_t*>(host), block, io);
      if (device->freeModelMemory(block) != StatusCode::OK || device->freeHostMemory(host) != StatusCode::OK)
        failures[t] = "release";
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(device->freeModelMemory(io), StatusCode::OK);
  // The device has to be gone before the check that the card and kernel hold nothing more.
  device.reset();
  expectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(CompletionBy, TarsaConcurrencyTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Interrupt") : std::string("Polling");
                         });

}  // namespace
