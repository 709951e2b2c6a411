#pragma once

// Expansion of a relocatable model whose bundles run in different core
// modes: a single-core bundle has one copy per core, a multi-core or global-4
// bundle one per cluster, a global-8 bundle one. A block used by bundles of
// several modes holds an instance for every copy of each of them (unless it
// is shareable), and each mode's copies find their own instances through an
// address map per mode and copy. The activation blocks are laid out once and
// shared, so this works only when the programs take their activation slot at
// run time.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "graph/activation_layout.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "quenlark/type.h"
#include "relocation/expansion_records.h"
#include "relocation/relocation_records.h"

namespace quenlark {

struct RegionSharingPlan {
  std::vector<kpx::CoreMode> bundleCoreModes;  // one per bundle
  std::vector<CoreId> coreIds;                 // the copies of single-core bundles
  std::vector<Cluster> clusters;               // the copies of multi-core and global-4 bundles
  std::map<kpx::CoreMode, CoreAddressMaps> addressMaps;
};

// Per bundle the core mode of its core designations; absent, logged, for a
// bundle without designations or with designations of several modes.
std::optional<std::vector<kpx::CoreMode>> getBundleCoreModes(const kpx::Model& model);

// How many instances each block gets and which instance each copy of each
// mode uses. Absent without sharing, for a slot count below 1, an offset
// group without blocks, modes that do not match the bundles, a mode that
// cannot be relocated, a mode with no copies or two copies of one key, or a
// layout that does not fit.
std::optional<RegionSharingPlan> planRegionSharing(const kpx::Model& model, const RelocatableBlocks& blocks,
                                                   const std::vector<OffsetGroup>& groups,
                                                   const std::vector<kpx::CoreMode>& bundleCoreModes,
                                                   const std::vector<CoreId>& coreIds,
                                                   const std::vector<Cluster>& clusters, bool sharing,
                                                   int32_t slotCount);

// Every bundle rewritten by the rewriter of its own mode with that mode's
// address maps.
std::optional<std::vector<kpx::Bundle>> rewriteBundlesPerCoreMode(
    const kpx::Model& model, const RelocatableBlocks& blocks, const std::vector<OffsetGroup>& groups,
    const RegionSharingPlan& plan, const Platform& platform, bool sharing, int32_t slotCount);

// The expanded bundles of a model of several core modes, in model order.
std::optional<std::vector<kpx::Bundle>> expandBundlesPerCoreMode(
    const kpx::Model& model, const std::vector<CoreId>& coreIds, const std::vector<Cluster>& clusters,
    const std::vector<OffsetGroup>& groups, const Platform& platform, bool sharing, int32_t slotCount);

}  // namespace quenlark
