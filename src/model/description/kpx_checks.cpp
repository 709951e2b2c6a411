#include "model/description/kpx_checks.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "relocation/relocation_records.h"

namespace quenlark {

namespace {

bool hasMode(const kpx::Target& target, kpx::CoreMode mode) { return target.coreConfig.coreMode == mode; }

// Keeps the records with a target of the mode, each with only those targets.
template <typename Record>
std::vector<Record> keepPlacedFor(const std::vector<Record>& records, kpx::CoreMode mode) {
  std::vector<Record> kept;
  for (const Record& record : records) {
    Record copy = record;
    std::erase_if(copy.targets, [mode](const kpx::Target& target) { return !hasMode(target, mode); });
    if (!copy.targets.empty()) kept.push_back(std::move(copy));
  }
  return kept;
}

}  // namespace

bool checkKPX(const kpx::Model& model) {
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

std::vector<kpx::Bundle> filterBundlesByCoreMode(const std::vector<kpx::Bundle>& bundles,
                                                 const std::vector<ResolvedBundleConfig>& configs) {
  std::vector<kpx::Bundle> result = bundles;
  for (size_t i = 0; i < result.size() && i < configs.size(); ++i) {
    kpx::Bundle& bundle = result[i];
    const auto mode = static_cast<kpx::CoreMode>(configs[i].coreMode);

    std::vector<kpx::CoreConfig> cores = bundle.getCores();
    std::erase_if(cores, [mode](const kpx::CoreConfig& core) { return core.coreMode != mode; });
    bundle.setCores(std::move(cores));
    bundle.setInputs(keepPlacedFor(bundle.getInputs(), mode));
    bundle.setOutputs(keepPlacedFor(bundle.getOutputs(), mode));
    bundle.setSectionBinaries(keepPlacedFor(bundle.getSectionBinaries(), mode));

    // A cache designation stays even when no batch of it is placed for the
    // mode; its own placement list is left as it is.
    std::vector<kpx::CacheDesignation> caches = bundle.getCacheDesignations();
    for (kpx::CacheDesignation& cache : caches) cache.batches = keepPlacedFor(cache.batches, mode);
    bundle.setCacheDesignations(std::move(caches));

    std::vector<kpx::RelocationInfo> relocations = bundle.getRelocationInfo();
    std::erase_if(relocations, [mode](const kpx::RelocationInfo& info) {
      return relocationCoreMode(info) != mode;
    });
    bundle.setRelocationInfo(std::move(relocations));
  }
  return result;
}

}  // namespace quenlark
