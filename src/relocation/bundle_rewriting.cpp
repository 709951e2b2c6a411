/*
 * Produces a rewritten duplicate of one bundle and leaves the caller's bundle as it was. copiesOf
 * first turns the context's cores or clusters into a list of copies, each paired with its address
 * map. rewriteBundle then applies that list to core designations, targets, sections, cache batches
 * and relocation records in turn. Device-memory addresses go through the copy's map, while on-chip
 * addresses come from the platform description. A helper's empty optional or false is passed
 * straight up, so a half-rewritten bundle is never returned.
 */
#include "relocation/bundle_rewriting.h"

#include <algorithm>
#include <array>

#include "relocation/relocation_blocks.h"

namespace quenlark {

namespace {

// Decides which list copiesOf walks, which map a copy gets and which part of a core designation
// placeOnCopy overwrites: cluster and core, cluster alone, or neither.
enum class CopyKind { PerCore, PerCluster, Global8 };

// One copy the bundle is rewritten for. map is null when the context has no
// address map for the copy; only a lookup through it fails then.
struct Copy {
  // Already in the numbering that core designations use, since placeOnCopy writes it into them
  // unchanged.
  uint32_t cluster = 0;
  uint32_t core = 0;  // read for PerCore only
  const AddressMap* map = nullptr;
};

// The pointer aims into maps, so a Copy must not outlive the address maps it was built from.
const AddressMap* mapOf(const CoreAddressMaps& maps, uint32_t key) {
  const auto it = maps.find(key);
  return it == maps.end() ? nullptr : &it->second;
}

std::vector<Copy> copiesOf(CopyKind kind, const ExpansionContext& context) {
  std::vector<Copy> copies;
  if (kind == CopyKind::PerCore) {
    // The map is found under cluster and core combined, but the two are stored apart because
    // designations hold them in separate fields.
    for (CoreId id : context.coreIds)
      copies.push_back({copyKey(id.cluster), static_cast<uint32_t>(id.core), mapOf(context.addressMaps, copyKey(id))});
    return copies;
  }
  // The one copy of a global-8 model is laid out under key 0 and spans every
  // core of the card.
  const AddressMap* global8 = nullptr;
  // expandGlobal8CoreBundles builds its maps with the single key 0, so the first entry is that
  // one. With another first key the map stays null and address lookups through it fail.
  if (kind == CopyKind::Global8 && !context.addressMaps.empty() && context.addressMaps.begin()->first == 0)
    global8 = &context.addressMaps.begin()->second;
  for (Cluster cluster : context.clusters) {
    const AddressMap* map = kind == CopyKind::Global8 ? global8 : mapOf(context.addressMaps, copyKey(cluster));
    // The core is only a filler here; placeOnCopy keeps the designation's own core for both of
    // these kinds.
    copies.push_back({copyKey(cluster), 0, map});
  }
  return copies;
}

// Puts a designation (or a placement's core pair) on the copy.
void placeOnCopy(CopyKind kind, const Copy& copy, uint32_t& cluster, uint32_t& core) {
  if (kind == CopyKind::Global8) return;
  cluster = copy.cluster;
  // PerCluster stops at the cluster: core 2 of Cluster0 becomes core 2 of the copy's cluster.
  if (kind == CopyKind::PerCore) core = copy.core;
}

// A placement names its core through its embedded designation; an older
// file's own pair, when set, is what readers go by, so it moves as well.
kpx::Target targetOnCopy(CopyKind kind, const Copy& copy, const kpx::Target& target) {
  kpx::Target moved = target;
  placeOnCopy(kind, copy, moved.coreConfig.cluster, moved.coreConfig.core);
  if (moved.hasOwnCore()) placeOnCopy(kind, copy, moved.cluster, moved.core);
  // The address is still the source's at this point. Callers set it afterwards, except for on-chip
  // placements of a global-8 model, where it stays.
  return moved;
}

std::optional<uint64_t> lookUp(const Copy& copy, uint64_t address) {
  if (copy.map == nullptr) return std::nullopt;
  return translateAddress(*copy.map, address);
}

// The map has entries for block bases and relocation addresses only, so a target is moved by way
// of its block: with a block at 0x1000 mapped to 0x5000, a target at 0x1040 goes to 0x5000 + 0x40
// = 0x5040. Two targets on three copies give six results, the first target's three ahead of the
// second's.
std::optional<std::vector<kpx::Target>> rewriteTargets(CopyKind kind, const std::vector<kpx::Target>& targets,
                                                       const ExpansionContext& context) {
  const std::vector<Copy> copies = copiesOf(kind, context);
  std::vector<kpx::Target> result;
  result.reserve(targets.size() * copies.size());
  for (const kpx::Target& target : targets) {
    // A target that no block holds cannot be placed, and one such target fails the whole list.
    const std::optional<BlockInfo> block = findRegionContaining(context.blocks, target.address);
    if (!block) return std::nullopt;
    for (const Copy& copy : copies) {
      const std::optional<uint64_t> base = lookUp(copy, block->address);
      uint64_t address = 0;
      // The subtraction cannot wrap, because the block that holds the target starts at or below
      // it; the addition can, and then fails the list.
      if (!base || __builtin_add_overflow(*base, target.address - block->address, &address)) return std::nullopt;
      kpx::Target moved = targetOnCopy(kind, copy, target);
      moved.address = address;
      result.push_back(std::move(moved));
    }
  }
  return result;
}

// Three identifiers lead to the same instruction memory. An identifier not listed here comes back
// absent, which makes rewriteSection refuse the section.
std::optional<Platform::MemorySection> onChipMemory(kpx::SectionIdentifier id) {
  using S = kpx::SectionIdentifier;
  using M = Platform::MemorySection;
  switch (id) {
    case S::IMEM:
    case S::IMEM_INITSTART:
    case S::IMEM_CACHE_REARRANGE:
      return M::IMEM;
    case S::CLMEM:
      return M::CLMEM;
    case S::DLMEM:
      return M::DLMEM;
    case S::SRAM:
      return M::SRAM;
    default:
      return std::nullopt;
  }
}

// Where the hardware puts the memory on the core; absent when it has no such
// cluster, core or memory (rather than the 0 its description answers).
std::optional<uint64_t> memoryAddress(const Platform& platform, uint32_t cluster, uint32_t core,
                                      Platform::MemorySection memory) {
  const auto& clusters = platform.getClusterInfoMap();
  const auto clusterInfo = clusters.find(static_cast<Platform::Cluster>(cluster));
  if (clusterInfo == clusters.end()) return std::nullopt;
  const std::vector<Platform::Core> cores = clusterInfo->second.getCores();
  // Membership is checked before getCoreInfo is asked, because an unknown core has to come out as
  // absent and not as some default address.
  if (std::find(cores.begin(), cores.end(), static_cast<Platform::Core>(core)) == cores.end()) return std::nullopt;
  const auto& addresses = clusterInfo->second.getCoreInfo(static_cast<Platform::Core>(core)).getAddresses();
  const auto address = addresses.find(memory);
  if (address == addresses.end()) return std::nullopt;
  return address->second;
}

// The new targets are gathered in a separate list while the old ones are read and put in place at
// the end, so a false return leaves the section as it was.
bool rewriteSection(CopyKind kind, const std::vector<Copy>& copies, const ExpansionContext& context,
                    kpx::SectionBinary& section) {
  std::vector<kpx::Target> targets;
  if (kpx::isDeviceMemorySection(section.sectionIdentifier)) {
    for (const kpx::Target& target : section.targets) {
      // One target at a time, so that the cut to a single copy below can be decided by the block
      // this target lies in.
      std::optional<std::vector<kpx::Target>> perCopy = rewriteTargets(kind, {target}, context);
      if (!perCopy) return false;
      // Copies that share a weight block load its binary once.
      const RelocatableBlock* block = findContainingBlock(context.blocks, target.address);
      // The first entry is kept, so the load stays designated to the first copy.
      // buildCoreAddressMaps does not shift shared blocks, so the dropped entries held the same
      // address: three copies of a shared weight target shrink from three entries to one.
      if (block != nullptr && block->blockType == 5 && !perCopy->empty() && isShareableRegion(*block, context.sharing))
        perCopy->resize(1);
      targets.insert(targets.end(), perCopy->begin(), perCopy->end());
    }
  } else if (const auto memory = onChipMemory(section.sectionIdentifier)) {
    for (const kpx::Target& target : section.targets) {
      for (const Copy& copy : copies) {
        // The designation moves first, because the address below is looked up for the core it
        // names after the move.
        kpx::Target moved = targetOnCopy(kind, copy, target);
        if (kind != CopyKind::Global8) {
          // A core without this memory has no place for the binary; address 0
          // would load it over whatever lies there.
          const auto address =
              memoryAddress(context.platform, moved.placementCluster(), moved.placementCore(), *memory);
          if (!address) return false;
          moved.address = *address;
        }
        targets.push_back(std::move(moved));
      }
    }
  } else {
    // There is no rule for moving any other kind of section, so it fails the bundle instead of
    // being copied with its old address.
    return false;
  }
  section.targets = std::move(targets);
  return true;
}

// The instruction memory the copy's init-start program goes to, for a program
// address that is some core's instruction memory.
std::optional<uint64_t> rewriteImemAddress(CopyKind kind, const Copy& copy, uint64_t address,
                                           const Platform& platform) {
  // Needed for PerCore as well, though the core found goes unused there: an address that is no
  // core's instruction memory fails for every kind.
  const std::optional<kpx::CoreConfig> core = findCoreByImemAddress(address, platform);
  if (!core) return std::nullopt;
  switch (kind) {
    case CopyKind::PerCore:
      return memoryAddress(platform, copy.cluster, copy.core, Platform::MemorySection::IMEM);
    case CopyKind::PerCluster:
      // A program for core 2 of one cluster gets the instruction memory of core 2 in the copy's
      // cluster.
      return memoryAddress(platform, copy.cluster, core->core, Platform::MemorySection::IMEM);
    case CopyKind::Global8:
      return address;
  }
  return std::nullopt;
}

// Builds one copy's relocation record from an empty one. Block bases, relocation addresses and
// program values, init-start programs aside, each need an exact entry in the copy's map, and a
// single missing one gives up the record.
std::optional<kpx::RelocationInfo> rewriteInfo(CopyKind kind, const Copy& copy, const ExpansionContext& context,
                                               const kpx::RelocationInfo& info) {
  if (copy.map == nullptr) return std::nullopt;
  const AddressMap& map = *copy.map;
  kpx::RelocationInfo rewritten;
  rewritten.lowNibble = info.lowNibble;
  rewritten.highNibble = info.highNibble;
  // Keyed by the new base; a base already there stays as it is.
  const auto addBlock = [&](uint64_t base, uint64_t size, uint8_t type) {
    const std::optional<uint64_t> moved = translateAddress(map, base);
    if (!moved) return false;
    // Since the first block at a base wins, the order of the passes below ranks the record's own
    // blocks over the activation blocks, and those over the context's ordinary ones.
    rewritten.blocks.emplace(*moved, kpx::RelocationBlock{*moved, size, type});
    return true;
  };
  // Blocks with a type up to kOutputBlock are passed over, since the offset groups below supply
  // the activations with their new size.
  for (const auto& [base, block] : info.blocks)
    if (block.type > kOutputBlock && !addBlock(base, block.size, block.type)) return std::nullopt;
  // The activations are one block per offset group, spanning the slots the
  // copy's programs may be pointed at: all of them when copies share them,
  // else the copy's own.
  for (const OffsetGroup& group : context.offsetGroups) {
    // With a group size of 0x3000 and four slots the block spans 0xC000, counted from the moved
    // base of the group's first block, where the first slot of this copy begins.
    uint64_t size = 0;
    if (group.blocks.empty() || context.slotCount < 1 ||
        __builtin_mul_overflow(group.size, static_cast<uint64_t>(context.slotCount), &size))
      return std::nullopt;
    const uint8_t type = group.kind == OffsetGroup::kOutputs ? kOutputBlock : kInputBlock;
    if (!addBlock(group.blocks.begin()->first, size, type)) return std::nullopt;
  }
  for (const auto& [base, block] : context.blocks)
    if (block.blockType == kOrdinaryBlock && !addBlock(base, block.size, kOrdinaryBlock)) return std::nullopt;

  // The sets are carried over unchanged; only the address they are filed under moves.
  for (const auto& [address, sets] : info.relocAddrs) {
    const std::optional<uint64_t> moved = translateAddress(map, address);
    if (!moved) return std::nullopt;
    rewritten.relocAddrs.emplace(*moved, sets);
  }
  rewritten.values.reserve(info.values.size());
  for (uint64_t program : info.values) {
    // Init-start programs are named by the instruction memory of the core
    // they load into.
    const std::optional<uint64_t> moved = programKind(info) == 1
                                              ? rewriteImemAddress(kind, copy, program, context.platform)
                                              : translateAddress(map, program);
    if (!moved) return std::nullopt;
    rewritten.values.push_back(*moved);
  }
  return rewritten;
}

// Cores and relocation records are read from the source bundle, while the target lists are
// replaced inside a full copy of it, so a failure halfway merely drops that copy.
std::optional<kpx::Bundle> rewriteBundle(CopyKind kind, const kpx::Bundle& bundle, const ExpansionContext& context) {
  const std::vector<Copy> copies = copiesOf(kind, context);
  kpx::Bundle rewritten = bundle;

  std::vector<kpx::CoreConfig> cores;
  cores.reserve(bundle.getCores().size() * copies.size());
  // Two cores on two copies give four designations: the first core on both copies, then the second
  // on both.
  for (const kpx::CoreConfig& core : bundle.getCores()) {
    for (const Copy& copy : copies) {
      kpx::CoreConfig moved = core;
      placeOnCopy(kind, copy, moved.cluster, moved.core);
      cores.push_back(std::move(moved));
    }
  }
  rewritten.setCores(std::move(cores));

  // Generic because inputs, outputs and cache batches are separate element types that have a
  // targets member in common.
  const auto rewriteList = [&](auto& list) {
    for (auto& element : list) {
      auto targets = rewriteTargets(kind, element.targets, context);
      if (!targets) return false;
      element.targets = std::move(*targets);
    }
    return true;
  };
  if (!rewriteList(rewritten.getInputs()) || !rewriteList(rewritten.getOutputs())) return std::nullopt;
  for (kpx::SectionBinary& section : rewritten.getSectionBinaries())
    if (!rewriteSection(kind, copies, context, section)) return std::nullopt;
  // What each cache designation places is its batches; its own target list
  // stays.
  for (kpx::CacheDesignation& cache : rewritten.getCacheDesignations())
    if (!rewriteList(cache.batches)) return std::nullopt;

  std::vector<kpx::RelocationInfo> infos;
  infos.reserve(bundle.getRelocationInfo().size() * copies.size());
  // Each record is repeated for every copy before the next one starts, the same order as for cores
  // and targets.
  for (const kpx::RelocationInfo& info : bundle.getRelocationInfo()) {
    for (const Copy& copy : copies) {
      std::optional<kpx::RelocationInfo> rewrittenInfo = rewriteInfo(kind, copy, context, info);
      if (!rewrittenInfo) return std::nullopt;
      infos.push_back(std::move(*rewrittenInfo));
    }
  }
  rewritten.setRelocationInfo(std::move(infos));
  return rewritten;
}

}  // namespace

std::optional<kpx::Bundle> rewriteSingleCoreBundle(const kpx::Bundle& bundle, const ExpansionContext& context) {
  return rewriteBundle(CopyKind::PerCore, bundle, context);
}

std::optional<kpx::Bundle> rewriteMultiCoreBundle(const kpx::Bundle& bundle, const ExpansionContext& context) {
  return rewriteBundle(CopyKind::PerCluster, bundle, context);
}

std::optional<kpx::Bundle> rewriteGlobal8CoreBundle(const kpx::Bundle& bundle, const ExpansionContext& context) {
  return rewriteBundle(CopyKind::Global8, bundle, context);
}

std::optional<std::vector<kpx::Target>> rewriteTargetsPerCore(const std::vector<kpx::Target>& targets,
                                                              const ExpansionContext& context) {
  return rewriteTargets(CopyKind::PerCore, targets, context);
}

std::optional<std::vector<kpx::Target>> rewriteTargetsPerCluster(const std::vector<kpx::Target>& targets,
                                                                 const ExpansionContext& context) {
  return rewriteTargets(CopyKind::PerCluster, targets, context);
}

std::optional<std::vector<kpx::Target>> rewriteTargetsGlobal8(const std::vector<kpx::Target>& targets,
                                                              const ExpansionContext& context) {
  return rewriteTargets(CopyKind::Global8, targets, context);
}

std::optional<BlockInfo> findRegionContaining(const RelocatableBlocks& blocks, uint64_t address) {
  const RelocatableBlock* block = findContainingBlock(blocks, address);
  if (block == nullptr) return std::nullopt;
  return BlockInfo{block->address, block->size, block->blockType};
}

// An address inside a mapped block that is neither its base nor one of its relocation addresses
// has no entry, which is why rewriteTargets looks up the base and adds the offset itself.
std::optional<uint64_t> translateAddress(const AddressMap& map, uint64_t address) {
  const auto it = map.find(address);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<kpx::CoreConfig> findCoreByImemAddress(uint64_t address, const Platform& platform) {
  static const std::array<uint32_t, 5> kCores = {kpx::kCore0, kpx::kCore1, kpx::kCore2, kpx::kCore3, kpx::kGlobalCore};
  for (Platform::Cluster cluster : platform.getClusters()) {
    for (uint32_t core : kCores) {
      const auto imem = memoryAddress(platform, static_cast<uint32_t>(cluster), core, Platform::MemorySection::IMEM);
      // The first match ends the search, so if two cores report the same address, the earlier one
      // in this order is returned.
      if (!imem || *imem != address) continue;
      kpx::CoreConfig found;
      found.cluster = static_cast<uint32_t>(cluster);
      found.core = core;
      found.coreMode = kpx::CoreMode::Error;
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace quenlark
