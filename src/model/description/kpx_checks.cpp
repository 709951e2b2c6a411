/*
 * Tests whether a model's first bundle is usable, and strips bundles of placements for core modes
 * they will not run in. Creation runs the test on the loaded file and again after the stripping,
 * since dropping records can leave the first bundle without inputs, outputs or sections.
 */
#include "model/description/kpx_checks.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "relocation/relocation_records.h"

namespace quenlark {

namespace {

bool hasMode(const kpx::Target& target, kpx::CoreMode mode) { return target.coreConfig.coreMode == mode; }

// Keeps the records with a target of the mode, each with only those targets.
template <typename Record>
void keepPlacedFor(std::vector<Record>& records, kpx::CoreMode mode) {
  for (Record& record : records)
    std::erase_if(record.targets, [mode](const kpx::Target& target) { return !hasMode(target, mode); });
  // Must follow the thinning above, as an empty target list is what marks a record for removal; a
  // record that arrived without targets goes too.
  std::erase_if(records, [](const Record& record) { return record.targets.empty(); });
}

}  // namespace

bool checkKPX(const kpx::Model& model) {
  // Returns at once because front() below is undefined on an empty vector.
  if (model.getBundles().empty()) {
    SPDLOG_ERROR("No bundle in the KPX.");
    SPDLOG_ERROR("The KPX file is invalid. Please check if it was compiled properly.");
    return false;
  }
  const kpx::Bundle& bundle = model.getBundles().front();
  bool valid = true;
  if (bundle.getInputs().empty()) {
    SPDLOG_ERROR("No input data in the KPX.");
    valid = false;
  }
  if (bundle.getOutputs().empty()) {
    SPDLOG_ERROR("No output data in the KPX.");
    valid = false;
  }
  if (bundle.getSectionBinaries().empty()) {
    SPDLOG_ERROR("No section binaries data in the KPX.");
    valid = false;
  }
  if (!valid) SPDLOG_ERROR("The KPX file is invalid. Please check if it was compiled properly.");
  return valid;
}

std::vector<kpx::Bundle> filterBundlesByCoreMode(std::vector<kpx::Bundle> bundles,
                                                 const std::vector<ResolvedBundleConfig>& configs) {
  for (size_t i = 0; i < bundles.size() && i < configs.size(); ++i) {
    kpx::Bundle& bundle = bundles[i];
    // Relies on both enums numbering the modes alike; a differing value would erase the wrong
    // records.
    const auto mode = static_cast<kpx::CoreMode>(configs[i].coreMode);

    std::erase_if(bundle.getCores(), [mode](const kpx::CoreConfig& core) { return core.coreMode != mode; });
    keepPlacedFor(bundle.getInputs(), mode);
    keepPlacedFor(bundle.getOutputs(), mode);
    keepPlacedFor(bundle.getSectionBinaries(), mode);

    // A cache designation stays even when no batch of it is placed for the
    // mode; its own placement list is left as it is.
    for (kpx::CacheDesignation& cache : bundle.getCacheDesignations()) keepPlacedFor(cache.batches, mode);
    // A relocation record is kept or dropped whole, by the one mode relocationCoreMode derives
    // from it.
    std::erase_if(bundle.getRelocationInfo(),
                  [mode](const kpx::RelocationInfo& info) { return relocationCoreMode(info) != mode; });
  }
  return bundles;
}

}  // namespace quenlark
