#pragma once

// Expansion of a relocatable model for the copies its core modes call for:
// one per target core (single-core), one per cluster (multi-core and
// global-4), one for a global-8 model. Each copy gets its own instance of
// every block copies may not share; every bundle is rewritten once so that
// it serves all copies.
//
// Activations: when the programs take their activation area from RMEM at
// run time (the model has activation RMEM ids), all copies share one
// instance of each offset group with a run of K activation slots, and the
// slot a request holds tells the programs which to use. Without such ids
// nothing can point a program elsewhere, so every copy gets a run of K slots
// of its own, copy i's run following copy i - 1's; the activation layout
// gives such models one slot, at offset 0, which every copy thus
// finds in memory no other copy uses.
//
// None of these functions changes its inputs; failures give an empty result
// without a message of their own unless said otherwise.

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/activation_layout.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "quenlark/type.h"
#include "relocation/bundle_rewriting.h"
#include "relocation/expansion_records.h"
#include "relocation/relocation_records.h"

namespace quenlark {

// The block layout every copy starts from: from kExpandedAddressBase, first
// each offset group, its blocks page after page, holding slotCount slots of
// the group's size; then every other block but activation blocks, in base
// order, at its own base when that lies at or above the cursor, else at the
// cursor, with room for copies[base] instances. Absent when a group names a
// block the map lacks, a block has no count, or the layout passes the end of
// the address space.
std::optional<AddressMap> buildBaseAddressMap(const RelocatableBlocks& blocks, const std::vector<OffsetGroup>& groups,
                                              const CopiesMap& copies, int32_t slotCount);

// One address map per copy key, in key-list order: copy i finds its private
// instance of each block that is not shareable i page-aligned block sizes
// above copy 0's, and, without sharing, its run of slots i runs above copy
// 0's. Absent for an empty key list, a slot count below 1, an offset group
// without blocks, or a layout that does not fit.
std::optional<CoreAddressMaps> buildCoreAddressMaps(const RelocatableBlocks& blocks,
                                                    const std::vector<OffsetGroup>& groups,
                                                    const std::vector<uint32_t>& copyKeys, bool sharing,
                                                    int32_t slotCount);

// Every bundle of the model through the rewriter, in order.
std::optional<std::vector<kpx::Bundle>> rewriteModelBundles(const kpx::Model& model, const ExpansionContext& context,
                                                            BundleRewriter rewriter);

// The bundles expanded for the cores (single-core models).
std::optional<std::vector<kpx::Bundle>> expandSingleCoreBundles(const kpx::Model& model,
                                                                const std::vector<CoreId>& coreIds,
                                                                const std::vector<OffsetGroup>& groups,
                                                                const Platform& platform, bool sharing,
                                                                int32_t slotCount);
// The bundles expanded for the clusters (multi-core and global-4 models).
std::optional<std::vector<kpx::Bundle>> expandMultiCoreBundles(const kpx::Model& model,
                                                               const std::vector<Cluster>& clusters,
                                                               const std::vector<OffsetGroup>& groups,
                                                               const Platform& platform, bool sharing,
                                                               int32_t slotCount);
// The bundles of a global-8 model laid out once, under key 0; its one copy
// shares whatever is shareable whatever the activation mode.
std::optional<std::vector<kpx::Bundle>> expandGlobal8CoreBundles(const kpx::Model& model,
                                                                 const std::vector<OffsetGroup>& groups,
                                                                 const Platform& platform, int32_t slotCount);

// What expansion reads of one bundle's resolved configuration.
struct BundleCopyConfig {
  kpx::CoreMode coreMode = kpx::CoreMode::Single;
  std::vector<CoreId> coreIds;
  std::vector<Cluster> clusters;
};

// The expanded bundles for the resolved configurations (one per bundle):
// with several core modes by region sharing, else by the mode of the first
// configuration, single-core models for targetCoreIds. A mode that cannot be
// relocated is logged.
std::optional<std::vector<kpx::Bundle>> expandBundles(const kpx::Model& model,
                                                      const std::vector<BundleCopyConfig>& configs,
                                                      const std::vector<CoreId>& targetCoreIds,
                                                      const std::vector<OffsetGroup>& groups, const Platform& platform,
                                                      bool sharing, int32_t slotCount);

// Replaces the model's bundles with the expanded ones, taking the offset
// groups, the slot count and the sharing flag (activation mode not 0) from
// the activation layout. False, logged, with the bundles as they were,
// when the model cannot be expanded.
bool expandRelocatableModel(kpx::Model& model, const std::vector<BundleCopyConfig>& configs,
                            const std::vector<CoreId>& targetCoreIds, const ActivationLayout& activations,
                            const Platform& platform);

}  // namespace quenlark
