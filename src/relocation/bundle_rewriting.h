#pragma once

// Rewriting one bundle for a list of copies: every core designation, input,
// output, section binary, cache batch and relocation record is duplicated
// once per copy and moved to that copy's addresses. The three rewriters
// differ only in what a copy is: a core (single-core models), a cluster
// (multi-core and global-4 models) or the one copy of a global-8 model,
// which keeps its cores and on-chip addresses.
//
// Nothing here logs or throws: whatever cannot be placed makes the result
// empty, and the expansion that asked fails as a whole.

#include <cstdint>
#include <optional>
#include <vector>

#include "hwdep/hw_dep.h"
#include "kpx/bundle.h"
#include "relocation/expansion_records.h"
#include "relocation/relocation_records.h"

namespace quenlark {

using BundleRewriter = std::optional<kpx::Bundle> (*)(const kpx::Bundle&, const ExpansionContext&);

// Copies are the context's cores: the address map under cluster OR core,
// designations and placements moved onto that core, on-chip sections at that
// core's memories.
std::optional<kpx::Bundle> rewriteSingleCoreBundle(const kpx::Bundle& bundle, const ExpansionContext& context);
// Copies are the context's clusters: the address map under the cluster,
// designations and placements moved into that cluster on their own core.
std::optional<kpx::Bundle> rewriteMultiCoreBundle(const kpx::Bundle& bundle, const ExpansionContext& context);
// Copies are the context's clusters ({Cluster0}), all with the address map of
// the smallest key, which must be 0; cores and on-chip addresses stay.
std::optional<kpx::Bundle> rewriteGlobal8CoreBundle(const kpx::Bundle& bundle, const ExpansionContext& context);

// Each target once per copy, target-major, moved as far as the block that
// holds it moves in the copy's address map.
std::optional<std::vector<kpx::Target>> rewriteTargetsPerCore(const std::vector<kpx::Target>& targets,
                                                              const ExpansionContext& context);
std::optional<std::vector<kpx::Target>> rewriteTargetsPerCluster(const std::vector<kpx::Target>& targets,
                                                                 const ExpansionContext& context);
std::optional<std::vector<kpx::Target>> rewriteTargetsGlobal8(const std::vector<kpx::Target>& targets,
                                                              const ExpansionContext& context);

// The block that holds the address, by the rule relocation at launch moves
// addresses with (findContainingBlock), so that both agree on it.
std::optional<BlockInfo> findRegionContaining(const RelocatableBlocks& blocks, uint64_t address);

// The entry of the map for exactly this address.
std::optional<uint64_t> translateAddress(const AddressMap& map, uint64_t address);

// The core whose instruction memory starts at address: clusters ascending,
// then cores 0 to 3 and the global core; core mode Error and every other
// field left at zero. Cores the hardware lacks are skipped.
std::optional<kpx::CoreConfig> findCoreByImemAddress(uint64_t address, const Platform& platform);

}  // namespace quenlark
