// Inference on pinned memory of a relocatable model whose start-up program
// writes RMEM words itself as it starts, with the values its compiler gave
// them, over what the host wrote into RMEM before. The pinned road runs a
// copy of that program relocated for the request's buffers, the compiler's
// writes included: they must carry the run's values. Requests of every
// length, on the same buffers, give what the same request gives on the
// host's road; the card's RMEM and the program the core loaded hold the
// run's values, and each word the program does not write reaches RMEM from
// the host. A copy that carries the request's values already is not loaded
// again; other values load it again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu/isa.h"
#include "emu/journal.h"
#include "graph/activation_layout.h"
#include "hwdep/hw_dep.h"
#include "pinned_fixture.h"

namespace pinnedstart {
namespace {

using namespace pinnedtest;
using emu::EventKind;
using emu::Origin;

// The longest request, in stored heights.
constexpr uint32_t kSteps = 3;
// The compiler's values: a length of one stored height, and an input
// offset that is no slot's.
constexpr uint32_t kCompiledInputOffset = 0x40;

struct Case {
  const char* name;
  Hardware hardware;
  // Which words the start-up program writes itself.
  bool writesLength = false;
  bool writesInputOffset = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string nameOf(const ::testing::TestParamInfo<Case>& param) { return param.param.name; }

PinnedModelSpec specOf(const Case& c) {
  PinnedModelSpec spec;
  spec.activationOffsets = true;
  spec.lengthSteps = kSteps;
  if (c.writesLength)
    spec.startWrites[zktest::kInPlaceLengthWord] = static_cast<uint32_t>(bytesOf(spec, kpx::DataType::Float32));
  if (c.writesInputOffset) spec.startWrites[zktest::kAddOneInputOffsetWord] = kCompiledInputOffset;
  return spec;
}

uint64_t sectionOf(const Hardware& hardware, Platform::MemorySection section) {
  const Platform platform(hardware.name);
  return platform.getClusterInfo(Platform::Cluster::Cluster0)
      .getCoreInfo(Platform::Core::Core0)
      .getAddress(section);
}

class PinnedStartPrograms : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    launched_.emplace(GetParam().hardware, spec_);
    ASSERT_TRUE(launched_->ready());
    ASSERT_EQ(Peer::activationLayout(model()).getSlotCount(), 2);
    // The launch marks the program, the compiler's writes and its own.
    ASSERT_TRUE(Peer::watchdogView(model()).programs.at(0).initStartCarriesRmem);
    const std::vector<int64_t> longest{kSteps * spec_.shape[0], spec_.shape[1], spec_.shape[2]};
    input_ = launched_->allocate<float>(longest);
    output_ = launched_->allocate<float>(longest);
  }

  ModelImpl& model() { return launched_->model(); }
  emu::CardModel& card() { return launched_->acc().card(); }
  uint64_t stepBytes() const { return bytesOf(spec_, kpx::DataType::Float32); }
  uint64_t mark() {
    const std::optional<emu::Event> last = card().journal().last({});
    return last ? last->seq : 0;
  }

  // A request of `steps` stored heights on the same two buffers, seen
  // through handles of the request's shape, as a caller who maps its
  // memory itself keeps it; that caller also synchronises it, which the
  // runtime leaves to it. Its status, and the output's bytes.
  StatusCode pinnedRequest(uint32_t steps, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    return pinnedRequestOn(input_, output_, steps, in, out);
  }

  // The same on other buffers of the longest shape.
  StatusCode pinnedRequestOn(const PinnedMemory<float>& inputBuffer, const PinnedMemory<float>& outputBuffer,
                             uint32_t steps, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    const std::vector<int64_t> shape{steps * spec_.shape[0], spec_.shape[1], spec_.shape[2]};
    const PinnedMemory<float> input(shape, inputBuffer.getImpl()->deviceAddress(), inputBuffer.data());
    std::vector<PinnedMemory<float>> outputs{PinnedMemory<float>(shape, outputBuffer.getImpl()->deviceAddress(),
                                                                 outputBuffer.data())};
    Driver& driver = launched_->acc().driver();
    std::memcpy(input.data(), in.data(), in.size());
    EXPECT_EQ(driver.syncMappedMemory(inputBuffer.getImpl()->deviceAddress(), 0, in.size(), true), StatusCode::OK);
    const StatusCode status =
        launched_->pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{input}, outputs, 0);
    EXPECT_EQ(driver.syncMappedMemory(outputBuffer.getImpl()->deviceAddress(), 0, in.size(), false),
              StatusCode::OK);
    out = bytesIn(outputs[0]);
    return status;
  }

  // The same request on the host's road, from and into host arrays.
  std::vector<uint8_t> hostRequest(uint32_t steps, const std::vector<uint8_t>& in) {
    std::vector<float> values(in.size() / sizeof(float));
    std::memcpy(values.data(), in.data(), in.size());
    const std::vector<int64_t> shape{1, steps * spec_.shape[0], spec_.shape[1], spec_.shape[2]};
    std::vector<NDArray<float>> outputs;
    EXPECT_EQ(model().infer(std::vector<NDArray<float>>{NDArray<float>(values.data(), shape)}, outputs,
                            MemoryFormat::HWC, 0, {}),
              StatusCode::OK);
    if (outputs.size() != 1) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(outputs[0].data());
    return {bytes, bytes + outputs[0].size() * sizeof(float)};
  }

  uint32_t rmemWord(uint32_t word) {
    uint32_t value = 0;
    EXPECT_TRUE(card().read(sectionOf(GetParam().hardware, Platform::MemorySection::RMEM) + 4 * word, &value, 4));
    return value;
  }

  // The values the RMEM writes of the program in the core's instruction
  // memory carry, by RMEM word index.
  std::map<uint32_t, uint32_t> loadedStartWrites() {
    const std::string hardware = GetParam().hardware.name;
    const uint64_t imem = sectionOf(GetParam().hardware, Platform::MemorySection::IMEM);
    std::map<uint32_t, uint32_t> values;
    uint64_t previous = 0;
    for (uint64_t k = 0; k < 64; ++k) {
      uint64_t word = 0;
      EXPECT_TRUE(card().read(imem + 8 * k, &word, 8));
      if (emu::isa::opcodeOf(word) == emu::isa::kClose) break;
      if (emu::isa::opcodeOf(word) == emu::isa::kRmemWrite)
        values[emu::isa::rmemIndex(word, hardware)] = static_cast<uint32_t>(previous);
      previous = word;
    }
    return values;
  }

  // Whether the host wrote the RMEM word after event `after`.
  bool hostWroteRmem(uint32_t word, uint64_t after) {
    return card().journal().count({.kind = EventKind::Write,
                                   .origin = Origin::Host,
                                   .address = sectionOf(GetParam().hardware, Platform::MemorySection::RMEM) + 4 * word,
                                   .after = after}) != 0;
  }

  // The writes of the start-up program into instruction memory after event
  // `after`: the loads of a program.
  size_t programLoads(uint64_t after) {
    return card().journal().count({.kind = EventKind::Write,
                                   .origin = Origin::Host,
                                   .address = sectionOf(GetParam().hardware, Platform::MemorySection::IMEM),
                                   .after = after});
  }

  const PinnedModelSpec spec_ = specOf(GetParam());
  std::optional<LaunchedPinned> launched_;
  PinnedMemory<float> input_;
  PinnedMemory<float> output_;
};

TEST_P(PinnedStartPrograms, RequestsOfEveryLengthGiveTheHostRoadsValues) {
  const Case& c = GetParam();
  const ActivationLayout& slots = Peer::activationLayout(model());
  const std::map<uint32_t, bool> ownWrites{{zktest::kInPlaceLengthWord, c.writesLength},
                                           {zktest::kAddOneInputOffsetWord, c.writesInputOffset},
                                           {zktest::kAddOneOutputOffsetWord, false}};
  for (const uint32_t steps : {1u, 3u, 2u}) {
    SCOPED_TRACE(testing::Message() << steps << " stored heights");
    const std::vector<uint8_t> in = inputBytes(steps * stepBytes(), static_cast<uint8_t>(steps));
    const uint64_t before = mark();
    std::vector<uint8_t> out;
    ASSERT_EQ(pinnedRequest(steps, in, out), StatusCode::OK);
    EXPECT_EQ(out, expectedBytes(in, in.size()));

    // The run's values, in RMEM as the core left it and in the program it
    // loaded: the pinned run's offsets are slot 0's, whose area its
    // relocated addresses name.
    const std::map<uint32_t, uint32_t> values{
        {zktest::kInPlaceLengthWord, static_cast<uint32_t>(steps * stepBytes())},
        {zktest::kAddOneInputOffsetWord, static_cast<uint32_t>(slots.getActivationOffset(0, 0, true))},
        {zktest::kAddOneOutputOffsetWord, static_cast<uint32_t>(slots.getActivationOffset(0, 0, false))}};
    const std::map<uint32_t, uint32_t> loaded = loadedStartWrites();
    for (const auto& [word, value] : values) {
      SCOPED_TRACE(testing::Message() << "RMEM word " << word);
      EXPECT_EQ(rmemWord(word), value);
      if (ownWrites.at(word)) {
        EXPECT_EQ(loaded.count(word), 1u) << "the program the core loaded writes the word";
        if (loaded.count(word) != 0) {
          EXPECT_EQ(loaded.at(word), value);
        }
      } else {
        EXPECT_EQ(loaded.count(word), 0u);
        EXPECT_TRUE(hostWroteRmem(word, before)) << "the word no program writes came from the host";
      }
    }
    EXPECT_TRUE(launched_->acc().takeFaults().empty()) << "the card refused an access";

    EXPECT_EQ(hostRequest(steps, in), out) << "the host's road";
  }
}

// One program copy serves every request on the buffers. The first request
// loads it; a later one loads it again only when a value its writes carry
// changes: the length, where it writes it (the offsets are slot 0's for
// every pinned run).
TEST_P(PinnedStartPrograms, TheCopyIsLoadedAgainOnlyWhenItsValuesChange) {
  std::optional<uint32_t> previous;
  uint8_t seed = 0;
  for (const uint32_t steps : {2u, 2u, 3u, 3u, 1u, 2u}) {
    SCOPED_TRACE(testing::Message() << steps << " stored heights after " << previous.value_or(0));
    const size_t loads = !previous || (GetParam().writesLength && steps != *previous) ? 1 : 0;
    const std::vector<uint8_t> in = inputBytes(steps * stepBytes(), ++seed);
    const uint64_t before = mark();
    std::vector<uint8_t> out;
    ASSERT_EQ(pinnedRequest(steps, in, out), StatusCode::OK);
    EXPECT_EQ(out, expectedBytes(in, in.size()));
    EXPECT_EQ(programLoads(before), loads);
    previous = steps;
  }
  LockGuard lock(Peer::pinnedPrepMutex(model()));
  EXPECT_EQ(Peer::pinnedPreparations(model()).bundles.at(0).at(c00).images.size(), 1u);
}

// Threads at once, two on pinned buffers of their own and one on the
// host's road, each request of another length than the one before, on a
// card that steps its writes: the core takes turns between two program
// copies and the launch's own program, and every request gives its lone
// values.
TEST_P(PinnedStartPrograms, ThreadsOnBuffersOfTheirOwnAndTheHostsRoadGiveTheirLoneValues) {
  const std::vector<int64_t> longest{kSteps * spec_.shape[0], spec_.shape[1], spec_.shape[2]};
  const std::vector<std::pair<PinnedMemory<float>, PinnedMemory<float>>> buffers{
      {input_, output_}, {launched_->allocate<float>(longest), launched_->allocate<float>(longest)}};
  card().setStepping(std::chrono::microseconds(50));
  constexpr int kRequests = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t <= buffers.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRequests; ++r) {
        const uint32_t steps = 1 + static_cast<uint32_t>(r + static_cast<int>(t)) % kSteps;
        const std::vector<uint8_t> in = inputBytes(steps * stepBytes(), static_cast<uint8_t>(16 * t + r));
        std::vector<uint8_t> out;
        if (t < buffers.size()) {
          if (pinnedRequestOn(buffers[t].first, buffers[t].second, steps, in, out) != StatusCode::OK) out.clear();
        } else {
          out = hostRequest(steps, in);
        }
        if (out != expectedBytes(in, in.size())) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << kRequests * (buffers.size() + 1);
  EXPECT_TRUE(launched_->acc().takeFaults().empty()) << "the card refused an access";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PinnedStartPrograms,
    ::testing::Values(Case{"bellmir_ra_length", zktest::kBellmirRA, true, false},
                      Case{"bellmir_ra_input_offset", zktest::kBellmirRA, false, true},
                      Case{"bellmir_rb_length", zktest::kBellmirRB, true, false},
                      Case{"bellmir_rb_input_offset", zktest::kBellmirRB, false, true}),
    nameOf);

}  // namespace
}  // namespace pinnedstart
