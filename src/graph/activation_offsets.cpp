// Where the activation slots of a model lie: the block groups of relocatable
// models, and the hand-over groups and page-aligned copies of models that
// stay where compiled.

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "base/checked_add.h"
#include "device/device_memories.h"
#include "device/platform_cores.h"
#include "graph/activation_layout.h"
#include "graph/bundle_extents.h"

namespace quenlark {

namespace {

constexpr uint64_t kPage = 4096;

std::optional<uint64_t> roundUpToPage(uint64_t value) {
  if (value > std::numeric_limits<uint64_t>::max() - (kPage - 1)) return std::nullopt;
  return (value + kPage - 1) / kPage * kPage;
}

// Halves the path on the way, so that long chains of joins stay cheap.
int32_t findRoot(std::vector<int32_t>& parent, int32_t i) {
  while (parent[static_cast<size_t>(i)] != i) {
    int32_t& up = parent[static_cast<size_t>(i)];
    up = parent[static_cast<size_t>(up)];
    i = up;
  }
  return i;
}

// The blocks that hold each input target and each output target of a bundle,
// in target order.
struct BundleBlocks {
  std::vector<kpx::RelocationBlock> inputs;
  std::vector<kpx::RelocationBlock> outputs;
};

// Adds the block to the group's set; its page-rounded size counts once per
// call when countEvery is set (one bundle's inputs or outputs), else only
// when the block is new to the group.
bool addBlock(OffsetGroup& group, const kpx::RelocationBlock& block, bool countEvery) {
  const bool isNew = group.blocks.emplace(block.start, block).second;
  if (!isNew && !countEvery) return true;
  const auto rounded = roundUpToPage(block.size);
  const auto size = rounded ? checkedAdd(group.size, *rounded) : std::nullopt;
  if (!size) return false;
  group.size = *size;
  return true;
}

}  // namespace

bool ActivationLayout::buildOffsetGroups(const kpx::Model& model, std::vector<OffsetGroup>& groups) {
  groups.clear();
  const std::vector<kpx::Bundle>& bundles = model.getBundles();
  std::vector<int32_t> parent(bundles.size());
  std::iota(parent.begin(), parent.end(), 0);
  std::unordered_map<uint64_t, int32_t> owners;  // block start -> bundle that met it first
  std::vector<BundleBlocks> found(bundles.size());

  for (size_t b = 0; b < bundles.size(); ++b) {
    // An activation moves with the block relocation moves it with.
    const BundleExtents extents(bundles[b]);
    const auto place = [&](const kpx::Target& target, const char* what, std::vector<kpx::RelocationBlock>& into) {
      const std::optional<BundleExtents::Block> block = extents.blockHolding(target.address);
      if (!block) {
        SPDLOG_ERROR("Unable to find {} block 0x{:x}.", what, target.address);
        return false;
      }
      if (block->type != 1 && block->type != 2) {
        SPDLOG_ERROR("BlockType error with {} block 0x{:x}", what, target.address);
        return false;
      }
      const auto owner = owners.find(block->start);
      if (owner == owners.end()) {
        owners.emplace(block->start, static_cast<int32_t>(b));
      } else if (owner->second != static_cast<int32_t>(b)) {
        parent[static_cast<size_t>(findRoot(parent, static_cast<int32_t>(b)))] = findRoot(parent, owner->second);
      }
      // A block's size came from one 64-bit field.
      into.push_back({block->start, static_cast<uint64_t>(block->end - block->start), block->type});
      return true;
    };
    for (const kpx::Input& input : bundles[b].getInputs())
      for (const kpx::Target& target : input.targets)
        if (!place(target, "input", found[b].inputs)) return false;
    for (const kpx::Output& output : bundles[b].getOutputs())
      for (const kpx::Target& target : output.targets)
        if (!place(target, "output", found[b].outputs)) return false;
  }

  std::map<int32_t, std::vector<int32_t>> members;
  for (size_t i = 0; i < bundles.size(); ++i)
    members[findRoot(parent, static_cast<int32_t>(i))].push_back(static_cast<int32_t>(i));

  const auto tooLarge = [](int32_t bundle) {
    SPDLOG_ERROR("Activation blocks of bundle {} are too large to be copied.", bundle);
    return false;
  };
  for (const auto& [root, list] : members) {
    if (list.size() > 1) {
      OffsetGroup group;
      group.kind = OffsetGroup::kShared;
      group.bundles = list;
      for (int32_t b : list) {
        for (const auto* side : {&found[static_cast<size_t>(b)].inputs, &found[static_cast<size_t>(b)].outputs})
          for (const kpx::RelocationBlock& block : *side)
            if (!addBlock(group, block, false)) return tooLarge(b);
      }
      sharedActivation_ = true;
      groups.push_back(std::move(group));
      continue;
    }
    const int32_t b = list.front();
    OffsetGroup inputs, outputs;
    inputs.kind = OffsetGroup::kInputs;
    outputs.kind = OffsetGroup::kOutputs;
    inputs.bundles = outputs.bundles = {b};
    for (const kpx::RelocationBlock& block : found[static_cast<size_t>(b)].inputs)
      if (!addBlock(inputs, block, true)) return tooLarge(b);
    for (const kpx::RelocationBlock& block : found[static_cast<size_t>(b)].outputs)
      if (!addBlock(outputs, block, true)) return tooLarge(b);
    groups.push_back(std::move(inputs));
    groups.push_back(std::move(outputs));
  }
  return true;
}

StatusCode ActivationLayout::calcRelocatedActivationOffsets(const kpx::Model& model, int32_t requestedSlots) {
  const std::vector<kpx::Bundle>& bundles = model.getBundles();
  bool cached = false;
  for (const kpx::Bundle& bundle : bundles)
    for (const kpx::RmemId& id : bundle.getRmemIds()) cached = cached || id.type == kpx::RmemType::CacheSize;
  const int32_t slots = cached ? 1 : std::max(requestedSlots, 1);

  inputOffsets_.assign(bundles.size(), {});
  outputOffsets_.assign(bundles.size(), {});
  for (const OffsetGroup& group : offsetGroups_) {
    std::vector<uint64_t> list;
    for (int32_t k = 0; k < slots; ++k) {
      uint64_t offset = 0;
      if (__builtin_mul_overflow(group.size, static_cast<uint64_t>(k), &offset)) {
        SPDLOG_ERROR("{} activation slots of {} bytes do not fit the address space.", slots, group.size);
        return StatusCode::Model_BrokenKPX;
      }
      list.push_back(offset);
    }
    if (group.kind > OffsetGroup::kShared) {
      SPDLOG_ERROR("Unexpected offset group {}.", group.kind);
      return StatusCode::Model_BrokenKPX;
    }
    for (int32_t b : group.bundles) {
      if (group.kind != OffsetGroup::kOutputs) inputOffsets_[static_cast<size_t>(b)] = list;
      if (group.kind != OffsetGroup::kInputs) outputOffsets_[static_cast<size_t>(b)] = list;
    }
  }
  for (size_t b = 0; b < bundles.size(); ++b) {
    if (inputOffsets_[b].size() != static_cast<size_t>(slots) || outputOffsets_[b].size() != static_cast<size_t>(slots)) {
      SPDLOG_ERROR("KPX doesn't have enough activation information for each bundle.");
      return StatusCode::Model_BrokenKPX;
    }
  }
  slotCount_ = slots;
  separateOffsets_ = true;
  return StatusCode::OK;
}

std::vector<int32_t> ActivationLayout::findHandOverGroups(const std::vector<std::vector<int32_t>>& writers) {
  std::vector<int32_t> parent(writers.size());
  std::iota(parent.begin(), parent.end(), 0);
  // The smaller index becomes the root, so every group is named by its
  // first bundle.
  for (size_t reader = 0; reader < writers.size(); ++reader) {
    for (const int32_t writer : writers[reader]) {
      const int32_t a = findRoot(parent, writer);
      const int32_t b = findRoot(parent, static_cast<int32_t>(reader));
      parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
    }
  }
  for (size_t b = 0; b < parent.size(); ++b) parent[b] = findRoot(parent, static_cast<int32_t>(b));
  return parent;
}

std::optional<ActivationLayout::FixedOffsets> ActivationLayout::calcActivationOffsets(
    const std::vector<kpx::Bundle>& bundles, bool secondSlot, const std::vector<int32_t>& handOverGroups,
    const IoRooms& rooms, const DeviceMemories& memories) {
  FixedOffsets fixed{std::vector<std::vector<uint64_t>>(bundles.size(), std::vector<uint64_t>{0}), std::nullopt};
  if (!secondSlot) return fixed;
  if (handOverGroups.size() != bundles.size()) {
    SPDLOG_ERROR("{} hand-over groups for {} bundles.", handOverGroups.size(), bundles.size());
    return std::nullopt;
  }

  // Per memory, where what slot 0 holds there ends: the sections the launch
  // writes and leaves there, and every input and output at its largest. A
  // piece that runs on into the next memory holds bytes there too.
  std::map<size_t, uint64_t> ends;
  const auto occupy = [&](uint64_t start, uint64_t end) {
    const size_t last = memories.indexOf(end > start ? end - 1 : start);
    for (size_t m = memories.indexOf(start); m <= last; ++m) ends[m] = std::max(ends[m], end);
  };
  for (const kpx::Bundle& bundle : bundles) {
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
      if (!kpx::isUploadedSection(section.sectionIdentifier)) continue;
      // An on-chip kind the launch uploads (IMEM CACHE) holds device memory
      // where it lies there; in a core's own instruction memory it holds no
      // place of an activation.
      const bool deviceKind = kpx::isDeviceMemorySection(section.sectionIdentifier);
      for (const kpx::Target& target : section.targets) {
        if (!deviceKind && memories.indexOf(target.address) == 0) continue;
        const std::optional<uint64_t> end = checkedAdd(target.address, section.payloadSize);
        if (!end) {
          SPDLOG_ERROR("A binary section at 0x{:x} ends beyond the address space.", target.address);
          return std::nullopt;
        }
        occupy(target.address, *end);
      }
    }
  }

  // Per hand-over group (by its first bundle) and memory, the span of its
  // bundles' inputs and outputs there, [lowest start, highest end), and the
  // first bundle and core that have one there. A tensor that one bundle
  // leaves on the card for another lies at one address for both in every
  // slot: the bundles of a group move by one offset in every memory.
  struct Span {
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    uint64_t highest = 0;
    int32_t bundle = -1;
    CoreId core{Cluster::Error, Core::Error};
  };
  std::vector<std::map<size_t, Span>> spans(bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    std::map<size_t, Span>& groupSpans = spans[static_cast<size_t>(handOverGroups[b])];
    bool any = false;
    const auto add = [&](const kpx::Target& target, uint64_t room) {
      const std::optional<uint64_t> end = checkedAdd(target.address, room);
      if (!end) return false;
      occupy(target.address, *end);
      Span& span = groupSpans[memories.indexOf(target.address)];
      if (span.bundle < 0) {
        span.bundle = static_cast<int32_t>(b);
        span.core = placedCore(target);
      }
      span.lowest = std::min(span.lowest, target.address);
      span.highest = std::max(span.highest, *end);
      any = true;
      return true;
    };
    const auto& inputs = bundles[b].getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
      for (const kpx::Target& target : inputs[i].targets) {
        if (add(target, rooms.inputs[b][i])) continue;
        SPDLOG_ERROR("Input {} of bundle {} ends beyond the address space.", i, b);
        return std::nullopt;
      }
    }
    const auto& outputs = bundles[b].getOutputs();
    for (size_t o = 0; o < outputs.size(); ++o) {
      for (const kpx::Target& target : outputs[o].targets) {
        if (add(target, rooms.outputs[b][o])) continue;
        SPDLOG_ERROR("Output {} of bundle {} ends beyond the address space.", o, b);
        return std::nullopt;
      }
    }
    if (!any) {
      SPDLOG_ERROR("Bundle {} has no input or output on the card: it has no activations to copy.", b);
      return std::nullopt;
    }
  }

  // Each group's copy lies past everything slot 0 and the copies before it
  // hold in every memory it touches: its offset is the largest distance
  // from its lowest byte in one of them to where that memory is free. A
  // copy that would run past the end of its memory leaves the model one
  // slot.
  std::map<size_t, std::optional<uint64_t>> bases;
  for (const auto& [memory, end] : ends) bases[memory] = roundUpToPage(end);
  const auto cramped = [&](const Span& span, size_t memory) {
    const std::optional<uint64_t> end = memories.endOf(memory);
    fixed.cramped = CrampedCopy{span.bundle, span.core, end.value_or(0), !end};
    return fixed;
  };
  std::vector<uint64_t> groupOffsets(bundles.size(), 0);
  for (size_t first = 0; first < bundles.size(); ++first) {
    if (handOverGroups[first] != static_cast<int32_t>(first)) continue;
    uint64_t offset = 0;
    for (const auto& [memory, span] : spans[first]) {
      const std::optional<uint64_t>& base = bases[memory];
      if (!base) return cramped(span, memory);
      offset = std::max(offset, *base - std::min(*base, span.lowest));
    }
    for (const auto& [memory, span] : spans[first]) {
      const std::optional<uint64_t> end = checkedAdd(span.highest, offset);
      const std::optional<uint64_t> memoryEnd = memories.endOf(memory);
      if (!end || (memoryEnd && *end > *memoryEnd)) return cramped(span, memory);
      bases[memory] = roundUpToPage(*end);
    }
    groupOffsets[first] = offset;
  }
  for (size_t b = 0; b < bundles.size(); ++b)
    fixed.offsets[b].push_back(groupOffsets[static_cast<size_t>(handOverGroups[b])]);
  return fixed;
}

}  // namespace quenlark
