// The cores a model runs on: relocatability, the target cores at creation,
// the accelerator's choice among them at launch, and per bundle the cores
// of its core mode.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "device/platform_cores.h"

#include "model/description/core_mode_resolution.h"
#include "model/description/model_description.h"
#include "model/launch/launch_placement.h"
#include "relocation/relocation_records.h"

namespace quenlark {

namespace {

// How many main-program relocation records a bundle of the core mode
// carries when it can be relocated; none for a mode that cannot be.
std::optional<size_t> requiredMainPrograms(InternalCoreMode mode) {
  // The count must match exactly in supportsRelocation, so a new mode needs its own case here.
  // InternalCoreMode::Global has none and takes the default, which makes a model with such a
  // bundle non-relocatable.
  switch (mode) {
    case InternalCoreMode::Single: return 1;
    case InternalCoreMode::Multi: return 5;
    case InternalCoreMode::Global4: return 5;
    case InternalCoreMode::Global8: return 10;
    default: return std::nullopt;
  }
}

// An entry of the bundle's core list holds cluster and core as separate bit fields, and OR-ing
// them gives the packed form to compare with packedCoreId. An entry for the same core in another
// mode does not count.
bool designatesSingle(const kpx::Bundle& bundle, CoreId id) {
  return std::any_of(bundle.getCores().begin(), bundle.getCores().end(), [id](const kpx::CoreConfig& core) {
    return core.coreMode == kpx::CoreMode::Single && (core.cluster | core.core) == packedCoreId(id);
  });
}

}  // namespace

// All or nothing: one bundle that falls short makes the whole model non-relocatable.
// Configurations pair with bundles by index, hence the size check before the loop.
bool supportsRelocation(const kpx::Model& model, const std::vector<ResolvedBundleConfig>& configs) {
  const std::vector<kpx::Bundle>& bundles = model.getBundles();
  if (configs.size() != bundles.size()) return false;
  for (size_t i = 0; i < bundles.size(); ++i) {
    const InternalCoreMode mode = configs[i].coreMode;
    size_t ofMode = 0;
    size_t mainPrograms = 0;
    for (const kpx::RelocationInfo& info : bundles[i].getRelocationInfo()) {
      // Records of other core modes are skipped, so they neither help nor spoil the count. The two
      // sides are compared as numbers.
      if (static_cast<uint32_t>(relocationCoreMode(info)) != static_cast<uint32_t>(mode)) continue;
      ++ofMode;
      if (programKind(info) == kMainProgram) ++mainPrograms;
    }
    const std::optional<size_t> required = requiredMainPrograms(mode);
    // For a Multi bundle, 5 main-program records of that mode pass, while 4 or 6 fail.
    if (ofMode == 0 || !required || mainPrograms != *required) return false;
  }
  return true;
}

// Merges the cores of all bundles; the set drops duplicates and fixes the order, so the result
// does not depend on the order of the bundles.
std::vector<CoreId> collectTargetCoreIds(const std::vector<kpx::Bundle>& bundles,
                                         const std::vector<ResolvedBundleConfig>& configs, bool relocatable) {
  std::set<CoreId> cores;
  for (size_t i = 0; i < bundles.size() && i < configs.size(); ++i) {
    // The Auto policy lets the accelerator choose only among the cores a
    // fixed-address bundle was compiled for.
    const bool chooseAmongCompiled = configs[i].allocationPolicy == CoreAllocationPolicy::Auto && !relocatable;
    for (const CoreId& core : configs[i].coreIds)
      if (!chooseAmongCompiled || designatesSingle(bundles[i], core)) cores.insert(core);
  }
  return {cores.begin(), cores.end()};
}

// Looks only at the description's own cores; LaunchPlacement::isTarget also takes account of the
// accelerator's choice.
bool ModelDescription::isTarget(CoreId core) const {
  return std::find(targetCoreIds_.begin(), targetCoreIds_.end(), core) != targetCoreIds_.end();
}

bool LaunchPlacement::setTargetCoreIds(const ModelDescription& description, const std::vector<CoreId>& coreIds) {
  const std::vector<ResolvedBundleConfig>& resolvedConfigs = description.resolvedConfigs();
  // The first bundle's policy stands for the whole model. A refusal leaves an earlier choice as it
  // was.
  if (!resolvedConfigs.empty() && resolvedConfigs.front().allocationPolicy == CoreAllocationPolicy::Manual) {
    SPDLOG_ERROR("setTargetCoreIds only allows AutoMode");
    return false;
  }
  // The accelerator's choice for this launch only: dispose forgets it.
  chosenCoreIds = coreIds;
  return true;
}

// A choice that was set wins even if its list is empty. The reference points into this placement
// or into the description, so it must not be kept across a change of the choice.
const std::vector<CoreId>& LaunchPlacement::targetCoreIds(const ModelDescription& description) const {
  return chosenCoreIds ? *chosenCoreIds : description.targetCoreIds();
}

bool LaunchPlacement::isTarget(CoreId core, const ModelDescription& description) const {
  const std::vector<CoreId>& cores = targetCoreIds(description);
  return std::find(cores.begin(), cores.end(), core) != cores.end();
}

const std::vector<CoreId>& LaunchPlacement::getBundleTargetCoreIds(int bundle,
                                                                   const ModelDescription& description) const {
  // Before buildBundleTargetCoreIds has filled the table, every bundle gets the model's whole
  // list. Afterwards the index is not checked and must be that of a bundle.
  if (bundleTargetCoreIds.empty()) return targetCoreIds(description);
  return bundleTargetCoreIds[static_cast<size_t>(bundle)];
}

// Works from targetCoreIds and not from the per-bundle lists, so it does not need
// buildBundleTargetCoreIds to have run.
StatusCode LaunchPlacement::checkBundlePrograms(const ModelDescription& description) const {
  const std::vector<ResolvedBundleConfig>& configs = description.resolvedConfigs();
  const std::vector<NPUOpDesc>& descs = description.npuOpDescs();
  for (size_t b = 0; b < configs.size() && b < descs.size(); ++b) {
    const InternalCoreMode mode = configs[b].coreMode;
    const bool single = mode == InternalCoreMode::Single;
    // The cores that run the bundle: the other bundles of the model may
    // bring target cores its own file never names.
    std::vector<CoreId> runs;
    std::vector<CoreId> missing;
    for (const CoreId& core : targetCoreIds(description)) {
      // Skips the cores of the wrong kind: a Single bundle passes over global cores, any other
      // mode passes over local ones.
      if ((core.core == Core::GlobalCore) == single) continue;
      runs.push_back(core);
      if (descs[b].coreRmemWords.count(core) == 0) missing.push_back(core);
    }
    // A bundle for which no core of the right kind exists has nothing missing and passes here.
    if (missing.empty()) continue;
    const auto cores = [](const std::vector<CoreId>& list) {
      std::vector<std::string> names;
      for (const CoreId& core : list) names.push_back(fmt::format("0x{:x}", packedCoreId(core)));
      return fmt::format("{}", fmt::join(names, ", "));
    };
    SPDLOG_ERROR(
        "Bundle {} runs in core mode {} on core(s) {} (its core mode gives it every {} target core of the model), "
        "but its file has no program for core(s) {}.",
        b, static_cast<uint32_t>(mode), cores(runs), single ? "local" : "global", cores(missing));
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

// Filters the target cores as they stand at the call, so the accelerator's choice must be set
// first; a later choice does not reach lists already built.
StatusCode LaunchPlacement::buildBundleTargetCoreIds(const ModelDescription& description) {
  const std::vector<ResolvedBundleConfig>& resolvedConfigs = description.resolvedConfigs();
  // Clears the lists of an earlier call and sizes the table once, which keeps the reference taken
  // in the loop valid.
  bundleTargetCoreIds.assign(resolvedConfigs.size(), {});
  for (size_t i = 0; i < resolvedConfigs.size(); ++i) {
    const ResolvedBundleConfig& resolved = resolvedConfigs[i];
    std::vector<CoreId>& cores = bundleTargetCoreIds[i];
    for (const CoreId& core : targetCoreIds(description)) {
      switch (resolved.coreMode) {
        case InternalCoreMode::Single:
          if (core.core != Core::GlobalCore) cores.push_back(core);
          break;
        case InternalCoreMode::Multi:
        case InternalCoreMode::Global:
        case InternalCoreMode::Global4:
          // Only the cluster decides here: with one configured cluster, target cores of another
          // cluster are left out, whatever their core part.
          if (std::find(resolved.clusters.begin(), resolved.clusters.end(), core.cluster) != resolved.clusters.end())
            cores.push_back(core);
          break;
        // Global8 lands here and takes every target core, with no look at the configured clusters.
        default:
          cores.push_back(core);
          break;
      }
    }
    // An empty list ends the build at the first such bundle, and the lists of the bundles after it
    // stay empty.
    if (cores.empty()) {
      SPDLOG_ERROR("No target core is available for bundle {} with core mode 0x{:x}.", i,
                   static_cast<uint32_t>(resolved.coreMode));
      return StatusCode::Model_NoTargetCores;
    }
  }
  return StatusCode::OK;
}

}  // namespace quenlark
