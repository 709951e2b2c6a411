// Starting programs on a tarsa card and waiting for them: by interrupt
// requests, or by control-register words and status-register polling.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log_capture.h"
#include "tarsa_test_support.h"
#include "core_ids.h"

namespace {

using namespace devtest;

using namespace tarsatest;
namespace t = quenlark::tarsa;
using Clock = std::chrono::steady_clock;
using spdlog::level::err;

// Starts programs on an emulated card through TarsaDevice and checks how their end is reported, by
// interrupt requests and by polling. The fixture's prepare allocates model memory and attaches a
// program to each core; feed then writes an input and returns the output to expect. After
// postInfer or postInferCQ has started the cores, waitCore waits for one of them and outputOf
// fetches its result. Programs also record the command queue address they were given, in a list
// guarded by a mutex. The model memory has to be freed before the device goes, or the card is not
// left empty.
constexpr size_t kIoBytes = 256;
constexpr uint64_t kMs = 1000000;  // nanoseconds

// Each core reads its input and writes it back one higher, so a run that
// never happened, or happened on the wrong core, shows in the output.
class TarsaRunTest : public TarsaCardTest {
 protected:
  // Must run before feed or a start, since it sets io_, from which all slots are computed. Ten
  // slots of 0x1000 bytes take 0xA000 of the 0x20000 allocated. A failed assertion leaves this
  // method but not the calling test.
  void prepare(TarsaDevice& device) {
    ASSERT_EQ(device.allocateModelMemory(0x20000, &io_, 0), StatusCode::OK);
    for (const emu::CoreRegisters& registers : card.addressMap().cores) {
      const CoreId core = registers.core;
      const uint64_t in = input(core), out = output(core);
      // The addresses are captured by value because the locals are gone by the time the program
      // runs. The fixture is captured by pointer for its mutex and list.
      card.attachProgram(core, [this, in, out](emu::ProgramContext& context) {
        std::vector<uint8_t> bytes(kIoBytes);
        if (!context.read(in, bytes.data(), bytes.size())) return false;
        for (uint8_t& b : bytes) ++b;
        // Programs of several cores may run at once, so the list needs the lock. The address is
        // recorded before the output is written, so a finished run has its entry.
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueAddresses_.push_back(context.commandQueueAddress());
        return context.write(out, bytes.data(), bytes.size());
      });
    }
  }
  // Takes the owning pointer by reference because it destroys the device. The order matters: the
  // block is freed while the device exists, and the card is checked once the file and the mappings
  // are gone.
  void finish(std::unique_ptr<TarsaDevice>& device) {
    EXPECT_EQ(device->freeModelMemory(io_), StatusCode::OK);
    device.reset();
    expectNothingHeld();
  }
  uint64_t slot(CoreId core) const {
    // Each cluster gets five slots, the first for its global core. The other cores must have
    // values from 1 to 4 to stay apart; a 5 in the first cluster would land on slot 5, the global
    // core of Cluster1.
    const uint64_t index = (core.cluster == Cluster::Cluster1 ? 5 : 0) +
                           (core.core == Core::GlobalCore ? 0 : static_cast<uint32_t>(core.core));
    return io_ + index * 0x1000;
  }
  uint64_t input(CoreId core) const { return slot(core); }
  // Half a slot above the input, so 256 bytes of each cannot overlap.
  uint64_t output(CoreId core) const { return slot(core) + 0x800; }

  // Writes an input through the device and checks, after the run, the
  // output read back through it.
  std::vector<uint8_t> feed(TarsaDevice& device, CoreId core, uint8_t seed) {
    auto bytes = pattern(kIoBytes, seed);
    EXPECT_EQ(device.writeMemoryBuffer(input(core), 0, bytes.size(), bytes.data()), bytes.size());
    // Turns the input already sent into the expected output. The byte type wraps 255 to 0, just as
    // it does in the program.
    for (uint8_t& b : bytes) ++b;
    return bytes;
  }
  std::vector<uint8_t> outputOf(TarsaDevice& device, CoreId core) {
    std::vector<uint8_t> bytes(kIoBytes);
    EXPECT_EQ(device.readMemoryBuffer(output(core), 0, bytes.size(), bytes.data()), bytes.size());
    return bytes;
  }
  std::vector<uint32_t> queueAddresses() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queueAddresses_;
  }

  uint64_t io_ = 0;
  std::mutex queueMutex_;
  std::vector<uint32_t> queueAddresses_;
};

TEST_F(TarsaRunTest, InterruptModeStartsAndWaitsByRequest) {
  auto device = open(positionedCard(0));
  ASSERT_TRUE(device->isInterruptMode());
  prepare(*device);
  const std::vector<CoreId> cores{c01, c12, c1g};
  std::vector<std::vector<uint8_t>> expected;
  // The seeds 0, 40 and 80 give the cores different data, so swapped cores would show. All inputs
  // are written before the start, because the programs read them as soon as they run.
  for (size_t i = 0; i < cores.size(); ++i) expected.push_back(feed(*device, cores[i], static_cast<uint8_t>(i * 40)));
  ASSERT_EQ(device->postInfer(cores), StatusCode::OK);
  // Waits in list order, whatever order the cores finish in. A core that ended during an earlier
  // wait must still be reported as done.
  for (size_t i = 0; i < cores.size(); ++i) {
    // The status register plays no part in this mode.
    EXPECT_TRUE(device->waitCore(cores[i], 1000 * kMs, 0));
    EXPECT_EQ(outputOf(*device, cores[i]), expected[i]);
    EXPECT_EQ(card.runCount(cores[i]), 1u);
  }
  EXPECT_EQ(card.runCount(c00), 0u);

  const auto again = feed(*device, c03, 9);
  ASSERT_EQ(device->postInferCQ({c03}, 0xABC000), StatusCode::OK);
  EXPECT_TRUE(device->waitCore(c03, 1000 * kMs, 0));
  EXPECT_EQ(outputOf(*device, c03), again);
  EXPECT_EQ(queueAddresses().back(), 0xABC000u);
  finish(device);
}

TEST_F(TarsaRunTest, InterruptWaitsEndInTimeoutOrFailure) {
  auto device = open(positionedCard(0));
  prepare(*device);
  // The fates are set before the start, as they decide how the coming run ends: one core never
  // finishes, the other ends in failure.
  card.setFate(c02, emu::CoreFate::Hang);
  card.setFate(c10, emu::CoreFate::Fail);
  ASSERT_EQ(device->postInfer({c02, c10}), StatusCode::OK);
  {
    zktest::LogCapture logs;
    const auto start = Clock::now();
    EXPECT_FALSE(device->waitCore(c02, 30 * kMs, 0));
    const auto waited = Clock::now() - start;
    // The timeout is in nanoseconds: 30 * 1000000 is 30 ms. Read as microseconds, the same number
    // would be 30 s and break the upper bound.
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_LT(waited, std::chrono::milliseconds(900));
    // 110 is ETIMEDOUT on Linux, passed on as a negative result.
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"Timeout. (retval: -110)"});
  }
  {
    zktest::LogCapture logs;
    EXPECT_FALSE(device->waitCore(c10, 500 * kMs, 0));
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"Failed to wait until done interrupt. (retval: -1)"});
  }
  {
    zktest::LogCapture logs;
    // Core::All names no single core to wait for. Its value is 0xFFFC, which this message prints
    // in decimal as 65532.
    EXPECT_FALSE(device->waitCore({Cluster::Cluster0, Core::All}, 10 * kMs, 0));
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"Unexpected core, 65532"});
  }
  finish(device);
}

TEST_F(TarsaRunTest, FailedStartRequestsReportTheirResult) {
  auto device = open(positionedCard(0));
  struct Case {
    bool commandQueue;
    unsigned long request;
    std::string message;
  };
  for (const Case& c : {Case{false, t::kStartInference, "Failed to post infer command. (retval: -1)"},
                        Case{true, t::kStartCommandQueue, "Failed to post infer command queue. (retval: -1)"}}) {
    SCOPED_TRACE(c.message);
    kernel->failRequest(c.request, 1, EBUSY);
    zktest::LogCapture logs;
    EXPECT_EQ(c.commandQueue ? device->postInferCQ({c00}, 0x100) : device->postInfer({c00}),
              StatusCode::Driver_FailedToPostInfer);
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{c.message});
    // In interrupt mode a list without a startable core has a status of its own. Polling mode
    // answers Core::All with Driver_FailedToPostInfer instead.
    EXPECT_EQ(device->postInfer({{Cluster::Cluster1, Core::All}}), StatusCode::Model_NoTargetCores);
    EXPECT_EQ(card.runCount(c00), 0u);
  }
  device.reset();
  expectNothingHeld();
}

TEST_F(TarsaRunTest, PollingModeStartsByRegisterWordsAndPollsTheStatus) {
  auto device = open(positionedCard(1));
  ASSERT_FALSE(device->isInterruptMode());
  prepare(*device);
  const std::vector<CoreId> cores{c00, c13, c0g};
  std::vector<std::vector<uint8_t>> expected;
  for (size_t i = 0; i < cores.size(); ++i) expected.push_back(feed(*device, cores[i], static_cast<uint8_t>(7 + i)));
  ASSERT_EQ(device->postInfer(cores), StatusCode::OK);
  for (size_t i = 0; i < cores.size(); ++i) {
    // In this mode the third argument matters: it is the address of the core's status register,
    // which is read until the run is done or the time is up.
    EXPECT_TRUE(device->waitCore(cores[i], 2000 * kMs, zktest::statusRegisterOf(card, cores[i])));
    EXPECT_EQ(outputOf(*device, cores[i]), expected[i]);
  }

  // A core that never finishes: false once the timeout has passed.
  card.setFate(c02, emu::CoreFate::Hang);
  ASSERT_EQ(device->postInfer({c02}), StatusCode::OK);
  const auto start = Clock::now();
  EXPECT_FALSE(device->waitCore(c02, 20 * kMs, zktest::statusRegisterOf(card, c02)));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(20));
  EXPECT_LT(waited, std::chrono::milliseconds(900));

  // A status address the window does not hold reads as all ones, done bit
  // included: the wait refuses it instead of reporting a finished run.
  for (const uint64_t address : {uint64_t{0}, uint64_t{0x10303000}, uint64_t{0x10300002}}) {
    zktest::LogCapture logs;
    EXPECT_FALSE(device->waitCore(c02, 1000 * kMs, address));
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{fmt::format("Unexpected address, 0x{:x}", address)});
  }
  finish(device);
}

// Records the register words a start writes, and hands each to the card
// directly, so that the card sees every word in order.
class RecordingDevice : public TarsaDevice {
 public:
  RecordingDevice(int devNo, emu::CardModel& card) : TarsaDevice(devNo), card_(card) {}
  // Records the word even if the card then refuses it. The result keeps the base method's meaning,
  // the number of bytes written: 4 or 0.
  uint32_t writeRegister32(uint64_t address, uint32_t value) override {
    words.emplace_back(address, value);
    return card_.writeRegister32(address, value) ? 4 : 0;
  }
  std::vector<std::pair<uint64_t, uint32_t>> words;

 private:
  emu::CardModel& card_;
};

TEST_F(TarsaRunTest, PollingStartsWriteTheirWordsInOrder) {
  // Installs the file and builds the device by hand, because the fixture's open goes through
  // create and would return a plain TarsaDevice that records nothing.
  install(positionedCard(1));
  auto device = std::make_unique<RecordingDevice>(0, card);
  ASSERT_TRUE(device->isUsable());
  prepare(*device);

  const auto expected = feed(*device, c10, 1);
  ASSERT_EQ(device->postInfer({c01, c1g, {Cluster::Cluster1, static_cast<Core>(0xFFFD)}}), StatusCode::OK);
  // The start goes in rounds over the whole list, not core by core: every core gets its 8, then
  // every core its 1, then its 0. Cluster 1 lies 0x1000 above cluster 0, and core 0xFFFD is
  // written at the same address as c1g.
  EXPECT_EQ(device->words, (std::vector<std::pair<uint64_t, uint32_t>>{{0x10300108, 8},
                                                                       {0x10301808, 8},
                                                                       {0x10301808, 8},
                                                                       {0x10300108, 1},
                                                                       {0x10301808, 1},
                                                                       {0x10301808, 1},
                                                                       {0x10300108, 0},
                                                                       {0x10301808, 0},
                                                                       {0x10301808, 0}}));

  device->words.clear();
  ASSERT_EQ(device->postInferCQ({c10}, 0x5000), StatusCode::OK);
  // The first word goes to offset 8 of the core's registers and the other four to offset 0xC,
  // where the queue address 0x5000 is passed as the fourth word.
  EXPECT_EQ(device->words, (std::vector<std::pair<uint64_t, uint32_t>>{
                               {0x10301008, 0x80}, {0x1030100C, 0x88}, {0x1030100C, 0xC1}, {0x1030100C, 0x5000},
                               {0x1030100C, 0}}));
  EXPECT_TRUE(device->waitCore(c10, 2000 * kMs, zktest::statusRegisterOf(card, c10)));
  EXPECT_EQ(outputOf(*device, c10), expected);
  EXPECT_EQ(queueAddresses().back(), 0x5000u);

  struct Case {
    CoreId core;
    std::string message;
  };
  for (const Case& c : {Case{{Cluster::Error, Core::Core0}, "Unexpected Cluster designated. (Cluster#: 7fff0000)"},
                        Case{{Cluster::Cluster0, Core::All}, "Unexpected Core designated. (Core#: fffc)"}}) {
    SCOPED_TRACE(c.message);
    for (const bool commandQueue : {false, true}) {
      device->words.clear();
      zktest::LogCapture logs;
      // Earlier cores of the list got their first word before the refusal.
      const std::vector<CoreId> cores{c00, c.core};
      EXPECT_EQ(commandQueue ? device->postInferCQ(cores, 0x40) : device->postInfer(cores),
                StatusCode::Driver_FailedToPostInfer);
      // Only c00's word of the first round is out. The refusal ends the start before any second
      // word, so c00 is not set running, and this holds for the command queue too.
      EXPECT_EQ(device->words.size(), 1u);
      EXPECT_EQ(logs.messages(err), std::vector<std::string>{c.message});
    }
  }
  // Cleaned up by hand because finish takes a reference to a unique_ptr of TarsaDevice, which a
  // unique_ptr of RecordingDevice cannot bind to.
  EXPECT_EQ(device->freeModelMemory(io_), StatusCode::OK);
  device.reset();
  expectNothingHeld();
}

}  // namespace
