// Whether a model of fixed addresses covers the configuration: the file
// decides where such a model can run, so the configuration must stay within
// what its first bundle designates.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "model/description/core_mode_resolution.h"
#include "model/description/model_strings.h"

namespace quenlark {

namespace {

// One CacheSize id in one bundle is enough. Every bundle is searched, although the cores are
// compared with the first bundle's alone.
bool usesCache(const kpx::Model& model) {
  for (const kpx::Bundle& bundle : model.getBundles())
    for (const kpx::RmemId& id : bundle.getRmemIds())
      if (id.type == kpx::RmemType::CacheSize) return true;
  return false;
}

// Mode, cluster and core must agree within a single designation: a core designated for Single does
// not cover a request for the same core in Multi.
bool designates(const std::vector<kpx::CoreConfig>& cores, kpx::CoreMode mode, CoreId id) {
  return std::any_of(cores.begin(), cores.end(), [&](const kpx::CoreConfig& core) {
    return core.coreMode == mode && core.cluster == static_cast<uint32_t>(id.cluster) &&
           core.core == static_cast<uint32_t>(id.core);
  });
}

// The Manual policy's core check.
bool doesSupportedCoresMatchGivenCoreModeAndCores(const std::vector<kpx::CoreConfig>& cores,
                                                  const ResolvedBundleConfig& config) {
  // Relies on both enums giving the same number to each mode up to Global8. The value is used only
  // after larger ones have been refused below.
  const auto mode = static_cast<kpx::CoreMode>(config.coreMode);
  // Global needs just one designation of the global core in that mode; the configuration's own
  // core ids are not compared.
  if (config.coreMode == InternalCoreMode::Global) {
    const bool hasGlobal = std::any_of(cores.begin(), cores.end(), [](const kpx::CoreConfig& core) {
      return core.coreMode == kpx::CoreMode::Global && core.core == kpx::kGlobalCore;
    });
    if (!hasGlobal) {
      SPDLOG_ERROR(
          "The ModelConfig object specifies global core mode, but no global cores are included in the KPX file. The "
          "KPX file supports the following core mode and cores.\n{}",
          toString(cores));
      return false;
    }
    return true;
  }
  // Depends on the order of the enumerators: a mode numbered above Global8 is refused here until
  // this test is changed.
  if (config.coreMode > InternalCoreMode::Global8) {
    SPDLOG_ERROR("Unexpected core mode, 0x{:x}", static_cast<uint32_t>(config.coreMode));
    return false;
  }
  // Each requested core must be designated, and the first one that is not ends the check. An empty
  // list of ids passes.
  for (const CoreId& id : config.coreIds) {
    if (!designates(cores, mode, id)) {
      SPDLOG_ERROR(
          "The cores specified in the ModelConfig object include cores that are not covered by the KPX file. Please "
          "ensure all specified cores are included in the KPX file. The KPX file supports the following core mode "
          "and cores.\n{}",
          toString(cores));
      return false;
    }
  }
  return true;
}

}  // namespace

// Manual compares the exact cores the configuration names, while Auto only compares a count of
// Single designations with the number of cores wanted. Both then apply the limit for models with a
// cache. Each false return has logged its reason.
bool doesKPXAndModelConfigMatch(const kpx::Model& model, const ResolvedBundleConfig& config) {
  static const std::vector<kpx::CoreConfig> kNoCores;
  const std::vector<kpx::CoreConfig>& cores =
      model.getBundles().empty() ? kNoCores : model.getBundles().front().getCores();

  if (config.allocationPolicy == CoreAllocationPolicy::Manual) {
    if (!doesSupportedCoresMatchGivenCoreModeAndCores(cores, config)) return false;
    // A cached model keeps its cache on the cores it runs on; several of them
    // would each hold a cache of their own.
    const bool tooMany = (config.coreMode == InternalCoreMode::Single && config.numCores >= 2) ||
                         (config.coreMode == InternalCoreMode::Global4 && config.numCores >= 6);
    // The bundles are searched only when the core count is over the limit. Single with two cores
    // is refused for a model with a cache and accepted for one without; modes other than Single
    // and Global4 have no limit here.
    if (tooMany && usesCache(model)) {
      SPDLOG_ERROR("Model using cache is allowed to use only one NPU core.");
      return false;
    }
    return true;
  }
  if (config.allocationPolicy == CoreAllocationPolicy::Auto) {
    // Designations of other modes do not count towards the request. With three Single
    // designations, a request for two cores passes this comparison and one for four fails it.
    const auto singles = std::count_if(
        cores.begin(), cores.end(), [](const kpx::CoreConfig& core) { return core.coreMode == kpx::CoreMode::Single; });
    if (singles >= config.numCores) {
      if (config.numCores >= 2 && usesCache(model)) {
        SPDLOG_ERROR("Model using cache is allowed to use only one NPU core.");
        return false;
      }
      return true;
    }
    // Both cases below are refusals; the split only picks the message, for too few Single
    // designations or for none.
    if (singles > 0) {
      SPDLOG_ERROR(
          "Core allocation policy is set to `Auto`, but the number of supported single-core mode cores ({}) in the "
          "KPX file is less than the requested number of cores ({}) for automatic allocation. Adjust the "
          "configuration accordingly.",
          singles, config.numCores);
      return false;
    }
    SPDLOG_ERROR(
        "Core allocation policy is set to `Auto`, but no supported single-core mode cores are detected in the KPX "
        "file. The KPX file supports the following core mode and cores.\n{}",
        toString(cores));
    return false;
  }
  // Reached by a policy that is neither Manual nor Auto, as both branches above return on every
  // path.
  SPDLOG_ERROR("Unexpected core allocation policy: {}", static_cast<uint32_t>(config.allocationPolicy));
  return false;
}

}  // namespace quenlark
