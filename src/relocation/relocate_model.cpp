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
  auto [programs, initStarts] = buildRelocationRecords(*bundles);
  return RelocationResult{std::move(*bundles), std::move(programs), std::move(initStarts)};
}

bool relocateModel(kpx::Model& model, std::span<NPUOpDesc> descs, const BlockPlacement& placement,
                   RelocationRecords& records) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "relocate model");
  auto result = relocateBundles(model, placement);
  if (!result) {
    SPDLOG_ERROR("[RELOCATION] KPX relocation failed.");
    return false;
  }
  std::vector<ProgramRelocations> activation = buildActivationRelocations(result->programRelocations);
  if (!replaceModelBundles(model, descs, std::move(result->bundles))) {
    SPDLOG_ERROR("[RELOCATION] KPX relocation failed.");
    return false;
  }
  records.programRelocations = std::move(result->programRelocations);
  records.initStartRelocations = std::move(result->initStartRelocations);
  records.activationRelocations = std::move(activation);
  return true;
}

}  // namespace quenlark
