// The per-core-mode consistency of a model file: the cores a bundle
// designates for a mode against where it places its inputs, outputs and
// section binaries for that mode.

#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "model/description/core_mode_resolution.h"

namespace quenlark {

namespace {

using IdSet = std::set<uint32_t>;

uint32_t packed(const kpx::CoreConfig& core) { return core.cluster | core.core; }

// The designations' packed ids of the mode's targets of one input or output.
template <typename IO>
IdSet designatedIds(const IO& io, kpx::CoreMode mode) {
  IdSet ids;
  for (const kpx::Target& target : io.targets)
    if (target.coreConfig.coreMode == mode) ids.insert(packed(target.coreConfig));
  return ids;
}

}  // namespace

bool checkKPXCoresAtEachMode(const kpx::Model& model, kpx::CoreMode mode) {
  const auto modeValue = static_cast<uint32_t>(mode);
  for (const kpx::Bundle& bundle : model.getBundles()) {
    size_t globalCores = 0;
    for (const kpx::CoreConfig& core : bundle.getCores()) globalCores += core.core == kpx::kGlobalCore ? 1 : 0;

    // Where the mode puts the inputs and outputs, and where its binaries.
    IdSet ioSet;
    IdSet binarySet;
    for (const kpx::CoreConfig& core : bundle.getCores()) {
      if (core.coreMode != mode) continue;
      if (core.core == kpx::kCoreError || core.cluster == kpx::kClusterError) {
        SPDLOG_ERROR("Invalid target core (Core id 0x{:x}) detected.", packed(core));
        return false;
      }
      const bool global = core.core == kpx::kGlobalCore;
      switch (mode) {
        case kpx::CoreMode::Single:
          ioSet.insert(packed(core));
          binarySet.insert(packed(core));
          break;
        case kpx::CoreMode::Multi:
          (global ? binarySet : ioSet).insert(packed(core));
          break;
        case kpx::CoreMode::Global:
          // With one global core per cluster in two clusters, the model runs
          // from the first cluster's.
          if (global && !(globalCores == 2 && core.cluster == kpx::kCluster1)) {
            ioSet.insert(packed(core));
            binarySet.insert(packed(core));
          }
          break;
        case kpx::CoreMode::Global4:
          if (global) {
            ioSet.insert(packed(core));
            binarySet.insert(packed(core));
          }
          break;
        case kpx::CoreMode::Global8:
          if (global && core.cluster == kpx::kCluster0) {
            ioSet.insert(packed(core));
            binarySet.insert(packed(core));
          }
          break;
        default:
          break;
      }
    }
    if (mode > kpx::CoreMode::Global8) {
      SPDLOG_ERROR("Unexpected core mode, 0x{:x}", modeValue);
      return false;
    }

    const auto placedOnIoSet = [&](const auto& list) {
      return std::all_of(list.begin(), list.end(), [&](const auto& io) { return designatedIds(io, mode) == ioSet; });
    };
    const char* const mismatch =
        !placedOnIoSet(bundle.getInputs()) ? "INPUT" : !placedOnIoSet(bundle.getOutputs()) ? "OUTPUT" : nullptr;
    if (mismatch != nullptr) {
      SPDLOG_ERROR(
          "The KPX file is invalid. A core mismatch was detected in {} designations (core mode 0x{:x}). Please check "
          "if it was compiled properly.",
          mismatch, modeValue);
      return false;
    }

    // A placement names its own core, or, when it names none, its
    // designation's.
    std::map<uint32_t, IdSet> sections;
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries())
      for (const kpx::Target& target : section.targets)
        if (target.coreConfig.coreMode == mode)
          sections[static_cast<uint32_t>(section.sectionIdentifier)].insert(target.placementId());
    for (const auto& [identifier, ids] : sections) {
      if (ids != binarySet) {
        SPDLOG_ERROR(
            "The KPX file is invalid. A core mismatch was detected in binary section 0x{:x} (core mode 0x{:x}). "
            "Please check if it was compiled properly.",
            identifier, modeValue);
        return false;
      }
    }
  }
  return true;
}

}  // namespace quenlark
