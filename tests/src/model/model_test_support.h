/*
 * Brings the fixture kit's names and the shared configurations together in modeltest, so a model
 * core test gets them with one include and one using-directive. The core lists serve two paths:
 * designate turns them into kpx::CoreConfig designations, which joined can chain for a model that
 * has several, and the config builders turn them into the ModelConfig a model is created with. The
 * lists are const and the builders return by value, so no test can disturb another through them.
 */
#pragma once

// What the model core's tests share: core names and lists, configurations,
// and the fixture kit's names.

#include <vector>

#include "core_ids.h"
#include "kpx/records.h"
#include "layer_graph.h"
#include "log_capture.h"
#include "model/description/resolved_config.h"
#include "model_core_peer.h"
#include "model_kit.h"
#include "quenlark/model_config.h"
#include "quenlark/type.h"
#include "scoped_env.h"

namespace modeltest {

using namespace devtest;
using quenlark::ModelConfig;
using zktest::designate;
using zktest::kBellmirRA;
using zktest::kTarsaRB;
using zktest::LayerGraph;
using zktest::modelFor;
using zktest::placedBundle;
using spdlog::level::err;

inline constexpr auto kC0 = quenlark::Cluster::Cluster0;
inline constexpr auto kC1 = quenlark::Cluster::Cluster1;
// These two are InternalCoreMode values; designate is called with kpx::CoreMode instead.
inline constexpr auto kSingle = quenlark::InternalCoreMode::Single;
inline constexpr auto kMulti = quenlark::InternalCoreMode::Multi;
inline constexpr auto kManual = quenlark::CoreAllocationPolicy::Manual;
inline constexpr auto kAutoPolicy = quenlark::CoreAllocationPolicy::Auto;

using CoreList = std::vector<kpx::CoreConfig>;

// The designations of both lists, in order.
inline CoreList joined(CoreList a, const CoreList& b) {
  // `a` is already a copy, so the caller's list stays as it was and even joining a list with
  // itself is well defined: one designation becomes two, as duplicates are kept.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cores of each cluster of tarsa-rb, in CoreId order.
inline const std::vector<CoreId> kTarsaCluster0{c00, c01, c02, c03, c0g};
inline const std::vector<CoreId> kTarsaCluster1{c10, c11, c12, c13, c1g};
// Cluster0's five cores come first, so the global cores stand at indices 4 and 9.
inline const std::vector<CoreId> kTarsaCores{c00, c01, c02, c03, c0g,
                                             c10, c11, c12, c13, c1g};
inline const std::vector<CoreId> kTarsaLocalCores{c00, c01, c02, c03,
                                                  c10, c11, c12, c13};

// The caller names the exact cores here, where singleAutoConfig gives only their number.
inline ModelConfig singleConfig(const std::vector<CoreId>& cores) {
  ModelConfig config;
  config.setSingleCoreMode(cores);
  return config;
}

// Single under the Auto policy: the accelerator picks numCores cores.
inline ModelConfig singleAutoConfig(int numCores) {
  ModelConfig config;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // An int can only reach the count overload: the vector constructor that takes a size is
  // explicit, so the number never turns into a list of cores.
  config.setSingleCoreMode(numCores);
#pragma GCC diagnostic pop
  return config;
}

inline ModelConfig multiConfig(const std::vector<Cluster>& clusters) {
  ModelConfig config;
  config.setMultiCoreMode(clusters);
  return config;
}

inline ModelConfig globalConfig(const std::vector<Cluster>& clusters) {
  ModelConfig config;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  config.setGlobalCoreMode(clusters);
#pragma GCC diagnostic pop
  return config;
}

inline ModelConfig global4Config(const std::vector<Cluster>& clusters) {
  ModelConfig config;
  config.setGlobal4CoreMode(clusters);
  return config;
}

// Takes no clusters, unlike global4Config, because the setter accepts no choice of them.
inline ModelConfig global8Config() {
  ModelConfig config;
  config.setGlobal8CoreMode();
  return config;
}

inline ModelConfig withSlots(ModelConfig config, int slots) {
  config.setActivationSlots(slots);
  return config;
}

}  // namespace modeltest
