/*
 * Builds ModelConfig values for tests through small functions that each choose a core mode, and
 * names the tarsa-rb cores to give them. A builder starts from a default ModelConfig, makes one
 * setter call and returns the result by value, so tests share no mutable state through it.
 * withSlots is applied last, around a config that already has its mode. model_test_support.h
 * defines many of the same names in modeltest, so one source file can include only one of the two
 * headers.
 */
#pragma once

// Configurations and core names the model core's tests share.

#include <vector>

#include "quenlark/model_config.h"
#include "quenlark/type.h"

namespace modeltest {

using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using quenlark::ModelConfig;

// Being constexpr, these have their values before the vectors below are built at program start.
inline constexpr CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
inline constexpr CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
inline constexpr CoreId kC0Core2{Cluster::Cluster0, Core::Core2};
inline constexpr CoreId kC0Core3{Cluster::Cluster0, Core::Core3};
inline constexpr CoreId kC0Global{Cluster::Cluster0, Core::GlobalCore};
inline constexpr CoreId kC1Core0{Cluster::Cluster1, Core::Core0};
inline constexpr CoreId kC1Core1{Cluster::Cluster1, Core::Core1};
inline constexpr CoreId kC1Core2{Cluster::Cluster1, Core::Core2};
inline constexpr CoreId kC1Core3{Cluster::Cluster1, Core::Core3};
inline constexpr CoreId kC1Global{Cluster::Cluster1, Core::GlobalCore};

// The cores of each cluster of tarsa-rb, in CoreId order.
inline const std::vector<CoreId> kTarsaCluster0{kC0Core0, kC0Core1, kC0Core2, kC0Core3, kC0Global};
inline const std::vector<CoreId> kTarsaCluster1{kC1Core0, kC1Core1, kC1Core2, kC1Core3, kC1Global};
inline const std::vector<CoreId> kTarsaCores{kC0Core0, kC0Core1, kC0Core2, kC0Core3, kC0Global,
                                             kC1Core0, kC1Core1, kC1Core2, kC1Core3, kC1Global};
// Eight cores: the ten of kTarsaCores less the GlobalCore of each cluster.
inline const std::vector<CoreId> kTarsaLocalCores{kC0Core0, kC0Core1, kC0Core2, kC0Core3,
                                                  kC1Core0, kC1Core1, kC1Core2, kC1Core3};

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

inline ModelConfig global8Config() {
  ModelConfig config;
  config.setGlobal8CoreMode();
  return config;
}

// Works on its own copy, so a config the caller keeps is unchanged and a builder's result can go
// straight in, as in withSlots(global8Config(), 2).
inline ModelConfig withSlots(ModelConfig config, int slots) {
  config.setActivationSlots(slots);
  return config;
}

}  // namespace modeltest
