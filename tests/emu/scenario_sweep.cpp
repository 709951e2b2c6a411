// Damaged scenario images and interface texts, as the card's executor may
// meet them: every prefix and every byte changed must end in a clean
// refusal or in a reading bounded by the image, never in a crash, an
// out-of-bounds read or an allocation beyond the input; and on the card, a
// damaged image ends its run, done or failed, or leaves it waiting, never
// more.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core_ids.h"
#include "emu/gc_executor.h"
#include "emu/gc_executor_image.h"
#include "emu/isa.h"
#include "emu/programs.h"
#include "emu/scenario_decoder.h"
#include "emulated_card.h"
#include "global_core/gc_abi.h"
#include "global_core/scenario_linking.h"
#include "hwdep/hw_dep.h"

namespace {

using namespace devtest;
using namespace std::chrono_literals;
using emu::gc::decodeScenario;
using emu::gc::DecodeError;
using emu::gc::DecodedScenario;
namespace gcs = quenlark::gc_scenario;
using Kind = gcs::HLOp::Kind;

const gcs::GcAbi& abi() {
  static const gcs::GcAbi parsed = gcs::parseAbi(emu::gc::executorAbiText());
  return parsed;
}

gcs::HLOp op(Kind kind, size_t payload = 0) {
  gcs::HLOp result;
  result.kind = kind;
  for (size_t i = 0; i < payload; ++i) result.payload.push_back(static_cast<uint8_t>(i * 13 + 1));
  return result;
}

// Images with every op the executor knows: a single one with a batch of
// start-info runs, a copy and images of two sizes; a dual pair with cluster
// runs.
std::vector<std::vector<uint8_t>> images() {
  gcs::HLOp local = op(Kind::RunLocal, 16);
  local.imem_dma_size = 128;
  local.core_imem_addr = {0x800001000, 0, 0x800002000, 0};
  gcs::HLOp copy = op(Kind::CopyData);
  copy.src = 0x800000000;
  copy.dst = 0x800000100;
  copy.size = 0x40;
  gcs::HLOp onCore = op(Kind::RunLocalOnCore, 200);
  onCore.core = 2;
  const std::vector<gcs::HLOp> single = {op(Kind::RunGlobal, 100), local, local, local, op(Kind::Sync), copy, onCore,
                                         op(Kind::Sync)};
  const std::vector<gcs::HLOp> left = {op(Kind::ClusterRun, 64), op(Kind::Sync), local};
  const std::vector<gcs::HLOp> right = {local, op(Kind::ClusterRun, 300), op(Kind::Sync)};
  std::vector<std::vector<uint8_t>> blobs;
  for (const auto& linked : gcs::buildScenarios({abi(), {single}})) blobs.push_back(linked.blob);
  for (const auto& linked : gcs::buildScenarios({abi(), {left, right}})) blobs.push_back(linked.blob);
  return blobs;
}

// A reading, if there is one, stays inside the image it was read from.
void expectBounded(const std::vector<uint8_t>& blob, const gcs::GcAbi& interface, bool wholeImage) {
  DecodedScenario decoded;
  try {
    decoded = decodeScenario(blob, interface, wholeImage);
  } catch (const DecodeError&) {
    return;
  }
  ASSERT_LE(decoded.image_bytes, blob.size());
  ASSERT_LE(decoded.command_area, decoded.image_bytes);
  ASSERT_EQ(decoded.hlops.size(), decoded.source_ops.size());
  ASSERT_EQ(decoded.hlops.size(), decoded.slot_offsets.size());
  for (size_t h = 0; h < decoded.hlops.size(); ++h) {
    ASSERT_LT(decoded.source_ops[h], decoded.ops.size());
    ASSERT_LE(decoded.slot_offsets[h], blob.size());
    ASSERT_LE(decoded.hlops[h].payload.size(), blob.size() - decoded.slot_offsets[h]);
  }
  if (wholeImage) {
    ASSERT_EQ(decoded.image_bytes, blob.size());
  }
}

TEST(ScenarioSweep, EveryPrefixIsReadOrRefused) {
  for (const auto& blob : images()) {
    for (size_t size = 0; size <= blob.size(); ++size) {
      const std::vector<uint8_t> prefix(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(size));
      expectBounded(prefix, abi(), true);
      expectBounded(prefix, abi(), false);
    }
  }
}

TEST(ScenarioSweep, EveryByteChangedIsReadOrRefused) {
  for (const auto& blob : images()) {
    for (size_t at = 0; at < blob.size(); ++at) {
      for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
        std::vector<uint8_t> damaged = blob;
        damaged[at] ^= flip;
        expectBounded(damaged, abi(), true);
        expectBounded(damaged, abi(), false);
      }
    }
  }
}

// Interface texts with one byte changed: the reader refuses them or gives
// an interface the decoder reads the images by, bounded all the same.
TEST(ScenarioSweep, EveryInterfaceByteChangedIsReadOrRefused) {
  const std::string text = emu::gc::executorAbiText();
  const auto blobs = images();
  for (size_t at = 0; at < text.size(); ++at) {
    for (const char replacement : {'0', '9', '"', '{', '-'}) {
      std::string damaged = text;
      damaged[at] = replacement;
      std::string why;
      const auto interface = emu::gc::readExecutorInterface(damaged, why);
      if (!interface) {
        EXPECT_FALSE(why.empty());
        continue;
      }
      for (const auto& blob : blobs) expectBounded(blob, interface->abi, false);
    }
  }
}

// Damaged images on the card: each run ends, or waits where the card would
// (a handshake with no partner), and the card serves the next.
TEST(ScenarioSweep, DamagedImagesOnTheCardEndOrWait) {
  zktest::EmulatedAccelerator acc("tarsa-rb");
  emu::gc::Executor executor(acc.card());
  emu::CardModel& card = acc.card();
  for (const CoreId core : {c00, c01, c02, c03}) card.attachProgram(core, emu::programs::interpreter());
  card.setWaitCap(50ms);
  quenlark::Driver& driver = acc.driver();
  const quenlark::Platform platform("tarsa-rb");
  const auto& global = platform.getClusterInfo(quenlark::constant::platform::Cluster::Cluster0)
                           .getCoreInfo(quenlark::constant::platform::Core::GlobalCore);
  const uint64_t imem = global.getAddress(quenlark::constant::platform::MemorySection::IMEM);
  const uint64_t rmem = global.getAddress(quenlark::constant::platform::MemorySection::RMEM);
  const auto put = [&](uint64_t address, const std::vector<uint8_t>& bytes) {
    zktest::HostBuffer buffer(driver, bytes.size());
    buffer.fill(bytes);
    EXPECT_EQ(driver.writeMemoryBuffer(address, 0, bytes.size(), buffer.data()), bytes.size());
  };
  const auto image = emu::gc::executorImage();
  uint64_t executorAddress = 0;
  ASSERT_EQ(driver.allocateModelMemory(image.size(), &executorAddress, 0), quenlark::StatusCode::OK);
  put(executorAddress, image);

  // The last round runs a sound image.
  std::mt19937 random(47);
  const auto blob = images().front();
  for (int round = 0; round <= 40; ++round) {
    std::vector<uint8_t> damaged = round < 40 ? blob : gcs::buildScenarios({abi(), {{op(Kind::Sync)}}})[0].blob;
    for (int n = 0; n < 3 && round < 40; ++n) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    uint64_t scenario = 0;
    ASSERT_EQ(driver.allocateModelMemory(damaged.size(), &scenario, 0), quenlark::StatusCode::OK);
    put(scenario, damaged);
    put(imem, image);
    const uint32_t block[3] = {static_cast<uint32_t>(scenario >> 4), static_cast<uint32_t>(executorAddress >> 4), 0};
    put(rmem + 4 * emu::gc::kStartBlockIndex, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(block),
                                                                   reinterpret_cast<const uint8_t*>(block) + 12));
    // A damaged image may wait for good, which the cap ends; the sound one
    // waits as long as it asks, however busy the machine.
    if (round == 40) card.setWaitCap(std::nullopt);
    ASSERT_EQ(driver.postInferCQ({c0g}, 0), quenlark::StatusCode::OK);
    const bool done = driver.waitCore(c0g, 1'000'000'000, zktest::statusRegisterOf(card, c0g));
    if (round == 40) {
      EXPECT_TRUE(done) << "the sound image";
    }
    EXPECT_EQ(driver.freeModelMemory(scenario), quenlark::StatusCode::OK);
  }
  EXPECT_EQ(driver.freeModelMemory(executorAddress), quenlark::StatusCode::OK);
  acc.takeFaults();
}

}  // namespace
