/*
 * Expands a model whose bundles run in different core modes, giving blocks separate instances
 * where copies do not share them. expandBundlesPerCoreMode reads each bundle's mode, collects the
 * blocks, has planRegionSharing lay them out and build one address map per mode and copy, then
 * rewrites each bundle with the maps of its mode. The mode list and the rewritten bundles run
 * parallel to the model's bundles by index. A failed step yields an absent result, not a partial
 * one.
 */
#include "relocation/region_sharing.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "base/env_var.h"
#include "relocation/bundle_rewriting.h"
#include "relocation/expansion.h"
#include "relocation/relocation_blocks.h"

namespace quenlark {

namespace {

using Mode = kpx::CoreMode;

// The copy keys of the mode, as the address maps of its copies are keyed.
std::optional<std::vector<uint32_t>> copyKeysOfMode(Mode mode, const std::vector<CoreId>& coreIds,
                                                    const std::vector<Cluster>& clusters) {
  std::vector<uint32_t> keys;
  switch (mode) {
    case Mode::Single:
      keys = copyKeys(coreIds);
      break;
    case Mode::Multi:
    case Mode::Global4:
      keys = copyKeys(clusters);
      break;
    case Mode::Global8:
      // The single copy needs a key too; 0 cannot clash with core or cluster keys, because the
      // address maps are kept per mode.
      keys = {0};
      break;
    default:
      return std::nullopt;
  }
  // Maps are stored by key, so a repeated key would let one copy's map overwrite another's while
  // both were still counted as instances.
  if (keys.empty() || std::set<uint32_t>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  return keys;
}

// Block base -> the modes of the bundles that place something in the block.
std::map<uint64_t, std::set<Mode>> findBlockUsers(const kpx::Model& model, const RelocatableBlocks& blocks,
                                                  const std::vector<Mode>& modes) {
  std::map<uint64_t, std::set<Mode>> users;
  const auto use = [&](uint64_t address, Mode mode) {
    // An address that lies in no block is passed over here rather than refused.
    if (const RelocatableBlock* block = findContainingBlock(blocks, address)) users[block->address].insert(mode);
  };
  const auto useTargets = [&](const std::vector<kpx::Target>& targets, Mode mode) {
    for (const kpx::Target& target : targets) use(target.address, mode);
  };
  const std::vector<kpx::Bundle>& bundles = model.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const Mode mode = modes[b];
    for (const kpx::RelocationInfo& info : bundles[b].getRelocationInfo())
      for (const auto& [base, unused] : info.blocks) use(base, mode);
    for (const kpx::Input& input : bundles[b].getInputs()) useTargets(input.targets, mode);
    for (const kpx::Output& output : bundles[b].getOutputs()) useTargets(output.targets, mode);
    // Sections outside device memory are skipped, so their targets claim no instance even if an
    // address falls within a block's range.
    for (const kpx::SectionBinary& section : bundles[b].getSectionBinaries())
      if (kpx::isDeviceMemorySection(section.sectionIdentifier)) useTargets(section.targets, mode);
    for (const kpx::CacheDesignation& cache : bundles[b].getCacheDesignations())
      for (const kpx::CacheBatch& batch : cache.batches) useTargets(batch.targets, mode);
  }
  return users;
}

// How many instances a block has and where each mode's run of them starts. A mode missing from
// firstInstance uses the base instance for all its copies.
struct BlockInstances {
  int32_t count = 1;
  std::map<Mode, uint64_t> firstInstance;  // by mode: the instance its copy 0 uses
};

}  // namespace

std::optional<std::vector<kpx::CoreMode>> getBundleCoreModes(const kpx::Model& model) {
  std::vector<Mode> modes;
  const std::vector<kpx::Bundle>& bundles = model.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const std::vector<kpx::CoreConfig>& cores = bundles[b].getCores();
    if (cores.empty()) {
      SPDLOG_ERROR("Bundle {} has no core information.", b);
      return std::nullopt;
    }
    // The first core's mode is the reference the others must equal, so the result holds exactly
    // one mode per bundle index.
    const Mode mode = cores.front().coreMode;
    for (const kpx::CoreConfig& core : cores) {
      if (core.coreMode != mode) {
        SPDLOG_ERROR("Bundle {} has multiple core modes ({}, {}).", b, static_cast<uint32_t>(mode),
                     static_cast<uint32_t>(core.coreMode));
        return std::nullopt;
      }
    }
    modes.push_back(mode);
  }
  return modes;
}

std::optional<RegionSharingPlan> planRegionSharing(const kpx::Model& model, const RelocatableBlocks& blocks,
                                                   const std::vector<OffsetGroup>& groups,
                                                   const std::vector<kpx::CoreMode>& bundleCoreModes,
                                                   const std::vector<CoreId>& coreIds,
                                                   const std::vector<Cluster>& clusters, bool sharing,
                                                   int32_t slotCount) {
  // Mixed modes lay the activations out once: only programs that take their
  // slot at run time can share them.
  if (bundleCoreModes.size() != model.getBundles().size() || slotCount < 1 || !sharing) return std::nullopt;
  if (std::any_of(groups.begin(), groups.end(), [](const OffsetGroup& g) { return g.blocks.empty(); }))
    return std::nullopt;

  std::map<Mode, std::vector<uint32_t>> keys;
  for (Mode mode : bundleCoreModes) {
    // Several bundles may share a mode, whose keys are worked out once. The keys.at(mode) lookup
    // further down cannot miss, because each bundle's mode is entered here.
    if (keys.contains(mode)) continue;
    std::optional<std::vector<uint32_t>> modeKeys = copyKeysOfMode(mode, coreIds, clusters);
    if (!modeKeys) return std::nullopt;
    keys.emplace(mode, std::move(*modeKeys));
  }

  const std::map<uint64_t, std::set<Mode>> users = findBlockUsers(model, blocks, bundleCoreModes);
  std::map<uint64_t, BlockInstances> instances;
  for (const auto& [base, block] : blocks) {
    BlockInstances& placed = instances[base];
    // Activation blocks keep the defaults, one instance and no firstInstance entry, so no copy's
    // map is shifted for them.
    if (isActivationBlock(block.blockType)) continue;
    // Blocks of types 3 and 5 also keep one instance for all copies, unless the environment
    // variable reads as true; then they are counted per copy like the rest.
    if ((block.blockType == 3 || block.blockType == 5) && !getEnvBool("ZKRUNTIME_RELOCATION_NO_SHARING")) continue;
    const auto used = users.find(base);
    if (used == users.end()) continue;
    uint64_t total = 0;
    // Modes take consecutive runs of instances in the order of the set. With two keys in the first
    // mode and one in the second, the runs start at 0 and 2 and the block gets 3 instances.
    for (Mode mode : used->second) {
      placed.firstInstance[mode] = total;
      total += keys.at(mode).size();
    }
    // The count is stored as int32_t, so a larger total would not survive the cast below.
    if (total > INT32_MAX) return std::nullopt;
    placed.count = std::max<int32_t>(static_cast<int32_t>(total), 1);
  }

  CopiesMap copies;
  for (const auto& [base, placed] : instances) copies[base] = placed.count;
  // The final counts go into the base map before any shift below, so that the layout accounts for
  // the extra instances.
  const std::optional<AddressMap> baseMap = buildBaseAddressMap(blocks, groups, copies, slotCount);
  if (!baseMap) return std::nullopt;

  RegionSharingPlan plan{bundleCoreModes, coreIds, clusters, {}};
  for (const auto& [mode, modeKeys] : keys) {
    CoreAddressMaps& maps = plan.addressMaps[mode];
    for (size_t i = 0; i < modeKeys.size(); ++i) {
      // Each copy starts from the unshifted base map; reusing one map would add up the offsets of
      // earlier copies.
      AddressMap map = *baseMap;
      for (const auto& [base, placed] : instances) {
        const auto first = placed.firstInstance.find(mode);
        if (first == placed.firstInstance.end()) continue;
        // Copy 1 of a mode whose run starts at 2 uses instance 3, which lies three page-aligned
        // block sizes past the base instance.
        const uint64_t instance = i + first->second;
        // The base map already points at instance 0.
        if (instance == 0) continue;
        const RelocatableBlock& block = blocks.at(base);
        const std::optional<uint64_t> pages = pageAligned(block.size);
        uint64_t delta = 0;
        // A wrapped product would send the copy to an unrelated address, so overflow drops the
        // whole plan.
        if (!pages || __builtin_mul_overflow(*pages, instance, &delta) ||
            !shiftBlockEntries(map, base, block.size, delta))
          return std::nullopt;
      }
      maps[modeKeys[i]] = std::move(map);
    }
  }
  return plan;
}

std::optional<std::vector<kpx::Bundle>> rewriteBundlesPerCoreMode(
    const kpx::Model& model, const RelocatableBlocks& blocks, const std::vector<OffsetGroup>& groups,
    const RegionSharingPlan& plan, const Platform& platform, bool sharing, int32_t slotCount) {
  const std::vector<kpx::Bundle>& bundles = model.getBundles();
  if (plan.bundleCoreModes.size() != bundles.size()) return std::nullopt;
  const std::vector<CoreId> noCores;
  // Global8 has one copy, so a one-element list takes the place of the plan's clusters.
  // Single-core bundles are handed it as well, next to their cores.
  const std::vector<Cluster> global8Copies = {Cluster::Cluster0};
  std::vector<kpx::Bundle> rewritten;
  rewritten.reserve(bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    const Mode mode = plan.bundleCoreModes[b];
    const auto maps = plan.addressMaps.find(mode);
    if (maps == plan.addressMaps.end()) return std::nullopt;
    const std::vector<CoreId>* coreIds = &noCores;
    const std::vector<Cluster>* clusters = &global8Copies;
    BundleRewriter rewriter = nullptr;
    switch (mode) {
      case Mode::Single:
        coreIds = &plan.coreIds;
        rewriter = rewriteSingleCoreBundle;
        break;
      case Mode::Multi:
      case Mode::Global4:
        clusters = &plan.clusters;
        rewriter = rewriteMultiCoreBundle;
        break;
      case Mode::Global8:
        rewriter = rewriteGlobal8CoreBundle;
        break;
      default:
        return std::nullopt;
    }
    const ExpansionContext context{blocks, maps->second, *coreIds, *clusters, groups, platform, sharing, slotCount};
    std::optional<kpx::Bundle> bundle = rewriter(bundles[b], context);
    // One failed bundle discards those already rewritten, since the result must hold a bundle for
    // each index of the model.
    if (!bundle) return std::nullopt;
    rewritten.push_back(std::move(*bundle));
  }
  return rewritten;
}

std::optional<std::vector<kpx::Bundle>> expandBundlesPerCoreMode(
    const kpx::Model& model, const std::vector<CoreId>& coreIds, const std::vector<Cluster>& clusters,
    const std::vector<OffsetGroup>& groups, const Platform& platform, bool sharing, int32_t slotCount) {
  const std::optional<std::vector<Mode>> modes = getBundleCoreModes(model);
  if (!modes) return std::nullopt;
  // Collected once and passed to both steps, so the plan's maps and the rewriting work from the
  // same block bases.
  const RelocatableBlocks blocks = collectRelocationBlocks(model);
  const std::optional<RegionSharingPlan> plan =
      planRegionSharing(model, blocks, groups, *modes, coreIds, clusters, sharing, slotCount);
  if (!plan) return std::nullopt;
  return rewriteBundlesPerCoreMode(model, blocks, groups, *plan, platform, sharing, slotCount);
}

}  // namespace quenlark
