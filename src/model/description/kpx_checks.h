#pragma once

// What the model core requires of a model file's bundles, and their
// narrowing to the core modes the model will run in.

#include <vector>

#include "kpx/model.h"
#include "model/description/resolved_config.h"

namespace quenlark {

// The file has a bundle, and its first bundle has inputs, outputs and
// section binaries; every shortfall is logged.
bool checkKPX(const kpx::Model& model);

// The bundles, bundle i keeping only what is placed for the core mode of
// configs[i]: its designations, the inputs, outputs, sections and per-batch
// cache placements with a target of that mode (and of those only such
// targets), and its relocation records for that mode. Bundles without a
// configuration stay as they are. Narrowed in place: a file's records can
// be most of what its model holds.
std::vector<kpx::Bundle> filterBundlesByCoreMode(std::vector<kpx::Bundle> bundles,
                                                 const std::vector<ResolvedBundleConfig>& configs);

}  // namespace quenlark
