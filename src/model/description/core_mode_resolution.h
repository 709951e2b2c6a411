#pragma once

// Reconciling what a ModelConfig asks for with the core designations of the
// model file and the cores the hardware has: one ResolvedBundleConfig per
// bundle, and the cores the model runs on. Every check logs its first
// failure and stops there.

#include <vector>

#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "model/description/resolved_config.h"
#include "quenlark/model_config.h"
#include "quenlark/status_code.h"

namespace quenlark {

// Whether every bundle places its inputs, outputs and section binaries of
// the core mode exactly on the cores its designations of that mode imply.
bool checkKPXCoresAtEachMode(const kpx::Model& model, kpx::CoreMode mode);

// Rewrites configs[i], for the core mode Auto, into the core mode bundle i is
// compiled for, on the cores (or clusters) it designates; a bundle with
// relocation records gets every core of the hardware instead.
// Model_KPXAndModelConfigNotMatch for a bundle of several (or no) core
// modes or of a mode there is no setter for.
StatusCode detectSupportedCoreMode(std::vector<ModelConfig>& configs, const kpx::Model& model,
                                   const Platform& platform);

// One resolved configuration per configuration (one per bundle), checked
// against the bundle's designations and the hardware. On a failure, status
// holds its code and the result the entries resolved before it.
std::vector<ResolvedBundleConfig> resolveConfig(const std::vector<ModelConfig>& configs, const kpx::Model& model,
                                                const Platform& platform, StatusCode& status);

// Whether the first bundle of a model with fixed addresses covers the
// resolved configuration of bundle 0: its cores, and a KV cache only on a
// single core.
bool doesKPXAndModelConfigMatch(const kpx::Model& model, const ResolvedBundleConfig& config);

// The cores the model runs on, sorted and unique: every configured core,
// except that a fixed-address model under the Auto policy keeps only those
// its bundle designates for Single.
std::vector<CoreId> collectTargetCoreIds(const std::vector<kpx::Bundle>& bundles,
                                         const std::vector<ResolvedBundleConfig>& configs, bool relocatable);

// Whether every bundle carries exactly the main-program relocation records
// its resolved core mode needs; a model of fixed addresses otherwise.
bool supportsRelocation(const kpx::Model& model, const std::vector<ResolvedBundleConfig>& configs);

// The hardware's clusters, ascending, and its cores, global cores included,
// in CoreId order.
std::vector<Cluster> deviceClusters(const Platform& platform);
std::vector<CoreId> deviceCores(const Platform& platform);

}  // namespace quenlark
