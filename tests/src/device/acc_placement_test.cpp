// The accelerator's side of placing a model on the card: device memory for
// the blocks of a relocatable model and at the fixed addresses of the
// others, what it records for the model, and the release of a user's
// buffer after every launched model let go of it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core_ids.h"
#include "device/acc_impl.h"
#include "device/memory_pool.h"
#include "emulated_card.h"
#include "log_capture.h"
#include "log_tap.h"
#include "throw_on_error_lines.h"

namespace {

using namespace devtest;
using emu::DriverCall;
using quenlark::AcceleratedModel;
using quenlark::AcceleratorImpl;
using quenlark::BlockAddresses;
using quenlark::CoreMemoryRequest;
using quenlark::GrantedPiece;
using quenlark::MemoryRecord;
using quenlark::ModelBlock;
using quenlark::ModelScheduler;
using quenlark::NPUWatchdog;
using quenlark::StatusCode;
using zktest::EmulatedAccelerator;

class IdleScheduler : public ModelScheduler {
 public:
  NPUWatchdog* findWatchdog(CoreId, uint8_t) override { return nullptr; }
  void joinIntake() override {}
};

// A model as the accelerator sees it; it notes what it was told of
// released buffers, and whether the card still held their memory then.
class PlacedModel : public AcceleratedModel {
 public:
  explicit PlacedModel(emu::CardModel* card = nullptr) : card_(card) {}
  StatusCode disposeFrom(AcceleratorImpl&) override { return StatusCode::OK; }
  std::string filePath() const override { return "placed.kpx"; }
  std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl&) override {
    return std::make_unique<IdleScheduler>();
  }
  void onBufferReleased(uint64_t address) override {
    released.emplace_back(address, card_ != nullptr && card_->findBlock(address, 1).has_value());
  }

  std::vector<std::pair<uint64_t, bool>> released;

 private:
  emu::CardModel* card_;
};

constexpr uint64_t kGiB = 0x40000000;

std::vector<uint64_t> allocatedSizes(EmulatedAccelerator& acc) {
  emu::EventFilter filter;
  filter.kind = emu::EventKind::BlockAllocate;
  std::vector<uint64_t> sizes;
  for (const emu::Event& event : acc.card().journal().select(filter)) sizes.push_back(event.size);
  return sizes;
}

// All blocks in one piece, each on pages of its own, ascending by base.
TEST(ModelBlockPlacement, OnePieceForAllBlocks) {
  EmulatedAccelerator acc("tarsa-rb");
  PlacedModel model;
  BlockAddresses addresses;
  ASSERT_EQ(acc.acc().placeModelBlocks(&model, c01, {{0x2000, 100, 0}, {0x1000, 5000, 0}}, false, addresses),
            StatusCode::OK);
  const std::vector<MemoryRecord> memory = acc.acc().modelMemory(&model);
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].core, c01);
  EXPECT_EQ(allocatedSizes(acc), std::vector<uint64_t>{12288});
  EXPECT_EQ(addresses, (BlockAddresses{{0x1000, memory[0].address}, {0x2000, memory[0].address + 8192}}));

  // Placing the model again starts from nothing.
  ASSERT_EQ(acc.acc().placeModelBlocks(&model, c01, {{0x1000, 0x3000, 0}}, false, addresses), StatusCode::OK);
  EXPECT_EQ(acc.acc().modelMemory(&model).size(), 1u);
  EXPECT_EQ(acc.card().ledger().count(emu::LedgerKind::Block), 1u);
  acc.acc().releaseModelMemory(&model);
  EXPECT_TRUE(acc.acc().modelMemory(&model).empty());
}

// When the one piece is refused each block is asked for at its own size;
// when one of those is refused everything goes back and the driver's
// status is the answer.
TEST(ModelBlockPlacement, BlockByBlock) {
  const std::vector<ModelBlock> blocks{{0x1000, 5000, 0}, {0x3000, 100, 0}};
  {
    EmulatedAccelerator acc("tarsa-rb");
    PlacedModel model;
    acc.cardDriver().failCall(DriverCall::AllocateModelMemory, 1);
    BlockAddresses addresses;
    ASSERT_EQ(acc.acc().placeModelBlocks(&model, c00, blocks, false, addresses), StatusCode::OK);
    EXPECT_EQ(allocatedSizes(acc), (std::vector<uint64_t>{5000, 100}));
    const std::vector<MemoryRecord> memory = acc.acc().modelMemory(&model);
    ASSERT_EQ(memory.size(), 2u);
    EXPECT_EQ(addresses, (BlockAddresses{{0x1000, memory[0].address}, {0x3000, memory[1].address}}));
    acc.acc().releaseModelMemory(&model);
  }
  for (const char* device : {"tarsa-rb", "bellmir-rb"}) {
    SCOPED_TRACE(device);
    EmulatedAccelerator acc(device);
    PlacedModel model;
    acc.cardDriver().failCall(DriverCall::AllocateModelMemory, 1);
    acc.cardDriver().failCall(DriverCall::AllocateModelMemory, 3);
    BlockAddresses addresses;
    zktest::LogCapture log;
    const StatusCode expected = std::string(device) == "tarsa-rb" ? StatusCode::BadAlloc
                                                                  : StatusCode::Driver_FailedToAllocateModelMemory;
    EXPECT_EQ(acc.acc().placeModelBlocks(&model, c00, blocks, false, addresses), expected);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Failed to allocate NPU memory for model upload. Please try again after other models "
                             "have finished being used."));
    EXPECT_TRUE(addresses.empty());
    EXPECT_TRUE(acc.acc().modelMemory(&model).empty());
    EXPECT_TRUE(acc.card().ledger().empty());
  }
}

// A placement of the model again gives back its pieces first. When the
// card refuses one of them and the line it logs throws, the exception
// leaves the placement, but none of the pieces stays on the model's list
// to be freed a second time: the one freed before could by then be another
// model's.
TEST(ModelBlockPlacement, APieceIsNeverFreedTwiceWhenAFreeThrows) {
  // Throws on the card's refusal to free, and on no other line.
  class ThrowOnRefusedFree final : public zktest::LogListener {
   public:
    ThrowOnRefusedFree() : attachment_(*this) {}
    void onLog(const spdlog::details::log_msg& msg) override {
      const std::string_view text(msg.payload.data(), msg.payload.size());
      if (msg.level == spdlog::level::err && text.starts_with("Failed to free")) throw zktest::NotAStdException{};
    }

   private:
    zktest::LogAttachment attachment_;
  };

  EmulatedAccelerator acc("tarsa-rb");
  PlacedModel model;
  const std::vector<ModelBlock> blocks{{0x1000, 5000, 0}, {0x3000, 100, 0}};
  acc.cardDriver().failCall(DriverCall::AllocateModelMemory, 1);
  BlockAddresses addresses;
  ASSERT_EQ(acc.acc().placeModelBlocks(&model, c00, blocks, false, addresses), StatusCode::OK);
  const std::vector<MemoryRecord> pieces = acc.acc().modelMemory(&model);
  ASSERT_EQ(pieces.size(), 2u);

  acc.cardDriver().failCall(DriverCall::FreeModelMemory, 2);
  {
    zktest::LogCapture log;
    const ThrowOnRefusedFree throwing;
    EXPECT_THROW(static_cast<void>(acc.acc().placeModelBlocks(&model, c00, blocks, false, addresses)),
                 zktest::NotAStdException);
  }
  EXPECT_FALSE(acc.card().findBlock(pieces[0].address, 1).has_value()) << "the first piece went back";
  EXPECT_TRUE(acc.card().findBlock(pieces[1].address, 1).has_value()) << "the card kept the piece it refused";

  // Another model takes the memory of the first piece; the first model's
  // release leaves it alone.
  PlacedModel other;
  ASSERT_EQ(acc.acc().placeModelBlocks(&other, c01, {{0x1000, 5000, 0}}, false, addresses), StatusCode::OK);
  ASSERT_EQ(acc.acc().modelMemory(&other).at(0).address, pieces[0].address);
  zktest::LogCapture log;
  acc.acc().releaseModelMemory(&model);
  EXPECT_TRUE(acc.card().findBlock(pieces[0].address, 1).has_value()) << "the other model's memory was freed";
  EXPECT_TRUE(log.messages(spdlog::level::err).empty()) << ::testing::PrintToString(log.messages(spdlog::level::err));
  acc.acc().releaseModelMemory(&other);
  // What the card refused stays with it until someone asks again.
  EXPECT_EQ(acc.cardDriver().freeModelMemory(pieces[1].address), StatusCode::OK);
}

// Without activation slots the input and output blocks get addresses
// behind the others' memory, page after page, and no memory.
TEST(ModelBlockPlacement, DeferredInputsAndOutputs) {
  EmulatedAccelerator acc("bellmir-ra");
  PlacedModel model;
  BlockAddresses addresses;
  const std::vector<ModelBlock> blocks{{0x100, 0x1000, 1}, {0x2000, 0x10, 2}, {0x8000, 5000, 0}};
  ASSERT_EQ(acc.acc().placeModelBlocks(&model, c00, blocks, true, addresses), StatusCode::OK);
  EXPECT_EQ(allocatedSizes(acc), std::vector<uint64_t>{8192});
  const uint64_t piece = acc.acc().modelMemory(&model).at(0).address;
  EXPECT_EQ(addresses, (BlockAddresses{{0x100, piece + 8192}, {0x2000, piece + 8192 + 4096}, {0x8000, piece}}));

  // Only inputs and outputs: nothing to allocate.
  ASSERT_EQ(acc.acc().placeModelBlocks(&model, c00, {blocks[0], blocks[1]}, true, addresses), StatusCode::OK);
  EXPECT_EQ(addresses, (BlockAddresses{{0x100, 0}, {0x2000, 4096}}));
  EXPECT_TRUE(acc.acc().modelMemory(&model).empty());
}

// Fixed addresses: a core's span in pieces of at most 4 GiB from its base,
// each granted piece recorded with its core.
TEST(FixedAddressPlacement, SpansInPiecesOfAtMostFourGiB) {
  EmulatedAccelerator acc("tarsa-rb");
  PlacedModel model;
  std::vector<GrantedPiece> pieces;
  std::vector<CoreId> chosen;
  std::vector<GrantedPiece> seen;
  const auto whileHeld = [&](const std::vector<GrantedPiece>& granted) {
    seen = granted;
    return StatusCode::OK;
  };
  const std::vector<CoreMemoryRequest> cores{{c00, 0x800000000, 6 * kGiB}, {c01, 0, 0}};
  ASSERT_EQ(acc.acc().placeFixedAddressMemory(&model, cores, std::nullopt, pieces, chosen, whileHeld), StatusCode::OK);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].requested, 0x800000000u);
  EXPECT_EQ(pieces[0].address, 0x800000000u);
  EXPECT_EQ(pieces[0].size, 4 * kGiB);
  EXPECT_EQ(pieces[1].requested, 0x900000000u);
  EXPECT_EQ(pieces[1].size, 2 * kGiB);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(chosen, (std::vector<CoreId>{c00, c01}));  // a core of span 0 needs nothing
  const std::vector<MemoryRecord> memory = acc.acc().modelMemory(&model);
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[1].core, c00);
  EXPECT_EQ(memory[1].address, 0x900000000u);
  acc.acc().releaseModelMemory(&model);

  // What runs while the registries are held can still fail the placement.
  zktest::LogCapture log;
  EXPECT_EQ(acc.acc().placeFixedAddressMemory(&model, cores, std::nullopt, pieces, chosen,
                                              [](const std::vector<GrantedPiece>&) {
                                                return StatusCode::InternalError;
                                              }),
            StatusCode::InternalError);
  EXPECT_TRUE(pieces.empty());
  EXPECT_TRUE(acc.acc().modelMemory(&model).empty());
  EXPECT_TRUE(acc.card().ledger().empty());
}

// The Auto policy passes over a core whose memory is taken, quietly, and
// takes the next; Manual fails on it, naming the core.
TEST(FixedAddressPlacement, TakenCores) {
  EmulatedAccelerator acc("tarsa-rb");
  PlacedModel model;
  const std::vector<CoreMemoryRequest> cores{
      {c00, 0x800000000, 0x10000}, {c01, 0x880000000, 0x10000}, {c02, 0x900000000, 0x10000}};
  uint64_t taken = 0;
  ASSERT_EQ(acc.driver().allocateModelMemory(0x1000, &taken, 0x800008000), StatusCode::OK);

  std::vector<GrantedPiece> pieces;
  std::vector<CoreId> chosen;
  {
    zktest::LogCapture log;
    ASSERT_EQ(acc.acc().placeFixedAddressMemory(&model, cores, 1, pieces, chosen, nullptr), StatusCode::OK);
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
  }
  EXPECT_EQ(chosen, std::vector<CoreId>{c01});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].address, 0x880000000u);
  acc.acc().releaseModelMemory(&model);

  zktest::LogCapture log;
  EXPECT_EQ(acc.acc().placeFixedAddressMemory(&model, cores, std::nullopt, pieces, chosen, nullptr),
            StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "core [10001] memory area is already in use. Recommend to use latest compiler to utilize "
                           "memory flexible. Or use other core please."));
  EXPECT_TRUE(acc.acc().modelMemory(&model).empty());

  EXPECT_EQ(acc.acc().placeFixedAddressMemory(&model, cores, 3, pieces, chosen, nullptr),
            StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Core allocation failed - available cores : 2 vs requested cores : 3"));
  EXPECT_TRUE(acc.acc().modelMemory(&model).empty());
  EXPECT_EQ(acc.driver().freeModelMemory(taken), StatusCode::OK);
}

// A user's buffer is freed only after every launched model was told.
TEST(BufferRelease, ModelsLetGoFirst) {
  EmulatedAccelerator acc("bellmir-ra");
  PlacedModel first(&acc.card());
  PlacedModel second(&acc.card());
  ASSERT_TRUE(acc.acc().registerModel(&first).ok());
  ASSERT_TRUE(acc.acc().registerModel(&second).ok());
  uint64_t buffer = 0;
  ASSERT_EQ(acc.acc().allocateModelMemory(0x1000, &buffer, 0), StatusCode::OK);

  EXPECT_EQ(acc.acc().freeBufferMemory(buffer), StatusCode::OK);
  const std::vector<std::pair<uint64_t, bool>> told{{buffer, true}};
  EXPECT_EQ(first.released, told);
  EXPECT_EQ(second.released, told);
  EXPECT_FALSE(acc.card().findBlock(buffer, 1));
  EXPECT_EQ(acc.acc().dispose(&first), StatusCode::OK);
  EXPECT_EQ(acc.acc().dispose(&second), StatusCode::OK);
}

// The accelerator is the allocator of the models' pools: their buffers are
// the driver's host buffers.
TEST(BufferRelease, AcceleratorAllocatesForPools) {
  EmulatedAccelerator acc("tarsa-rb");
  quenlark::MemoryPool pool;
  pool.reset(&acc.acc());
  void* buffer = nullptr;
  ASSERT_EQ(pool.allocateHostMemory(&buffer, 0x2000), StatusCode::OK);
  EXPECT_EQ(acc.card().ledger().count(emu::LedgerKind::HostBuffer), 1u);
  ASSERT_EQ(pool.freeHostMemory(buffer), StatusCode::OK);
  pool.reset(nullptr);
  EXPECT_TRUE(acc.card().ledger().empty());
}

}  // namespace
