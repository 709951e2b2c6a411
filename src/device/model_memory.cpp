// The device memory the accelerator places for launched models: the blocks
// of relocatable models, the fixed addresses of the others, and what goes
// with it when a model or a user's buffer lets it go.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/every_step.h"
#include "device/acc_impl.h"
#include "device/platform_cores.h"

namespace quenlark {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kNoPage = std::numeric_limits<uint64_t>::max();

bool isIoBlock(const ModelBlock& block) { return block.type == 1 || block.type == 2; }

// value rounded up to a whole page; kNoPage when that leaves 64 bits.
uint64_t pageRounded(uint64_t value) {
  if (value > kNoPage - (kPage - 1)) return kNoPage;
  return (value + kPage - 1) / kPage * kPage;
}

// Where the memory of one relocatable model's placement goes: the model's
// records in the accelerator's registry, tagged with one core.
struct PlacementContext {
  Driver& driver;
  CoreId core;
  std::vector<MemoryRecord>& records;
};

// A piece the device cannot free has been logged by it; its record goes
// all the same, since nobody could free it later either. Every piece is
// asked for, whatever the line of an earlier one throws.
void freeEveryPiece(Driver& driver, const std::vector<MemoryRecord>& pieces) {
  EveryStep steps;
  for (const MemoryRecord& record : pieces)
    steps.run([&driver, &record] { static_cast<void>(driver.freeModelMemory(record.address)); });
  steps.rethrowFirst();
}

void freeAllocatedBlocks(PlacementContext& context) {
  // Off the model's list first: a piece freed must never be freed again,
  // whatever leaves this call, since the card may give it to another model.
  freeEveryPiece(context.driver, std::exchange(context.records, {}));
}

// One piece for every block, each block starting on a page of its own.
StatusCode allocateNPUMemoryContiguous(PlacementContext& context, const std::vector<ModelBlock>& blocks,
                                       BlockAddresses& addresses) {
  uint64_t total = 0;
  for (const ModelBlock& block : blocks) {
    const uint64_t rounded = pageRounded(block.size);
    if (rounded == kNoPage || rounded > kNoPage - total) return StatusCode::BadAlloc;
    total += rounded;
  }
  uint64_t address = 0;
  const StatusCode status = context.driver.allocateModelMemory(total, &address, 0);
  if (status != StatusCode::OK) return status;
  context.records.push_back({context.core, address, total});
  uint64_t offset = 0;
  for (const ModelBlock& block : blocks) {
    addresses[block.base] = address + offset;
    offset += pageRounded(block.size);
  }
  return StatusCode::OK;
}

// One piece per block, of the block's own size. Pieces granted before a
// refusal stay recorded for the caller to free.
StatusCode allocateNPUMemoryPerBlock(PlacementContext& context, const std::vector<ModelBlock>& blocks,
                                     BlockAddresses& addresses) {
  for (const ModelBlock& block : blocks) {
    uint64_t address = 0;
    const StatusCode status = context.driver.allocateModelMemory(block.size, &address, 0);
    if (status != StatusCode::OK) return status;
    context.records.push_back({context.core, address, block.size});
    addresses[block.base] = address;
  }
  return StatusCode::OK;
}

StatusCode allocateBlocks(PlacementContext& context, const std::vector<ModelBlock>& blocks,
                          BlockAddresses& addresses) {
  if (allocateNPUMemoryContiguous(context, blocks, addresses) == StatusCode::OK) return StatusCode::OK;
  const StatusCode status = allocateNPUMemoryPerBlock(context, blocks, addresses);
  if (status == StatusCode::OK) return StatusCode::OK;
  freeAllocatedBlocks(context);
  addresses.clear();
  return status;
}

// Addresses for the input and output blocks behind everything placed,
// without memory of their own: a model without activation slots never has
// its activations in device memory.
void layoutBlocks(const std::vector<ModelBlock>& ioBlocks, const std::vector<ModelBlock>& others,
                  BlockAddresses& addresses) {
  uint64_t start = 0;
  for (const ModelBlock& block : others) {
    const auto placed = addresses.find(block.base);
    if (placed != addresses.end()) start = std::max(start, pageRounded(placed->second + block.size));
  }
  for (const ModelBlock& block : ioBlocks) {
    addresses[block.base] = start;
    start += pageRounded(block.size);
  }
}

StatusCode allocateModelNPUMemory(PlacementContext& context, std::vector<ModelBlock> blocks, bool deferIo,
                                  BlockAddresses& addresses) {
  addresses.clear();
  // A new placement of the same model starts from nothing.
  freeAllocatedBlocks(context);
  if (blocks.empty()) return StatusCode::OK;
  std::sort(blocks.begin(), blocks.end(), [](const ModelBlock& a, const ModelBlock& b) { return a.base < b.base; });
  if (!deferIo) return allocateBlocks(context, blocks, addresses);

  std::vector<ModelBlock> ioBlocks;
  std::vector<ModelBlock> others;
  for (const ModelBlock& block : blocks) (isIoBlock(block) ? ioBlocks : others).push_back(block);
  if (!others.empty()) {
    const StatusCode status = allocateBlocks(context, others, addresses);
    if (status != StatusCode::OK) return status;
  }
  layoutBlocks(ioBlocks, others, addresses);
  return StatusCode::OK;
}

}  // namespace

StatusCode AcceleratorImpl::placeModelBlocks(AcceleratedModel* model, CoreId core, const std::vector<ModelBlock>& blocks,
                                             bool deferIo, BlockAddresses& addresses) {
  LockGuard lock(mutex_);
  PlacementContext context{*driver_, core, modelMemory_[model]};
  const StatusCode status = allocateModelNPUMemory(context, blocks, deferIo, addresses);
  if (status != StatusCode::OK) {
    SPDLOG_ERROR(
        "Failed to allocate NPU memory for model upload. Please try again after other models have finished being "
        "used.");
    modelMemory_.erase(model);
  }
  return status;
}

StatusCode AcceleratorImpl::placeFixedAddressMemory(
    AcceleratedModel* model, const std::vector<FixedMemoryClaim>& claims, const std::vector<CoreMemoryRequest>& cores,
    std::optional<size_t> choose, std::vector<GrantedPiece>& pieces, std::vector<CoreId>& chosen,
    const std::function<StatusCode(const std::vector<GrantedPiece>&)>& whileHeld) {
  pieces.clear();
  chosen.clear();
  LockGuard lock(mutex_);
  std::vector<MemoryRecord>& records = modelMemory_[model];
  const auto giveUp = [&](StatusCode status) ZK_REQUIRES(mutex_) {
    freePieces(takeModelMemory(model));
    pieces.clear();
    chosen.clear();
    return status;
  };
  // Grants the claim to the core piece by piece, each recorded for the
  // model as it comes; false at the first piece refused, those before it
  // staying recorded.
  const auto grant = [&](CoreId core, const FixedMemoryClaim& claim) ZK_REQUIRES(mutex_) {
    for (uint64_t offset = 0; offset < claim.size;) {
      const uint64_t size = std::min(claim.size - offset, kLargestModelMemoryPiece);
      GrantedPiece piece{core, claim.base + offset, 0, size};
      if (driver_->allocateModelMemory(size, &piece.address, piece.requested) != StatusCode::OK) return false;
      records.push_back({core, piece.address, size});
      pieces.push_back(piece);
      offset += size;
    }
    return true;
  };

  // A memory that several cores' placements share is asked for once: the
  // card would refuse the second request, the model holding it already.
  std::vector<bool> granted(claims.size(), false);
  for (const CoreMemoryRequest& request : cores) {
    if (choose && chosen.size() >= *choose) break;
    const size_t before = pieces.size();
    std::vector<size_t> taken;
    std::optional<size_t> refused;
    for (const size_t claim : request.claims) {
      if (granted.at(claim)) continue;
      if (!grant(request.core, claims[claim])) {
        refused = claim;
        break;
      }
      granted[claim] = true;
      taken.push_back(claim);
    }
    if (!refused) {
      chosen.push_back(request.core);
      continue;
    }
    if (!choose) {
      const StatusCode status = giveUp(StatusCode::Acc_CoreAlreadyInUse);
      // Said once the memory went back: a log line may throw.
      const FixedMemoryClaim& claim = claims[*refused];
      SPDLOG_ERROR(
          "core [{:x}] memory area is already in use. Recommend to use latest compiler to utilize memory flexible. "
          "Or use other core please.",
          packedCoreId(request.core));
      SPDLOG_ERROR("Core 0x{:x} needs 0x{:x} bytes of device memory at 0x{:x}, in {}, and the card did not grant them.",
                   packedCoreId(request.core), claim.size, claim.base,
                   claim.memoryEnd ? fmt::format("the memory from 0x{:x} to 0x{:x}", claim.memoryStart, *claim.memoryEnd)
                                   : fmt::format("the card's last memory, from 0x{:x}", claim.memoryStart));
      return status;
    }
    // Another core may still have room: what this one was granted goes back,
    // off the model's list first; a claim it shares with a core chosen
    // before stays.
    for (const size_t claim : taken) granted[claim] = false;
    const auto count = static_cast<std::ptrdiff_t>(pieces.size() - before);
    const std::vector<MemoryRecord> back(records.end() - count, records.end());
    records.erase(records.end() - count, records.end());
    pieces.resize(before);
    freePieces(back);
  }

  if (choose && chosen.size() < *choose) {
    const size_t available = chosen.size();
    const StatusCode status = giveUp(StatusCode::Acc_CoreAlreadyInUse);
    SPDLOG_ERROR("Core allocation failed - available cores : {} vs requested cores : {}", available, *choose);
    return status;
  }
  if (whileHeld) {
    const StatusCode status = whileHeld(pieces);
    if (status != StatusCode::OK) return giveUp(status);
  }
  return StatusCode::OK;
}

bool AcceleratorImpl::holdsModelMemory(const AcceleratedModel* model, uint64_t address, uint64_t size) {
  // A transfer of nothing touches nothing.
  if (size == 0) return true;
  if (size > kNoPage - address) return false;
  std::vector<MemoryRecord> pieces;
  {
    LockGuard lock(mutex_);
    const auto it = modelMemory_.find(const_cast<AcceleratedModel*>(model));
    if (it == modelMemory_.end()) return false;
    pieces = it->second;
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const MemoryRecord& a, const MemoryRecord& b) { return a.address < b.address; });
  // In address order, every piece that holds the first byte still to be
  // found moves it on to the piece's end.
  const uint64_t end = address + size;
  uint64_t from = address;
  for (const MemoryRecord& piece : pieces) {
    const uint64_t pieceEnd = piece.size > kNoPage - piece.address ? kNoPage : piece.address + piece.size;
    if (piece.address <= from && from < pieceEnd) from = pieceEnd;
    if (from >= end) return true;
  }
  return false;
}

std::vector<MemoryRecord> AcceleratorImpl::takeModelMemory(AcceleratedModel* model) {
  std::vector<MemoryRecord> taken;
  if (const auto it = modelMemory_.find(model); it != modelMemory_.end()) {
    taken = std::move(it->second);
    modelMemory_.erase(it);
  }
  return taken;
}

void AcceleratorImpl::freePieces(const std::vector<MemoryRecord>& pieces) {
  // The device has logged a block it could not free, which stays with the
  // kernel until the card is closed; the model is gone either way.
  freeEveryPiece(*driver_, pieces);
}

void AcceleratorImpl::releaseModelMemory(AcceleratedModel* model) {
  std::vector<MemoryRecord> pieces;
  {
    LockGuard lock(mutex_);
    pieces = takeModelMemory(model);
  }
  freePieces(pieces);
}

StatusCode AcceleratorImpl::freeBufferMemory(uint64_t address) {
  LockGuard lock(mutex_);
  // Under the mutex, so that no model is launched (and prepares for the
  // address) between the models letting go and the memory going.
  for (AcceleratedModel* model : models_) model->onBufferReleased(address);
  return driver_->freeModelMemory(address);
}

}  // namespace quenlark
