#pragma once

// Relocation of a relocatable model to the device memory the accelerator
// gave its blocks: every device address the model names (placements of
// inputs, outputs, device-memory sections and cache batches, and the
// addresses of its relocation records) moves with the block it lies in, and
// the per-program patch records are rebuilt from the moved records.
//
// Every address that must move has to lie in a placed block: an address left
// where the model file put it would point into memory nobody allocated, so
// such a model is refused instead. None of these functions changes its
// inputs.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/npu_op_desc.h"
#include "kpx/model.h"
#include "relocation/model_bundles.h"
#include "relocation/relocation_records.h"

namespace quenlark {

// The placement's block moves, plus one entry per relocation address: its
// offset in its block added to the block's new address. Absent (logged) when
// the placement does not match the blocks (checkBlockPlacement).
std::optional<AddressTranslation> buildAddressTranslation(const RelocatableBlocks& blocks,
                                                          const BlockPlacement& placement);

// The targets, each moved with the block that holds its address. Absent
// (logged) when an address lies in no block, or in one the translation does
// not move.
std::optional<std::vector<kpx::Target>> relocateTargets(const std::vector<kpx::Target>& targets,
                                                        const RelocatableBlocks& blocks,
                                                        const AddressTranslation& translation);

// Copies of the model's bundles with their inputs, outputs, device-memory
// sections, cache batches and relocation records moved; on-chip sections and
// a cache designation's own targets stay. Absent (logged) when an address
// that must move cannot.
std::optional<std::vector<kpx::Bundle>> relocateBundleAddresses(const kpx::Model& model,
                                                                const RelocatableBlocks& blocks,
                                                                const AddressTranslation& translation);

// Per bundle, the patch records of its main programs (first) and of its
// init-start programs (second), by program address; the first record that
// names a program address wins.
std::pair<std::vector<ProgramRelocations>, std::vector<ProgramRelocations>> buildRelocationRecords(
    const std::vector<kpx::Bundle>& bundles);

// Of each main program's record only what pinned-memory inference re-patches:
// the activation blocks and the program's own block, with the entries that
// lie in them.
std::vector<ProgramRelocations> buildActivationRelocations(const std::vector<ProgramRelocations>& programRelocations);

// The relocated bundles and their patch records; absent (logged) on failure.
std::optional<RelocationResult> relocateBundles(const kpx::Model& model, const BlockPlacement& placement);

// The model relocated to the placement, model and descriptors left as they
// are: the relocated bundles, what descriptor i designates as KV caches in
// bundle i, and the patch records. Absent, logged, when the placement does
// not fit the model's blocks, an address cannot move or a descriptor
// refuses its relocated bundle.
std::optional<RelocatedModel> relocateModelCopy(const kpx::Model& model, std::span<const NPUOpDesc> descs,
                                                const BlockPlacement& placement);

}  // namespace quenlark
