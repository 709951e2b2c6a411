/*
 * Relocates a model to a given block placement without changing the model. relocateBundles moves
 * the bundles' addresses and derives the patch records; relocateModelCopy repackages that result,
 * adds the activation subset and pairs the descriptors with the moved bundles.
 */
#include <spdlog/spdlog.h>

#include "qcommon/tracer.h"
#include "relocation/model_bundles.h"
#include "relocation/relocation.h"
#include "relocation/relocation_blocks.h"

namespace quenlark {

std::optional<RelocationResult> relocateBundles(const kpx::Model& model, const BlockPlacement& placement) {
  const RelocatableBlocks blocks = collectRelocationBlocks(model);
  const auto translation = buildAddressTranslation(blocks, placement);
  if (!translation) return std::nullopt;
  auto bundles = relocateBundleAddresses(model, blocks, *translation);
  if (!bundles) return std::nullopt;
  // Built from the moved bundles, so main programs are keyed by their new addresses; this has to
  // come before the bundles are moved out below.
  auto [programs, initStarts] = buildRelocationRecords(*bundles);
  return RelocationResult{std::move(*bundles), std::move(programs), std::move(initStarts)};
}

std::optional<RelocatedModel> relocateModelCopy(const kpx::Model& model, std::span<const NPUOpDesc> descs,
                                                const BlockPlacement& placement) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "relocate model");
  auto result = relocateBundles(model, placement);
  RelocatedModel relocated;
  if (result) {
    relocated.bundles = std::move(result->bundles);
    // Derived first, because the next line moves programRelocations away.
    relocated.records.activationRelocations = buildActivationRelocations(result->programRelocations);
    relocated.records.programRelocations = std::move(result->programRelocations);
    relocated.records.initStartRelocations = std::move(result->initStartRelocations);
  }
  // designateMovedCaches works on the bundles stored above, and is not reached when there is no
  // result.
  if (!result || !designateMovedCaches(model, descs, relocated)) {
    SPDLOG_ERROR("[RELOCATION] KPX relocation failed.");
    return std::nullopt;
  }
  return relocated;
}

}  // namespace quenlark
