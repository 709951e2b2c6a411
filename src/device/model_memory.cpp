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

// Device addresses from begin up to end.
struct Span {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool operator==(const Span&) const = default;
};

// Adds the span to those held (ascending by begin, none overlapping).
void holdSpan(std::vector<Span>& held, Span span) {
  const auto at = std::upper_bound(held.begin(), held.end(), span.begin,
                                   [](uint64_t begin, const Span& other) { return begin < other.begin; });
  held.insert(at, span);
}

// What of the span those held (as holdSpan keeps them) leave out, ascending.
std::vector<Span> missingFrom(Span span, const std::vector<Span>& held) {
  std::vector<Span> missing;
  uint64_t from = span.begin;
  for (const Span& piece : held) {
    if (piece.begin >= span.end) break;
    if (piece.begin > from) missing.push_back({from, piece.begin});
    from = std::max(from, piece.end);
  }
  if (from < span.end) missing.push_back({from, span.end});
  return missing;
}

// value rounded up to a whole page; kNoPage when that leaves 64 bits.
uint64_t pageRounded(uint64_t value) {
  if (value > kNoPage - (kPage - 1)) return kNoPage;
  return (value + kPage - 1) / kPage * kPage;
}

// Where what the card holds for a piece granted at span.begin ends: it
// holds whole pages, counted from the piece's start or from the page its
// first byte lies on. Another request may start there and no earlier.
uint64_t heldEnd(Span span) {
  const uint64_t fromStart = pageRounded(span.end - span.begin);
  return std::max(pageRounded(span.end), fromStart > kNoPage - span.begin ? kNoPage : span.begin + fromStart);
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
  // What the core needs of the i-th claim it lists.
  const auto partOf = [&claims](const CoreMemoryRequest& request, size_t i) {
    const FixedMemoryClaim& part = i < request.parts.size() ? request.parts[i] : claims.at(request.claims[i]);
    return Span{part.base, part.base + part.size};
  };
  // Grants the span to the core piece by piece, each recorded for the model
  // and held as it comes; false at the first piece refused, those before it
  // staying. A piece the card refused before (in `denied`) is not asked for
  // again.
  const auto grant = [&](CoreId core, Span span, std::vector<Span>& held, std::vector<Span>& denied)
                         ZK_REQUIRES(mutex_) {
    for (uint64_t at = span.begin; at < span.end;) {
      const uint64_t size = std::min(span.end - at, kLargestModelMemoryPiece);
      if (std::find(denied.begin(), denied.end(), Span{at, at + size}) != denied.end()) return false;
      GrantedPiece piece{core, at, 0, size};
      if (driver_->allocateModelMemory(size, &piece.address, at) != StatusCode::OK) {
        denied.push_back({at, at + size});
        return false;
      }
      records.push_back({core, piece.address, size});
      pieces.push_back(piece);
      holdSpan(held, {at, heldEnd({at, at + size})});
      at += size;
    }
    return true;
  };
  // One attempt at the memory of the planned cores (indices into `cores`),
  // in order. The first core to need a claim asks for the plan's parts of
  // it, each run of parts that overlap, touch or share a page at once: the
  // card would refuse a second request for what the model holds already,
  // and what lies between the runs is no planned core's (another core's
  // places, which a model on that core may need). Where the card refuses a
  // run, part of it may belong to another user while other parts are free:
  // its parts are then asked for one by one, lowest first, each but for
  // what the model holds already, and a part refused there is its core's.
  // Lowest first, since the card holds whole pages: a part asked for after
  // a higher one on its page would meet that one's piece and be refused,
  // though no other user holds a byte of it. The first planned core, in
  // order, with a part refused, with the claim (its position in the core's
  // list); nothing when every planned core got all it needs.
  struct Refusal {
    size_t core;
    size_t claim;
  };
  const auto attempt = [&](const std::vector<size_t>& plan) ZK_REQUIRES(mutex_) -> std::optional<Refusal> {
    std::vector<std::vector<Span>> held(claims.size());
    std::vector<bool> asked(claims.size(), false);
    // The parts of the planned cores the card would not grant, as (core,
    // claim) pairs.
    std::vector<std::pair<size_t, size_t>> refused;
    // A planned core's part of a claim: the core's index in `cores`.
    struct Part {
      Span span;
      size_t core;
    };
    const auto askFor = [&](size_t claim) ZK_REQUIRES(mutex_) {
      std::vector<Part> parts;
      for (const size_t k : plan)
        for (size_t i = 0; i < cores[k].claims.size(); ++i) {
          const Span part = partOf(cores[k], i);
          if (cores[k].claims[i] == claim && part.begin < part.end) parts.push_back({part, k});
        }
      std::stable_sort(parts.begin(), parts.end(),
                       [](const Part& a, const Part& b) { return a.span.begin < b.span.begin; });
      for (size_t first = 0; first < parts.size();) {
        // The run: the parts from `first` up to `last`, each beginning
        // where the ones before it end or on a page they hold.
        Span run = parts[first].span;
        size_t last = first + 1;
        for (; last < parts.size() && parts[last].span.begin <= heldEnd(run); ++last)
          run.end = std::max(run.end, parts[last].span.end);
        std::vector<Span> denied;
        if (!grant(cores[parts[first].core].core, run, held[claim], denied)) {
          // Each request starts past all the model holds: what a piece
          // holds past its end is never asked for again.
          for (size_t p = first; p < last; ++p)
            for (std::vector<Span> missing = missingFrom(parts[p].span, held[claim]); !missing.empty();
                 missing = missingFrom(parts[p].span, held[claim]))
              if (!grant(cores[parts[p].core].core, missing.front(), held[claim], denied)) {
                refused.emplace_back(parts[p].core, claim);
                break;
              }
        }
        first = last;
      }
    };
    for (const size_t k : plan) {
      const CoreMemoryRequest& request = cores[k];
      for (size_t i = 0; i < request.claims.size(); ++i) {
        const size_t claim = request.claims[i];
        if (!asked.at(claim)) {
          asked[claim] = true;
          askFor(claim);
        }
        if (std::find(refused.begin(), refused.end(), std::pair{k, claim}) != refused.end()) return Refusal{k, i};
      }
    }
    return std::nullopt;
  };

  std::vector<bool> passedOver(cores.size(), false);
  for (;;) {
    std::vector<size_t> plan;
    for (size_t k = 0; k < cores.size() && (!choose || plan.size() < *choose); ++k)
      if (!passedOver[k]) plan.push_back(k);
    const size_t before = records.size();
    const std::optional<Refusal> refusal = attempt(plan);
    if (!refusal) {
      if (choose && plan.size() < *choose) {
        const StatusCode status = giveUp(StatusCode::Acc_CoreAlreadyInUse);
        SPDLOG_ERROR("Core allocation failed - available cores : {} vs requested cores : {}", plan.size(), *choose);
        return status;
      }
      for (const size_t k : plan) chosen.push_back(cores[k].core);
      break;
    }
    const CoreMemoryRequest& refused = cores[refusal->core];
    if (!choose) {
      const StatusCode status = giveUp(StatusCode::Acc_CoreAlreadyInUse);
      // Said once the memory went back: a log line may throw.
      const FixedMemoryClaim& claim = claims[refused.claims[refusal->claim]];
      const Span need = partOf(refused, refusal->claim);
      SPDLOG_ERROR(
          "core [{:x}] memory area is already in use. Recommend to use latest compiler to utilize memory flexible. "
          "Or use other core please.",
          packedCoreId(refused.core));
      SPDLOG_ERROR("Core 0x{:x} needs 0x{:x} bytes of device memory at 0x{:x}, in {}, and the card did not grant them.",
                   packedCoreId(refused.core), need.end - need.begin, need.begin,
                   claim.memoryEnd ? fmt::format("the memory from 0x{:x} to 0x{:x}", claim.memoryStart, *claim.memoryEnd)
                                   : fmt::format("the card's last memory, from 0x{:x}", claim.memoryStart));
      return status;
    }
    // The other cores may still do without this one: everything the attempt
    // was granted goes back, off the model's list first, and the next plan
    // leaves the core out, so that no claim holds what only it needs.
    const auto from = records.begin() + static_cast<std::ptrdiff_t>(before);
    const std::vector<MemoryRecord> back(from, records.end());
    records.erase(from, records.end());
    pieces.clear();
    passedOver[refusal->core] = true;
    freePieces(back);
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
