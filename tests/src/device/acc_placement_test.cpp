// The accelerator's side of placing a model on the card: device memory for
// the blocks of a relocatable model and at the fixed addresses of the
// others, what it records for the model, and the release of a user's
// buffer after every launched model let go of it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
using quenlark::FixedMemoryClaim;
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

// Fixed addresses: a claim in pieces of at most 4 GiB from its base, each
// granted piece recorded with its core.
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
  const std::vector<FixedMemoryClaim> claims{{0x800000000, 6 * kGiB, 0x800000000, std::nullopt}};
  const std::vector<CoreMemoryRequest> cores{{c00, {0}}, {c01, {}}};
  ASSERT_EQ(acc.acc().placeFixedAddressMemory(&model, claims, cores, std::nullopt, pieces, chosen, whileHeld),
            StatusCode::OK);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].requested, 0x800000000u);
  EXPECT_EQ(pieces[0].address, 0x800000000u);
  EXPECT_EQ(pieces[0].size, 4 * kGiB);
  EXPECT_EQ(pieces[1].requested, 0x900000000u);
  EXPECT_EQ(pieces[1].size, 2 * kGiB);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(chosen, (std::vector<CoreId>{c00, c01}));  // a core without a claim needs nothing
  const std::vector<MemoryRecord> memory = acc.acc().modelMemory(&model);
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[1].core, c00);
  EXPECT_EQ(memory[1].address, 0x900000000u);
  acc.acc().releaseModelMemory(&model);

  // What runs while the registries are held can still fail the placement.
  zktest::LogCapture log;
  EXPECT_EQ(acc.acc().placeFixedAddressMemory(&model, claims, cores, std::nullopt, pieces, chosen,
                                              [](const std::vector<GrantedPiece>&) {
                                                return StatusCode::InternalError;
                                              }),
            StatusCode::InternalError);
  EXPECT_TRUE(pieces.empty());
  EXPECT_TRUE(acc.acc().modelMemory(&model).empty());
  EXPECT_TRUE(acc.card().ledger().empty());
}

// The Auto policy passes over a core whose memory is taken, quietly, and
// takes the next; Manual fails on it, naming the core and the memory.
TEST(FixedAddressPlacement, TakenCores) {
  EmulatedAccelerator acc("tarsa-rb");
  PlacedModel model;
  const std::vector<FixedMemoryClaim> claims{{0x800000000, 0x10000, 0x800000000, 0x880000000},
                                             {0x880000000, 0x10000, 0x880000000, 0x900000000},
                                             {0x900000000, 0x10000, 0x900000000, 0x980000000}};
  const std::vector<CoreMemoryRequest> cores{{c00, {0}}, {c01, {1}}, {c02, {2}}};
  uint64_t taken = 0;
  ASSERT_EQ(acc.driver().allocateModelMemory(0x1000, &taken, 0x800008000), StatusCode::OK);

  std::vector<GrantedPiece> pieces;
  std::vector<CoreId> chosen;
  {
    zktest::LogCapture log;
    ASSERT_EQ(acc.acc().placeFixedAddressMemory(&model, claims, cores, 1, pieces, chosen, nullptr), StatusCode::OK);
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
  }
  EXPECT_EQ(chosen, std::vector<CoreId>{c01});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].address, 0x880000000u);
  acc.acc().releaseModelMemory(&model);

  zktest::LogCapture log;
  EXPECT_EQ(acc.acc().placeFixedAddressMemory(&model, claims, cores, std::nullopt, pieces, chosen, nullptr),
            StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"core [10001] memory area is already in use. Recommend to use latest compiler "
                                      "to utilize memory flexible. Or use other core please.",
                                      "Core 0x10001 needs 0x10000 bytes of device memory at 0x800000000, in the "
                                      "memory from 0x800000000 to 0x880000000, and the card did not grant them."}));
  EXPECT_TRUE(acc.acc().modelMemory(&model).empty());

  EXPECT_EQ(acc.acc().placeFixedAddressMemory(&model, claims, cores, 3, pieces, chosen, nullptr),
            StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Core allocation failed - available cores : 2 vs requested cores : 3"));
  EXPECT_TRUE(acc.acc().modelMemory(&model).empty());
  EXPECT_EQ(acc.driver().freeModelMemory(taken), StatusCode::OK);
}

constexpr uint64_t kMem0 = 0x800000000;
constexpr uint64_t kMem1 = 0x880000000;
constexpr uint64_t kMem2 = 0x900000000;

// A piece granted: the address asked for, its size and the core that asked.
struct Piece {
  uint64_t requested;
  uint64_t size;
  CoreId core;
  bool operator==(const Piece&) const = default;
};

// A placement of fixed-address memory, another user holding the page at
// `taken` where there is one: what it chooses, grants and says.
struct PlacementCase {
  const char* name;
  std::optional<uint64_t> taken;
  std::optional<size_t> choose;
  StatusCode status;
  std::vector<CoreId> chosen;
  std::vector<Piece> pieces;
  std::vector<std::string> lines{};
};

void expectPlacement(const std::vector<FixedMemoryClaim>& claims, const std::vector<CoreMemoryRequest>& cores,
                     const PlacementCase& c) {
  SCOPED_TRACE(c.name);
  EmulatedAccelerator acc("tarsa-rb");
  PlacedModel model;
  uint64_t taken = 0;
  if (c.taken) {
    ASSERT_EQ(acc.driver().allocateModelMemory(0x1000, &taken, *c.taken), StatusCode::OK);
  }
  const uint64_t before = acc.cardDriver().callCount(DriverCall::AllocateModelMemory);
  std::vector<GrantedPiece> pieces;
  std::vector<CoreId> chosen;
  zktest::LogCapture log;
  ASSERT_EQ(acc.acc().placeFixedAddressMemory(&model, claims, cores, c.choose, pieces, chosen, nullptr), c.status);
  EXPECT_EQ(chosen, c.chosen);
  std::vector<Piece> granted;
  for (const GrantedPiece& piece : pieces) {
    EXPECT_EQ(piece.address, piece.requested);
    granted.push_back({piece.requested, piece.size, piece.core});
  }
  EXPECT_EQ(granted, c.pieces);
  // What the model holds is what it was granted, and the card holds
  // nothing more: what a core passed over was granted went back.
  std::vector<Piece> recorded;
  for (const MemoryRecord& record : acc.acc().modelMemory(&model))
    recorded.push_back({record.address, record.size, record.core});
  EXPECT_EQ(recorded, c.pieces);
  EXPECT_EQ(acc.card().ledger().count(emu::LedgerKind::Block), c.pieces.size() + (c.taken ? 1 : 0));
  if (!c.taken) {
    // Nothing asked for twice.
    EXPECT_EQ(acc.cardDriver().callCount(DriverCall::AllocateModelMemory) - before, c.pieces.size());
  }
  EXPECT_EQ(log.messages(spdlog::level::err), c.lines);
  acc.acc().releaseModelMemory(&model);
  if (c.taken) {
    EXPECT_EQ(acc.driver().freeModelMemory(taken), StatusCode::OK);
  }
}

std::string inUse(uint32_t core) {
  return fmt::format("core [{:x}] memory area is already in use. Recommend to use latest compiler to utilize memory "
                     "flexible. Or use other core please.",
                     core);
}

// Cores whose placements lie in several memories, two cores sharing one:
// each claim is asked for once, by the first core that needs it. Under the
// Auto policy a core is chosen only with every claim it needs; one that
// cannot have one is passed over, what was granted for it going back, and
// the next is tried. Under Manual the first
// claim refused fails the placement, naming the core that asked and the
// memory. Another user holds a page of one memory in each case.
TEST(FixedAddressPlacement, EachClaimIsAskedForOnceAndACoreIsChosenOnlyWithAllItNeeds) {
  const std::vector<FixedMemoryClaim> claims{
      {kMem0, 0x10000, kMem0, kMem1}, {kMem1, 0x10000, kMem1, kMem2}, {kMem2, 0x10000, kMem2, 0x980000000}};
  // c00 in the first two memories, c01 in the last two, c02 in the last.
  const std::vector<CoreMemoryRequest> cores{{c00, {0, 1}}, {c01, {1, 2}}, {c02, {2}}};
  constexpr uint64_t kSize = 0x10000;
  const PlacementCase cases[] = {
      {"Manual, all free: the shared memory once", std::nullopt, std::nullopt, StatusCode::OK, {c00, c01, c02},
       {{kMem0, kSize, c00}, {kMem1, kSize, c00}, {kMem2, kSize, c01}}},
      {"Auto, all free, two cores: the second asks only for its own", std::nullopt, 2, StatusCode::OK, {c00, c01},
       {{kMem0, kSize, c00}, {kMem1, kSize, c00}, {kMem2, kSize, c01}}},
      {"Auto, c00's own memory taken: c01 and c02, who share the last", kMem0 + 0x8000, 2, StatusCode::OK,
       {c01, c02}, {{kMem1, kSize, c01}, {kMem2, kSize, c01}}},
      {"Auto, the memory of c00 and c01 taken: c00 gives its first back, c02 is chosen", kMem1 + 0x8000, 1,
       StatusCode::OK, {c02}, {{kMem2, kSize, c02}}},
      {"Auto, the last memory taken: c00 needs none of it", kMem2 + 0x8000, 1, StatusCode::OK, {c00},
       {{kMem0, kSize, c00}, {kMem1, kSize, c00}}},
      {"Auto, the last memory taken: too few cores", kMem2 + 0x8000, 2, StatusCode::Acc_CoreAlreadyInUse, {}, {},
       {"Core allocation failed - available cores : 1 vs requested cores : 2"}},
      {"Manual, the shared memory taken: c00 asked for it", kMem1 + 0x8000, std::nullopt,
       StatusCode::Acc_CoreAlreadyInUse, {}, {},
       {inUse(0x10001),
        "Core 0x10001 needs 0x10000 bytes of device memory at 0x880000000, in the memory from 0x880000000 to "
        "0x900000000, and the card did not grant them."}},
  };
  for (const PlacementCase& c : cases) expectPlacement(claims, cores, c);
}

// A memory three cores' places share, each core needing its part of it
// (c01 the lowest, c02 the next, then a page no core needs, c00 the
// highest), c00 also its own memory: the cores the placement runs on hold
// their parts and no other core's, nor the page between. Each run of their
// parts that touch is asked for once, by the core whose part starts it;
// where the card refuses a run, its parts are asked for one by one, lowest
// first. Under the Auto policy a core whose part another user holds
// is passed over, everything granted for it going back; under Manual the
// refusal names that core and its part. Another user holds a page in some
// cases.
TEST(FixedAddressPlacement, TheCoresPlacedForHoldTheirPartsOfASharedClaimAndNoOthers) {
  const std::vector<FixedMemoryClaim> claims{{kMem0, 0x10000, kMem0, kMem1}, {kMem1, 0x30000, kMem1, kMem2}};
  const auto part = [&claims](uint64_t base, uint64_t size) {
    return FixedMemoryClaim{base, size, claims[1].memoryStart, claims[1].memoryEnd};
  };
  const std::vector<CoreMemoryRequest> cores{
      {c00, {0, 1}, {claims[0], part(kMem1 + 0x20000, 0x10000)}},
      {c01, {1}, {part(kMem1, 0x10000)}},
      {c02, {1}, {part(kMem1 + 0x10000, 0x8000)}},
  };
  constexpr uint64_t kOfC01 = kMem1 + 0x8000;
  constexpr uint64_t kOfC02 = kMem1 + 0x11000;
  constexpr uint64_t kOfNone = kMem1 + 0x18000;
  const PlacementCase cases[] = {
      {"Auto, one core: c00's part of the shared memory only", std::nullopt, 1, StatusCode::OK, {c00},
       {{kMem0, 0x10000, c00}, {kMem1 + 0x20000, 0x10000, c00}}},
      {"Auto, two cores: their parts, not c02's between them", std::nullopt, 2, StatusCode::OK, {c00, c01},
       {{kMem0, 0x10000, c00}, {kMem1, 0x10000, c01}, {kMem1 + 0x20000, 0x10000, c00}}},
      {"Auto, c01's part taken: c00 and c02, nothing of c01's part held", kOfC01, 2, StatusCode::OK, {c00, c02},
       {{kMem0, 0x10000, c00}, {kMem1 + 0x10000, 0x8000, c02}, {kMem1 + 0x20000, 0x10000, c00}}},
      {"Auto, a page no core needs taken: it lies between their parts", kOfNone, 2, StatusCode::OK, {c00, c01},
       {{kMem0, 0x10000, c00}, {kMem1, 0x10000, c01}, {kMem1 + 0x20000, 0x10000, c00}}},
      {"Auto, c01's part taken, three cores: too few", kOfC01, 3, StatusCode::Acc_CoreAlreadyInUse, {}, {},
       {"Core allocation failed - available cores : 2 vs requested cores : 3"}},
      {"Manual, every core: c01's and c02's parts at once, and c00's", std::nullopt, std::nullopt, StatusCode::OK,
       {c00, c01, c02}, {{kMem0, 0x10000, c00}, {kMem1, 0x18000, c01}, {kMem1 + 0x20000, 0x10000, c00}}},
      {"Manual, a page no core needs taken: it lies between the runs", kOfNone, std::nullopt, StatusCode::OK,
       {c00, c01, c02}, {{kMem0, 0x10000, c00}, {kMem1, 0x18000, c01}, {kMem1 + 0x20000, 0x10000, c00}}},
      {"Manual, c02's part taken: c01 asks for its own part again, then c02 is refused", kOfC02, std::nullopt,
       StatusCode::Acc_CoreAlreadyInUse, {}, {},
       {inUse(0x10003),
        "Core 0x10003 needs 0x8000 bytes of device memory at 0x880010000, in the memory from 0x880000000 to "
        "0x900000000, and the card did not grant them."}},
      {"Manual, c01's part taken: the refusal names c01 and its part", kOfC01, std::nullopt,
       StatusCode::Acc_CoreAlreadyInUse, {}, {},
       {inUse(0x10002),
        "Core 0x10002 needs 0x10000 bytes of device memory at 0x880000000, in the memory from 0x880000000 to "
        "0x900000000, and the card did not grant them."}},
  };
  for (const PlacementCase& c : cases) expectPlacement(claims, cores, c);
}

// The card holds memory in whole pages: parts of two cores that do not
// touch but share a page are asked for as one, which the card grants, where
// two requests would meet on that page and the second be refused. A part
// on a page of its own is asked for apart, nothing between held.
TEST(FixedAddressPlacement, PartsThatShareAPageAreAskedForAtOnce) {
  const std::vector<FixedMemoryClaim> claims{{kMem1, 0x1200, kMem1, kMem2}};
  const auto part = [&claims](uint64_t base, uint64_t size) {
    return FixedMemoryClaim{base, size, claims[0].memoryStart, claims[0].memoryEnd};
  };
  const std::vector<CoreMemoryRequest> cores{
      {c00, {0}, {part(kMem1 + 0x1100, 0x100)}},
      {c01, {0}, {part(kMem1, 0x800)}},
      {c02, {0}, {part(kMem1 + 0x900, 0x700)}},
  };
  const PlacementCase cases[] = {
      {"Manual, every core", std::nullopt, std::nullopt, StatusCode::OK, {c00, c01, c02},
       {{kMem1, 0x1000, c01}, {kMem1 + 0x1100, 0x100, c00}}},
      {"Auto, two cores: c01's part and c00's", std::nullopt, 2, StatusCode::OK, {c00, c01},
       {{kMem1, 0x800, c01}, {kMem1 + 0x1100, 0x100, c00}}},
  };
  for (const PlacementCase& c : cases) expectPlacement(claims, cores, c);
}

// Two cores' parts on one page, in either order, a third core's part from
// the next page on, the fourth core's apart: the shared run is refused when
// another user holds a page of the third core's part, be it the page right
// after the shared one or the one past it. The parts of a refused run are
// asked for lowest first, so the higher part on the shared page lies on the
// page the lower one's piece holds and is not asked for against it: the
// Auto policy passes over the third core only and chooses the cores Manual
// can have, with the same pieces, and a Manual refusal names the third
// core and its part, whose page is taken.
TEST(FixedAddressPlacement, CoresThatShareAPageAreNotPassedOverForAnotherCoresTakenPage) {
  const std::vector<FixedMemoryClaim> claims{{kMem1, 0x11000, kMem1, kMem2}};
  const auto part = [&claims](uint64_t base, uint64_t size) {
    return FixedMemoryClaim{base, size, claims[0].memoryStart, claims[0].memoryEnd};
  };
  constexpr uint64_t kLow = kMem1;
  constexpr uint64_t kHigh = kMem1 + 0x800;
  const auto layout = [&](bool c01Below, const std::vector<CoreId>& on) {
    std::vector<CoreMemoryRequest> cores;
    for (const CoreId core : on) {
      FixedMemoryClaim own = part(kMem1 + 0x10000, 0x1000);
      if (core == c00) own = c01Below ? part(kHigh, 0x800) : part(kLow, 0x600);
      if (core == c01) own = c01Below ? part(kLow, 0x600) : part(kHigh, 0x800);
      if (core == c02) own = part(kMem1 + 0x1000, 0x2000);
      cores.push_back({core, {0}, {own}});
    }
    return cores;
  };
  const std::vector<CoreId> every{c00, c01, c02, c03};
  const std::vector<CoreId> manual{c00, c01, c03};
  for (const bool c01Below : {true, false}) {
    SCOPED_TRACE(c01Below ? "c01's part below c00's" : "c00's part below c01's");
    const CoreId lower = c01Below ? c01 : c00;
    // The shared page at once, asked for by the core whose part starts it.
    const std::vector<Piece> granted{{kMem1, 0x1000, lower}, {kMem1 + 0x10000, 0x1000, c03}};
    for (const uint64_t taken : {kMem1 + 0x1000, kMem1 + 0x2000}) {
      SCOPED_TRACE(fmt::format("another user holds the page at 0x{:x}", taken));
      expectPlacement(claims, layout(c01Below, every),
                      {"Auto, three cores: c00, c01 and c03", taken, 3, StatusCode::OK, manual, granted});
      expectPlacement(claims, layout(c01Below, manual),
                      {"Manual on c00, c01 and c03", taken, std::nullopt, StatusCode::OK, manual, granted});
      expectPlacement(claims, layout(c01Below, every),
                      {"Auto, four cores: too few", taken, 4, StatusCode::Acc_CoreAlreadyInUse, {}, {},
                       {"Core allocation failed - available cores : 3 vs requested cores : 4"}});
      expectPlacement(claims, layout(c01Below, every),
                      {"Manual on every core: the refusal names c02 and its part", taken, std::nullopt,
                       StatusCode::Acc_CoreAlreadyInUse, {}, {},
                       {inUse(0x10003),
                        "Core 0x10003 needs 0x2000 bytes of device memory at 0x880001000, in the memory from "
                        "0x880000000 to 0x900000000, and the card did not grant them."}});
    }
    expectPlacement(claims, layout(c01Below, every),
                    {"Manual on every core, nothing taken: the four parts at once", std::nullopt, std::nullopt,
                     StatusCode::OK, every, {{kMem1, 0x3000, lower}, {kMem1 + 0x10000, 0x1000, c03}}});
  }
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
