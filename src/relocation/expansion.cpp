/*
 * Lays out a relocatable model's memory for several copies and rewrites its bundles to match. For
 * a single core mode the steps are: collect the relocation blocks, build the first copy's address
 * map, derive the other copies' maps by shifting the blocks they do not share, then run that
 * mode's rewriter over the bundles. The maps are keyed by the model's present addresses and hold
 * the new ones. Arithmetic that does not fit or a block that is missing gives an empty result, and
 * expandRelocatableModel replaces the model's bundles only after everything has succeeded.
 */
#include "relocation/expansion.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "base/env_var.h"
#include "qcommon/tracer.h"
#include "relocation/region_sharing.h"
#include "relocation/relocation_blocks.h"

namespace quenlark {

// The environment variable is asked first and overrides both the block type and allowActivation.
// Types 3 and 5 are shareable whatever the caller allows, activations only when it allows them,
// and other types not at all.
bool isShareableRegion(const RelocatableBlock& block, bool allowActivation) {
  if (getEnvBool("ZKRUNTIME_RELOCATION_NO_SHARING")) return false;
  if (block.blockType == 3 || block.blockType == 5) return true;
  if (isActivationBlock(block.blockType)) return allowActivation;
  return false;
}

// Rounds up to whole pages: with a page of P bytes, 0 stays 0, 1 and P give P, and P + 1 gives 2P.
// The mask relies on P being a power of two. A size too close to the 64-bit limit to round up is
// absent.
std::optional<uint64_t> pageAligned(uint64_t size) {
  uint64_t end = 0;
  if (__builtin_add_overflow(size, kExpansionPage - 1, &end)) return std::nullopt;
  return end & ~(kExpansionPage - 1);
}

// Moves what the block's entries point to and leaves their keys, so the walk stays valid while it
// edits. It starts at the entry for base and ends at the first key outside the block; without an
// entry for base it changes nothing and succeeds. After a false the map is partly shifted and must
// be discarded.
bool shiftBlockEntries(AddressMap& map, uint64_t base, uint64_t size, uint64_t delta) {
  for (auto it = map.find(base); it != map.end() && blockContains(base, size, it->first); ++it)
    if (__builtin_add_overflow(it->second, delta, &it->second)) return false;
  return true;
}

namespace {

// The block placed at newBase: its base and every relocation address in it.
bool mapBlock(AddressMap& map, const RelocatableBlock& block, uint64_t newBase) {
  map[block.address] = newBase;
  // Addresses keep their distance from the block's base: with a block at 0x1000 placed at 0x9000,
  // 0x1010 maps to 0x9010.
  for (uint64_t address : block.relocAddresses) {
    uint64_t moved = 0;
    if (__builtin_add_overflow(newBase, address - block.address, &moved)) return false;
    map[address] = moved;
  }
  return true;
}

// a × b + c, absent when it does not fit.
std::optional<uint64_t> multiplyAdd(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return std::nullopt;
  return sum;
}

// An empty group has no first block, and rewriteInfo needs that block's address as the base of the
// group's activations.
bool hasEmptyGroup(const std::vector<OffsetGroup>& groups) {
  return std::any_of(groups.begin(), groups.end(), [](const OffsetGroup& g) { return g.blocks.empty(); });
}

}  // namespace

// Places the first copy and reserves room for the others. Activation groups come first, each as a
// run of slotCount slots with only the first slot mapped; the remaining blocks follow, each with
// space for its number of copies. A group address without a block, or a remaining block without a
// count of at least 1, makes the result empty.
std::optional<AddressMap> buildBaseAddressMap(const RelocatableBlocks& blocks, const std::vector<OffsetGroup>& groups,
                                              const CopiesMap& copies, int32_t slotCount) {
  if (slotCount < 1) return std::nullopt;
  AddressMap map;
  uint64_t cursor = kExpandedAddressBase;
  for (const OffsetGroup& group : groups) {
    uint64_t offset = 0;
    // Blocks of a group are packed one after another at page-aligned offsets within the slot.
    for (const auto& [address, unused] : group.blocks) {
      const auto block = blocks.find(address);
      if (block == blocks.end()) return std::nullopt;
      uint64_t newBase = 0;
      const std::optional<uint64_t> pages = pageAligned(block->second.size);
      if (__builtin_add_overflow(cursor, offset, &newBase) || !pages || !mapBlock(map, block->second, newBase) ||
          __builtin_add_overflow(offset, *pages, &offset))
        return std::nullopt;
    }
    // The run takes the group's size once per slot: 0x3000 with four slots moves the cursor on by
    // 0xC000.
    const std::optional<uint64_t> next = multiplyAdd(group.size, static_cast<uint64_t>(slotCount), cursor);
    if (!next) return std::nullopt;
    cursor = *next;
  }
  for (const auto& [base, block] : blocks) {
    // Already placed through their groups above; placing them again would overwrite those entries.
    if (isActivationBlock(block.blockType)) continue;
    const auto count = copies.find(base);
    if (count == copies.end() || count->second < 1) return std::nullopt;
    // A block moves up only when the space before it is used up: with the cursor at 0x8000, a
    // block at 0x4000 goes to 0x8000, while one at 0x10000 keeps its address.
    const uint64_t newBase = std::max(cursor, base);
    const std::optional<uint64_t> pages = pageAligned(block.size);
    if (!pages || !mapBlock(map, block, newBase)) return std::nullopt;
    const std::optional<uint64_t> next = multiplyAdd(*pages, static_cast<uint64_t>(count->second), newBase);
    if (!next) return std::nullopt;
    cursor = *next;
  }
  return map;
}

// Gives every copy key a map of its own, all derived from one base layout. What is shared has the
// same new address in each map; what is not lies a fixed stride further on for each later copy.
std::optional<CoreAddressMaps> buildCoreAddressMaps(const RelocatableBlocks& blocks,
                                                    const std::vector<OffsetGroup>& groups,
                                                    const std::vector<uint32_t>& copyKeys, bool sharing,
                                                    int32_t slotCount) {
  if (copyKeys.empty() || slotCount < 1 || hasEmptyGroup(groups)) return std::nullopt;
  const uint64_t copyCount = copyKeys.size();
  CopiesMap copies;
  for (const auto& [base, block] : blocks)
    copies[base] = isShareableRegion(block, sharing) ? 1 : static_cast<int32_t>(copyCount);
  // Unshared activations: every copy has a run of slotCount slots of its own.
  uint64_t groupSlots = static_cast<uint64_t>(slotCount);
  // The product must fit the int32_t slot count that buildBaseAddressMap takes. Two slots for
  // three copies reserve six: slots 0 and 1 for the first copy, 2 and 3 for the second, 4 and 5
  // for the third.
  if (!sharing && (__builtin_mul_overflow(groupSlots, copyCount, &groupSlots) || groupSlots > INT32_MAX))
    return std::nullopt;
  const std::optional<AddressMap> base = buildBaseAddressMap(blocks, groups, copies, static_cast<int32_t>(groupSlots));
  if (!base) return std::nullopt;

  CoreAddressMaps maps;
  for (uint64_t i = 0; i < copyCount; ++i) {
    AddressMap map = *base;
    if (!sharing) {
      for (const OffsetGroup& group : groups) {
        // A copy's run is the stride between copies: with a group size of 0x1000 and two slots,
        // copy 1 is shifted by 0x2000 and copy 0 by nothing.
        const std::optional<uint64_t> run = multiplyAdd(group.size, static_cast<uint64_t>(slotCount), 0);
        const std::optional<uint64_t> delta = run ? multiplyAdd(*run, i, 0) : std::nullopt;
        if (!delta) return std::nullopt;
        // The at() finds its block, since buildBaseAddressMap has already failed for a group
        // address that has none.
        for (const auto& [address, unused] : group.blocks)
          if (!shiftBlockEntries(map, address, blocks.at(address).size, *delta)) return std::nullopt;
      }
    }
    for (const auto& [address, block] : blocks) {
      // Activations were dealt with above, and a shareable block has room for just one copy, so
      // shifting it would run into whatever follows.
      if (isActivationBlock(block.blockType) || isShareableRegion(block, sharing)) continue;
      // The stride has to be the same page-aligned size that buildBaseAddressMap reserved per
      // copy, or copies would overlap.
      const std::optional<uint64_t> pages = pageAligned(block.size);
      const std::optional<uint64_t> delta = pages ? multiplyAdd(*pages, i, 0) : std::nullopt;
      if (!delta || !shiftBlockEntries(map, address, block.size, *delta)) return std::nullopt;
    }
    maps[copyKeys[i]] = std::move(map);
  }
  return maps;
}

// Bundles keep their order, and one that cannot be rewritten discards those already done; the
// model itself is only read.
std::optional<std::vector<kpx::Bundle>> rewriteModelBundles(const kpx::Model& model, const ExpansionContext& context,
                                                            BundleRewriter rewriter) {
  std::vector<kpx::Bundle> bundles;
  bundles.reserve(model.getBundles().size());
  for (const kpx::Bundle& bundle : model.getBundles()) {
    std::optional<kpx::Bundle> rewritten = rewriter(bundle, context);
    if (!rewritten) return std::nullopt;
    bundles.push_back(std::move(*rewritten));
  }
  return bundles;
}

namespace {

// The keys must be those copiesOf will look up for the same coreIds or clusters. A copy whose key
// is not among them gets no map, and rewriting its device-memory targets fails.
std::optional<std::vector<kpx::Bundle>> expandFor(const kpx::Model& model, const std::vector<uint32_t>& keys,
                                                  const std::vector<CoreId>& coreIds,
                                                  const std::vector<Cluster>& clusters,
                                                  const std::vector<OffsetGroup>& groups, const Platform& platform,
                                                  bool sharing, int32_t slotCount, BundleRewriter rewriter) {
  const RelocatableBlocks blocks = collectRelocationBlocks(model);
  const std::optional<CoreAddressMaps> maps = buildCoreAddressMaps(blocks, groups, keys, sharing, slotCount);
  if (!maps) return std::nullopt;
  const ExpansionContext context{blocks, *maps, coreIds, clusters, groups, platform, sharing, slotCount};
  return rewriteModelBundles(model, context, rewriter);
}

}  // namespace

std::optional<std::vector<kpx::Bundle>> expandSingleCoreBundles(const kpx::Model& model,
                                                                const std::vector<CoreId>& coreIds,
                                                                const std::vector<OffsetGroup>& groups,
                                                                const Platform& platform, bool sharing,
                                                                int32_t slotCount) {
  return expandFor(model, copyKeys(coreIds), coreIds, {}, groups, platform, sharing, slotCount,
                   rewriteSingleCoreBundle);
}

std::optional<std::vector<kpx::Bundle>> expandMultiCoreBundles(const kpx::Model& model,
                                                               const std::vector<Cluster>& clusters,
                                                               const std::vector<OffsetGroup>& groups,
                                                               const Platform& platform, bool sharing,
                                                               int32_t slotCount) {
  return expandFor(model, copyKeys(clusters), {}, clusters, groups, platform, sharing, slotCount,
                   rewriteMultiCoreBundle);
}

std::optional<std::vector<kpx::Bundle>> expandGlobal8CoreBundles(const kpx::Model& model,
                                                                 const std::vector<OffsetGroup>& groups,
                                                                 const Platform& platform, int32_t slotCount) {
  // There is one copy, so sharing is simply on and all slots belong to it. Key 0 is the one
  // copiesOf requires for this kind.
  return expandFor(model, {0}, {}, {Cluster::Cluster0}, groups, platform, true, slotCount, rewriteGlobal8CoreBundle);
}

// Configs with one core mode in common go to that mode's expansion, while mixed modes are expanded
// together over the cores and clusters they name.
std::optional<std::vector<kpx::Bundle>> expandBundles(const kpx::Model& model,
                                                      const std::vector<BundleCopyConfig>& configs,
                                                      const std::vector<CoreId>& targetCoreIds,
                                                      const std::vector<OffsetGroup>& groups, const Platform& platform,
                                                      bool sharing, int32_t slotCount) {
  using M = kpx::CoreMode;
  std::set<M> modes;
  for (const BundleCopyConfig& config : configs) modes.insert(config.coreMode);
  if (modes.size() > 1) {
    // Sets, so a core or cluster named by several configs is copied to once, in ascending order.
    std::set<Cluster> clusters;
    std::set<CoreId> coreIds;
    for (const BundleCopyConfig& config : configs) {
      if (config.coreMode == M::Multi || config.coreMode == M::Global4)
        clusters.insert(config.clusters.begin(), config.clusters.end());
      if (config.coreMode == M::Single)
        for (CoreId id : config.coreIds)
          if (id.core != Core::GlobalCore) coreIds.insert(id);
    }
    return expandBundlesPerCoreMode(model, {coreIds.begin(), coreIds.end()}, {clusters.begin(), clusters.end()}, groups,
                                    platform, sharing, slotCount);
  }
  // An empty list also gets past the test above, with no modes at all, and front() needs an
  // element.
  if (configs.empty()) return std::nullopt;
  const BundleCopyConfig& first = configs.front();
  switch (first.coreMode) {
    case M::Single:
      // The cores come from targetCoreIds here, not from the configs as in the mixed case.
      return expandSingleCoreBundles(model, targetCoreIds, groups, platform, sharing, slotCount);
    case M::Multi:
    case M::Global4:
      return expandMultiCoreBundles(model, first.clusters, groups, platform, sharing, slotCount);
    case M::Global8:
      return expandGlobal8CoreBundles(model, groups, platform, slotCount);
    default:
      SPDLOG_ERROR("Detected a core mode {} that does not support relocation on KPX.",
                   static_cast<uint32_t>(first.coreMode));
      return std::nullopt;
  }
}

// Any activation mode other than 0 means that the copies share the activation slots. On failure
// the model keeps the bundles it had.
bool expandRelocatableModel(kpx::Model& model, const std::vector<BundleCopyConfig>& configs,
                            const std::vector<CoreId>& targetCoreIds, const ActivationLayout& activations,
                            const Platform& platform) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "expand model");
  std::optional<std::vector<kpx::Bundle>> bundles =
      expandBundles(model, configs, targetCoreIds, activations.getOffsetGroups(), platform,
                    activations.getActivationMode() != 0, activations.getSlotCount());
  if (!bundles) {
    SPDLOG_ERROR("[RELOCATION] KPX expansion failed.");
    return false;
  }
  model.setBundles(std::move(*bundles));
  return true;
}

}  // namespace quenlark
