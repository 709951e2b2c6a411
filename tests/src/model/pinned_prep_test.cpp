// What launch prepares for pinned-memory inference, and how the program
// copies made for pinned buffers go when a buffer is released.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "launch_fixture.h"

namespace {

using namespace launchtest;

class PinnedPreparation : public LaunchFixture {};

// An image's program of one chunk, as a watchdog builds it before its
// first run.
CarriedProgram programOf(const BinaryChunk& chunk) {
  CarriedProgram program;
  program.chunks = {chunk};
  return program;
}

// Per core: the DDR IMEM and INITSTART programs as the card runs them, the
// references inside the DDR IMEM program, and per input and output the
// references that fall inside that buffer; a reference into the input's
// block but past the input is nobody's.
TEST_F(PinnedPreparation, BuiltAtLaunch) {
  EmulatedAccelerator acc("bellmir-ra");
  ModelOptions options;
  options.pastInput = true;
  auto model = createModel(zktest::kBellmirRA, {c00}, options);
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);

  const uint64_t program = placedAddress(*model, kpx::SectionIdentifier::DDR_IMEM, c00);
  const uint64_t initStart = imemOf(zktest::kBellmirRA, c00);
  const uint64_t input = inputAddress(*model);
  const uint64_t output = outputAddress(*model);
  const uint64_t pastInput = input + (kPastInput - kInput);
  // The activation records do name the reference past the input.
  ASSERT_EQ(Peer::activationRelocations(*model).size(), 1u);
  ASSERT_TRUE(Peer::activationRelocations(*model)[0].count(program));
  EXPECT_TRUE(Peer::activationRelocations(*model)[0].at(program).relocEntries.count(pastInput));

  const PinnedImageCache& cache = Peer::pinnedPreparations(*model);
  EXPECT_EQ(cache.imemPatches, &Peer::programRelocations(*model));
  EXPECT_EQ(cache.initStartPatches, &Peer::initStartRelocations(*model));
  ASSERT_EQ(cache.bundles.size(), 1u);
  ASSERT_EQ(cache.bundles[0].size(), 1u);
  const PinnedBundleRelocation& prep = cache.bundles[0].at(c00);
  ASSERT_EQ(prep.imemBlocks.size(), 1u);
  EXPECT_EQ(prep.imemBlocks.at(program), cardBytes(acc, program, kProgramSize));
  ASSERT_EQ(prep.initStartChunks.size(), 1u);
  const BinaryChunk& loaded = Peer::watchdogView(*model).programs.at(0).chunks.at(0);
  EXPECT_EQ(prep.initStartChunks.at(initStart), std::vector<uint8_t>(loaded.data, loaded.data + loaded.size));
  EXPECT_EQ(prep.imemReferences.at(program), (std::set<uint64_t>{program, program + (kJumpTarget - kProgram)}));

  ASSERT_EQ(prep.pinnedBuffers.size(), 2u);
  EXPECT_EQ(prep.pinnedBuffers[0].baseAddress, input);
  EXPECT_EQ(prep.pinnedBuffers[0].referencedAddresses, std::set<uint64_t>{input});
  EXPECT_EQ(prep.pinnedBuffers[1].baseAddress, output);
  EXPECT_EQ(prep.pinnedBuffers[1].referencedAddresses, std::set<uint64_t>{output});
  EXPECT_TRUE(prep.images.empty());
  EXPECT_EQ(model->dispose(), StatusCode::OK);

  // A model of fixed addresses runs no pinned requests.
  EmulatedAccelerator other("bellmir-ra");
  ModelOptions fixed;
  fixed.relocatable = false;
  auto fixedModel = createModel(zktest::kBellmirRA, {c00}, fixed);
  ASSERT_EQ(fixedModel->launch(other.acc()), StatusCode::OK);
  EXPECT_TRUE(Peer::pinnedPreparations(*fixedModel).bundles.empty());
}

// An INITSTART program the file holds only part of fails the preparation.
TEST_F(PinnedPreparation, TruncatedInitStart) {
  EmulatedAccelerator acc("bellmir-rb");
  auto model = createModel(zktest::kBellmirRB, {c00});
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  const kpx::SectionBinary* initStart = nullptr;
  for (const kpx::SectionBinary& section : model->description().kpxModel().getBundles()[0].getSectionBinaries())
    if (section.sectionIdentifier == kpx::SectionIdentifier::IMEM_INITSTART) initStart = &section;
  ASSERT_NE(initStart, nullptr);
  std::filesystem::resize_file(path_, initStart->payloadOffset + 8);
  zktest::LogCapture log;
  EXPECT_EQ(Peer::placement(*model).initPinnedInferBundlePrepManager(model->description()),
            StatusCode::Model_BrokenKPX);
  EXPECT_TRUE(log.contains(err, "Failed to read IMEM/INIT_START - 8 vs 32\n"));
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// An image made for a list of pinned buffers goes, with its device memory
// and host buffers, as soon as one of its buffers is released, and before
// that buffer's memory is freed; images that do not name it stay until
// dispose.
TEST_F(PinnedPreparation, ReleasedBufferDropsItsEntries) {
  EmulatedAccelerator acc("bellmir-ra");
  auto model = createModel(zktest::kBellmirRA, {c00});
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  AcceleratorImpl& accelerator = acc.acc();

  const auto deviceMemory = [&] {
    uint64_t address = 0;
    EXPECT_EQ(accelerator.allocateModelMemory(0x1000, &address, 0), StatusCode::OK);
    return address;
  };
  const auto hostChunk = [&] {
    void* data = nullptr;
    EXPECT_EQ(Peer::memoryPool(*model).allocateHostMemory(&data, 0x40), StatusCode::OK);
    return BinaryChunk{static_cast<uint8_t*>(data), 0x40, c00, 0x100800000};
  };
  const uint64_t released = deviceMemory();
  const uint64_t kept = deviceMemory();
  const uint64_t dropped = deviceMemory();
  const uint64_t staying = deviceMemory();
  const size_t freeBuffers = Peer::memoryPool(*model).freeBufferCount();
  {
    LockGuard lock(Peer::pinnedPrepMutex(*model));
    auto& images = Peer::pinnedPreparations(*model).bundles.at(0).at(c00).images;
    images.push_back({nextUniqueId(), {released, kept}, programOf(hostChunk()), {dropped}});
    images.push_back({nextUniqueId(), {kept}, programOf(hostChunk()), {staying}});
  }

  acc.card().journal().clear();
  EXPECT_EQ(accelerator.freeBufferMemory(released), StatusCode::OK);
  const auto images = Peer::pinnedPreparations(*model).bundles.at(0).at(c00).images;
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].key, std::vector<uint64_t>{kept});
  EXPECT_EQ(Peer::memoryPool(*model).freeBufferCount(), freeBuffers + 1);
  emu::EventFilter frees;
  frees.kind = emu::EventKind::BlockFree;
  const std::vector<emu::Event> freed = acc.card().journal().select(frees);
  ASSERT_EQ(freed.size(), 2u);
  EXPECT_EQ(freed[0].address, dropped);
  EXPECT_EQ(freed[1].address, released);

  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_TRUE(Peer::pinnedPreparations(*model).bundles.at(0).at(c00).images.empty());
  EXPECT_FALSE(acc.card().findBlock(staying, 1));
  EXPECT_EQ(accelerator.freeModelMemory(kept), StatusCode::OK);
}

// A watchdog adds images under the model's mutex while the user releases
// the buffers they name: each release finds the images made before it,
// and every image and its host buffer are gone once every buffer is.
TEST_F(PinnedPreparation, ReleasesWhileWatchdogsAddImages) {
  EmulatedAccelerator acc("bellmir-ra");
  auto model = createModel(zktest::kBellmirRA, {c00});
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  AcceleratorImpl& accelerator = acc.acc();
  constexpr size_t kBuffers = 64;
  std::vector<uint64_t> buffers(kBuffers);
  for (uint64_t& address : buffers) ASSERT_EQ(accelerator.allocateModelMemory(0x1000, &address, 0), StatusCode::OK);
  const auto inUse = [&] {
    return Peer::memoryPool(*model).bufferCount() - Peer::memoryPool(*model).freeBufferCount();
  };
  const size_t used = inUse();

  std::atomic<size_t> added{0};
  std::thread watchdog([&] {
    for (const uint64_t address : buffers) {
      void* data = nullptr;
      EXPECT_EQ(Peer::memoryPool(*model).allocateHostMemory(&data, 0x40), StatusCode::OK);
      {
        LockGuard lock(Peer::pinnedPrepMutex(*model));
        Peer::pinnedPreparations(*model).bundles.at(0).at(c00).images.push_back(
            {nextUniqueId(), {address}, programOf({static_cast<uint8_t*>(data), 0x40, c00, 0x100800000}), {}});
      }
      added.fetch_add(1, std::memory_order_release);
    }
  });
  for (size_t i = 0; i < kBuffers; ++i) {
    while (added.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    EXPECT_EQ(accelerator.freeBufferMemory(buffers[i]), StatusCode::OK);
  }
  watchdog.join();

  {
    LockGuard lock(Peer::pinnedPrepMutex(*model));
    EXPECT_TRUE(Peer::pinnedPreparations(*model).bundles.at(0).at(c00).images.empty());
  }
  EXPECT_EQ(inUse(), used);
  for (const uint64_t address : buffers) EXPECT_FALSE(acc.card().findBlock(address, 1));
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// Image numbers never repeat and are never 0, from any thread.
TEST_F(PinnedPreparation, UniqueIds) {
  const uint64_t first = nextUniqueId();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(nextUniqueId(), first + 1);
  EXPECT_EQ(nextUniqueId(), first + 2);

  constexpr int kPerThread = 1000;
  std::vector<uint64_t> a(kPerThread);
  std::vector<uint64_t> b(kPerThread);
  std::thread one([&] {
    for (uint64_t& id : a) id = nextUniqueId();
  });
  std::thread two([&] {
    for (uint64_t& id : b) id = nextUniqueId();
  });
  one.join();
  two.join();
  std::set<uint64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_GT(*all.begin(), first + 2);
}

}  // namespace
