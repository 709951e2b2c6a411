// Where the activation slots of a model lie: the block groups of relocatable
// models and the page-aligned copies of models that stay where compiled.

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "graph/activation_layout.h"
#include "graph/bundle_extents.h"

namespace quenlark {

namespace {

constexpr uint64_t kPage = 4096;

std::optional<uint64_t> roundUpToPage(uint64_t value) {
  if (value > std::numeric_limits<uint64_t>::max() - (kPage - 1)) return std::nullopt;
  return (value + kPage - 1) / kPage * kPage;
}

std::optional<uint64_t> checkedAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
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

namespace {

struct CorePair {
  uint32_t cluster = kpx::kClusterError;
  uint32_t core = kpx::kCoreError;
  bool operator==(const CorePair&) const = default;
};

// The packed id of a placement, or its embedded core designation when the
// packed id is unset.
CorePair coreOf(const kpx::Target& target) { return {target.placementCluster(), target.placementCore()}; }

}  // namespace

std::vector<int32_t> ActivationLayout::findHandOverGroups(const std::vector<kpx::Bundle>& bundles,
                                                          const OutputRooms& outputRooms, bool onCardExecutor) {
  std::vector<int32_t> parent(bundles.size());
  std::iota(parent.begin(), parent.end(), 0);
  // The smaller index becomes the root, so every group is named by its
  // first bundle.
  const auto join = [&parent](int32_t a, int32_t b) {
    a = findRoot(parent, a);
    b = findRoot(parent, b);
    parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
  };
  // Per core: the bytes each output takes, [start, end) of its room, by the
  // writing bundle; and the addresses of the inputs that read from the
  // card.
  struct Written {
    uint64_t start = 0;
    uint64_t end = 0;
    int32_t bundle = 0;
  };
  struct Read {
    uint64_t address = 0;
    int32_t bundle = 0;
  };
  struct OnCore {
    std::vector<Written> written;
    std::vector<Read> reads;
  };
  std::map<std::pair<uint32_t, uint32_t>, OnCore> cores;
  const auto onCore = [&cores](const kpx::Target& target) -> OnCore& {
    const CorePair core = coreOf(target);
    return cores[{core.cluster, core.core}];
  };
  for (size_t b = 0; b < bundles.size(); ++b) {
    const std::vector<kpx::Output>& outputs = bundles[b].getOutputs();
    for (size_t o = 0; o < outputs.size(); ++o) {
      const UInt128 size = std::max<uint64_t>(outputRooms[b][o], 1);
      for (const kpx::Target& out : outputs[o].targets) {
        const UInt128 end = std::min<UInt128>(out.address + size, std::numeric_limits<uint64_t>::max());
        onCore(out).written.push_back({out.address, static_cast<uint64_t>(end), static_cast<int32_t>(b)});
      }
    }
    // The runtime writes every other input from the host, whatever lies
    // there before: only an input it leaves alone takes what another
    // bundle wrote.
    for (const kpx::Input& input : bundles[b].getInputs())
      if (onCardExecutor || input.ioType == kpx::IOType::InNPU)
        for (const kpx::Target& in : input.targets) onCore(in).reads.push_back({in.address, static_cast<int32_t>(b)});
  }

  // Each core in one sweep over its sorted outputs and reads. `live` holds
  // the outputs that began at or before the read and have not ended, by
  // their end; once a read joins them all, one of them stands for all: the
  // one that ends last holds every later address any of them held.
  const auto laterEnd = [](const Written& a, const Written& b) { return a.end > b.end; };
  for (auto& [core, found] : cores) {
    std::sort(found.written.begin(), found.written.end(),
              [](const Written& a, const Written& b) { return a.start < b.start; });
    std::sort(found.reads.begin(), found.reads.end(), [](const Read& a, const Read& b) { return a.address < b.address; });
    std::vector<Written> live;
    size_t next = 0;
    for (const Read& read : found.reads) {
      for (; next < found.written.size() && found.written[next].start <= read.address; ++next) {
        live.push_back(found.written[next]);
        std::push_heap(live.begin(), live.end(), laterEnd);
      }
      while (!live.empty() && live.front().end <= read.address) {
        std::pop_heap(live.begin(), live.end(), laterEnd);
        live.pop_back();
      }
      if (live.empty()) continue;
      Written last = live.front();
      for (const Written& out : live) {
        join(out.bundle, read.bundle);
        if (out.end > last.end) last = out;
      }
      live.assign(1, last);
    }
  }
  for (size_t b = 0; b < bundles.size(); ++b) parent[b] = findRoot(parent, static_cast<int32_t>(b));
  return parent;
}

std::vector<std::vector<uint64_t>> ActivationLayout::calcActivationOffsets(
    const std::vector<kpx::Bundle>& bundles, bool secondSlot, const std::vector<int32_t>& handOverGroups,
    const OutputRooms& outputRooms) const {
  if (bundles.empty()) {
    SPDLOG_ERROR("The model has no bundle to place activations for.");
    return {};
  }
  std::optional<CorePair> reference;
  const auto& firstSections = bundles.front().getSectionBinaries();
  if (!firstSections.empty() && !firstSections.front().targets.empty()) {
    const kpx::CoreConfig& config = firstSections.front().targets.front().coreConfig;
    reference = CorePair{config.cluster, config.core};
  }

  std::vector<std::vector<uint64_t>> offsets(bundles.size(), std::vector<uint64_t>{0});
  if (!secondSlot) return offsets;
  if (handOverGroups.size() != bundles.size()) {
    SPDLOG_ERROR("{} hand-over groups for {} bundles.", handOverGroups.size(), bundles.size());
    return {};
  }

  for (const kpx::Bundle& bundle : bundles)
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries())
      if (kpx::isDeviceMemorySection(section.sectionIdentifier))
        for (const kpx::Target& target : section.targets)
          if (!checkedAdd(target.address, section.payloadSize)) {
            SPDLOG_ERROR("A binary section at 0x{:x} ends beyond the address space.", target.address);
            return {};
          }

  // Each bundle's activation span [lowest input, highest output end) on the
  // reference core; a bundle with no input there (one of another core mode,
  // on a global core, say) has its span on the core of its first input,
  // and its copy lies in that core's memory.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  std::vector<CorePair> spanCores;
  for (size_t b = 0; b < bundles.size(); ++b) {
    const auto onCore = [](const kpx::Target& target, const CorePair& core) {
      return coreOf(target) == core ||
             (target.coreConfig.coreMode == kpx::CoreMode::Multi && coreOf(target).cluster == core.cluster);
    };
    const auto hasInputOn = [&](const CorePair& core) {
      for (const kpx::Input& input : bundles[b].getInputs())
        for (const kpx::Target& target : input.targets)
          if (onCore(target, core)) return true;
      return false;
    };
    std::optional<CorePair> core = reference;
    if (!core || !hasInputOn(*core)) {
      core.reset();
      for (const kpx::Input& input : bundles[b].getInputs())
        if (!core && !input.targets.empty()) core = coreOf(input.targets.front());
    }
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    bool anyInput = false;
    for (const kpx::Input& input : bundles[b].getInputs())
      for (const kpx::Target& target : input.targets)
        if (core && onCore(target, *core)) {
          lowest = std::min(lowest, target.address);
          anyInput = true;
        }
    uint64_t highest = 0;
    const auto& outputs = bundles[b].getOutputs();
    for (size_t j = 0; j < outputs.size(); ++j) {
      for (const kpx::Target& target : outputs[j].targets) {
        if (!core || !onCore(target, *core)) continue;
        // What a request may write there: the output at its largest request.
        const auto targetEnd = checkedAdd(target.address, outputRooms[b][j]);
        if (!targetEnd) {
          SPDLOG_ERROR("Output {} of bundle {} ends beyond the address space.", j, b);
          return {};
        }
        highest = std::max(highest, *targetEnd);
      }
    }
    // Without an input the span has no start, and outputs that end below
    // it give no span at all.
    if (!anyInput || highest <= lowest) {
      SPDLOG_ERROR("Bundle {} has no activation span on the reference core to copy.", b);
      return {};
    }
    spans.emplace_back(lowest, highest);
    spanCores.push_back(*core);
  }

  // A tensor that one bundle leaves on the card for another must lie at one
  // address for both in every slot: bundles that hand over on the card move
  // their spans as one, the union of theirs, by one offset. Every other
  // bundle's copy follows on its own, in bundle order, after the binary
  // sections and the copies before it on its core.
  std::vector<std::pair<uint64_t, uint64_t>> groupSpans(bundles.size(),
                                                        {std::numeric_limits<uint64_t>::max(), 0});
  for (size_t b = 0; b < bundles.size(); ++b) {
    const auto group = static_cast<size_t>(handOverGroups[b]);
    // They hand over on one core's memory.
    if (!(spanCores[b] == spanCores[group])) {
      SPDLOG_ERROR("Bundle {} has no activation span on the reference core to copy.", b);
      return {};
    }
    auto& span = groupSpans[group];
    span.first = std::min(span.first, spans[b].first);
    span.second = std::max(span.second, spans[b].second);
  }
  std::vector<std::pair<CorePair, std::optional<uint64_t>>> bases;
  const auto baseOf = [&](const CorePair& core) -> std::optional<uint64_t>& {
    for (auto& [known, base] : bases)
      if (known == core) return base;
    // The end of the binary sections on the core.
    uint64_t end = 0;
    for (const kpx::Bundle& bundle : bundles)
      for (const kpx::SectionBinary& section : bundle.getSectionBinaries())
        if (kpx::isDeviceMemorySection(section.sectionIdentifier))
          for (const kpx::Target& target : section.targets)
            if (coreOf(target) == core) end = std::max(end, target.address + section.payloadSize);
    return bases.emplace_back(core, roundUpToPage(end)).second;
  };
  std::vector<uint64_t> groupOffsets(bundles.size(), 0);
  for (size_t first = 0; first < bundles.size(); ++first) {
    if (handOverGroups[first] != static_cast<int32_t>(first)) continue;
    const auto [lowest, highest] = groupSpans[first];
    std::optional<uint64_t>& base = baseOf(spanCores[first]);
    const auto next = base ? checkedAdd(*base, highest - lowest) : std::nullopt;
    if (next) groupOffsets[first] = *base - lowest;
    base = next ? roundUpToPage(*next) : std::nullopt;
    if (!base) {
      SPDLOG_ERROR("The second activation slot of bundle {} lies beyond the address space.", first);
      return {};
    }
  }
  for (size_t b = 0; b < bundles.size(); ++b)
    offsets[b].push_back(groupOffsets[static_cast<size_t>(handOverGroups[b])]);
  return offsets;
}

}  // namespace quenlark
